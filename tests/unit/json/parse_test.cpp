/*
 * Exercises the JSON parser at two levels: parse, which builds a Value tree, and Reader, which
 * hands out one token at a time. Tables drive string decoding, error messages and the treatment of
 * trailing input, and separate tests cover what the tree preserves, number range, extreme nesting
 * and skipping values. A failed parse comes back as a result carrying a message, so the tests
 * check ok() before they touch the value.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/parse.hpp"

namespace kestrum::json {
namespace {

using namespace std::string_literals;

struct StringCase {
    const char* what;
    std::string literal;  // a JSON string literal, quotes included
    // A std::string, because decoded text may contain a NUL. The s suffix on "a\0b"s keeps all
    // three bytes, where a plain literal would stop after the a.
    std::string decoded;
};

const StringCase kStringCases[] = {
    {"plain ASCII", R"("abc")", "abc"},
    {"short escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
    {"DEL and slash pass", "\"\x7f/\"", "\x7f/"},
    {"BMP escape", R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
    {"NUL escape", R"("a\u0000b")", "a\0b"s},
    {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
    {"lone high surrogate", R"("\ud800")", "\xEF\xBF\xBD"},
    {"high surrogate then text", R"("\ud800x")", "\xEF\xBF\xBDx"},
    {"high surrogate then other escape", R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
    {"two high surrogates then low", R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
    {"lone low surrogate", R"("\udc00z")", "\xEF\xBF\xBDz"},
    {"valid multibyte UTF-8 kept", "\"\xC3\xA9\xF0\x9F\x98\x80\"", "\xC3\xA9\xF0\x9F\x98\x80"},
    {"invalid byte", "\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},
    {"truncated sequence: one per byte", "\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"encoded surrogate: three", "\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"overlong form", "\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"beyond U+10FFFF", "\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"lead byte then ASCII", "\"\xC3(\"", "\xEF\xBF\xBD("},
    {"repair and escape together", "\"\xFF\\n\xC3\xA9\"", "\xEF\xBF\xBD\n\xC3\xA9"},
};

TEST(JsonStrings, DecodeEscapesAndRepairUtf8) {
    for (const auto& c : kStringCases) {
        auto value = parse(c.literal);
        ASSERT_TRUE(value.ok()) << c.what << ": " << value.error().message;
        ASSERT_TRUE(value->isString()) << c.what;
        EXPECT_EQ(value->text(), c.decoded) << c.what;
    }
}

struct SyntaxCase {
    std::string text;
    const char* error;  // expected part of the description
};

// Input that stops too early is told apart from input with a wrong character: "tru" reports the
// end, "trUe" reports the U. A leading zero is a complete number, so in [01] the complaint is
// about the 1 after an array element. Offsets count from 0, which puts the 2 of "[1 2]" at 3.
// Control bytes, non-ASCII bytes and the single quote are shown as hex.
const SyntaxCase kSyntaxCases[] = {
    {"", "no JSON value"},
    {" \t\r\n", "no JSON value"},
    {"[1,", "unexpected end of JSON input"},
    {"{\"a\"", "unexpected end of JSON input"},
    {"{\"a\":", "unexpected end of JSON input"},
    {"\"abc", "unexpected end of JSON input"},
    {"\"\\u12", "unexpected end of JSON input"},
    {"tru", "unexpected end of JSON input"},
    {"-", "unexpected end of JSON input"},
    {"1.", "unexpected end of JSON input"},
    {"1e+", "unexpected end of JSON input"},
    {"[1 2]", "invalid character '2' after array element at offset 3"},
    {"{\"a\" 1}", "invalid character '1' after object key"},
    {"{\"a\":1 \"b\":2}", "after object key:value pair"},
    {"{1:2}", "invalid character '1' looking for beginning of object key string"},
    {"{,}", "looking for beginning of object key string"},
    {"[1,]", "invalid character ']' looking for beginning of value"},
    {"[01]", "invalid character '1' after array element"},
    {"-a", "invalid character 'a' in numeric literal"},
    {"+1", "invalid character '+' looking for beginning of value"},
    {"1.e1", "after decimal point in numeric literal"},
    {"1ex", "in exponent of numeric literal"},
    {"trUe", "invalid character 'U' in literal true"},
    {"\"a\x01\"", "invalid character byte 0x01 in string literal"},
    {"\"a\nb\"", "invalid character byte 0x0a in string literal"},
    {"\"\\x\"", "invalid character 'x' in string escape code"},
    {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
    {"\xEF\xBB\xBF{}", "invalid character byte 0xef looking for beginning of value"},
    {"/* note */ {}", "invalid character '/' looking for beginning of value"},
    {"{} x", "invalid character 'x' after top-level value"},
    {"[]]", "after top-level value"},
    {"'a'", "invalid character byte 0x27 looking for beginning of value"},
};

TEST(JsonSyntax, RejectsWithReadableErrors) {
    for (const auto& c : kSyntaxCases) {
        auto value = parse(c.text);
        ASSERT_FALSE(value.ok()) << c.text;
        // A substring search lets a row name only the part of the message that matters to it.
        EXPECT_NE(value.error().message.find(c.error), std::string::npos)
            << c.text << " gave: " << value.error().message;
    }
}

struct TrailingCase {
    std::string text;
    Trailing trailing;
    bool accepted;
};

