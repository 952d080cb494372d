#include "query/record_conversion.hpp"

#include <gtest/gtest.h>

#include <string>

#include "../dns/codec_test_support.hpp"

namespace kestrum::query {
namespace {

using test_support::Bytes;
using test_support::wireData;

store::DNSRecord stored(std::string name, std::string type, std::string value, std::uint16_t priority = 0) {
    return {std::move(name), std::move(type), std::move(value), 300, priority};
}

// The character-strings of TXT data, each as text.
std::vector<std::string> strings(const Bytes& data) {
    std::vector<std::string> result;
    for (std::size_t pos = 0; pos < data.size(); pos += 1 + std::size_t{data[pos]}) {
        EXPECT_LE(pos + 1 + data[pos], data.size());
        result.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(pos + 1),
                            data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), pos + 1 + data[pos])));
    }
    return result;
}

std::vector<std::string> txtStrings(const std::string& value) {
    const auto answer = convertRecord(stored("host.zone.tld.", "TXT", value));
    EXPECT_TRUE(answer.has_value()) << value;
    if (!answer) return {};
    EXPECT_EQ(answer->type, 16);
    return strings(answer->data);
}

TEST(TxtConversion, QuotesAndTrimming) {
    struct Case {
        std::string value;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"\"v=spf1 -all\"", {"v=spf1 -all"}},
        {"v=spf1 -all", {"v=spf1 -all"}},
        // Outer quotes go once; inner quotes and the blank between stay.
        {" \"a\" \"b\" ", {"a\" \"b"}},
        {"\"\" \"\"", {"\" \""}},
        // Trimming comes before the quote removal and is not repeated.
        {"\" x \"", {" x "}},
        {"", {""}},
        {" \t\r\n\v\f", {""}},
        {"\"\"", {""}},
        {"\"", {""}},  // a lone quote counts as both outer quotes
        {"\"abc", {"\"abc"}},
        {"\xC2\xA0\xE3\x80\x80" "text\xE2\x80\xA8\xC2\x85\xE1\x9A\x80", {"text"}},
        {"\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F" "x", {"x"}},
        // Not White_Space: the zero-width space, and a continuation byte alone.
        {"\xE2\x80\x8B" "x", {"\xE2\x80\x8B" "x"}},
        {"x\x85", {"x\x85"}},
        {"\xC2\xA0\"quoted\"\xC2\xA0", {"quoted"}},
    };
    for (const auto& c : cases) EXPECT_EQ(txtStrings(c.value), c.expected) << c.value;
}

TEST(TxtConversion, CutsInto255BytePiecesBeforeEscapes) {
    struct Case {
        std::string value;
        std::vector<std::string> expected;
    };
    const std::string x254(254, 'x'), x255(255, 'x');
    const Case cases[] = {
        {x255, {x255}},
        {x255 + "y", {x255, "y"}},
        {x255 + x255, {x255, x255}},
        {x255 + x255 + "z", {x255, x255, "z"}},
        // The cut counts stored bytes: four escape bytes make one byte on the wire.
        {std::string(251, 'x') + "\\065" + "y", {std::string(251, 'x') + "A", "y"}},
        // A backslash that ends a piece is dropped; the next piece reads its digits plainly.
        {x254 + "\\065", {x254, "065"}},
        // An escape cut in two is no escape: "\0" keeps the 0, and "65" stays.
        {std::string(253, 'x') + "\\065", {std::string(253, 'x') + "0", "65"}},
        // Quote removal happens before the cut.
        {"\"" + x255 + "\"", {x255}},
    };
    for (const auto& c : cases) EXPECT_EQ(txtStrings(c.value), c.expected) << c.value.size();
}

TEST(TxtConversion, EscapesAreDecodedPerPiece) {
    struct Case {
        std::string value;
        std::string expected;
    };
    const Case cases[] = {
        {"\\065\\066", "AB"},
        {"a\\\\b", "a\\b"},
        {"a\\\"b", "a\"b"},
        {"\\999", std::string(1, static_cast<char>(999 % 256))},
        {"\\256\\000", std::string("\0\0", 2)},
        {"\\12x", "12x"},
        {"\\1", "1"},
        {"trailing\\", "trailing"},
        {"a;b (c)", "a;b (c)"},
    };
    for (const auto& c : cases) EXPECT_EQ(txtStrings(c.value), std::vector<std::string>{c.expected}) << c.value;
}

TEST(TxtConversion, OwnerTtlAndRefusals) {
    struct Case {
        const char* name;
        const char* owner;  // null: left out
    };
    const Case cases[] = {
        {"host.zone.tld", "host.zone.tld."},
        {"Host.Zone.TLD.", "Host.Zone.TLD."},
        {"@", "."},
        {".", "."},
        {"a..b", nullptr},
        {".a", nullptr},
        {"", nullptr},
        {"a\\", nullptr},
    };
    for (const auto& c : cases) {
        store::DNSRecord record = stored(c.name, "TXT", "text");
        record.TTL = 4294967295;
        const auto answer = convertRecord(record);
        ASSERT_EQ(answer.has_value(), c.owner != nullptr) << c.name;
        if (!answer) continue;
        EXPECT_EQ(answer->name, c.owner);
        EXPECT_EQ(answer->klass, 1);
        EXPECT_EQ(answer->ttl, 4294967295u);
        EXPECT_EQ(answer->data, wireData("s:text"));
    }
    // Data beyond 65,535 bytes cannot be sent.
    EXPECT_TRUE(convertRecord(stored("a.", "TXT", std::string(65535 - 257, 'x'))).has_value());
    EXPECT_FALSE(convertRecord(stored("a.", "TXT", std::string(70000, 'x'))).has_value());
}

