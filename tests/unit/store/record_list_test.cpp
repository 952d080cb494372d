/*
 * Checks decodeRecordList against two tables, one of texts it must turn into an exact list of
 * records and one of texts it must refuse. Member names match in any letter case and unknown
 * members are skipped, but a known member of the wrong type or out of range fails the whole text.
 * A last test puts the fault after a good record, to show that a partial list never counts as
 * success.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/record_list.hpp"

namespace kestrum::store {
namespace {

struct AcceptedCase {
    const char* what;
    std::string value;
    // Fields run name, type, value, ttl, priority. What the JSON leaves out stays empty or 0, so
    // {"ttl":1} gives {"", "", "", 1, 0}.
    std::vector<DNSRecord> records;
};

// Names that differ only in case are one member: ttl 1 then TTL 2 gives 2, while ttl 5 then TTL
// null stays 5.
const AcceptedCase kAccepted[] = {
    {"empty list", "[]", {}},
    {"null", " null\n", {}},
    {"full records in order",
     R"([{"name":"a.example.","type":"A","value":"192.0.2.1","ttl":300},
         {"name":"example.","type":"MX","value":"mail.example.","ttl":3600,"priority":10}])",
     {{"a.example.", "A", "192.0.2.1", 300, 0}, {"example.", "MX", "mail.example.", 3600, 10}}},
    {"names in other letter case",
     R"([{"NAME":"x.","Type":"TXT","VALUE":"v","TTL":60,"Priority":5}])",
     {{"x.", "TXT", "v", 60, 5}}},
    {"null element is an empty record", "[null,{\"ttl\":1}]", {{}, {"", "", "", 1, 0}}},
    {"null member keeps the earlier value", R"([{"ttl":5,"TTL":null,"name":null}])", {{"", "", "", 5, 0}}},
    {"last occurrence wins in any case", R"([{"ttl":1,"TTL":2,"Name":"b.","name":"a."}])", {{"a.", "", "", 2, 0}}},
    {"other members skipped whatever they hold",
     R"([{"x":{"deep":[1,{"y":null}]},"name":"a.","owner":7,"comment":"c","ttl2":"bad"}])",
     {{"a.", "", "", 0, 0}}},
    {"range limits", R"([{"ttl":4294967295,"priority":65535},{"ttl":0,"priority":0}])",
     {{"", "", "", 4294967295u, 65535}, {}}},
    {"escapes decoded and UTF-8 repaired", "[{\"value\":\"\\\"q\\\" \\u00e9 \\ud800 \xff\"}]",
     {{"", "", "\"q\" \xC3\xA9 \xEF\xBF\xBD \xEF\xBF\xBD", 0, 0}}},
};

TEST(RecordList, DecodesAcceptedForms) {
    for (const auto& c : kAccepted) {
        auto records = decodeRecordList(c.value);
        // ASSERT, because the next check dereferences the result, which needs a successful decode.
        ASSERT_TRUE(records.ok()) << c.what << ": " << records.error().message;
        EXPECT_EQ(*records, c.records) << c.what;
    }
}

struct RejectedCase {
    const char* what;
    std::string value;
};

// Numbers are judged by how they are written as well as by value: 300.0 and 3e2 are whole but
// refused, as is -0. The limits sit one past the accepted ones, 4294967296 for ttl and 65536 for
// priority.
const RejectedCase kRejected[] = {
    {"empty text", ""},
    {"object at top level", R"({"name":"a."})"},
    {"string at top level", R"("[]")"},
    {"number element", "[1]"},
    {"string element", R"(["a."])"},
    {"array element", "[[]]"},
    {"number as text", R"([{"name":5}])"},
    {"boolean as text", R"([{"type":true}])"},
    {"object as text", R"([{"value":{}}])"},
    {"quoted ttl", R"([{"ttl":"300"}])"},
    {"ttl with fraction", R"([{"ttl":300.0}])"},
    {"ttl with exponent", R"([{"ttl":3e2}])"},
    {"negative ttl", R"([{"ttl":-1}])"},
    {"negative zero ttl", R"([{"ttl":-0}])"},
    {"ttl above 32 bits", R"([{"ttl":4294967296}])"},
    {"ttl above 64 bits", R"([{"ttl":18446744073709551616}])"},
    {"boolean ttl", R"([{"ttl":true}])"},
    {"priority above 16 bits", R"([{"priority":65536}])"},
    {"priority with fraction", R"([{"priority":1.5}])"},
    {"quoted ttl under another case", R"([{"TTL":"1"}])"},
    {"syntax error", "[{]"},
    {"cut short", "[{}"},
    {"trailing comma", "[{},]"},
    {"text after the value", "[] x"},
    {"second value", "[] []"},
};

TEST(RecordList, RejectsWholeValue) {
    for (const auto& c : kRejected) {
        auto records = decodeRecordList(c.value);
        ASSERT_FALSE(records.ok()) << c.what;
        // Only the presence of a message is required; its wording is free to change.
        EXPECT_FALSE(records.error().message.empty()) << c.what;
    }
}

// The three faults are a fractional ttl, a string element after a null one, and a list that ends
// without its closing bracket.
TEST(RecordList, AllOrNothing) {
    // Good records before the fault are not returned either.
    for (const char* value : {
             R"([{"name":"a.","type":"A","value":"192.0.2.1","ttl":300},{"ttl":300.5}])",
             R"([{"name":"a.","type":"A","value":"192.0.2.1","ttl":300},null,"x"])",
             R"([{"name":"a.","type":"A","value":"192.0.2.1","ttl":300},{"name":"b."})",
         }) {
        EXPECT_FALSE(decodeRecordList(value).ok()) << value;
    }
}

}  // namespace
}  // namespace kestrum::store
