/*
 * Runs applyOwnerMerge over one table of values and owners and compares the returned text exactly.
 * With an owner given, an object that parses and lacks an "owner" member comes back re-encoded
 * without spaces, its keys sorted. Everything else in the table comes back untouched, including an
 * object whose number overflows a double.
 */
#include <gtest/gtest.h>

#include <string>

#include "store/owner_merge.hpp"

namespace kestrum::store {
namespace {

struct MergeCase {
    const char* what;
    std::string value;
    std::string owner;
    // Compared as bytes, so spacing, key order and number spelling count: in the nested row 1.0
    // comes back as 1, and the later of two "k" members wins.
    std::string result;
};

const MergeCase kCases[] = {
    // Unchanged, byte for byte.
    {"no owner", R"({ "b": 1 })", "", R"({ "b": 1 })"},
    {"no owner, not JSON", "not json", "", "not json"},
    {"record list", R"([ {"name": "a."} ])", "alice", R"([ {"name": "a."} ])"},
    {"has owner", R"({"x": 1, "owner": "bob"})", "alice", R"({"x": 1, "owner": "bob"})"},
    {"has escaped owner", R"({"\u006fwner": 1})", "alice", R"({"\u006fwner": 1})"},
    {"null", "null", "alice", "null"},
    {"invalid JSON", R"({"a":)", "alice", R"({"a":)"},
    {"JSON string", R"("text")", "alice", R"("text")"},
    {"number", "42", "alice", "42"},
    {"number beyond double", R"({"a": 1e400})", "alice", R"({"a": 1e400})"},
    {"text after the object", R"({"a": 1} x)", "alice", R"({"a": 1} x)"},
    {"empty value", "", "alice", ""},
    // Re-encoded with the owner added.
    {"object", R"({"b": 1, "a": 2})", "alice", R"({"a":2,"b":1,"owner":"alice"})"},
    {"empty object", " {} ", "alice", R"({"owner":"alice"})"},
    {"owner in other case", R"({"Owner": "x"})", "alice", R"({"Owner":"x","owner":"alice"})"},
    {"nested, duplicates, numbers", R"({"z": {"b": 1.0, "a": [3, 1e-7]}, "k": 1, "k": 2})", "o",
     R"({"k":2,"owner":"o","z":{"a":[3,1e-7],"b":1}})"},
    {"owner text escaped", R"({})", "<a&b>\"\xff", R"({"owner":"\u003ca\u0026b\u003e\"\ufffd"})"},
    {"invalid UTF-8 in the value repaired", "{\"a\":\"\xff\"}", "o", "{\"a\":\"\xEF\xBF\xBD\",\"owner\":\"o\"}"},
};

TEST(OwnerMerge, EveryOutcome) {
    // EXPECT lets the remaining rows run after a mismatch.
    for (const auto& c : kCases) EXPECT_EQ(applyOwnerMerge(c.value, c.owner), c.result) << c.what;
}

}  // namespace
}  // namespace kestrum::store
