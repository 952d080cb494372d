// The record database: a pool of SQLite connections over one file, the cache
// of open databases, where their files live, and the two ways to get a value.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "store/sqlite_connection.hpp"

namespace kestrum {
class Logger;
}

namespace kestrum::store {

inline constexpr std::string_view kDatabaseDirectory = "/home/root/kestrum/config";
inline constexpr std::string_view kDatabaseFile = "/home/root/kestrum/config/kestrum-dns.db";

// At least 2; otherwise one idle connection per core, so that every thread
// running gets finds one ready instead of paying for a fresh open.
std::size_t defaultIdleLimit();

// Safe for concurrent use; lives until the process ends.
class Database {
public:
    // Makes no connection yet; the first lease opens one.
    explicit Database(std::string path, std::size_t idleLimit = defaultIdleLimit());
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // A connection for one caller alone; it goes back to the pool when the lease ends.
    class Lease {
    public:
        Lease(Database& pool, std::unique_ptr<SQLiteConnection> connection)
            : pool_(&pool), connection_(std::move(connection)) {}
        Lease(Lease&& other) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease();

        SQLiteConnection* operator->() const { return connection_.get(); }

    private:
        Database* pool_;
        std::unique_ptr<SQLiteConnection> connection_;
    };

    // An idle connection, or a newly opened one when none is idle.
    Result<Lease> acquire();

    const std::string& path() const { return path_; }
    std::size_t idleCount() const;

    // Idle connections free their page caches; the next gets read the pages
    // from the file again. For handing memory back after a burst of queries.
    void releaseIdleMemory();

private:
    void giveBack(std::unique_ptr<SQLiteConnection> connection);

    const std::string path_;
    const std::size_t idleLimit_;
    // Guards idle_ only; never held through a query or an open, only while
    // idle connections free their caches.
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<SQLiteConnection>> idle_;
};

// Open database handles by full path. Handles are never closed or removed.
class DatabaseCache {
public:
    explicit DatabaseCache(std::string directory = std::string(kDatabaseDirectory));
    ~DatabaseCache();

    // The handle for the file named by the last element of `path` inside the
    // cache's directory; opens it and creates its table on first use.
    Result<Database*> getSQLiteDB(std::string_view path);

private:
    std::string directory_;
    std::mutex mutex_;  // held through a whole open
    std::map<std::string, std::unique_ptr<Database>> handles_;
};

// Opens the record database at start-up and logs the outcome; null on failure.
Database* initDnsDb(DatabaseCache& cache, Logger& log);

// Where a database file lives: the last element of `path` (trailing slashes
// disregarded) joined to `directory`, cleaned. An element that names no file
// there (empty, "." or "..", or holding a NUL byte) is an error, so the
// result never leaves `directory` and never is `directory` itself.
Result<std::string> databaseFilePath(std::string_view directory, std::string_view path);

// Creates `directory` and its missing parents with `mode` (umask applies).
// Failures are left for the open that follows to report.
void createDirectories(const std::string& directory, unsigned mode);

// The value stored for bucket and key, owner merge applied. An empty value
// with no error means no row. A null database fails like a failed query.
Result<std::string> sqlGet(Database* database, std::string_view bucket, std::string_view key);

// The gets of one batch of queries, sharing one read transaction on one
// pooled connection. Each get runs the same SELECT as sqlGet; the gets share
// the file lock and the check for a changed file, which SQLite otherwise pays
// (in system calls) for every statement. Nothing is kept after the session
// ends, so the next session reads the file afresh. Holds a connection and a
// shared lock on the file while it lives: end it before waiting on anything
// else.
class ReadSession {
public:
    explicit ReadSession(Database* database) : database_(database) {}
    ~ReadSession();
    ReadSession(const ReadSession&) = delete;
    ReadSession& operator=(const ReadSession&) = delete;

    // The value as stored, without sqlGet's owner merge (which never changes
    // a record list, so never an answer); empty with no error when there is
    // no row, an error for a null database or a failed read.
    Result<std::string> get(std::string_view bucket, std::string_view key);

    // True once a get found the file locked by its writer (SQLITE_BUSY).
    // The session then reads nothing more: its gets fail at once, and a new
    // session is the way to try again.
    bool metLock() const { return metLock_; }

private:
    Database* database_;  // null when the database failed to open
    std::optional<Database::Lease> lease_;
    bool inTransaction_ = false;
    bool metLock_ = false;
};

}  // namespace kestrum::store
