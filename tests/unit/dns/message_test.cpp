/*
 * Checks the conversion between DNS wire octets and the Message structure in both directions, and
 * that damaged or oversized input is refused. The parsing tests feed hand-written hex or cut-down
 * copies of one sample message, whose record offsets are computed apart from the encoder. The
 * encoding tests compare exact octets and sizes, and look at the output buffer after a refusal.
 * Shared helpers build records, encode a message and compare two messages field by field.
 */
#include "dns/message.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "codec_test_support.hpp"

namespace kestrum::dns {
namespace {

using test_support::Bytes;
using test_support::hexBytes;

// The four-iterator form of std::equal also compares the lengths, so a missing or extra record
// makes the result false instead of reading past the shorter vector.
bool sameRecords(const std::vector<ResourceRecord>& a, const std::vector<ResourceRecord>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.name == y.name && x.type == y.type && x.klass == y.klass && x.ttl == y.ttl && x.data == y.data;
    });
}

// Returns nothing because gtest's ASSERT macros can only be used in void functions. A failed
// ASSERT here leaves this helper only, and the calling test goes on.
void expectSameMessage(const Message& a, const Message& b) {
    const auto& ha = a.header;
    const auto& hb = b.header;
    EXPECT_EQ(std::tie(ha.id, ha.qr, ha.opcode, ha.aa, ha.tc, ha.rd, ha.ra, ha.z, ha.ad, ha.cd, ha.rcode),
              std::tie(hb.id, hb.qr, hb.opcode, hb.aa, hb.tc, hb.rd, hb.ra, hb.z, hb.ad, hb.cd, hb.rcode));
    // Must stop on a mismatch, since the loop below indexes both vectors with the size of the
    // first.
    ASSERT_EQ(a.questions.size(), b.questions.size());
    for (std::size_t i = 0; i < a.questions.size(); ++i) {
        EXPECT_EQ(std::tie(a.questions[i].name, a.questions[i].type, a.questions[i].klass),
                  std::tie(b.questions[i].name, b.questions[i].type, b.questions[i].klass));
    }
    EXPECT_TRUE(sameRecords(a.answers, b.answers));
    EXPECT_TRUE(sameRecords(a.authorities, b.authorities));
    EXPECT_TRUE(sameRecords(a.additionals, b.additionals));
}

// For messages that are expected to encode. The error text is streamed only when the check fails,
// so the empty optional is not dereferenced on success. After a failure the test continues with
// whatever is in the buffer.
Bytes encode(const Message& message) {
    Bytes out;
    const auto error = appendEncodedMessage(message, out);
    EXPECT_FALSE(error.has_value()) << error->message;
    return out;
}

// The class is fixed at 1 and the data is given in the piece notation of wireData(). A record with
// another class has to be built by hand, as sample() does for its last one.
ResourceRecord record(std::string name, std::uint16_t type, std::string_view data, std::uint32_t ttl = 300) {
    return {std::move(name), type, 1, ttl, test_support::wireData(data)};
}

TEST(MessageHeader, EveryFieldIsReadFromItsBits) {
    struct Case {
        const char* hex;
        Header header;
    };
    // Each expected header starts from the defaults plus the id and changes at most one field, so
    // a bit that leaks into a neighbouring field shows up as a difference.
    const auto h = [](auto&& set) {
        Header header;
        header.id = 0x1234;
        set(header);
        return header;
    };
    // Each row sets the bits of one field. For the four-bit opcode, 0x7800 >> 11 is 15 and 0x2000
    // >> 11 is 4; the second value catches a reader that reverses the bits or only tests for
    // nonzero.
    const Case cases[] = {
        {"1234 0000", h([](Header&) {})},
        {"1234 8000", h([](Header& x) { x.qr = true; })},
        {"1234 7800", h([](Header& x) { x.opcode = 15; })},
        {"1234 2000", h([](Header& x) { x.opcode = 4; })},
        {"1234 0400", h([](Header& x) { x.aa = true; })},
        {"1234 0200", h([](Header& x) { x.tc = true; })},
        {"1234 0100", h([](Header& x) { x.rd = true; })},
        {"1234 0080", h([](Header& x) { x.ra = true; })},
        {"1234 0040", h([](Header& x) { x.z = true; })},
        {"1234 0020", h([](Header& x) { x.ad = true; })},
        {"1234 0010", h([](Header& x) { x.cd = true; })},
        {"1234 000f", h([](Header& x) { x.rcode = 15; })},
    };
    for (const auto& c : cases) {
        Bytes wire = hexBytes(c.hex);
        // Fills the four section counts with zeros, which is also what the encoder writes for a
        // message without sections, so the comparison with the encoded form can be exact.
        wire.resize(kHeaderSize);
        const auto read = readHeader(wire);
        ASSERT_TRUE(read.has_value());
        // The header is put into an otherwise empty message so that expectSameMessage() can
        // compare it.
        Message message;
        message.header = read->header;
        Message expected;
        expected.header = c.header;
        expectSameMessage(message, expected);
        // The same bits come back out.
        EXPECT_EQ(encode(expected), wire) << c.hex;
    }
}

