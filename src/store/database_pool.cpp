/*
 * Lends each SQLite connection to one caller at a time: acquire takes an idle one or opens
 * another, and the ending lease returns it through giveBack, which keeps or closes it. Opens run
 * outside the mutex, so a slow one does not block other threads.
 */
#include "store/database_pool.hpp"

#include <algorithm>
#include <thread>

namespace kestrum::store {

std::size_t defaultIdleLimit() { return std::max<std::size_t>(2, std::thread::hardware_concurrency()); }

Database::Database(std::string path, std::size_t idleLimit) : path_(std::move(path)), idleLimit_(idleLimit) {}

Database::Lease::~Lease() {
    // A moved-from lease holds null, so only the final owner gives the connection back.
    if (connection_) pool_->giveBack(std::move(connection_));
}

Result<Database::Lease> Database::acquire() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            // Last in, first out: the connection used most recently likely has the warmest page
            // cache.
            auto connection = std::move(idle_.back());
            idle_.pop_back();
            return Lease(*this, std::move(connection));
        }
    }
    auto opened = SQLiteConnection::open(path_);
    if (!opened) return failWith(std::move(opened.error()));
    return Lease(*this, std::move(*opened));
}

void Database::giveBack(std::unique_ptr<SQLiteConnection> connection) {
    // One left inside a transaction would show its next user an old snapshot.
    if (!connection->inTransaction()) {
        std::lock_guard lock(mutex_);
        if (idle_.size() < idleLimit_) {
            idle_.push_back(std::move(connection));
            return;
        }
    }
    connection.reset();  // beyond the idle limit: closed outside the lock
}

void Database::releaseIdleMemory() {
    std::lock_guard lock(mutex_);
    for (const auto& connection : idle_) connection->releaseCachedPages();
}

std::size_t Database::idleCount() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

}  // namespace kestrum::store
