// The database handle: a pool of connections to one SQLite file.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "store/sqlite_connection.hpp"

namespace kestrum::store {

// At least 2; otherwise one idle connection per core, so that every thread
// running gets finds one ready instead of paying for a fresh open.
std::size_t defaultIdleLimit();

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

}  // namespace kestrum::store