TEST(MessageHeader, CountsAndShortInput) {
    // Four different counts, so that two swapped fields cannot go unnoticed.
    const Bytes wire = hexBytes("abcd 0100 0001 0002 0003 0004");
    const auto read = readHeader(wire);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->header.id, 0xabcd);
    EXPECT_EQ(std::tie(read->questionCount, read->answerCount, read->authorityCount, read->additionalCount),
              std::make_tuple(1, 2, 3, 4));
    // Eleven octets are one short of a full header, and both entry points have to refuse them.
    EXPECT_FALSE(readHeader(std::span(wire).first(11)).has_value());
    EXPECT_FALSE(parseMessage(std::span(wire).first(11)).ok());
}

TEST(MessageParse, HeaderOnlyMessageHasEmptySectionsWhateverItsCounts) {
    // The counts promise one question and several records, but the input ends after the 12 header
    // octets. That is accepted, and the counts are not kept as a promise of content.
    const auto parsed = parseMessage(hexBytes("abcd 0100 0001 0001 0001 0002"));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->header.id, 0xabcd);
    EXPECT_TRUE(parsed->header.rd);
    EXPECT_TRUE(parsed->questions.empty());
    EXPECT_TRUE(parsed->answers.empty());
    EXPECT_TRUE(parsed->additionals.empty());
}

TEST(MessageParse, QuestionTailCutShortByTheEndOfTheMessage) {
    struct Case {
        const char* tailHex;  // what follows the name "a."
        bool ok;
        std::uint16_t type, klass;
    };
    // Nothing after the name leaves type and class at 0, and a type without a class leaves the
    // class at 0. A lone octet of the type is an error, while a lone octet of the class is
    // dropped: "00 0f 00" reads as type 15, class 0.
    const Case cases[] = {
        {"", true, 0, 0},
        {"00", false, 0, 0},
        {"00 0f", true, 15, 0},
        {"00 0f 00", true, 15, 0},
        {"00 0f 00 03", true, 15, 3},
    };
    for (const auto& c : cases) {
        Bytes wire = hexBytes("0001 0000 0001 0000 0000 0000 01 61 00");
        const Bytes tail = hexBytes(c.tailHex);
        wire.insert(wire.end(), tail.begin(), tail.end());
        const auto parsed = parseMessage(wire);
        ASSERT_EQ(parsed.ok(), c.ok) << c.tailHex;
        if (!c.ok) {
            // The question itself could not be read, so the error has none to repeat.
            EXPECT_FALSE(parsed.error().question.has_value());
            continue;
        }
        ASSERT_EQ(parsed->questions.size(), 1u);
        EXPECT_EQ(parsed->questions[0].name, "a.");
        EXPECT_EQ(parsed->questions[0].type, c.type) << c.tailHex;
        EXPECT_EQ(parsed->questions[0].klass, c.klass) << c.tailHex;
    }
}

TEST(MessageParse, NamesKeepTheirCaseAndEscapes) {
    // The first label holds the four octets "A. b". Its dot and space belong to the label, so the
    // text form escapes them; otherwise the dot would read as a label separator.
    const auto parsed = parseMessage(hexBytes("0001 0000 0001 0000 0000 0000 04 412e2062 03 436f4d 00 0001 0001"));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->questions[0].name, "A\\.\\ b.CoM.");
}

// A query with one question, one answer, one authority record and two
// additional records (one of them EDNS), and the offsets where each
// record begins.
struct Sample {
    Message message;
    Bytes wire;
    std::vector<std::size_t> recordStarts;  // the question's end included
    // Offset just past the question's class, equal to recordStarts[0].
    std::size_t questionEnd;
};

