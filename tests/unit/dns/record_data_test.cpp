/*
 * Checks how record data is read for each record type: which types have a layout, where data must
 * end, what structure is refused and where compressed names are expanded. A table of samples
 * drives most tests; it is matched against the library's own list of layouts, sent through a whole
 * message, and then lengthened or shortened by one octet. Tests of a single record's data go
 * through readData(), which also checks that a failed read leaves the output as it was. The
 * compression test needs a complete message, since a pointer refers to an offset from its start.
 */
#include "dns/record_data.hpp"

#include <gtest/gtest.h>

#include <set>

#include "codec_test_support.hpp"
#include "dns/message.hpp"
#include "dns/types.hpp"

namespace kestrum::dns {
namespace {

using test_support::Bytes;
using test_support::hexBytes;
using test_support::wireData;

// Negative so that it stays distinct from 0, which would mean a free tail that happens to be
// empty.
constexpr int kClosed = -1;

// A layout with a free tail accepts data of any greater length, while a closed one has to refuse
// extra octets. restOctets tells the length test which of the two applies and how much of the
// sample belongs to the tail.
struct RecordDataSample {
    std::uint16_t type;
    const char* data;  // in the piece notation of wireData()
    int restOctets;    // octets of a free-length tail, or kClosed when the layout ends exactly
};

// One or more samples of every type that has a layout.
const RecordDataSample kSamples[] = {
    {1, "h:c0000201", kClosed},
    {2, "n:ns1.example.", kClosed},
    {3, "n:md.example.", kClosed},
    {4, "n:mf.example.", kClosed},
    {5, "n:Alias.Example.", kClosed},
    {6, "n:ns1.example. n:host\\.master.example. h:0000000100000e1000000384000934800000012c", kClosed},
    {7, "n:mb.example.", kClosed},
    {8, "n:mg.example.", kClosed},
    {9, "n:mr.example.", kClosed},
    {10, "h:0102", 2},
    {11, "h:c000020106 h:e0", 1},
    {12, "n:host.example.", kClosed},
    {13, "s:CPU s:OS", kClosed},
    {14, "n:r.example. n:e.example.", kClosed},
    {15, "h:000a n:mx.example.", kClosed},
    {16, "s:hello s: s:world", kClosed},
    {17, "n:mbox.example. n:txt.example.", kClosed},
    {18, "h:0001 n:afs.example.", kClosed},
    {19, "s:311061700956", kClosed},
    {20, "s:150862028003217 s:004", kClosed},
    {20, "s:150862028003217", kClosed},
    {21, "h:000a n:relay.example.", kClosed},
    {22, "h:47000580005a0000000001e133ffffff00016100", 20},
    {23, "n:foo.example.", kClosed},
    {24, "h:0001050200000e106500000064000000 h:1234 n:signer.example. h:abcdef", 3},
    {25, "h:01000305 h:0102030405", 5},
    {26, "h:000a n:map822.example. n:mapx400.example.", kClosed},
    {27, "s:-32.6882 s:116.8652 s:10.0", kClosed},
    {28, "h:20010db8000000000000000000000001", kClosed},
    {29, "h:0012161389172dd070be15f000988d20", kClosed},
    {30, "n:next.example. h:40000000", 4},
    {33, "h:0001000a0050 n:sip.example.", kClosed},
    {35, "h:0064000a s:u s:E2U+sip s:!^.*$!sip:info@example.com! n:.", kClosed},
    {36, "h:000a n:kx.example.", kClosed},
    {37, "h:0001000205 h:abcdef", 3},
    {39, "n:target.example.", kClosed},
    {41, "h:000a0008 h:0102030405060708 h:000c0000", kClosed},
    {42, "h:00011802c0a8 h:0002408420010db8", kClosed},
    {43, "h:30390802 h:0123456789abcdef", 8},
    {44, "h:0101 h:123456789abcdef67890123456789abcdef67890", 20},
    {45, "h:0a0002 h:0102", 2},
    {45, "h:0a0102 h:c0000201 h:0102", 2},
    {45, "h:0a0202 h:20010db8000000000000000000000001 h:0102", 2},
    {45, "h:0a0302 n:gw.example. h:0102", 2},
    {46, "h:0001050200000e106500000064000000 h:1234 n:signer.example. h:abcdef", 3},
    {47, "n:next.example. h:0006400000000003", kClosed},
    {47, "n:next.example. h:0006400000000003 h:010140", kClosed},
    {48, "h:01000308 h:03010001", 4},
    {49, "h:000102abcd", 5},
    {50, "h:01000001 h:04aabbccdd h:14 h:0123456789abcdef0123456789abcdef01234567 h:0006400000000003", kClosed},
    {51, "h:01000001 h:04aabbccdd", kClosed},
    {52, "h:030101 h:abcdef", 3},
    {53, "h:030101 h:abcdef", 3},
    {55, "h:10020004 h:200100107b1a74df365639cc39f1d578 h:01020304 n:rvs1.example. n:rvs2.example.", kClosed},
    {55, "h:10020004 h:200100107b1a74df365639cc39f1d578 h:01020304", kClosed},
    {56, "s:hello", kClosed},
    {57, "h:01000308 h:0102", 2},
    {58, "n:prev.example. n:next.example.", kClosed},
    {59, "h:30390802 h:0123456789abcdef", 8},
    {60, "h:01000308 h:03010001", 4},
    {61, "h:0102030405", 5},
    {62, "h:000000010003 h:0006400000000003", kClosed},
    {63, "h:000000010101 h:0123456789abcdef", 8},
    {64, "h:0001 n:svc.example. h:00010003026832 h:0003000201bb", kClosed},
    {65, "h:0001 n:. h:00010003026832", kClosed},
    {99, "s:v=spf1 s:-all", kClosed},
    {104, "h:000a001400144fffff20", kClosed},
    {105, "h:000a0a010203", kClosed},
    {106, "h:000a202100004e20ffff", kClosed},
    {107, "h:000a n:l64-subnet.example.", kClosed},
    {108, "h:00005e0053ff", kClosed},
    {109, "h:00005eef10000000", kClosed},
    {249, "n:gss-tsig. h:650000006501000000030000 h:000401020304 h:0000", kClosed},
    {250, "n:hmac-sha256. h:000065000000012c h:000401020304 h:12340000 h:0000", kClosed},
    {256, "h:000a0001 h:6674703a2f2f", 6},
    {257, "h:00 s:issue h:63612e6e6574", 6},
    {258, "s:app-name:WOLFGANG|app-class:OAM", kClosed},
    {260, "h:0a00", kClosed},
    {260, "h:0a81 h:c0000201", kClosed},
    {260, "h:0a02 h:20010db8000000000000000000000001", kClosed},
    {260, "h:0a03 n:relay.example.", kClosed},
    {32768, "h:30390802 h:0123456789abcdef", 8},
    {32769, "h:30390802 h:0123456789abcdef", 8},
};

// What readData() hands back: the result of the read and the octets it appended, without the
// marker octet.
struct Outcome {
    bool ok;
    Bytes data;
};

// Reads the octets as the data of one record of the given type, with a window that ends exactly
// where they end. Its own checks are EXPECTs, so a violation is reported while the caller still
// gets a result to examine.
Outcome readData(std::uint16_t type, const Bytes& wire) {
    WireReader message(wire);
    WireReader window = message.window(wire.size());
    // The marker octet 0x55 makes the output non-empty beforehand. It reveals a reader that clears
    // or overwrites the buffer instead of appending to it.
    Outcome outcome{false, {0x55}};
    outcome.ok = readRecordData(type, window, outcome.data);
    // The return value and the state of the window have to agree, because a caller may look at
    // either one to learn of a failure.
    EXPECT_EQ(outcome.ok, window.ok());
    // Nothing is left behind by a failure, and the data is appended.
    if (!outcome.ok) {
        EXPECT_EQ(outcome.data, Bytes{0x55}) << type;
    } else {
        EXPECT_EQ(outcome.data.front(), 0x55) << type;
    }
    // Removes the marker so that tests can compare the data directly with what they passed in.
    outcome.data.erase(outcome.data.begin());
    return outcome;
}

std::string sampleLabel(const RecordDataSample& s) { return std::string(typeMnemonic(s.type)) + " " + s.data; }

TEST(RecordData, EveryLayoutHasSamples) {
    std::set<std::uint16_t> sampled;
    for (const auto& s : kSamples) sampled.insert(s.type);
    // Runs over all 65536 type numbers and compares in both directions: a layout without a sample
    // fails, and so does a sample whose type has no layout. Adding a layout to the library
    // therefore requires a sample here, which the other table-driven tests then pick up.
    for (std::uint32_t type = 0; type <= 0xFFFF; ++type) {
        const auto t = static_cast<std::uint16_t>(type);
        EXPECT_EQ(hasRecordDataLayout(t), sampled.count(t) == 1) << type;
    }
}

TEST(RecordData, SamplesRoundTripThroughAMessage) {
    Message message;
    message.header.id = 1;
    message.questions.push_back({"example.", 255, 1});
    // All samples go into one message under the same owner, so a record that consumed too much or
    // too little would also upset the records after it.
    for (const auto& s : kSamples) message.answers.push_back({"example.", s.type, 1, 3600, wireData(s.data)});
    Bytes wire;
    ASSERT_FALSE(appendEncodedMessage(message, wire).has_value());
    const auto parsed = parseMessage(wire);
    ASSERT_TRUE(parsed.ok()) << parsed.error().error.message;
    // Has to stop on a mismatch, because the loop below uses the table's indexes for the parsed
    // answers.
    ASSERT_EQ(parsed->answers.size(), std::size(kSamples));
    for (std::size_t i = 0; i < std::size(kSamples); ++i) {
        EXPECT_EQ(parsed->answers[i].type, kSamples[i].type);
        // The data is compared with the octets that were put in, so reading must neither normalize
        // nor reorder it. The name "Alias.Example.", for instance, has to keep its capitals.
        EXPECT_EQ(parsed->answers[i].data, message.answers[i].data) << sampleLabel(kSamples[i]);
    }
}

TEST(RecordData, DataShortOrLongByOneOctet) {
    for (const auto& s : kSamples) {
        const Bytes data = wireData(s.data);
        // The unchanged sample must pass first; otherwise the refusals below would prove nothing
        // about the length.
        const Outcome exact = readData(s.type, data);
        ASSERT_TRUE(exact.ok) << sampleLabel(s);
        EXPECT_EQ(exact.data, data) << sampleLabel(s);

        Bytes longer = data;
        // In a free tail the extra octet is just one more octet of data. In a closed layout it is
        // left over or starts an item that cannot be completed: for type 16 it reads as a string
        // length of 255 with nothing behind it.
        longer.push_back(0xFF);
        EXPECT_EQ(readData(s.type, longer).ok, s.restOctets != kClosed) << sampleLabel(s);

        // One octet short of what the layout needs before any free tail.
        const std::size_t needed = data.size() - static_cast<std::size_t>(std::max(s.restOctets, 0));
        // With needed at 0 there is no fixed part to cut, and with 1 the shortened data would be
        // empty.
        if (needed < 2) continue;  // empty data is always accepted
        const Bytes shorter(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(needed - 1));
        EXPECT_FALSE(readData(s.type, shorter).ok) << sampleLabel(s);
    }
}

TEST(RecordData, MalformedStructureIsAnError) {
    // The last column plays no part in this test. In the row without a remark the window length is
    // 0x21, or 33, one more than the 32 octets that hold the 256 types of a bitmap window.
    const RecordDataSample cases[] = {
        {45, "h:0a0402 h:0102", 0},                     // IPSECKEY gateway type 4
        {260, "h:0a04 h:c0000201", 0},                  // AMTRELAY relay type 4
        {47, "n:next.example. h:0000", 0},              // bitmap window of length 0
        {47, "n:next.example. h:0021 h:00000000000000000000000000000000000000000000000000000000000000000000", 0},
        {47, "n:next.example. h:010140 h:000140", 0},   // windows out of order
        {47, "n:next.example. h:000140 h:000140", 0},   // a window twice
        {16, "s:abc h:05", 0},                           // a string that runs past the end
        {41, "h:000a0009 h:0102030405060708", 0},        // an option longer than the data
        {42, "h:00011803c0a8", 0},                       // an address prefix longer than the data
        {55, "h:10020004 h:200100107b1a74df365639cc39f1d578 h:010203", 0},  // key cut short
        {1, "h:c00002", 0},
    };
    for (const auto& c : cases) EXPECT_FALSE(readData(c.type, wireData(c.data)).ok) << sampleLabel(c);
}

TEST(RecordData, EmptyDataIsAcceptedForEveryType) {
    // Includes types whose layouts begin with a name or with fixed fields, which could not be read
    // from zero octets, and 1234, which has no layout. Empty data thus has to be accepted before
    // any layout is applied.
    for (const int type : {1, 6, 15, 41, 47, 65, 250, 1234}) {
        const Outcome o = readData(static_cast<std::uint16_t>(type), {});
        EXPECT_TRUE(o.ok) << type;
        EXPECT_TRUE(o.data.empty()) << type;
    }
}

TEST(RecordData, UnknownTypesAreHeldAsRawOctets) {
    // Begins with c00c, which would be a compression pointer if it were read as a name. For a type
    // without a layout there is no telling where names are, so the octets have to come back
    // unchanged.
    const Bytes data = hexBytes("c00c 00 ff 0102");
    for (const int type : {38, 40, 254, 259, 65280}) {
        const Outcome o = readData(static_cast<std::uint16_t>(type), data);
        ASSERT_TRUE(o.ok) << type;
        EXPECT_EQ(o.data, data) << type;
    }
}

TEST(RecordData, CompressedNamesAreExpandedOnlyWhereSendersMayCompress) {
    // "example." stands at offset 12 (the question); the record data points at it.
    struct Case {
        std::uint16_t type;
        const char* wireHex;   // the data as received
        const char* expected;  // the stored form, or null when the data is refused
    };
    // Rows with an expected form are types whose names may arrive compressed, and the stored data
    // then holds the full name. For the rows with null the same kind of pointer makes the whole
    // message fail. A new type with a name in its data needs a row in one of the two groups.
    const Case cases[] = {
        {2, "c00c", "n:example."},
        {3, "c00c", "n:example."},
        {4, "c00c", "n:example."},
        {5, "03777777 c00c", "n:www.example."},
        {7, "c00c", "n:example."},
        {8, "c00c", "n:example."},
        {9, "c00c", "n:example."},
        {12, "c00c", "n:example."},
        {6, "036e7331 c00c 04686f7374 c00c 0000000100000e1000000384000934800000012c",
         "n:ns1.example. n:host.example. h:0000000100000e1000000384000934800000012c"},
        {14, "c00c c00c", "n:example. n:example."},
        {15, "000a 026d78 c00c", "h:000a n:mx.example."},
        {17, "c00c c00c", "n:example. n:example."},
        {18, "0001 c00c", "h:0001 n:example."},
        {21, "000a c00c", "h:000a n:example."},
        {24, "0001050200000e106500000064000000 1234 c00c abcdef",
         "h:0001050200000e106500000064000000 h:1234 n:example. h:abcdef"},
        {26, "000a c00c c00c", "h:000a n:example. n:example."},
        {30, "c00c 40000000", "n:example. h:40000000"},
        {33, "0001000a0050 c00c", "h:0001000a0050 n:example."},
        {35, "0064000a 0175 07453255 2b736970 00 c00c", "h:0064000a s:u s:E2U+sip s: n:example."},
        {23, "c00c", nullptr},
        {36, "000a c00c", nullptr},
        {39, "c00c", nullptr},
        {45, "0a0302 c00c 0102", nullptr},
        {46, "0001050200000e106500000064000000 1234 c00c abcdef", nullptr},
        {47, "c00c 000140", nullptr},
        {55, "10020004 200100107b1a74df365639cc39f1d578 01020304 c00c", nullptr},
        {58, "c00c 00", nullptr},
        {64, "0001 c00c", nullptr},
        {65, "0001 c00c", nullptr},
        {107, "000a c00c", nullptr},
        {249, "c00c 650000006501000000030000 0000 0000", nullptr},
        {250, "c00c 000065000000012c 0000 12340000 0000", nullptr},
        {260, "0a03 c00c", nullptr},
    };
    for (const auto& c : cases) {
        const Bytes data = hexBytes(c.wireHex);
        // A response with one question and one answer. The question name directly follows the
        // 12-octet header, which puts it at offset 12, and the closing c00c is the owner of the
        // answer, itself a pointer to that name.
        Bytes wire = hexBytes("0001 8000 0001 0001 0000 0000 07 6578616d706c65 00 0001 0001 c00c");
        test_support::appendU16(wire, c.type);
        // Class 1 and a TTL of 0x0e10, or 3600 seconds. Type, these fields and the length have to
        // be appended in this order to form a valid record.
        wire.insert(wire.end(), {0, 1, 0, 0, 0x0e, 0x10});
        test_support::appendU16(wire, static_cast<std::uint16_t>(data.size()));
        wire.insert(wire.end(), data.begin(), data.end());

        const auto parsed = parseMessage(wire);
        const std::string what = std::string(typeMnemonic(c.type)) + " " + c.wireHex;
        if (c.expected == nullptr) {
            ASSERT_FALSE(parsed.ok()) << what;
            // The question was read before the answer failed, so the error still carries it.
            ASSERT_TRUE(parsed.error().question.has_value()) << what;
            EXPECT_EQ(parsed.error().question->name, "example.");
            continue;
        }
        ASSERT_TRUE(parsed.ok()) << what << ": " << parsed.error().error.message;
        ASSERT_EQ(parsed->answers.size(), 1u);
        EXPECT_EQ(parsed->answers[0].name, "example.");
        // The expected form goes through wireData(), which writes names without compression, so a
        // pointer left in the stored data would show as a difference.
        EXPECT_EQ(parsed->answers[0].data, wireData(c.expected)) << what;
    }
}

}  // namespace
}  // namespace kestrum::dns
