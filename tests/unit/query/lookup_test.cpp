/*
 * Pins down which keys a lookup reads, in what order, which records come back and whether the name
 * counts as held. Most cases are rows of a table run by one parameterized test, which stores a
 * case's rows, looks the name up through a recording reader and compares the keys, the records and
 * the flag. The order of keys is part of the expectation, so an extra or missing read fails a case
 * even when the answer is right. The remaining tests cover a null database, lookups on several
 * threads, the cutting of a name to its parent, and the walk over a name's parents.
 */
#include "query/lookup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lookup_readers.hpp"

namespace kestrum::query {
namespace {

using namespace test_support;  // the test database and its rows

// These constants must stay above kList, which is built from them while the file's globals are
// initialised from top to bottom.
const store::DNSRecord kHostA = rec("host.zone.tld.", "A", "192.0.2.1");
const store::DNSRecord kHostA2 = rec("host.zone.tld.", "A", "192.0.2.2");
const store::DNSRecord kHostMX = rec("host.zone.tld.", "MX", "mail.zone.tld.", 600, 10);
const store::DNSRecord kHostTXT = rec("host.zone.tld.", "TXT", "hello");
// The stored owner differs from the names asked for, so a wildcard answer matches only if the
// lookup has replaced the owner with the question's name.
const store::DNSRecord kWildA = rec("ignored.", "A", "198.51.100.1");
const store::DNSRecord kWildA2 = rec("ignored.", "A", "198.51.100.2");

// Takes the record by value, so the shared constant it is made from stays unchanged.
store::DNSRecord named(store::DNSRecord record, std::string name) {
    record.Name = std::move(name);
    return record;
}

// The wildcard keys for a.b.zone.tld. when nothing is held: the leftmost label is replaced by "*",
// then one more label is dropped per level. Within a level the dotless form comes first, though
// the exact phase of a dotted question starts with the dotted form.
const std::vector<std::string> kWildcardKeysOfABZoneTld = {
    "*.b.zone.tld", "*.b.zone.tld.", "*.zone.tld", "*.zone.tld.", "*.tld", "*.tld.",
};

struct LookupCase {
    const char* label;
    // Key and stored value. The value is optional: std::nullopt stands for a NULL, which is a
    // different case from an empty string.
    std::vector<Row> rows;
    std::string name;
    std::string type;
    // The complete sequence of reads, not a subset. A key that the search should not reach is
    // tested by its absence here.
    std::vector<std::string> keysRead;
    std::vector<store::DNSRecord> records;
    // Can be true while records is empty: the name is held, but nothing under it answers the
    // question.
    bool exists;
};

// GoogleTest finds this through the argument's namespace and shows the label for a case in place
// of a dump of the struct's bytes.
void PrintTo(const LookupCase& c, std::ostream* out) { *out << c.label; }

class LookupTable : public ::testing::TestWithParam<LookupCase> {};

TEST_P(LookupTable, ReadsKeysInOrderAndReturnsRecords) {
    const LookupCase& c = GetParam();
    // Declared before the reader, which only borrows the handle, so the database outlives it.
    RecordFile database(c.rows);
    RecordingReader reader(database.handle());

    const FoundRecords result = lookUp(reader, c.name, c.type);

    EXPECT_EQ(reader.keys, c.keysRead);
    // Compares order and repeats too, so a record stored under both key forms must appear twice.
    EXPECT_EQ(result.records, c.records);
    EXPECT_EQ(result.exists, c.exists);
}

const std::string kList = listOf({kHostA, kHostMX});

// The exact phase reads the lower-cased name as asked, then the same name with its final dot
// removed or added, and joins what both hold. The second key is read even when the first has a
// value. In the case of "a...", the first wildcard level gives "*.." and "*...", the next gives
// "*." and again "*..", and that last key is not read a second time.
INSTANTIATE_TEST_SUITE_P(
    KeyForms, LookupTable,
    ::testing::Values(
        LookupCase{"held with final dot", {{"host.zone.tld.", kList}}, "host.zone.tld.", "A",
                   {"host.zone.tld.", "host.zone.tld"}, {kHostA}, true},
        LookupCase{"question in mixed case keeps stored names", {{"host.zone.tld.", kList}}, "HOST.Zone.TLD.", "A",
                   {"host.zone.tld.", "host.zone.tld"}, {kHostA}, true},
        LookupCase{"held without final dot", {{"host.zone.tld", kList}}, "host.zone.tld.", "MX",
                   {"host.zone.tld.", "host.zone.tld"}, {kHostMX}, true},
        LookupCase{"question without final dot reads the dotless key first",
                   {{"host.zone.tld", listOf({kHostA})}, {"host.zone.tld.", listOf({kHostA2})}},
                   "host.zone.tld", "A", {"host.zone.tld", "host.zone.tld."}, {kHostA, kHostA2}, true},
        LookupCase{"both key forms: dotted first, duplicates kept",
                   {{"host.zone.tld", listOf({kHostA, kHostA2})}, {"host.zone.tld.", listOf({kHostA})}},
                   "host.zone.tld.", "A", {"host.zone.tld.", "host.zone.tld"}, {kHostA, kHostA, kHostA2}, true},
        LookupCase{"a key with an upper-case letter is never found", {{"Host.zone.tld.", kList}}, "Host.zone.tld.",
                   "A", concat({"host.zone.tld.", "host.zone.tld"}, {"*.zone.tld", "*.zone.tld.", "*.tld", "*.tld."}),
                   {}, false},
        LookupCase{"one label: no wildcard search", {}, "tld.", "A", {"tld.", "tld"}, {}, false},
        LookupCase{"the root reads '.' then the empty key", {{"", listOf({kHostA})}}, ".", "A", {".", ""},
                   {kHostA}, true},
        LookupCase{"the empty name reads the empty key then '.'", {}, "", "A", {"", "."}, {}, false},
        LookupCase{"a NULL value counts as absent", {{"host.zone.tld.", std::nullopt}}, "host.zone.tld.", "A",
                   concat({"host.zone.tld.", "host.zone.tld"}, {"*.zone.tld", "*.zone.tld.", "*.tld", "*.tld."}),
                   {}, false},
        LookupCase{"an empty value counts as absent", {{"host.zone.tld.", ""}}, "host.zone.tld.", "A",
                   concat({"host.zone.tld.", "host.zone.tld"}, {"*.zone.tld", "*.zone.tld.", "*.tld", "*.tld."}),
                   {}, false},
        LookupCase{"empty labels: a level's key comes again at the next", {}, "a...", "A",
                   {"a...", "a..", "*..", "*...", "*."}, {}, false},
        LookupCase{"a name ending in an escaped dot loses that dot", {}, "a.tld\\.", "A",
                   {"a.tld\\.", "a.tld\\", "*.tld\\", "*.tld\\."}, {}, false}));

// A value that holds nothing answerable still makes the name held, and keeps
// the wildcard search away.
INSTANTIATE_TEST_SUITE_P(
    HeldWithoutRecords, LookupTable,
    ::testing::Values(
        LookupCase{"empty list", {{"a.zone.tld.", "[]"}, {"*.zone.tld", kList}}, "a.zone.tld.", "ANY",
                   {"a.zone.tld.", "a.zone.tld"}, {}, true},
        LookupCase{"null", {{"a.zone.tld.", "null"}, {"*.zone.tld", kList}}, "a.zone.tld.", "ANY",
                   {"a.zone.tld.", "a.zone.tld"}, {}, true},
        LookupCase{"an object", {{"a.zone.tld.", R"({"name":"a.zone.tld."})"}, {"*.zone.tld", kList}},
                   "a.zone.tld.", "ANY", {"a.zone.tld.", "a.zone.tld"}, {}, true},
        LookupCase{"broken JSON", {{"a.zone.tld.", R"([{"name":)"}, {"*.zone.tld", kList}}, "a.zone.tld.", "ANY",
                   {"a.zone.tld.", "a.zone.tld"}, {}, true},
        LookupCase{"no record of the asked type", {{"host.zone.tld.", kList}}, "host.zone.tld.", "TXT",
                   {"host.zone.tld.", "host.zone.tld"}, {}, true}));

// The closest level with a value ends the search, once both its key forms are read, even if that
// value yields no record. For A.b.Zone.tld. the level *.b.zone.tld is absent and *.zone.tld is
// held, so *.tld is not read. The answer's owner is the question's name with its case kept and a
// final dot added if missing. For *.zone.tld. the first level equals the exact keys, so the reads
// go on at *.tld.
INSTANTIATE_TEST_SUITE_P(
    Wildcards, LookupTable,
    ::testing::Values(
        LookupCase{"two levels up, owner in the question's case", {{"*.zone.tld", listOf({kWildA})}},
                   "A.b.Zone.tld.", "A",
                   {"a.b.zone.tld.", "a.b.zone.tld", "*.b.zone.tld", "*.b.zone.tld.", "*.zone.tld", "*.zone.tld."},
                   {named(kWildA, "A.b.Zone.tld.")}, true},
        LookupCase{"both candidates of a level: dotless first",
                   {{"*.zone.tld", listOf({kWildA})}, {"*.zone.tld.", listOf({kWildA2})}}, "a.zone.tld.", "A",
                   {"a.zone.tld.", "a.zone.tld", "*.zone.tld", "*.zone.tld."},
                   {named(kWildA, "a.zone.tld."), named(kWildA2, "a.zone.tld.")}, true},
        LookupCase{"an empty list stops the search", {{"*.b.zone.tld", "[]"}, {"*.zone.tld", listOf({kWildA})}},
                   "a.b.zone.tld.", "A", {"a.b.zone.tld.", "a.b.zone.tld", "*.b.zone.tld", "*.b.zone.tld."}, {},
                   true},
        LookupCase{"broken JSON stops the search", {{"*.b.zone.tld.", "{"}, {"*.zone.tld", listOf({kWildA})}},
                   "a.b.zone.tld.", "A", {"a.b.zone.tld.", "a.b.zone.tld", "*.b.zone.tld", "*.b.zone.tld."}, {},
                   true},
        LookupCase{"a level without the asked type stops the search",
                   {{"*.b.zone.tld", listOf({kWildA})}, {"*.zone.tld", listOf({kHostMX})}}, "a.b.zone.tld.", "MX",
                   {"a.b.zone.tld.", "a.b.zone.tld", "*.b.zone.tld", "*.b.zone.tld."}, {}, true},
        LookupCase{"a question without final dot gets one on the owner", {{"*.zone.tld.", listOf({kWildA})}},
                   "a.zone.tld", "A", {"a.zone.tld", "a.zone.tld.", "*.zone.tld", "*.zone.tld."},
                   {named(kWildA, "a.zone.tld.")}, true},
        LookupCase{"a wildcard name skips the keys its exact phase read", {{"*.tld", listOf({kWildA})}},
                   "*.zone.tld.", "A", {"*.zone.tld.", "*.zone.tld", "*.tld", "*.tld."},
                   {named(kWildA, "*.zone.tld.")}, true},
        LookupCase{"an escaped dot splits like any dot", {{"*.b.zone.tld", listOf({kWildA})}}, "a\\.b.zone.tld.",
                   "A", {"a\\.b.zone.tld.", "a\\.b.zone.tld", "*.b.zone.tld", "*.b.zone.tld."},
                   {named(kWildA, "a\\.b.zone.tld.")}, true},
        LookupCase{"nothing held: every level up to the top label", {}, "a.b.zone.tld.", "A",
                   concat({"a.b.zone.tld.", "a.b.zone.tld"}, kWildcardKeysOfABZoneTld), {}, false},
        LookupCase{"an exact value wins over any wildcard", {{"a.zone.tld", "[]"}, {"*.zone.tld", kList}},
                   "a.zone.tld.", "A", {"a.zone.tld.", "a.zone.tld"}, {}, true}));

// The filter compares the type exactly, and only the upper-case "ANY" lifts it. The filter does
// not affect whether the name is held: asking for "any" returns nothing, yet exists stays true.
INSTANTIATE_TEST_SUITE_P(
    TypeFilter, LookupTable,
    ::testing::Values(
        LookupCase{"ANY keeps every record in order",
                   {{"host.zone.tld.", listOf({kHostA, kHostMX})}, {"host.zone.tld", listOf({kHostTXT})}},
                   "host.zone.tld.", "ANY", {"host.zone.tld.", "host.zone.tld"}, {kHostA, kHostMX, kHostTXT}, true},
        LookupCase{"types match byte for byte",
                   {{"host.zone.tld.", listOf({rec("host.zone.tld.", "txt", "x"), kHostTXT})}}, "host.zone.tld.",
                   "TXT", {"host.zone.tld.", "host.zone.tld"}, {kHostTXT}, true},
        LookupCase{"the lower-case any is no wildcard type", {{"host.zone.tld.", kList}}, "host.zone.tld.", "any",
                   {"host.zone.tld.", "host.zone.tld"}, {}, true},
        LookupCase{"an empty type keeps only records stored without one",
                   {{"host.zone.tld.", listOf({kHostA, rec("host.zone.tld.", "", "x")})}}, "host.zone.tld.", "",
                   {"host.zone.tld.", "host.zone.tld"}, {rec("host.zone.tld.", "", "x")}, true}));

TEST(Lookup, FindsNothingWhenTheDatabaseFailedToOpen) {
    DatabaseQueryReader reader(nullptr);
    // The root has no wildcard levels, while the last name has several, so the null database is
    // met in both phases. Asking for "ANY" keeps the type filter from hiding a record.
    for (const char* name : {"host.zone.tld.", ".", "a.b.c.d.tld."}) {
        const FoundRecords result = lookUp(reader, name, "ANY");
        EXPECT_TRUE(result.records.empty()) << name;
        EXPECT_FALSE(result.exists) << name;
    }
}

TEST(Lookup, ConcurrentLookupsEachGetTheirOwnAnswer) {
    RecordFile database({{"host.zone.tld.", listOf({kHostA})}, {"*.zone.tld", listOf({kWildA})}});
    // This reader holds nothing but the database pointer, so the threads can share it.
    // RecordingReader would not do, since it appends to its key list without a lock.
    DatabaseRecordReader reader(database.handle());
    // One slot per thread, sized before any thread starts, so the counters need no lock and do not
    // move.
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < wrong.size(); ++t) {
        // The index is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Neighbouring threads start on opposite questions: thread 0 begins with the exact
                // name, thread 1 with the wildcard one. An answer mixed up between threads would
                // then differ from the expected record.
                const bool exact = (i + t) % 2 == 0;
                const auto result = lookUp(reader, exact ? "host.zone.tld." : "w.zone.tld.", "A");
                const auto expected = exact ? kHostA : named(kWildA, "w.zone.tld.");
                // The expected list has exactly one record, so a missing, extra or foreign record
                // counts as wrong.
                if (result.records != std::vector{expected}) ++wrong[t];
            }
        });
    }
    // The joins must come before the counters are read below.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(ParentName, CutsAtTheFirstUnescapedDotThatIsNotLast) {
    struct Case {
        std::string_view name;
        std::optional<std::string_view> parent;
    };
    // A backslash escapes the character after it, so the count before a dot decides. In a\.b.tld.
    // the first dot is escaped and the cut falls after b, leaving tld.; in a\\.b.tld. the
    // backslash itself is escaped and the cut leaves b.tld. The wildcard search differs here, as
    // it splits at escaped dots too.
    const Case cases[] = {
        {"a.b.tld.", "b.tld."},       {"tld.", std::nullopt},       {".", std::nullopt},
        {"", std::nullopt},           {"tld", std::nullopt},        {"a.tld", "tld"},
        {"a..tld.", ".tld."},         {R"(a\.b.tld.)", "tld."},     {R"(a\\.b.tld.)", "b.tld."},
        {R"(a\\\.b.tld.)", "tld."},   {R"(a\\\\.b.)", "b."},        {R"(a\.)", std::nullopt},
        {R"(a\b.c.)", "c."},          {R"(\..tld.)", "tld."},
    };
    for (const Case& c : cases) EXPECT_EQ(parentName(c.name), c.parent) << c.name;
}

