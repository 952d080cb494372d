// One SQLite connection to the record database with its kept SELECT, and
// the text form of the errors SQLite reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "store/key_set.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kestrum::store {

class ReadCache;

struct SQLiteCloser {
    void operator()(sqlite3* db) const;
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const;
};
using SQLiteHandle = std::unique_ptr<sqlite3, SQLiteCloser>;
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// The table's schema, byte for byte as the other writer of the file uses it.
inline constexpr std::string_view kSchemaStatement =
    "CREATE TABLE IF NOT EXISTS dns (\n\t\tbucket TEXT,\n\t\tdomain TEXT,\n\t\tvalue TEXT,\n\t\towner TEXT,\n"
    "\t\tPRIMARY KEY (bucket, domain)\n\t)";
inline constexpr std::string_view kSelectStatement =
    "SELECT value, COALESCE(owner, '') FROM dns WHERE bucket = ? AND domain = ?";
inline constexpr std::string_view kSelectKeysStatement = "SELECT domain FROM dns WHERE bucket = ?";

// Switches off SQLite's memory statistics, process-wide; to be called before
// the first connection opens (later SQLite refuses, and nothing changes).
// Nothing here reads those statistics, and keeping them puts every SQLite
// allocation behind one mutex shared by all connections: the lock the
// event-loop threads fought over most. No connection setting changes.
MaybeError switchOffMemoryStatistics();

// SQLite's description of `rc`, then ": " and the connection's message when
// it says more, then " (rc)", then " (SQLITE_BUSY)" for any busy code.
// `db` may be null (an open that got no handle at all).
Error sqliteError(int rc, sqlite3* db);

struct StoredRow {
    std::string value;
    std::string owner;  // empty for NULL
    bool valueIsNull = false;  // the row was read; its value is NULL (then `value` is empty)
};

// The text a get gives for a row whose value is NULL.
Error nullValueError();

// Not safe for two threads at once; the pool lends it to one get at a time.
class SQLiteConnection {
public:
    enum class MissingFile { Create, Fail };

    // Opens `path` read-write with extended result codes; a missing file is
    // created or fails the open. Its read cache holds at most `readCacheBytes`
    // (0: nothing is cached).
    static Result<std::unique_ptr<SQLiteConnection>> open(const std::string& path, MissingFile missing,
                                                          std::size_t readCacheBytes = 0);
    ~SQLiteConnection();

    // Runs SQL text that takes no parameters and returns no rows. Empties the
    // read cache: the text may have written.
    MaybeError execute(std::string_view sql);

    // The row for bucket and key; nullopt when there is none. An error only
    // when the file could not be read.
    Result<std::optional<StoredRow>> selectRow(std::string_view bucket, std::string_view key);

    // True when the last statement that failed found the file locked.
    bool lastFailureWasBusy() const;

    // True inside a transaction that BEGIN opened and nothing has ended yet.
    bool inTransaction() const;

    // Open and end a read transaction, through statements kept like the SELECT.
    MaybeError begin();
    MaybeError commit();

    // The connection's read cache, ready for the reads of the transaction
    // open now: emptied unless the file is still at the version its entries
    // were read under. Takes the transaction's read lock first, as only that
    // brings the version up to date. Null when the version cannot be read
    // (the lock, an I/O error) or nothing is cached; then reads go to the file.
    ReadCache* readCacheForThisTransaction();

    // Every key of the bucket, in the transaction open now; nullopt when
    // there are more than `limit` or they could not be read.
    std::optional<KeySet> readKeySet(std::string_view bucket, std::size_t limit);

    // Whether the table exists; reads the schema, so it fails on a locked or damaged file.
    Result<bool> hasTable(std::string_view name);

    // Frees the pages SQLite keeps cached for this connection, and empties its read cache.
    void releaseCachedPages();

private:
    SQLiteConnection(SQLiteHandle db, std::size_t readCacheBytes);
    // Prepares `sql` into `kept` on first use; later uses find it ready.
    MaybeError prepareKept(StatementHandle& kept, std::string_view sql);
    MaybeError runKept(StatementHandle& kept, std::string_view sql);

    SQLiteHandle db_;
    StatementHandle select_;  // prepared on the first get, then reset and rebound
    StatementHandle begin_;
    StatementHandle commit_;
    StatementHandle takeReadLock_;
    StatementHandle selectKeys_;
    std::unique_ptr<ReadCache> readCache_;  // null when nothing is cached
};

}  // namespace kestrum::store
