/*
 * Tests the SQLite store on real files in temporary directories: opening and creating the
 * database, reading values, and lending out pooled connections. Writer plays the other program
 * through its own connection, so locks and commits reach the store from outside. The SqlGet
 * fixture fills a file through Writer and then opens it through a DatabaseCache; one table of
 * cases serves both sqlGet, which merges the owner into an object, and ReadSession, which does
 * not. The pool tests build a Database directly and watch idleCount() as leases go out of scope,
 * so the inner blocks in them decide when a connection is given back.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_directory.hpp"
#include "common/log.hpp"
#include "store/database.hpp"

namespace kestrum::store {
namespace {

namespace fs = std::filesystem;

// The tabs and line feeds matter: SQLite stores the text of a CREATE statement, and a test below
// compares that stored text character by character.
constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS dns (\n\t\tbucket TEXT,\n\t\tdomain TEXT,\n\t\tvalue TEXT,\n\t\towner TEXT,\n"
    "\t\tPRIMARY KEY (bucket, domain)\n\t)";
// The size less the closing NUL, so a character added or lost above stops the build.
static_assert(sizeof(kSchema) - 1 == 124);

// A directory of its own for each test, removed afterwards.
struct TempDir : test_support::TempDirectory {
    TempDir() : TempDirectory("kestrum-store") {}
};

// The other program: writes rows and takes locks through a connection of its own.
class Writer {
public:
    // Aborts because an ASSERT macro returns from the function it stands in, which a constructor
    // does not allow.
    explicit Writer(const fs::path& file) {
        if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) std::abort();
    }
    ~Writer() { sqlite3_close_v2(db_); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // A failed ASSERT leaves only this function: the calling test is marked as failed but runs on.
    void exec(const std::string& sql) { ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_); }
    // Hands back the SQLite result code instead of failing the test, for statements that are
    // expected to meet a lock.
    int tryExec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }

    // Gives the first column of the first row, or nullopt when the statement does not compile or
    // yields no row.
    std::optional<std::string> text(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        std::optional<std::string> result;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
        // Must come after the text was copied into result, because the pointer from
        // sqlite3_column_text ends with the statement. After a failed prepare the statement is
        // null, and finalizing null does nothing.
        sqlite3_finalize(statement);
        return result;
    }

private:
    sqlite3* db_ = nullptr;
};

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// comparison.
std::string readFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The mask drops the file type bits and keeps the permissions. The 0 for a failed stat equals none
// of the modes expected here, so a missing directory fails the check too.
unsigned modeOf(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

struct InitOutcome {
    Database* handle;
    std::string logged;
};

InitOutcome initAndLog(DatabaseCache& cache, const fs::path& logFile) {
    FILE* out = std::fopen(logFile.c_str(), "w");
    if (out == nullptr) std::abort();
    InitOutcome outcome{};
    {
        // The logger lives in an inner block so that it is gone before its descriptor is closed
        // and the log is read back.
        Logger log(::fileno(out));
        outcome.handle = initDnsDb(cache, log);
    }
    std::fclose(out);
    outcome.logged = readFile(logFile);
    return outcome;
}

TEST(DatabaseOpen, CreatesDirectoryWithParentsThenFileAndExactSchema) {
    struct Case {
        mode_t umask;
        unsigned expectedMode;
    };
    // A new directory gets 0777 less the umask: 0777 without 022 is 0755, and without 027 it is
    // 0750. Two cases show that the mode follows the umask and is not fixed.
    for (const Case c : {Case{022, 0755}, Case{027, 0750}}) {
        SCOPED_TRACE(c.umask);
        TempDir temp;
        const fs::path directory = temp.path() / "home/root/config";
        DatabaseCache cache(directory.string());

        // The umask belongs to the whole process, so it is put back right after the open, before
        // an ASSERT could leave the test.
        const mode_t previous = ::umask(c.umask);
        const auto [handle, logged] = initAndLog(cache, temp.path() / "log");
        ::umask(previous);

        ASSERT_NE(handle, nullptr) << logged;
        EXPECT_TRUE(std::regex_match(logged, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[DNS\] Database initialized\n)")))
            << logged;
        // Neither the directory nor its two parents existed, so all three must have been made,
        // with the same mode.
        for (const fs::path& made : {temp.path() / "home", temp.path() / "home/root", directory}) {
            EXPECT_EQ(modeOf(made), c.expectedMode) << made;
        }
        const fs::path file = directory / "kestrum-dns.db";
        ASSERT_TRUE(fs::is_regular_file(file));
        // SQLite keeps the statement as written, less its "IF NOT EXISTS".
        const std::string shown = "CREATE TABLE " + std::string(kSchema).substr(std::strlen("CREATE TABLE IF NOT EXISTS "));
        // Read through a separate connection, so the schema is seen to be in the file itself.
        EXPECT_EQ(Writer(file).text("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'dns'"), shown);
    }
}

TEST(DatabaseStatements, AreTheTextsTheOtherWriterUses) {
    EXPECT_EQ(kSchemaStatement, kSchema);
    // COALESCE turns a NULL owner into '', so rows with no owner and rows with an empty one look
    // alike to the reader.
    EXPECT_EQ(kSelectStatement, "SELECT value, COALESCE(owner, '') FROM dns WHERE bucket = ? AND domain = ?");
}

TEST(DatabaseOpen, KeepsRowsOfAnExistingFile) {
    TempDir temp;
    const fs::path file = temp.path() / "kestrum-dns.db";
    {
        // The inner block closes the writer's connection before the store opens the file.
        Writer writer(file);
        writer.exec(kSchema);
        writer.exec("INSERT INTO dns VALUES ('Records', 'kept.example.', '[]', NULL)");
    }
    DatabaseCache cache(temp.path().string());
    auto opened = cache.getSQLiteDB(kDatabaseFile);
    ASSERT_TRUE(opened) << opened.error().message;
    auto value = sqlGet(*opened, "Records", "kept.example.");
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(*value, "[]");
    // Still one row: opening neither replaced the table nor emptied it.
    EXPECT_EQ(Writer(file).text("SELECT count(*) FROM dns"), "1");
}

TEST(DatabaseOpen, FileThatIsNoDatabaseFailsWithSQLiteErrorText) {
    TempDir temp;
    {
        // The unnamed stream is flushed and closed at the end of the statement, so the bytes are
        // on file before the open. An empty file would not do, since SQLite takes that for a new
        // database.
        std::ofstream(temp.path() / "kestrum-dns.db") << std::string(200, 'x');
    }
    DatabaseCache cache(temp.path().string());
    const auto [handle, logged] = initAndLog(cache, temp.path() / "log");

    EXPECT_EQ(handle, nullptr);
    EXPECT_TRUE(std::regex_match(
        logged, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[DNS\] Failed to open SQLite: file is not a database \(26\)\n)")))
        << logged;
    // The null handle of the failed open can be passed on as it is: the get then reports an error.
    auto value = sqlGet(handle, "Records", "example.");
    EXPECT_FALSE(value);
    // A failed open is not cached: the same path fails again rather than giving a broken handle.
    auto again = cache.getSQLiteDB(kDatabaseFile);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "file is not a database (26)");
}

TEST(DatabaseOpen, DirectoryThatCannotBeMadeGivesCantOpen) {
    TempDir temp;
    std::ofstream(temp.path() / "blocker") << "a file where the directory should be";
    // The parent of the wanted directory is a plain file, so the directory cannot be created. The
    // caller sees the same text and code, 14, that SQLite uses for a file it cannot open.
    DatabaseCache cache((temp.path() / "blocker/config").string());
    auto opened = cache.getSQLiteDB(kDatabaseFile);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "unable to open database file (14)");
}

// What a start-up open that is tried again relies on: each failure is
// logged once however often it recurs, a different one is logged again, and
// the open that succeeds at last is logged as at start-up.
TEST(DatabaseOpen, TriedAgainLogsEachDifferentFailureOnceThenTheOpen) {
    TempDir temp;
    const fs::path directory = temp.path() / "config";
    std::ofstream(directory) << "a file where the directory should be";
    DatabaseCache cache(directory.string());
    const fs::path logFile = temp.path() / "log";
    FILE* out = std::fopen(logFile.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::string lastFailure;
    std::vector<Database*> handles;
    {
        Logger log(::fileno(out));
        // All tries share lastFailure, which carries the previous failure from one call to the
        // next; without it a repeated failure could not be told from a new one.
        auto tryOpen = [&] { handles.push_back(initDnsDb(cache, log, &lastFailure)); };
        tryOpen();
        tryOpen();
        // The cause changes here from a blocked directory to a file that is no database, so the
        // next failure has another text and is logged.
        fs::remove(directory);
        fs::create_directory(directory);
        std::ofstream(directory / "kestrum-dns.db") << std::string(200, 'x');
        tryOpen();
        tryOpen();
        // With the bad file removed, the last try can create a new database in its place.
        fs::remove(directory / "kestrum-dns.db");
        tryOpen();
    }
    std::fclose(out);

    // Comparing handles.back() with itself proves nothing about the last try; this line checks the
    // number of tries and the four nulls, and the next line checks the last handle.
    EXPECT_EQ(handles, (std::vector<Database*>{nullptr, nullptr, nullptr, nullptr, handles.back()}));
    EXPECT_NE(handles.back(), nullptr);
    std::vector<std::string> messages;
    std::istringstream lines(readFile(logFile));
    // Cuts off the date and time: 10 characters of date, a blank, 8 of time and a blank make 20.
    for (std::string line; std::getline(lines, line);) messages.push_back(line.substr(20));
    // Five tries give three lines, as the second and the fourth repeat the failure before them.
    EXPECT_EQ(messages, (std::vector<std::string>{"[DNS] Failed to open SQLite: unable to open database file (14)",
                                                  "[DNS] Failed to open SQLite: file is not a database (26)",
                                                  "[DNS] Database initialized"}));
}

TEST(DatabaseOpen, OnlyTheLastPathElementCountsAndTheHandleIsShared) {
    TempDir temp;
    // The doubled and the trailing slash must not reach the resulting path, which is compared as a
    // string below.
    DatabaseCache cache((temp.path().string() + "//config/"));
    const fs::path expectedFile = temp.path() / "config/kestrum-dns.db";

    Database* first = nullptr;
    // The directories in these paths differ and one path ends in slashes, but the last element is
    // the same in all, so each must lead to the one file in the cache's directory.
    for (const char* path : {"/home/root/kestrum/config/kestrum-dns.db", "/elsewhere/kestrum-dns.db", "kestrum-dns.db",
                             "../../kestrum-dns.db", "/x/kestrum-dns.db//"}) {
        SCOPED_TRACE(path);
        auto opened = cache.getSQLiteDB(path);
        ASSERT_TRUE(opened) << opened.error().message;
        if (first == nullptr) first = *opened;
        EXPECT_EQ(*opened, first);
        EXPECT_EQ((*opened)->path(), expectedFile.string());
    }
    EXPECT_TRUE(fs::is_regular_file(expectedFile));
}

TEST(DatabaseOpen, PathWhoseLastElementNamesNoFileIsRefused) {
    TempDir temp;
    const fs::path directory = temp.path() / "a/config";
    DatabaseCache cache(directory.string());
    // The length of 4 keeps the NUL inside the last string; without it the string would end at
    // "db", which is a usable name.
    for (const std::string& path : std::vector<std::string>{"", "/", "///", ".", "/x/.", "..", "/x/..", "/x/../", std::string("db\0x", 4)}) {
        SCOPED_TRACE(path);
        auto opened = cache.getSQLiteDB(path);
        EXPECT_FALSE(opened);
    }
    // Nothing was created, inside the directory or beside it.
    EXPECT_TRUE(fs::is_empty(temp.path()));
}

// Each test starts from a new file with these rows. The writer commits each statement by itself,
// so it leaves no lock behind for the store to meet.
class SqlGet : public ::testing::Test {
protected:
    void SetUp() override {
        Writer writer(temp_.path() / "kestrum-dns.db");
        writer.exec(kSchema);
        // The rows cover a NULL value, an empty value, an empty key, a number, and the owner on a
        // list, on an object and empty. The column type TEXT makes SQLite store 42 as the text
        // '42'.
        writer.exec(
            "INSERT INTO dns VALUES "
            "('Records', 'list.example.', '[{\"name\":\"list.example.\",\"type\":\"A\"}]', NULL),"
            "('Records', 'null-value.example.', NULL, NULL),"
            "('Records', 'empty.example.', '', 'alice'),"
            "('Records', '', 'under the empty key', NULL),"
            "('Records', 'number.example.', 42, NULL),"
            "('Records', 'owned-list.example.', '[ {\"type\":\"A\"} ]', 'alice'),"
            "('Records', 'owned-object.example.', '{\"b\":1, \"a\":2}', 'alice'),"
            "('Records', 'empty-owner.example.', '{\"b\":1, \"a\":2}', ''),"
            "('Settings', 'list.example.', 'other bucket', NULL)");
        auto opened = cache_.getSQLiteDB(kDatabaseFile);
        // A fatal failure in SetUp keeps the test body from running, so the tests may use
        // database_ without checking it.
        ASSERT_TRUE(opened) << opened.error().message;
        database_ = *opened;
    }

    // Declared before cache_, which takes its path from it, and therefore removed only after
    // cache_ has been destroyed.
    TempDir temp_;
    DatabaseCache cache_{temp_.path().string()};
    Database* database_ = nullptr;
};

struct GetCase {
    const char* bucket;
    std::string key;
    std::optional<std::string> value;  // nullopt: an error and an empty value
};

// Gets on the SqlGet fixture's rows, in an order that also shows a
// connection serving on after an error.
const std::vector<GetCase>& getCases() {
    // A missing row succeeds with an empty value, while a NULL value is an error. Only an object
    // with a non-empty owner is written anew: {"b":1, "a":2} of alice comes back with sorted keys,
    // no blanks and the owner added. Lists and objects with an empty owner keep their exact text.
    static const std::vector<GetCase> cases = {
        {"Records", "list.example.", R"([{"name":"list.example.","type":"A"}])"},
        {"Settings", "list.example.", "other bucket"},
        {"Records", "missing.example.", ""},
        {"records", "list.example.", ""},  // bucket and key match byte for byte
        {"Records", "LIST.example.", ""},
        {"Records", "null-value.example.", std::nullopt},
        {"Records", "empty.example.", ""},
        {"Records", "", "under the empty key"},
        {"Records", "number.example.", "42"},
        {"Records", "owned-list.example.", R"([ {"type":"A"} ])"},
        {"Records", "owned-object.example.", R"({"a":2,"b":1,"owner":"alice"})"},
        {"Records", "empty-owner.example.", R"({"b":1, "a":2})"},
        // The same connection serves on after an error.
        {"Records", "null-value.example.", std::nullopt},
        {"Records", "list.example.", R"([{"name":"list.example.","type":"A"}])"},
    };
    return cases;
}

void expectGot(const GetCase& c, const Result<std::string>& got) {
    SCOPED_TRACE(c.key);
    if (c.value) {
        // A failed ASSERT leaves this helper only, so the caller goes on to the next case.
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, *c.value);
    } else {
        EXPECT_FALSE(got);
    }
}

TEST_F(SqlGet, ReadsValuesByBucketAndKey) {
    for (const GetCase& c : getCases()) expectGot(c, sqlGet(database_, c.bucket, c.key));
    // An empty view may carry no pointer at all; it is still the empty key, not NULL.
    auto emptyKey = sqlGet(database_, "Records", std::string_view());
    ASSERT_TRUE(emptyKey) << emptyKey.error().message;
    EXPECT_EQ(*emptyKey, "under the empty key");
}

TEST_F(SqlGet, NullDatabaseFailsLikeAFailedQuery) {
    auto got = sqlGet(nullptr, "Records", "list.example.");
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().message.empty());
}

TEST_F(SqlGet, TableWithoutOwnerColumnFailsEveryGet) {
    TempDir other;
    // The unnamed Writer closes its connection at the end of the statement, before the cache opens
    // the file.
    Writer(other.path() / "kestrum-dns.db").exec("CREATE TABLE dns (bucket TEXT, domain TEXT, value TEXT)");
    DatabaseCache cache(other.path().string());
    auto opened = cache.getSQLiteDB(kDatabaseFile);
    ASSERT_TRUE(opened) << opened.error().message;  // a table is there, so the schema statement is not run
    auto got = sqlGet(*opened, "Records", "list.example.");
    ASSERT_FALSE(got);
    // The missing column comes to light only here, because the select names owner while the open
    // does not look at the columns.
    EXPECT_EQ(got.error().message, "SQL logic error: no such column: owner (1)");
}

TEST_F(SqlGet, LockedFileFailsAtOnceAndRecoversAfterTheLockEnds) {
    Writer writer(temp_.path() / "kestrum-dns.db");
    // An exclusive lock keeps other connections from reading as well as from writing, so the get
    // below cannot reach the row.
    writer.exec("BEGIN EXCLUSIVE");
    writer.exec("UPDATE dns SET value = '[]' WHERE domain = 'list.example.'");
    auto locked = sqlGet(database_, "Records", "list.example.");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message, "database is locked (5) (SQLITE_BUSY)");

    writer.exec("COMMIT");
    auto after = sqlGet(database_, "Records", "list.example.");
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(*after, "[]");  // no value is cached between gets
}

TEST_F(SqlGet, ConcurrentGetsFromManyThreadsSeeTheirOwnRows) {
    constexpr int kThreads = 8;
    constexpr int kGetsPerThread = 200;
    {
        Writer writer(temp_.path() / "kestrum-dns.db");
        // One transaction around the 80 inserts means a single commit instead of 80.
        writer.exec("BEGIN");
        for (int i = 0; i < kThreads * 10; ++i) {
            const std::string n = std::to_string(i);
            writer.exec("INSERT INTO dns VALUES ('Records', 'host" + n + ".', 'value" + n + "', NULL)");
        }
        writer.exec("COMMIT");
    }
    // Each thread writes to its own element, so no lock is needed. The totals are read after the
    // inner block, whose end joins the threads.
    std::vector<int> wrong(kThreads, 0);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kGetsPerThread; ++i) {
                    // Thread t reads rows t * 10 to t * 10 + 9, so thread 3 reads host30. to
                    // host39., each 20 times in its 200 gets. A result mixed up between threads
                    // would carry another number.
                    const std::string n = std::to_string((t * 10) + (i % 10));
                    auto got = sqlGet(database_, "Records", "host" + n + ".");
                    if (!got || *got != "value" + n) ++wrong[t];
                }
            });
        }
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    EXPECT_LE(database_->idleCount(), defaultIdleLimit());
}

// What sqlGet gives, but without the owner merge: the one object with an
// owner comes back as stored.
TEST_F(SqlGet, ReadSessionGivesTheValuesAsStored) {
    ReadSession session(database_);
    // Taken by copy, because one case is changed below and the shared table must stay as it is.
    for (GetCase c : getCases()) {
        if (c.key == "owned-object.example.") c.value = R"({"b":1, "a":2})";
        expectGot(c, session.get(c.bucket, c.key));
    }
    // A NULL value fails the get, yet the row was read: no read failed.
    EXPECT_EQ(session.failedReads(), 0u);
    ReadSession noDatabase(nullptr);
    EXPECT_FALSE(noDatabase.get("Records", "list.example."));
    // With no database there is nothing to read, so the get fails without counting as a failed
    // read.
    EXPECT_EQ(noDatabase.failedReads(), 0u);
}

// The gets of a session share one read transaction; once it ends the file
// is the writer's again and the next session reads it afresh.
TEST_F(SqlGet, ReadSessionHoldsTheFileOnlyUntilItEnds) {
    Writer writer(temp_.path() / "kestrum-dns.db");
    const std::string update = "UPDATE dns SET value = '[]' WHERE domain = 'list.example.'";
    {
        ReadSession session(database_);
        ASSERT_TRUE(session.get("Records", "list.example."));
        // The session still holds its read transaction after the first get, so the writer cannot
        // commit its change.
        EXPECT_EQ(writer.tryExec(update), SQLITE_BUSY);
        ASSERT_TRUE(session.get("Records", "missing.example."));
    }
    // The session ended with the block above, and the same update now goes through.
    EXPECT_EQ(writer.tryExec(update), SQLITE_OK);
    ReadSession next(database_);
    auto got = next.get("Records", "list.example.");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, "[]");
}

// A session that meets the writer's lock says so and reads no more, even
// once the lock is gone; a new session reads what the writer committed.
TEST_F(SqlGet, ReadSessionThatMeetsTheLockReadsNoMoreAndTheNextOneRecovers) {
    Writer writer(temp_.path() / "kestrum-dns.db");
    writer.exec("BEGIN EXCLUSIVE");
    writer.exec("UPDATE dns SET value = '[]' WHERE domain = 'list.example.'");
    ReadSession session(database_);
    // Making a session on a locked file reveals nothing yet; the lock is met at the first get.
    EXPECT_FALSE(session.metLock());
    auto locked = session.get("Records", "list.example.");
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message, "database is locked (5) (SQLITE_BUSY)");
    EXPECT_TRUE(session.metLock());
    EXPECT_EQ(session.failedReads(), 1u);

    writer.exec("COMMIT");
    // The file is free again, but this session keeps failing, and the refused get counts as a
    // second failed read.
    EXPECT_FALSE(session.get("Records", "list.example."));
    EXPECT_TRUE(session.metLock());
    EXPECT_EQ(session.failedReads(), 2u);
    ReadSession next(database_);
    auto after = next.get("Records", "list.example.");
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(*after, "[]");
    EXPECT_FALSE(next.metLock());
}

TEST(DatabasePool, ClosesAConnectionGivenBackInsideATransaction) {
    TempDir temp;
    Database pool((temp.path() / "pool.db").string(), 2);
    {
        auto lease = pool.acquire();
        ASSERT_TRUE(lease) << lease.error().message;
        // execute() gives back something that tests true on an error, so false here means that
        // BEGIN worked.
        ASSERT_FALSE((*lease)->execute("BEGIN"));
        EXPECT_TRUE((*lease)->inTransaction());
    }
    // The lease ended with its transaction still open. Pooling that connection would hand the open
    // transaction to the next caller.
    EXPECT_EQ(pool.idleCount(), 0u);
    {
        auto lease = pool.acquire();
        ASSERT_TRUE(lease) << lease.error().message;
        EXPECT_FALSE((*lease)->inTransaction());
    }
    EXPECT_EQ(pool.idleCount(), 1u);
}

TEST(DatabasePool, LendsEachCallerItsOwnConnectionAndKeepsAtMostItsIdleLimit) {
    TempDir temp;
    Database pool((temp.path() / "pool.db").string(), 2);
    std::vector<const SQLiteConnection*> lent;
    {
        std::vector<Database::Lease> leases;
        for (int i = 0; i < 4; ++i) {
            auto lease = pool.acquire();
            ASSERT_TRUE(lease) << lease.error().message;
            lent.push_back(lease->operator->());
            // Moving the lease keeps its connection on loan; all four go back together when the
            // vector is destroyed.
            leases.push_back(std::move(*lease));
        }
        // Sorting puts equal pointers side by side, which std::unique needs to find a connection
        // lent twice and binary_search needs further down.
        std::sort(lent.begin(), lent.end());
        EXPECT_EQ(std::unique(lent.begin(), lent.end()), lent.end());
        EXPECT_EQ(pool.idleCount(), 0u);
    }
    // Four connections came back to a pool with a limit of 2, so two were kept and two were not.
    EXPECT_EQ(pool.idleCount(), 2u);
    auto lease = pool.acquire();
    ASSERT_TRUE(lease);
    EXPECT_TRUE(std::binary_search(lent.begin(), lent.end(), lease->operator->()));
    EXPECT_EQ(pool.idleCount(), 1u);
}

// A connection's caches are warm in the core of the thread that used it last.
TEST(DatabasePool, GivesAThreadBackTheConnectionItUsedLast) {
    TempDir temp;
    Database pool((temp.path() / "pool.db").string(), 2);
    const SQLiteConnection* mine = nullptr;
    const SQLiteConnection* theirs = nullptr;
    {
        auto acquired = pool.acquire();
        ASSERT_TRUE(acquired) << acquired.error().message;
        // Held in an optional so that reset() can give the connection back before the block ends.
        std::optional<Database::Lease> own(std::move(*acquired));
        mine = own->operator->();
        std::latch leased(1);
        std::latch mineBack(1);
        std::thread other([&] {
            auto lease = pool.acquire();
            // No ASSERT here: returning early would skip count_down() and leave the main thread
            // waiting for ever. A failed lease shows up later, as theirs stays null.
            if (lease) theirs = lease->operator->();
            leased.count_down();
            mineBack.wait();  // theirs goes back last: a plain stack would lend it next
        });
        // Waits until the other thread has its lease while this one is still out, so the two must
        // be different connections.
        leased.wait();
        own.reset();
        mineBack.count_down();
        other.join();
    }
    ASSERT_NE(mine, theirs);
    ASSERT_EQ(pool.idleCount(), 2u);
    auto again = pool.acquire();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->operator->(), mine);
    // A thread that used none takes whichever is idle.
    std::thread([&] {
        auto any = pool.acquire();
        ASSERT_TRUE(any);
        // The first connection is still on loan to the outer thread, so theirs is the only idle
        // one.
        EXPECT_EQ(any->operator->(), theirs);
    }).join();
}

// The path comes to name another file: the next lease reads the new one.
// A connection leased before reads on from the old file until given back,
// and is then closed, not pooled. While the path names no file, gets fail
// and no file is created there.
TEST(DatabasePool, FollowsItsPathToAnotherFile) {
    // A rename swaps the file in one step; deleting leaves a time in which the path names nothing,
    // and the test looks at the pool in between.
    enum class Change { RenamedOver, DeletedAndCreatedAgain };
    for (const Change change : {Change::RenamedOver, Change::DeletedAndCreatedAgain}) {
        SCOPED_TRACE(static_cast<int>(change));
        TempDir temp;
        const fs::path file = temp.path() / "records.db";
        auto makeFile = [](const fs::path& path, const std::string& value) {
            Writer writer(path);
            writer.exec(kSchema);
            writer.exec("INSERT INTO dns VALUES ('Records', 'name.', '" + value + "', NULL)");
        };
        makeFile(file, "old");
        Database pool(file.string(), 2, std::chrono::milliseconds(0));  // looks at every lease
        // Opens a new session for each read and ends it on return, so each call takes a new lease
        // and leaves none behind.
        auto read = [&pool] {
            ReadSession session(&pool);
            auto got = session.get("Records", "name.");
            return got ? *got : "failed: " + got.error().message;
        };
        ASSERT_EQ(read(), "old");
        {
            // Held across the change, so this connection has the old file open while the path
            // comes to name the new one.
            auto leased = pool.acquire();
            ASSERT_TRUE(leased) << leased.error().message;
            if (change == Change::RenamedOver) {
                makeFile(temp.path() / "aside.db", "new");
                fs::rename(temp.path() / "aside.db", file);
            } else {
                fs::remove(file);
                EXPECT_EQ(read(), "failed: unable to open database file (14)");
                EXPECT_FALSE(fs::exists(file));
                makeFile(file, "new");
            }
            EXPECT_EQ(read(), "new");
            auto row = (*leased)->selectRow("Records", "name.");
            // Two things are checked: that the select did not fail, and that it found a row.
            ASSERT_TRUE(row && row->has_value());
            EXPECT_EQ((*row)->value, "old");
        }
        // The one idle connection is the one read() opened on the new file; the lease on the old
        // file was not pooled.
        EXPECT_EQ(pool.idleCount(), 1u);
        // With one connection idle, the second lease has to open another, so both a pooled and a
        // new connection are checked.
        auto first = pool.acquire();
        auto second = pool.acquire();
        ASSERT_TRUE(first && second);
        for (const auto* lease : {&*first, &*second}) {
            auto row = (*lease)->selectRow("Records", "name.");
            ASSERT_TRUE(row && row->has_value());
            EXPECT_EQ((*row)->value, "new");
        }
    }
}

// The pages an idle connection read stay cached until it is asked to free
// them; afterwards its gets read the file again and still find every row.
TEST(DatabasePool, IdleConnectionsFreeTheirCachedPagesOnRequest) {
    TempDir temp;
    const fs::path file = temp.path() / "pool.db";
    Writer writer(file);
    writer.exec(kSchema);
    // Writes 2000 rows with a value of 1000 characters each, about 2 MB in all; the printf pattern
    // repeats the 'v' 1000 times.
    writer.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                "INSERT INTO dns SELECT 'Records', 'host' || i, printf('%.1000c', 'v'), NULL FROM n");
    Database pool(file.string(), 2);
    auto readAll = [&pool] {
        auto lease = pool.acquire();
        ASSERT_TRUE(lease) << lease.error().message;
        // Every seventh row makes 286 rows. At 1000 bytes each, seven rows are longer than a page
        // of 4096 bytes, so each get brings another page into the cache.
        for (int i = 1; i <= 2000; i += 7) {
            auto row = (*lease)->selectRow("Records", "host" + std::to_string(i));
            ASSERT_TRUE(row && row->has_value()) << i;
            EXPECT_EQ((*row)->value, std::string(1000, 'v'));
        }
    };
    readAll();
    ASSERT_EQ(pool.idleCount(), 1u);

    // SQLite counts memory for the whole process, so the test compares two readings. The writer's
    // own memory is in both and cancels out.
    const sqlite3_int64 cached = sqlite3_memory_used();
    pool.releaseIdleMemory();
    // 286 pages of 4096 bytes are about 1.17 million bytes, a little above the bound.
    EXPECT_GT(cached - sqlite3_memory_used(), 1'000'000);
    readAll();
}

}  // namespace
}  // namespace kestrum::store