Sample sample() {
    Sample s;
    s.message.header.id = 7;
    s.message.header.rd = true;
    s.message.questions.push_back({"Www.Example.", 1, 1});
    s.message.answers.push_back(record("Www.Example.", 1, "h:c0000201"));
    s.message.authorities.push_back(record("Example.", 2, "n:ns1.example."));
    s.message.additionals.push_back(record("ns1.example.", 28, "h:20010db8000000000000000000000001"));
    // Built directly because record() would set class 1, while an EDNS record carries the sender's
    // UDP payload size, here 1232, in the class field.
    s.message.additionals.push_back({".", 41, 1232, 0, test_support::wireData("h:000a0008 h:0102030405060708")});
    s.wire = encode(s.message);
    s.questionEnd = kHeaderSize + 13 + 4;
    std::size_t at = s.questionEnd;
    for (const auto* section : {&s.message.answers, &s.message.authorities, &s.message.additionals}) {
        for (const auto& rr : *section) {
            s.recordStarts.push_back(at);
            // Ten octets stand between owner and data: type 2, class 2, TTL 4, length 2. The first
            // answer takes 13 + 10 + 4 = 27 octets, so the next record starts at 29 + 27 = 56.
            // This holds only while the encoder writes names in full.
            at += textNameToWire(rr.name)->size() + 10 + rr.data.size();
        }
    }
    // The end of the message is stored too, so the index of an entry equals the number of whole
    // records before that offset.
    s.recordStarts.push_back(at);
    EXPECT_EQ(at, s.wire.size());
    return s;
}

TEST(MessageParse, EncodedMessageParsesBackAndOwnsItsData) {
    const Sample s = sample();
    Bytes wire = s.wire;
    auto parsed = parseMessage(wire);
    ASSERT_TRUE(parsed.ok()) << parsed.error().error.message;
    std::fill(wire.begin(), wire.end(), 0);  // nothing may point into the buffer
    expectSameMessage(*parsed, s.message);
}

TEST(MessageParse, MessageCutAtEveryOctet) {
    // Cut where a record would begin: the sections hold what is present.
    // Cut anywhere else: an error that repeats the question once it was read.
    const Sample s = sample();
    // Starts one octet past the header, because a header alone is a valid message with its own
    // test, and stops before the full size.
    for (std::size_t size = kHeaderSize + 1; size < s.wire.size(); ++size) {
        const auto parsed = parseMessage(std::span(s.wire).first(size));
        const auto boundary = std::find(s.recordStarts.begin(), s.recordStarts.end(), size);
        // Inside the question's type and class the lenient tail applies.
        const bool lenientTail = size >= s.questionEnd - 4 && size < s.questionEnd && size != s.questionEnd - 3;
        // With the question ending at 29, cuts at 25, 27 and 28 are accepted and give no records.
        // A cut at 26 leaves half a type and is an error.
        if (boundary != s.recordStarts.end() || lenientTail) {
            ASSERT_TRUE(parsed.ok()) << size << ": " << parsed.error().error.message;
            // Meaningful only when a boundary was found. For a lenient tail the iterator is the
            // end of the vector, which is why the check below expects 0 in that case.
            const auto records = static_cast<std::size_t>(boundary - s.recordStarts.begin());
            EXPECT_EQ(parsed->questions.size(), 1u);
            EXPECT_EQ(parsed->answers.size() + parsed->authorities.size() + parsed->additionals.size(),
                      lenientTail ? 0 : records)
                << size;
            continue;
        }
        ASSERT_FALSE(parsed.ok()) << size;
        const auto& question = parsed.error().question;
        if (size < s.questionEnd) {
            EXPECT_FALSE(question.has_value()) << size;
        } else {
            ASSERT_TRUE(question.has_value()) << size;
            EXPECT_EQ(question->name, "Www.Example.");
            EXPECT_EQ(question->type, 1);
        }
    }
}

TEST(MessageParse, BytesAfterTheCountedRecordsAreIgnored) {
    Sample s = sample();
    s.wire.push_back(0xFF);
    const auto parsed = parseMessage(s.wire);
    ASSERT_TRUE(parsed.ok());
    expectSameMessage(*parsed, s.message);
}