// Ignore stops looking once the first value is complete, so 123abc is accepted as 123 and even
// invalid UTF-8 behind the value does no harm. The value itself must still be whole: "nul" and an
// unclosed object fail in both modes.
const TrailingCase kTrailingCases[] = {
    {"{} \n", Trailing::WhitespaceOnly, true},
    {"{} x", Trailing::WhitespaceOnly, false},
    {"{}{}", Trailing::WhitespaceOnly, false},
    {"{} x", Trailing::Ignore, true},
    {"{}{}", Trailing::Ignore, true},
    {"{}\xFF garbage", Trailing::Ignore, true},
    {"123abc", Trailing::Ignore, true},
    {"123abc", Trailing::WhitespaceOnly, false},
    {"nul", Trailing::Ignore, false},
    {"{\"a\":1", Trailing::Ignore, false},
    {"", Trailing::Ignore, false},
};

TEST(JsonTrailing, WhitespaceOnlyOrIgnored) {
    for (const auto& c : kTrailingCases) {
        auto value = parse(c.text, {.trailing = c.trailing});
        EXPECT_EQ(value.ok(), c.accepted) << c.text << " mode " << static_cast<int>(c.trailing);
    }
}

// The tree stays close to its source: members keep their written order, both "b" entries count
// towards the five, and numbers keep their spelling, so 1.50 is not shortened and -0 keeps its
// sign.
TEST(JsonValue, KeepsMemberOrderDuplicatesAndRawNumbers) {
    auto value = parse(R"( {"b": [true, false, null], "a": 1.50, "b": "x", "n": -0, "e": 1E+2} )");
    ASSERT_TRUE(value.ok()) << value.error().message;
    const auto& members = value->members();
    ASSERT_EQ(members.size(), 5u);
    EXPECT_EQ(members[0].name, "b");
    ASSERT_TRUE(members[0].value.isArray());
    ASSERT_EQ(members[0].value.items().size(), 3u);
    EXPECT_EQ(members[0].value.items()[0].kind(), Kind::Boolean);
    EXPECT_TRUE(members[0].value.items()[0].asBool());
    EXPECT_FALSE(members[0].value.items()[1].asBool());
    EXPECT_TRUE(members[0].value.items()[2].isNull());
    EXPECT_EQ(members[1].value.text(), "1.50");
    EXPECT_EQ(members[3].value.text(), "-0");
    EXPECT_EQ(members[4].value.text(), "1E+2");
    ASSERT_NE(value->findLast("b"), nullptr);
    // Of the two "b" members the later one, a string, must be found and not the array. Names are
    // compared exactly here, so "B" finds nothing.
    EXPECT_EQ(value->findLast("b")->text(), "x");
    EXPECT_EQ(value->findLast("B"), nullptr);
}

// By default a number is checked for syntax only. With the option set, overflow of a double is an
// error in either sign and at any depth, but 1e-400, which underflows, and the largest finite
// double still pass.
TEST(JsonValue, NumbersBeyondDoubleRangeRejectedOnlyWhenAsked) {
    EXPECT_TRUE(parse("[1e400]").ok());
    EXPECT_FALSE(parse("[1e400]", {.rejectOutOfRangeNumbers = true}).ok());
    EXPECT_FALSE(parse("{\"a\":-1e400}", {.rejectOutOfRangeNumbers = true}).ok());
    EXPECT_TRUE(parse("[1e-400, 1.7976931348623157e308]", {.rejectOutOfRangeNumbers = true}).ok());
}

// Deep enough that code calling itself once per level would be likely to exhaust the stack.
constexpr std::size_t kDeep = 100000;

TEST(JsonDepth, HundredThousandLevelsParseAndDestroyWithoutRecursion) {
    const std::string arrays = std::string(kDeep, '[') + std::string(kDeep, ']');
    {
        auto value = parse(arrays);
        ASSERT_TRUE(value.ok()) << value.error().message;
        const Value* inner = &*value;
        // The count starts at 1 for the outermost array, and the walk ends at the innermost one,
        // the only array without items.
        std::size_t depth = 1;
        while (!inner->items().empty()) {
            inner = &inner->items().front();
            ++depth;
        }
        EXPECT_EQ(depth, kDeep);
    }  // destroyed here

    std::string objects;
    for (std::size_t i = 0; i < kDeep; ++i) objects += "{\"a\":";
    objects += "null";
    objects += std::string(kDeep, '}');
    EXPECT_TRUE(parse(objects).ok());

    // Cut short: the partial tree is thrown away just as safely.
    auto cut = parse(std::string(kDeep, '['));
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().message, "unexpected end of JSON input");
}

TEST(JsonReader, SkipValueStepsOverNestedContainers) {
    // Skipping has to balance the mixed brackets inside "skip": an object holding an array that
    // holds an object with an empty array.
    Reader reader(R"({"skip": {"x": [1, {"y": []}], "z": "w"}, "keep": "v"})", Trailing::WhitespaceOnly);
    ASSERT_EQ(reader.next(), Token::BeginObject);
    ASSERT_EQ(reader.next(), Token::Key);
    EXPECT_EQ(reader.text(), "skip");
    // skipValue takes the token that opens the value, so the caller reads that token first. It
    // consumes everything through the matching close, which leaves "keep" as the next key.
    ASSERT_TRUE(reader.skipValue(reader.next()));
    ASSERT_EQ(reader.next(), Token::Key);
    EXPECT_EQ(reader.text(), "keep");
    ASSERT_EQ(reader.next(), Token::String);
    EXPECT_EQ(reader.text(), "v");
    EXPECT_EQ(reader.next(), Token::EndObject);
    EXPECT_EQ(reader.next(), Token::End);

    // Two calls consume the opening brace and the key. The array that follows is not closed, so
    // the skip runs into the end of input and has to report failure.
    Reader broken(R"({"skip": [1, 2)", Trailing::WhitespaceOnly);
    broken.next();
    broken.next();
    EXPECT_FALSE(broken.skipValue(broken.next()));
    EXPECT_EQ(broken.next(), Token::Error);  // errors are sticky
}

}  // namespace
}  // namespace kestrum::json
