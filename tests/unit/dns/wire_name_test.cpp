/*
 * Feeds handwritten DNS messages to readWireName and checks the decoded text, success or failure,
 * and where the reader stops. Most tests go through readAt, which places a reader inside a
 * complete message so that compression pointers can refer back to earlier octets. The cases cover
 * pointer direction and count, label and name lengths, contexts that refuse pointers, and names
 * cut off by a reader's window.
 */
#include "dns/wire_name.hpp"

#include <gtest/gtest.h>

#include <string>

#include "codec_test_support.hpp"

namespace kestrum::dns {
namespace {

using test_support::Bytes;
using test_support::hexBytes;

struct Read {
    bool ok;
    std::string text;
    std::size_t endPosition;
};

// Skips to the start by consuming `position` octets, not by slicing the message, because pointer
// targets count from the message's first octet. The text is converted only after a successful read
// and stays empty otherwise.
Read readAt(const Bytes& message, std::size_t position, Pointers pointers = Pointers::follow) {
    WireReader reader(message);
    reader.bytes(position);
    WireName name;
    const bool ok = readWireName(reader, name, pointers);
    // The return value and the reader's own state must agree, so callers may test either one.
    EXPECT_EQ(ok, reader.ok());
    return {ok, ok ? wireNameToText(name.view()) : std::string{}, reader.position()};
}

// The two top bits mark a pointer and leave 14 bits for the target, which must therefore be below
// 0x4000. Offset 300 is 0x12C and is written as C1 2C.
void appendPointer(Bytes& out, std::size_t target) {
    test_support::appendU16(out, static_cast<std::uint16_t>(0xC000 | target));
}

TEST(WireName, ReadsPlainAndCompressedNames) {
    struct Case {
        const char* messageHex;
        std::size_t start;
        const char* text;
        std::size_t end;  // where the reader stands afterwards
    };
    // After a pointer the reader stands just behind its two octets, not behind the target. In the
    // third row the read starts at 9 and ends at 11, although the text comes from offset 0. The
    // trailing ff and ee octets must stay unread.
    const Case cases[] = {
        {"00", 0, ".", 1},
        {"03 777777 07 6578616d706c65 00 ff", 0, "www.example.", 13},
        {"07 6578616d706c65 00 c0 00", 9, "example.", 11},
        {"07 6578616d706c65 00 03 777777 c0 00 ee", 9, "www.example.", 15},
        // A pointer to a name that itself ends in a pointer.
        {"07 6578616d706c65 00 03 777777 c0 00 01 61 c0 09 ee", 15, "a.www.example.", 19},
        // A pointer into the middle of an earlier name.
        {"03 777777 07 6578616d706c65 00 c0 04", 13, "example.", 15},
    };
    for (const auto& c : cases) {
        const Read r = readAt(hexBytes(c.messageHex), c.start);
        ASSERT_TRUE(r.ok) << c.messageHex;
        EXPECT_EQ(r.text, c.text) << c.messageHex;
        EXPECT_EQ(r.endPosition, c.end) << c.messageHex;
    }
}

TEST(WireName, HostileOrTruncatedNamesAreErrors) {
    struct Case {
        const char* messageHex;
        std::size_t start;
        const char* why;
    };
    // A pointer has to aim backwards, so a forward one fails even when a valid name, here the root
    // at offset 5, waits at its target. That rule also breaks the loop of two pointers: from
    // offset 2 the first jump to 0 is fine, but the next would go forward to 2.
    const Case cases[] = {
        {"c0 00", 0, "pointer to itself"},
        {"c0 02 c0 00", 2, "two pointers at each other"},
        {"01 61 c0 00", 0, "pointer back to the start of the same name"},
        {"07 6578616d706c65 00 01 61 c0 09", 9, "pointer loop after a jump"},
        {"c0 02 00", 0, "forward pointer"},
        {"00 c0 05 01 61 00", 1, "forward pointer to a valid name"},
        {"ff ff", 0, "pointer past the end"},
        {"", 0, "no octet at all"},
        {"03 6162", 0, "label runs past the end"},
        {"03 616263", 0, "no final zero"},
        {"01 61 c0", 0, "pointer cut in half"},
        {"03 61 c0 00", 2, "jump into a label that runs past the end"},
    };
    for (const auto& c : cases) EXPECT_FALSE(readAt(hexBytes(c.messageHex), c.start).ok) << c.why;
}

TEST(WireName, LabelLengthsFrom64To191AreErrors) {
    // These lengths have 01 or 10 as their top two bits, which means neither a plain label (00)
    // nor a pointer (11).
    for (int length = 64; length <= 191; ++length) {
        Bytes message{static_cast<std::uint8_t>(length)};
        // The 192 filler octets cover even a label of 191, so the label itself is not cut short.
        message.resize(1 + 192, 'a');
        message.push_back(0);
        EXPECT_FALSE(readAt(message, 0).ok) << length;
    }
    Bytes longest{63};
    longest.resize(64, 'a');
    longest.push_back(0);
    EXPECT_TRUE(readAt(longest, 0).ok);
}

TEST(WireName, AtMost126PointersInOneName) {
    // "a." at offset 300 (so pointers use the upper offset bits), then a
    // chain in which each pointer aims at the one before it.
    for (const int pointers : {1, 126, 127}) {
        // The filler matters: a reader that dropped the upper offset bits would land at 44 instead
        // of 300, and EE EE there reads as a pointer far past the end.
        Bytes message(300, 0xEE);
        message.insert(message.end(), {1, 'a', 0});
        std::size_t previous = 300;
        for (int i = 0; i < pointers; ++i) {
            const std::size_t here = message.size();
            appendPointer(message, previous);
            previous = here;
        }
        // `previous` now holds the offset of the last pointer written, so the read walks the whole
        // chain back to "a.".
        const Read r = readAt(message, previous);
        EXPECT_EQ(r.ok, pointers <= kMaxCompressionPointers) << pointers;
        if (r.ok) {
            EXPECT_EQ(r.text, "a.");
            EXPECT_EQ(r.endPosition, previous + 2);
        }
    }
}

TEST(WireName, At255OctetsTheNameEndsEvenAcrossPointers) {
    // Three 63-octet labels and the root (193 octets) at offset 0, then one
    // label of `length` followed by a pointer to them.
    for (const std::uint8_t length : {std::uint8_t{61}, std::uint8_t{62}}) {
        Bytes message;
        for (int i = 0; i < 3; ++i) {
            message.push_back(63);
            message.insert(message.end(), 63, 'a');
        }
        message.push_back(0);
        const std::size_t start = message.size();
        message.push_back(length);
        message.insert(message.end(), length, 'b');
        appendPointer(message, 0);
        const Read r = readAt(message, start);
        // The limit counts the expanded name, without the pointer octets: 193 + 1 + 61 is 255 and
        // passes, while a label of 62 makes 256 and fails.
        EXPECT_EQ(r.ok, 193 + 1 + length <= 255) << int{length};
    }
}

TEST(WireName, PointersRefusedWhereCompressionIsNotAllowed) {
    // The name at offset 3 ends in a pointer to offset 0. Refusing pointers must fail that name
    // but still read the plain one at 0.
    const Bytes message = hexBytes("01 61 00 01 62 c0 00");
    EXPECT_TRUE(readAt(message, 3, Pointers::follow).ok);
    EXPECT_FALSE(readAt(message, 3, Pointers::refuse).ok);
    EXPECT_TRUE(readAt(message, 0, Pointers::refuse).ok);
}

TEST(WireName, LabelsMayNotLeaveTheReadersWindow) {
    // The name is whole in the message but its window ends one octet early.
    const Bytes message = hexBytes("03 616263 00");
    WireReader outer(message);
    // Four octets hold the length and "abc" but not the final zero at offset 4, which must not be
    // borrowed from the outer message.
    WireReader window = outer.window(4);
    WireName name;
    EXPECT_FALSE(readWireName(window, name, Pointers::follow));
}

}  // namespace
}  // namespace kestrum::dns