TEST(MessageEncode, RefusesWhatCannotBeEncodedAndAppendsNothing) {
    const auto withAnswer = [](ResourceRecord rr) {
        Message m;
        m.answers.push_back(std::move(rr));
        return m;
    };
    Message badQuestion;
    badQuestion.questions.push_back({"a..b.", 1, 1});
    Message longLabel;
    longLabel.questions.push_back({std::string(64, 'x') + ".", 1, 1});
    // In order: an empty label, a label of 64 octets where 63 is the limit, an empty owner name,
    // data too long for the 16-bit length field, and a message one octet over the limit although
    // its data length still fits.
    const Message cases[] = {
        badQuestion,
        longLabel,
        withAnswer({"", 1, 1, 0, {}}),
        withAnswer({".", 10, 1, 0, Bytes(65536, 0)}),
        // 12 + 11 + 65513 = 65536 octets.
        withAnswer({".", 10, 1, 0, Bytes(65513, 0)}),
    };
    for (const auto& message : cases) {
        // Octets already in the buffer show both that nothing was added and that earlier content
        // was kept.
        Bytes out{1, 2, 3};
        EXPECT_TRUE(appendEncodedMessage(message, out).has_value());
        EXPECT_EQ(out, (Bytes{1, 2, 3}));
    }
    Bytes out;
    // One octet less than the last refused case: 12 + 11 + 65512 = 65535, the largest message
    // allowed.
    EXPECT_FALSE(appendEncodedMessage(withAnswer({".", 10, 1, 0, Bytes(65512, 0)}), out).has_value());
    EXPECT_EQ(out.size(), kMaxMessageSize);
}

TEST(MessageEncode, ExpandedNamesCanMakeAParsedMessageTooLong) {
    // A 250-octet question name, then records whose owners all point at it:
    // small on the wire, far over 65,535 octets once names are written whole.
    Bytes wire = hexBytes("0001 8000 0001 0000 0000 0000");
    const std::size_t answers = 300;
    // The answer count sits at offsets 6 and 7, high octet first: 300 is 0x012C, so they become 01
    // and 2C.
    wire[7] = static_cast<std::uint8_t>(answers & 0xFF);
    wire[6] = static_cast<std::uint8_t>(answers >> 8);
    for (int i = 0; i < 4; ++i) {
        wire.push_back(61);
        wire.insert(wire.end(), 61, 'a');
    }
    wire.insert(wire.end(), {1, 'b', 0, 0, 1, 0, 1});
    // C0 0C points at offset 12, where the question name begins. Each answer takes 16 octets here,
    // 4800 for all 300, but written in full the owner names alone exceed 300 * 250 = 75,000
    // octets.
    for (std::size_t i = 0; i < answers; ++i) wire.insert(wire.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1});
    const auto parsed = parseMessage(wire);
    ASSERT_TRUE(parsed.ok()) << parsed.error().error.message;
    ASSERT_EQ(parsed->answers.size(), answers);
    Bytes out;
    EXPECT_TRUE(appendEncodedMessage(*parsed, out).has_value());
    EXPECT_TRUE(out.empty());
}

TEST(MessageEncode, CountsComeFromTheSectionsAndNamesAreNeverCompressed) {
    Message m;
    m.header.id = 0xBEEF;
    m.header.qr = true;
    m.header.aa = true;
    m.questions.push_back({"a.b.", 15, 1});
    m.answers.push_back(record("a.b.", 15, "h:000a n:mx.a.b.", 60));
    // The owner lacks its final dot and still has to give the same octets as "a.b." above.
    m.answers.push_back(record("a.b", 15, "h:0014 n:mx2.a.b.", 60));
    Bytes out{0x99};
    ASSERT_FALSE(appendEncodedMessage(m, out).has_value());
    // The leading 99 was in the buffer beforehand, so counts and lengths must not depend on the
    // buffer starting empty. The first data length is 000a: 2 octets of preference and 8 for
    // "mx.a.b."; the longer "mx2" makes the second 000b.
    const Bytes expected = hexBytes(
        "99"
        "beef 8400 0001 0002 0000 0000"
        "0161 0162 00 000f 0001"
        "0161 0162 00 000f 0001 0000003c 000a 000a 026d78 0161 0162 00"
        "0161 0162 00 000f 0001 0000003c 000b 0014 036d7832 0161 0162 00");
    EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace kestrum::dns
