// The record database: a pool of SQLite connections over one file.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kestrum {
class Logger;
}

namespace kestrum::store {

inline constexpr std::string_view kDatabaseDirectory = "/home/root/kestrum/config";
inline constexpr std::string_view kDatabaseFile = "/home/root/kestrum/config/kestrum-dns.db";

class Database;  // safe for concurrent use; lives until the process ends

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

// The value stored for bucket and key, owner merge applied. An empty value
// with no error means no row. A null database fails like a failed query.
Result<std::string> sqlGet(Database* database, std::string_view bucket, std::string_view key);

// Opens the record database at start-up and logs the outcome; null on failure.
Database* initDnsDb(DatabaseCache& cache, Logger& log);

}  // namespace kestrum::store
