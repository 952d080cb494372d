// The connection's read cache: what it admits and keeps within its bound,
// and that a session never serves an entry under another version of the
// file than the one that produced it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_directory.hpp"
#include "store/database.hpp"
#include "store/read_cache.hpp"

namespace kestrum::store {
namespace {

namespace fs = std::filesystem;

std::optional<StoredRow> valueRow(std::string value) { return StoredRow{std::move(value), std::string()}; }

// Puts twice: the first sighting is only remembered.
void putAdmitted(ReadCache& cache, const std::string& key, const std::optional<StoredRow>& row) {
    cache.put("Records", key, row);
    cache.put("Records", key, row);
}

TEST(ReadCache, AdmitsAKeyOnItsSecondSightingAndKeepsWhatTheReadGave) {
    ReadCache cache;
    cache.useVersion(1);
    cache.put("Records", "a.", valueRow("[1]"));
    EXPECT_EQ(cache.find("Records", "a."), nullptr);
    cache.put("Records", "a.", valueRow("[1]"));
    const ReadCache::Row* held = cache.find("Records", "a.");
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(held->held);
    EXPECT_EQ(held->value, "[1]");

    putAdmitted(cache, "absent.", std::nullopt);
    putAdmitted(cache, "null.", StoredRow{std::string(), std::string(), true});
    ASSERT_NE(cache.find("Records", "absent."), nullptr);
    EXPECT_FALSE(cache.find("Records", "absent.")->held);
    ASSERT_NE(cache.find("Records", "null."), nullptr);
    EXPECT_TRUE(cache.find("Records", "null.")->valueIsNull);
    // The bucket is part of the key.
    EXPECT_EQ(cache.find("Other", "a."), nullptr);
}

TEST(ReadCache, KeepsNothingBeforeAVersionIsKnownAndEmptiesWhenItChanges) {
    ReadCache cache;
    putAdmitted(cache, "a.", valueRow("[1]"));
    EXPECT_EQ(cache.size(), 0u);

    cache.useVersion(7);
    putAdmitted(cache, "a.", valueRow("[1]"));
    cache.useVersion(7);
    EXPECT_NE(cache.find("Records", "a."), nullptr);
    cache.useVersion(8);
    EXPECT_EQ(cache.find("Records", "a."), nullptr);
    EXPECT_EQ(cache.bytes(), 0u);
}

TEST(ReadCache, StaysWithinItsBoundAndEvictsWhatWasNotUsedSinceTheHandPassed) {
    constexpr std::size_t kLimit = 64 << 10;
    ReadCache cache(kLimit);
    cache.useVersion(1);
    putAdmitted(cache, "kept.", valueRow(std::string(100, 'k')));
    for (int i = 0; i < 5000; ++i) {
        putAdmitted(cache, "host" + std::to_string(i) + ".", valueRow(std::string(100, 'v')));
        ASSERT_LE(cache.bytes(), kLimit);
        // Used between insertions: the clock passes it over each time round.
        ASSERT_NE(cache.find("Records", "kept."), nullptr) << i;
    }
    EXPECT_GT(cache.size(), 100u);
    EXPECT_EQ(cache.find("Records", "host0."), nullptr);
    EXPECT_NE(cache.find("Records", "host4999."), nullptr);
}

TEST(ReadCache, NeverKeepsAHugeValue) {
    ReadCache cache;
    cache.useVersion(1);
    putAdmitted(cache, "huge.", valueRow(std::string(kLargestCachedValue + 1, 'x')));
    EXPECT_EQ(cache.find("Records", "huge."), nullptr);
    putAdmitted(cache, "largest.", valueRow(std::string(kLargestCachedValue, 'x')));
    EXPECT_NE(cache.find("Records", "largest."), nullptr);

    ReadCache off(0);
    off.useVersion(1);
    putAdmitted(off, "a.", valueRow("[1]"));
    EXPECT_EQ(off.size(), 0u);
}

// Asked for once the misses of one version cost about what reading every
// key would; used only under that version and for its own bucket.
TEST(ReadCache, KeySetAnswersAbsentKeysUnderItsVersionOnly) {
    ReadCache cache;
    EXPECT_FALSE(cache.wantsKeySet());  // no version yet
    cache.useVersion(1);
    int misses = 1;
    while (!cache.wantsKeySet()) ASSERT_LT(++misses, 10000);
    EXPECT_GE(misses, 64);
    EXPECT_FALSE(cache.wantsKeySet());  // once per version

    KeySet keys;
    keys.add("a.");
    cache.keepKeySet("Records", std::move(keys));
    EXPECT_TRUE(cache.knownAbsent("Records", "b."));
    EXPECT_FALSE(cache.knownAbsent("Records", "a."));
    EXPECT_FALSE(cache.knownAbsent("Other", "b."));
    cache.useVersion(1);
    EXPECT_TRUE(cache.knownAbsent("Records", "b."));
    cache.useVersion(2);
    EXPECT_FALSE(cache.knownAbsent("Records", "b."));
    int again = 1;  // a new version reads a key set of its own
    while (!cache.wantsKeySet()) ASSERT_LT(++again, 10000);

    // A bucket too large for a key set makes the next one wait far longer.
    ReadCache large;
    large.useVersion(1);
    while (!large.wantsKeySet()) {
    }
    large.keepKeySet("Records", std::nullopt);
    large.useVersion(2);
    int later = 1;
    while (!large.wantsKeySet()) ++later;
    EXPECT_GT(later, misses * 8);
}

TEST(KeySet, HoldsWhatWasAddedThroughGrowth) {
    KeySet keys;
    EXPECT_FALSE(keys.mayHold("a."));
    for (int i = 0; i < 5000; ++i) keys.add("host" + std::to_string(i) + ".");
    keys.add("host0.");
    EXPECT_EQ(keys.size(), 5000u);
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(keys.mayHold("host" + std::to_string(i) + ".")) << i;
    int falseHits = 0;
    for (int i = 5000; i < 10000; ++i) falseHits += keys.mayHold("host" + std::to_string(i) + ".") ? 1 : 0;
    EXPECT_EQ(falseHits, 0);
    // Both spellings of one name, each its own key.
    keys.add("host1");
    EXPECT_EQ(keys.size(), 5001u);
    EXPECT_TRUE(keys.mayHold("host1") && keys.mayHold("host1."));
    EXPECT_FALSE(keys.mayHold("host2"));
    // A key that a table declared with NOCASE or RTRIM would match.
    EXPECT_TRUE(keys.mayHold("HOST1.") && keys.mayHold("host1.  "));
}

// Keys are hashed eight bytes at a time: only A-Z fold, wherever they fall,
// and the bytes beside them (@ [ ` {) and non-ASCII bytes do not.
TEST(KeySet, FoldsOnlyWhatTheCollationsFold) {
    const struct {
        const char* added;
        const char* asked;
        bool held;
    } cases[] = {
        {"mail.host-name.example.com.", "MAIL.Host-Name.EXAMPLE.com.", true},
        {"a.b", "A.B ", true},
        {"zzzzzzzz.", "ZZZZZZZZ.", true},
        {"@x.example.", "`x.example.", false},
        {"[x.example.", "{x.example.", false},
        {"\xc3x.example.", "\xe3x.example.", false},
        {"long-label-here.", "long-label-here.x", false},
        {"a", "a\t", false},
        // One final dot or none: the two spellings share a first slot, never a hash.
        {"zone.example.", "zone.example", false},
        {"zone.example", "zone.example.", false},
        {"zone.example.", "ZONE.example. ", true},
        {"zone.example.", "zone.example..", false},
    };
    for (const auto& c : cases) {
        KeySet keys;
        keys.add(c.added);
        EXPECT_EQ(keys.mayHold(c.asked), c.held) << c.added << " / " << c.asked;
    }
}

// The writer of the file, in the journal mode of the test.
class JournalModeWriter {
public:
    JournalModeWriter(const fs::path& file, const char* journalMode) {
        if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) std::abort();
        exec(std::string("PRAGMA journal_mode=") + journalMode);
        exec("CREATE TABLE IF NOT EXISTS dns (bucket TEXT, domain TEXT, value TEXT, owner TEXT, "
             "PRIMARY KEY (bucket, domain))");
    }
    ~JournalModeWriter() { sqlite3_close_v2(db_); }
    JournalModeWriter(const JournalModeWriter&) = delete;
    JournalModeWriter& operator=(const JournalModeWriter&) = delete;
    void exec(const std::string& sql) {
        ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    }

private:
    sqlite3* db_ = nullptr;
};

class ReadCacheFreshness : public ::testing::TestWithParam<const char*> {
protected:
    test_support::TempDirectory temp_{"kestrum-read-cache"};
    fs::path file_ = temp_.path() / "records.db";
};

unsigned dataVersion(sqlite3* db) {
    unsigned version = 0;
    EXPECT_EQ(sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &version), SQLITE_OK);
    return version;
}

