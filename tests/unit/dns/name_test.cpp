/*
 * Checks the conversion of domain names between wire form and escaped text. One table is run in
 * both directions, and a second one only from text to wire, because those spellings are accepted
 * but differ from the form the library writes. Further tests probe the 63-octet label limit and
 * the 255-octet name limit, malformed text, and whether a final dot is a real separator or an
 * escaped character.
 */
#include "dns/name.hpp"

#include <gtest/gtest.h>

#include <string>

#include "codec_test_support.hpp"

namespace kestrum::dns {
namespace {

using test_support::Bytes;
using test_support::hexBytes;

std::string label(std::size_t length) { return std::string(length, 'x'); }

// A name of `total` wire octets made of 63-octet labels and one shorter last label.
std::string nameOfWireLength(std::size_t total) {
    std::string text;
    std::size_t left = total - 1;  // the final zero octet
    while (left > 0) {
        // One octet of what is left goes to the label's length octet. For a total of 255, left
        // starts at 254: three labels of 63 use 192, and the remaining 62 become a label of 61.
        const std::size_t length = std::min<std::size_t>(left - 1, 63);
        text += label(length) + ".";
        left -= length + 1;
    }
    return text;
}

struct TextCase {
    const char* wireHex;
    const char* text;
};

// Pairs that must convert both ways: the wire form to exactly this text, and
// this text back to the wire form.
const TextCase kCanonical[] = {
    {"00", "."},
    {"07 6578616d706c65 03 636f6d 00", "example.com."},
    {"07 4578416d506c45 03 436f4d 00", "ExAmPlE.CoM."},
    {"03 612e62 00", "a\\.b."},
    {"03 612062 00", "a\\ b."},
    {"03 612762 00", "a\\'b."},
    {"03 614062 00", "a\\@b."},
    {"03 613b62 00", "a\\;b."},
    {"04 28612962 00", "\\(a\\)b."},
    {"03 612262 00", "a\\\"b."},
    {"03 615c62 00", "a\\\\b."},
    {"04 00011f7f 00", "\\000\\001\\031\\127."},
    {"03 80c8ff 00", "\\128\\200\\255."},
    {"0b 21242a2d2f3a5f607b7e2b 00", "!$*-/:_`{~+."},
    {"01 2a 07 6578616d706c65 00", "*.example."},
};

TEST(NameText, CanonicalFormsConvertBothWays) {
    for (const auto& c : kCanonical) {
        const Bytes wire = hexBytes(c.wireHex);
        // Octets outside printable ASCII come out as a backslash and three decimal digits, so 1f
        // becomes \031. Characters with a meaning in zone files get a plain backslash.
        EXPECT_EQ(wireNameToText(wire), c.text) << c.wireHex;
        const auto back = textNameToWire(c.text);
        ASSERT_TRUE(back.ok()) << c.text << ": " << back.error().message;
        EXPECT_EQ(*back, wire) << c.text;
    }
}

TEST(NameText, OtherSpellingsOfTheSameName) {
    const TextCase cases[] = {
        {"07 6578616d706c65 03 636f6d 00", "example.com"},  // no final dot: still absolute
        {"03 414243 00", "\\065\\066\\067."},
        {"03 616263 00", "\\a\\b\\c"},
        {"02 2e2e 00", "\\.\\.."},
        {"01 20 00", "\\032"},
        {"01 5c 00", "\\092."},
    };
    // Only text to wire is checked, since the way back gives the canonical spelling: \065\066\067
    // would return as ABC.
    for (const auto& c : cases) {
        const auto wire = textNameToWire(c.text);
        ASSERT_TRUE(wire.ok()) << c.text << ": " << wire.error().message;
        EXPECT_EQ(*wire, hexBytes(c.wireHex)) << c.text;
    }
}

TEST(NameText, LengthLimits) {
    EXPECT_TRUE(textNameToWire(label(63) + ".").ok());
    EXPECT_FALSE(textNameToWire(label(64) + ".").ok());
    EXPECT_FALSE(textNameToWire(label(64)).ok());
    // Escapes count as the one octet they stand for.
    std::string escaped;
    // 63 escapes are 252 characters of text but 63 octets of label, so a limit applied to the text
    // length would wrongly refuse them.
    for (int i = 0; i < 63; ++i) escaped += "\\255";
    EXPECT_TRUE(textNameToWire(escaped + ".").ok());
    EXPECT_FALSE(textNameToWire(escaped + "\\255.").ok());

    const auto longest = textNameToWire(nameOfWireLength(255));
    ASSERT_TRUE(longest.ok());
    EXPECT_EQ(longest->size(), 255u);
    EXPECT_FALSE(textNameToWire(nameOfWireLength(256)).ok());
    // Without a final dot the implied root octet counts as well.
    std::string noDot = nameOfWireLength(255);
    noDot.pop_back();
    // The text is one character shorter, yet the name still takes 255 octets. Adding "x" lengthens
    // the last label and makes it 256.
    EXPECT_TRUE(textNameToWire(noDot).ok());
    EXPECT_FALSE(textNameToWire(noDot + "x").ok());
}

TEST(NameText, MalformedTextIsRefusedAndAppendsNothing) {
    // Covers empty text, empty labels, a backslash with nothing after it, and decimal escapes that
    // are cut short, contain a letter or exceed 255.
    const char* bad[] = {"", "..", "a..b.", ".a.", "a.b..", "a\\", "a.\\", "\\25", "\\25.", "\\2a5.", "\\256.", "\\999"};
    for (const char* text : bad) {
        Bytes out{0xAA};
        EXPECT_TRUE(appendTextNameAsWire(text, out).has_value()) << '"' << text << '"';
        EXPECT_EQ(out, Bytes{0xAA}) << '"' << text << '"';
    }
}

TEST(NameText, FinalDotDetection) {
    // What counts is whether the run of backslashes before the dot is odd or even. Two form an
    // escaped backslash and leave the dot a separator; one or three escape the dot.
    const std::pair<const char*, bool> cases[] = {
        {"a.", true},   {".", true},      {"a", false},      {"", false},
        {"a\\.", false}, {"a\\\\.", true}, {"a\\\\\\.", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(endsInUnescapedDot(text), expected) << text;
}

}  // namespace
}  // namespace kestrum::dns
