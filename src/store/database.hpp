// The record database: a pool of SQLite connections over one file, the cache
// of open databases, where their files live, and the two ways to get a value.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "store/file_identity.hpp"
#include "store/read_cache.hpp"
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

// How often at most a lease looks whether the path still names the file
// the pool's connections opened: one stat per interval, not one per query.
inline constexpr std::chrono::milliseconds kFileCheckInterval{250};

// Safe for concurrent use; lives until the process ends. Follows its path:
// once the path names another file (renamed over, deleted and created again,
// restored) or none, connections to the old file are retired and new ones
// open the path again. Only the first open creates a missing file: later a
// path that names no file fails the open, so a file deleted by its writer is
// not made again, empty, behind its back.
class Database {
public:
    // Makes no connection yet; the first lease opens one. Each connection
    // keeps a read cache of `readCacheBytes` (0: none).
    explicit Database(std::string path, std::size_t idleLimit = defaultIdleLimit(),
                      std::chrono::milliseconds fileCheckInterval = kFileCheckInterval,
                      std::size_t readCacheBytes = kReadCacheBytes);
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // A connection for one caller alone; it goes back to the pool when the
    // lease ends, or is closed then when it was retired meanwhile.
    class Lease {
    public:
        Lease(Database& pool, std::unique_ptr<SQLiteConnection> connection, std::uint64_t generation)
            : pool_(&pool), connection_(std::move(connection)), generation_(generation) {}
        Lease(Lease&& other) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease();

        SQLiteConnection* operator->() const { return connection_.get(); }

    private:
        Database* pool_;
        std::unique_ptr<SQLiteConnection> connection_;
        std::uint64_t generation_;  // the pool's generation when the connection was opened
    };

    // An idle connection, or a newly opened one when none is idle. Looks
    // whether the path names another file first, when that is due.
    Result<Lease> acquire();

    const std::string& path() const { return path_; }
    std::size_t idleCount() const;

    // Idle connections free their page caches and empty their read caches;
    // the next gets read the file again. For handing memory back after a
    // burst of queries.
    void releaseIdleMemory();

    // Idle connections close now, leased ones when they are given back; the
    // next lease opens the path again.
    void retireConnections();

    // Retires the connections when the path names another file (or none)
    // than when last looked.
    void followFile();

private:
    void giveBack(std::unique_ptr<SQLiteConnection> connection, std::uint64_t generation);
    // True for one caller once the interval has passed since the last look.
    bool fileCheckDue();

    const std::string path_;
    const std::size_t idleLimit_;
    const std::chrono::steady_clock::duration fileCheckInterval_;
    const std::size_t readCacheBytes_;
    std::atomic<std::chrono::steady_clock::rep> nextFileCheck_{0};
    std::atomic<bool> opened_{false};  // once a connection opened, a missing file is not created
    // Guards the members below; never held through a query or an open, only
    // while idle connections free their caches.
    mutable std::mutex mutex_;
    // A connection and the thread that gave it back: a thread gets its own
    // back when it is idle, so a connection's caches stay in one core's.
    struct IdleConnection {
        std::unique_ptr<SQLiteConnection> connection;
        std::thread::id lastUser;
    };
    std::vector<IdleConnection> idle_;  // all of the current generation
    std::uint64_t generation_ = 0;      // counts retirements
    std::optional<FileIdentity> file_;  // what the path named when last looked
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

// Opens the record database and logs the outcome; null on failure. With
// `lastFailure`, a failure is logged only when its text differs from the one
// kept there, and is then kept: a retry that fails alike logs nothing.
Database* initDnsDb(DatabaseCache& cache, Logger& log, std::string* lastFailure = nullptr);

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
// pooled connection. Each get gives what the same SELECT as sqlGet gives;
// the gets share the file lock and the check for a changed file, which
// SQLite otherwise pays (in system calls) for every statement. A get is
// served from the connection's read cache when the file is still at the
// version the entry was read under, and read from the file otherwise; a read
// that failed is never kept. Holds a connection and a shared lock on the
// file while it lives: end it before waiting on anything else.
class ReadSession {
public:
    explicit ReadSession(Database* database) : database_(database) {}
    ~ReadSession();
    ReadSession(const ReadSession&) = delete;
    ReadSession& operator=(const ReadSession&) = delete;

    // The value as stored, without sqlGet's owner merge (which never changes
    // a record list, so never an answer); empty with no error when there is
    // no row, an error for a null database, a NULL value or a failed read.
    Result<std::string> get(std::string_view bucket, std::string_view key);

    // How many gets could not read the file (its lock, an I/O error, a
    // damaged file): unlike a missing row, a NULL value or a null database,
    // such a get says nothing about whether the key is held.
    std::size_t failedReads() const { return failedReads_; }

    // True once a get found the file locked by its writer (SQLITE_BUSY).
    // The session then reads nothing more: its gets fail at once, and a new
    // session is the way to try again.
    bool metLock() const { return metLock_; }

private:
    Database* database_;  // null when the database failed to open
    std::optional<Database::Lease> lease_;
    ReadCache* cache_ = nullptr;  // the lease's, once this transaction's version is known
    bool inTransaction_ = false;
    bool metLock_ = false;
    std::size_t failedReads_ = 0;
};

}  // namespace kestrum::store