// The walk looks parents up under their exact keys only. Spelled out in full
// (each parent through findDNSRecords with "ANY") it must read the same keys
// in the same order, each once: every wildcard key of a parent was read by
// the question's own lookup.
TEST(ParentWalk, ReadsEachKeyOfFullLookupsOfEveryParentOnce) {
    // Left empty so that no value ends a search early and both ways of reading go up to the top
    // label.
    RecordFile database;
    // The names mix letter case, escaped dots, empty labels and "*" labels. With *.a.*.tld. the
    // parent *.tld. is itself a wildcard key that the question's lookup has already read, so the
    // walk must skip it.
    for (std::string_view name : {"a.b.zone.tld.", "A.B.Zone.tld.", R"(a\.b.zone.tld.)", R"(a\\.b.zone.tld.)",
                                  "a..b.tld.", "*.a.*.tld.", "a.*.*.tld.", "x.*.", R"(x.*.\..)", "a.b.tld",
                                  R"(a.b\.)", R"(\..x.)", "a.b.c.d.e.f.g.h."}) {
        RecordingReader walked(database.handle());
        EXPECT_FALSE(lookUp(walked, name, "A").exists);
        // Uses the same reader as the lookup before it, so the key list holds the reads of both in
        // order.
        EXPECT_EQ(findHeldParent(walked, name), std::nullopt);

        RecordingReader spelledOut(database.handle());
        EXPECT_FALSE(lookUp(spelledOut, name, "A").exists);
        for (auto parent = parentName(name); parent; parent = parentName(*parent)) {
            EXPECT_FALSE(lookUp(spelledOut, *parent, "ANY").exists);
        }
        // Keeps the first read of a key and drops later ones without sorting. For a.b.tld the
        // question reads six keys, the parent b.tld adds its two exact keys, its wildcard keys
        // being repeats, and tld adds two more, which makes ten.
        std::vector<std::string> firstReads;
        for (const std::string& key : spelledOut.keys) {
            if (std::ranges::find(firstReads, key) == firstReads.end()) firstReads.push_back(key);
        }
        // The walked keys are compared without removing repeats, so a key that the walk reads
        // twice fails here.
        EXPECT_EQ(walked.keys, firstReads) << name;
    }
}

}  // namespace
}  // namespace kestrum::query