// The version a transaction's entries are checked against must be read once
// a statement took the read lock: right after BEGIN the pager still holds
// the version of the transaction before.
TEST_P(ReadCacheFreshness, DataVersionIsCurrentOnlyOnceAStatementTookTheReadLock) {
    JournalModeWriter writer(file_, GetParam());
    writer.exec("INSERT INTO dns VALUES ('Records', 'a.', '[1]', NULL)");
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &reader), SQLITE_OK);
    auto step = [reader](const char* sql) {
        ASSERT_EQ(sqlite3_exec(reader, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(reader);
    };
    step("BEGIN");
    step("PRAGMA data_version");
    const unsigned before = dataVersion(reader);
    step("COMMIT");

    writer.exec("UPDATE dns SET value = '[2]'");
    step("BEGIN");
    const unsigned afterBegin = dataVersion(reader);
    step("PRAGMA data_version");
    const unsigned afterRead = dataVersion(reader);
    step("COMMIT");
    EXPECT_EQ(afterBegin, before);
    EXPECT_NE(afterRead, before);

    // No commit between: the same version.
    step("BEGIN");
    step("PRAGMA data_version");
    EXPECT_EQ(dataVersion(reader), afterRead);
    step("COMMIT");
    sqlite3_close_v2(reader);
}

// Every kind of change the writer commits shows in the next session,
// however often the keys were read before; the session's own connection
// writing through execute empties the cache too.
TEST_P(ReadCacheFreshness, ASessionAfterACommitReadsWhatWasCommitted) {
    JournalModeWriter writer(file_, GetParam());
    writer.exec("INSERT INTO dns VALUES ('Records', 'changed.', '[1]', NULL), ('Records', 'deleted.', '[1]', NULL), "
                "('Records', 'nulled.', '[1]', NULL), ('Records', 'same.', '[1]', NULL)");
    Database database(file_.string(), 1);
    struct Expected {
        std::string key;
        std::optional<std::string> value;  // nullopt: a failed get (a NULL value)
    };
    auto check = [&database](const std::vector<Expected>& expected, int sessions) {
        for (int i = 0; i < sessions; ++i) {
            ReadSession session(&database);
            for (const Expected& e : expected) {
                auto got = session.get("Records", e.key);
                ASSERT_EQ(got.ok(), e.value.has_value()) << e.key;
                if (got) {
                    EXPECT_EQ(*got, *e.value) << e.key << " session " << i;
                }
            }
            EXPECT_EQ(session.failedReads(), 0u);
        }
    };
    check({{"changed.", "[1]"}, {"deleted.", "[1]"}, {"nulled.", "[1]"}, {"same.", "[1]"}, {"added.", ""}}, 4);
    writer.exec("BEGIN");
    writer.exec("UPDATE dns SET value = '[2]' WHERE domain = 'changed.'");
    writer.exec("DELETE FROM dns WHERE domain = 'deleted.'");
    writer.exec("UPDATE dns SET value = NULL WHERE domain = 'nulled.'");
    writer.exec("INSERT INTO dns VALUES ('Records', 'added.', '[3]', NULL)");
    writer.exec("COMMIT");
    check({{"changed.", "[2]"}, {"deleted.", ""}, {"nulled.", std::nullopt}, {"same.", "[1]"}, {"added.", "[3]"}}, 4);

    {
        auto lease = database.acquire();
        ASSERT_TRUE(lease);
        ASSERT_FALSE((*lease)->execute("UPDATE dns SET value = '[4]' WHERE domain = 'same.'"));
    }
    check({{"same.", "[4]"}}, 2);
}

// A key set read under one version never answers for the next: a key added
// by the writer after many misses is read as soon as it is committed.
TEST_P(ReadCacheFreshness, AKeySetNeverHidesAKeyCommittedAfterIt) {
    JournalModeWriter writer(file_, GetParam());
    writer.exec("INSERT INTO dns VALUES ('Records', 'held.', '[1]', NULL), ('Records', NULL, '[0]', NULL)");
    Database database(file_.string(), 1);
    auto missesUntilAnswered = [&database](int rounds) {
        for (int i = 0; i < rounds; ++i) {
            ReadSession session(&database);
            auto got = session.get("Records", "miss" + std::to_string(i) + ".");
            ASSERT_TRUE(got);
            ASSERT_EQ(*got, "");
        }
    };
    missesUntilAnswered(2000);  // enough for the key set
    {
        ReadSession session(&database);
        EXPECT_EQ(*session.get("Records", "held."), "[1]");
        EXPECT_EQ(*session.get("Records", "added."), "");
    }
    writer.exec("INSERT INTO dns VALUES ('Records', 'added.', '[2]', NULL)");
    {
        ReadSession session(&database);
        EXPECT_EQ(*session.get("Records", "added."), "[2]");
        EXPECT_EQ(*session.get("Records", "held."), "[1]");
    }
    missesUntilAnswered(2000);
    writer.exec("DELETE FROM dns WHERE domain = 'held.'");
    ReadSession session(&database);
    EXPECT_EQ(*session.get("Records", "held."), "");
    EXPECT_EQ(*session.get("Records", "added."), "[2]");
}

TEST_P(ReadCacheFreshness, KeySetHoldsEveryKeyOfTheBucketUpToItsLimit) {
    JournalModeWriter writer(file_, GetParam());
    writer.exec("INSERT INTO dns VALUES ('Records', 'a.', '[1]', NULL), ('Records', 'b', NULL, NULL), "
                "('Records', NULL, '[0]', NULL), ('Other', 'c.', '[1]', NULL)");
    auto opened = SQLiteConnection::open(file_.string(), SQLiteConnection::MissingFile::Fail);
    ASSERT_TRUE(opened);
    SQLiteConnection& connection = **opened;
    ASSERT_FALSE(connection.begin());
    const auto keys = connection.readKeySet("Records", 2);
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->size(), 2u);
    EXPECT_TRUE(keys->mayHold("a.") && keys->mayHold("b"));
    EXPECT_FALSE(keys->mayHold("c.") || keys->mayHold("a"));
    EXPECT_FALSE(connection.readKeySet("Records", 1));
    EXPECT_FALSE(connection.commit());
}

INSTANTIATE_TEST_SUITE_P(JournalModes, ReadCacheFreshness, ::testing::Values("DELETE", "WAL"));

}  // namespace
}  // namespace kestrum::store