struct LineCase {
    const char* label;
    store::DNSRecord record;
    const char* owner;  // null: left out
    std::uint16_t type;
    const char* data;
};

TEST(RecordConversion, OtherTypesGoThroughTheRecordLine) {
    const LineCase cases[] = {
        {"MX priority in its field", stored("zone.tld.", "MX", "mail.zone.tld.", 10), "zone.tld.", 15,
         "h:000a n:mail.zone.tld."},
        {"MX priority in the value", stored("zone.tld.", "MX", "10 mail.zone.tld."), "zone.tld.", 15,
         "h:000a n:mail.zone.tld."},
        {"MX without any priority", stored("zone.tld.", "MX", "mail.zone.tld."), nullptr, 0, ""},
        {"MX priority given twice", stored("zone.tld.", "MX", "10 mail.zone.tld.", 10), nullptr, 0, ""},
        {"priority only prefixes MX", stored("zone.tld.", "SRV", "1 2 3 t.zone.tld.", 10), "zone.tld.", 33,
         "h:000100020003 n:t.zone.tld."},
        {"priority only prefixes upper-case MX", stored("zone.tld.", "mx", "mail.zone.tld.", 10), nullptr, 0, ""},
        {"relative names made absolute", stored("host.zone.tld", "CNAME", "target.zone.tld"), "host.zone.tld.", 5,
         "n:target.zone.tld."},
        {"@ is the root", stored("@", "NS", "@"), ".", 2, "h:00"},
        {"invalid A", stored("a.", "A", "999.1.1.1"), nullptr, 0, ""},
        {"comment after the value", stored("a.", "A", "192.0.2.1 ; note"), "a.", 1, "h:c0000201"},
        {"second line ignored", stored("a.", "A", "192.0.2.1\n192.0.2.2"), "a.", 1, "h:c0000201"},
        {"second line ignored even when broken", stored("a.", "A", "192.0.2.1\n\"(("), "a.", 1, "h:c0000201"},
        {"lower-case type", stored("a.", "a", "192.0.2.1"), "a.", 1, "h:c0000201"},
        {"lower-case txt reads quoted fields", stored("a.", "txt", "\"a b\" c"), "a.", 16, "h:03612062 s:c"},
        {"SPF reads quoted fields", stored("a.", "SPF", "\"v=spf1\" \"-all\""), "a.", 99, "s:v=spf1 s:-all"},
        {"generic form", stored("a.", "TYPE65280", "\\# 2 abcd"), "a.", 65280, "h:abcd"},
        {"empty name", stored("", "A", "192.0.2.1"), nullptr, 0, ""},
        {"name with a blank", stored("a b.", "A", "192.0.2.1"), nullptr, 0, ""},
        {"invalid name", stored("a..b.", "A", "192.0.2.1"), nullptr, 0, ""},
        {"invalid name in the data", stored("a.", "CNAME", "b..c."), nullptr, 0, ""},
        {"empty value", stored("a.", "A", ""), nullptr, 0, ""},
        {"empty value of a type whose data may be empty", stored("a.", "APL", ""), "a.", 42, ""},
        {"empty type", stored("a.", "", "192.0.2.1"), nullptr, 0, ""},
        {"ANY is never a type", stored("a.", "ANY", "192.0.2.1"), nullptr, 0, ""},
        {"unknown type", stored("a.", "FOO", "x"), nullptr, 0, ""},
        {"no text form", stored("a.", "NULL", "abc"), nullptr, 0, ""},
        {"leftover text", stored("a.", "A", "192.0.2.1 192.0.2.2"), nullptr, 0, ""},
        {"type with a blank", stored("a.", "A 192.0.2.1", "192.0.2.2"), nullptr, 0, ""},
        {"unbalanced parenthesis", stored("a.", "A", "( 192.0.2.1"), nullptr, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto answer = convertRecord(c.record);
        ASSERT_EQ(answer.has_value(), c.owner != nullptr);
        if (!answer) continue;
        EXPECT_EQ(answer->name, c.owner);
        EXPECT_EQ(answer->type, c.type);
        EXPECT_EQ(answer->klass, 1);
        EXPECT_EQ(answer->ttl, 300u);
        EXPECT_EQ(answer->data, wireData(c.data));
    }
}

TEST(RecordConversion, HostileStoredTextGivesNothingOrARecord) {
    std::string binary;
    for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
    const store::DNSRecord records[] = {
        stored(binary, "A", "192.0.2.1"),
        stored("a.", binary, "192.0.2.1"),
        stored("a.", "A", binary),
        stored("a.", "TXT", binary + binary),
        stored("a.", "A", std::string(200000, '(') + "192.0.2.1" + std::string(200000, ')')),
        stored("a.", "TXT", std::string(200000, '\\')),
        stored("a.", "CAA", "0 issue \"" + std::string(70000, 'x') + "\""),
        stored(std::string(100000, 'a'), "TXT", "x"),
    };
    for (const auto& record : records) {
        const auto answer = convertRecord(record);
        if (answer) {
            EXPECT_LE(answer->data.size(), 65535u);
        }
    }
    // The nested parentheses still make a record.
    EXPECT_TRUE(convertRecord(records[4]).has_value());
    EXPECT_FALSE(convertRecord(records[6]).has_value());
}

}  // namespace
}  // namespace kestrum::query
