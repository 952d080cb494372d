#include "report/activity_body.hpp"

#include <gtest/gtest.h>

namespace kestrum::report {
namespace {

struct BodyCase {
    const char* name;
    std::string type;
    std::string message;
    std::string body;
};

const BodyCase kBodyCases[] = {
    {"plain", "DNS", "Query for www.example.com. (A) answered", R"({"message":"Query for www.example.com. (A) answered","type":"DNS"})"},
    {"empty", "DNS", "", R"({"message":"","type":"DNS"})"},
    {"markup", "DNS", "<b>&amp;</b>", R"({"message":"\u003cb\u003e\u0026amp;\u003c/b\u003e","type":"DNS"})"},
    {"backslash", "DNS", R"(a\.b.example.)", R"({"message":"a\\.b.example.","type":"DNS"})"},
    {"double_quote", "DNS", R"(say "hi")", R"({"message":"say \"hi\"","type":"DNS"})"},
    {"short_escapes", "DNS", "\b\f\n\r\t", R"({"message":"\b\f\n\r\t","type":"DNS"})"},
    {"other_controls", "DNS", std::string("\x00\x01\x1f", 3), R"({"message":"\u0000\u0001\u001f","type":"DNS"})"},
    {"delete_and_slash_unchanged", "DNS", "\x7f/", "{\"message\":\"\x7f/\",\"type\":\"DNS\"}"},
    {"valid_non_ascii", "DNS", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "{\"message\":\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\",\"type\":\"DNS\"}"},
    {"line_separators", "DNS", "a\xe2\x80\xa8" "b\xe2\x80\xa9", R"({"message":"a\u2028b\u2029","type":"DNS"})"},
    {"invalid_byte", "DNS", "a\xff" "b", R"({"message":"a\ufffdb","type":"DNS"})"},
    {"truncated_sequence", "DNS", "\xc3", R"({"message":"\ufffd","type":"DNS"})"},
    {"overlong_form", "DNS", "\xc0\xaf", R"({"message":"\ufffd\ufffd","type":"DNS"})"},
    {"encoded_surrogate", "DNS", "\xed\xa0\x80", R"({"message":"\ufffd\ufffd\ufffd","type":"DNS"})"},
    {"type_escaped_too", "a\"<", "m", R"({"message":"m","type":"a\"\u003c"})"},
};

class ActivityBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(ActivityBody, IsCompactJsonWithEscapedStrings) {
    const auto& c = GetParam();
    EXPECT_EQ(activityBody(c.type, c.message), c.body);
}

INSTANTIATE_TEST_SUITE_P(Messages, ActivityBody, ::testing::ValuesIn(kBodyCases),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

}  // namespace
}  // namespace kestrum::report
