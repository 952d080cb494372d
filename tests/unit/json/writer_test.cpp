/*
 * Tests the JSON writer from its parts upwards: appendQuotedString and appendNumber, which add to
 * a string, then writeCompact on whole trees. Most trees come from parse, so those cases also show
 * how a document changes when it is read and written again. Writing can fail on number text, so
 * its result is checked before use.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/parse.hpp"
#include "json/writer.hpp"

namespace kestrum::json {
namespace {

using namespace std::string_literals;

struct EscapeCase {
    std::string bytes;
    std::string written;
};

const EscapeCase kEscapeCases[] = {
    {"plain text", R"("plain text")"},
    {"\"\\", R"("\"\\")"},
    {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
    {"\x01\x1f\0"s, R"("\u0001\u001f\u0000")"},
    {"\x0b", R"("\u000b")"},
    {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
    {"/\x7f", "\"/\x7f\""},
    {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
    {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},  // the neighbours stay plain
    {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
    {"a\xFF" "b", R"("a\ufffdb")"},
    {"\xE2\x82", R"("\ufffd\ufffd")"},
    {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
    {"\xE2\x80", R"("\ufffd\ufffd")"},  // a cut-off U+2028 is just invalid
};

TEST(JsonWriter, EscapesStrings) {
    for (const auto& c : kEscapeCases) {
        std::string out;
        appendQuotedString(out, c.bytes);
        EXPECT_EQ(out, c.written) << "input bytes: " << c.bytes;
    }
}

struct NumberCase {
    double number;
    const char* written;
};

// The digits are the fewest that read back as the same double. Magnitudes from 1e-6 up to but
// excluding 1e21 are written plainly, others with an exponent. Zeros fill the places after the
// significant digits, hence 12003693070755666000. The literal 9007199254740993.0 has no exact
// double and is already ...992 before the writer sees it.
const NumberCase kNumberCases[] = {
    {0.0, "0"},
    {-0.0, "-0"},
    {1.0, "1"},
    {-1.5, "-1.5"},
    {123.456, "123.456"},
    {0.1, "0.1"},
    {1e20, "100000000000000000000"},
    {1e21, "1e+21"},
    {-1.5e300, "-1.5e+300"},
    {0.000001, "0.000001"},
    {1.5e-6, "0.0000015"},
    {1e-7, "1e-7"},
    {-1.25e-10, "-1.25e-10"},
    {5e-324, "5e-324"},
    {12003693070755665920.0, "12003693070755666000"},
    {9007199254740993.0, "9007199254740992"},
    {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    {4294967295.0, "4294967295"},
};

TEST(JsonWriter, NumbersInShortestPlainOrExponentForm) {
    for (const auto& c : kNumberCases) {
        std::string out;
        appendNumber(out, c.number);
        EXPECT_EQ(out, c.written);
    }
}

struct RewriteCase {
    const char* input;
    const char* written;
};

const RewriteCase kRewriteCases[] = {
    {" { \"b\" : 1 , \"a\" : [ 3 , 2 , 1 ] } ", R"({"a":[3,2,1],"b":1})"},
    {R"({"k":1,"K":2,"k":3})", R"({"K":2,"k":3})"},
    {R"({"x":{"z":true,"y":{"d":null,"c":false}},"w":[{"b":1,"a":2}]})",
     R"({"w":[{"a":2,"b":1}],"x":{"y":{"c":false,"d":null},"z":true}})"},
    {R"({"\u00e9":1,"z":2,"Z":3,"a\u0062":4,"ab":5})", "{\"Z\":3,\"ab\":5,\"z\":2,\"\xC3\xA9\":1}"},
    {R"([1.0, 1E2, 0.10, -0, 1e-400, 100000000000000000000000])", "[1,100,0.1,-0,0,1e+23]"},
    {R"(["\u003c", "\ud800", "\/"])", "[\"\\u003c\",\"\xEF\xBF\xBD\",\"/\"]"},  // a decoded U+FFFD is plain text
    {R"({})", R"({})"},
    {R"([])", R"([])"},
    {R"("top")", R"("top")"},
};

TEST(JsonWriter, WritesCompactSortedLastDuplicateWins) {
    for (const auto& c : kRewriteCases) {
        auto value = parse(c.input);
        ASSERT_TRUE(value.ok()) << c.input;
        auto written = writeCompact(*value);
        ASSERT_TRUE(written.ok()) << c.input;
        EXPECT_EQ(*written, c.written) << c.input;
    }
}

TEST(JsonWriter, FailsOnNumbersItCannotWrite) {
    for (const char* raw : {"1e400", "-1e999", "0x10", "inf", "nan", "1 ", ""}) {
        // The tree is built by hand because parse would refuse text such as 0x10 or an empty
        // number before the writer could meet it.
        Value array = Value::array();
        array.items().push_back(Value::number(raw));
        EXPECT_FALSE(writeCompact(array).ok()) << raw;
    }
}

TEST(JsonWriter, WritesHundredThousandLevelsWithoutRecursion) {
    constexpr std::size_t kLevels = 100000;
    std::string text;
    // Each round opens an object and an array, so the tree is 200000 levels deep. The text is
    // already compact with one key per object, so the output must equal it.
    for (std::size_t i = 0; i < kLevels; ++i) text += "{\"a\":[";
    for (std::size_t i = 0; i < kLevels; ++i) text += "]}";
    auto value = parse(text);
    ASSERT_TRUE(value.ok());
    auto written = writeCompact(*value);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written, text);
}

}  // namespace
}  // namespace kestrum::json
