#include "store/database.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <utility>

#include "common/log.hpp"
#include "metrics/counters.hpp"
#include "store/owner_merge.hpp"

namespace kestrum::store {

namespace {

constexpr unsigned kDirectoryMode = 0755;

// A get on a database that failed to open fails like a failed query.
Error databaseNotOpen() { return Error{"sql: the record database is not open"}; }

// What sqlGet gives: the stored value with the owner merge applied, empty
// with no error when there is no row, or the read's error.
Result<std::string> getResult(Result<std::optional<StoredRow>> row) {
    if (!row) return failWith(std::move(row.error()));
    if (!row->has_value()) return std::string();
    StoredRow& found = **row;
    if (found.valueIsNull) return failWith(nullValueError());
    return applyOwnerMerge(std::move(found.value), found.owner);
}

// Holds a connection only until the row is read; the owner merge runs without one.
Result<std::optional<StoredRow>> readRow(Database& database, std::string_view bucket, std::string_view key) {
    auto lease = database.acquire();
    if (!lease) return failWith(std::move(lease.error()));
    return (*lease)->selectRow(bucket, key);
}

}  // namespace

std::size_t defaultIdleLimit() { return std::max<std::size_t>(2, std::thread::hardware_concurrency()); }

Database::Database(std::string path, std::size_t idleLimit, std::chrono::milliseconds fileCheckInterval,
                   std::size_t readCacheBytes)
    : path_(std::move(path)),
      idleLimit_(idleLimit),
      fileCheckInterval_(fileCheckInterval),
      readCacheBytes_(readCacheBytes) {}

Database::Lease::~Lease() {
    if (connection_) pool_->giveBack(std::move(connection_), generation_);
}

Result<Database::Lease> Database::acquire() {
    if (fileCheckDue()) followFile();
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        generation = generation_;
        if (!idle_.empty()) {
            // The one this thread gave back, else the one given back last.
            std::size_t taken = idle_.size() - 1;
            for (std::size_t i = 0; i < idle_.size(); ++i) {
                if (idle_[i].lastUser == std::this_thread::get_id()) taken = i;
            }
            auto connection = std::move(idle_[taken].connection);
            idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(taken));
            return Lease(*this, std::move(connection), generation);
        }
    }
    // Tagged with the generation from before the open: a retirement that
    // races with it retires this connection too, never lets an old file in.
    const auto missing = opened_.load(std::memory_order_relaxed) ? SQLiteConnection::MissingFile::Fail
                                                                 : SQLiteConnection::MissingFile::Create;
    auto opened = SQLiteConnection::open(path_, missing, readCacheBytes_);
    if (!opened) return failWith(std::move(opened.error()));
    opened_.store(true, std::memory_order_relaxed);
    return Lease(*this, std::move(*opened), generation);
}

void Database::giveBack(std::unique_ptr<SQLiteConnection> connection, std::uint64_t generation) {
    // One left inside a transaction would show its next user an old snapshot.
    if (!connection->inTransaction()) {
        std::lock_guard lock(mutex_);
        if (generation == generation_ && idle_.size() < idleLimit_) {
            idle_.push_back({std::move(connection), std::this_thread::get_id()});
            return;
        }
    }
    connection.reset();  // retired or beyond the idle limit: closed outside the lock
}

void Database::retireConnections() {
    std::vector<IdleConnection> retired;
    {
        std::lock_guard lock(mutex_);
        ++generation_;
        retired.swap(idle_);
    }
}  // closed here, outside the lock

void Database::followFile() {
    const auto named = identityOf(path_);
    {
        std::lock_guard lock(mutex_);
        if (file_ == named) return;
        // Also when nothing was seen before: a connection may have opened a
        // file that was replaced before the first look.
        file_ = named;
    }
    retireConnections();
}

bool Database::fileCheckDue() {
    // The steady clock is read without a system call; the stat is paid once per interval.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto due = nextFileCheck_.load(std::memory_order_relaxed);
    if (now < due) return false;
    return nextFileCheck_.compare_exchange_strong(due, now + fileCheckInterval_.count(), std::memory_order_relaxed);
}

void Database::releaseIdleMemory() {
    std::lock_guard lock(mutex_);
    for (const auto& idle : idle_) idle.connection->releaseCachedPages();
}

std::size_t Database::idleCount() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

DatabaseCache::DatabaseCache(std::string directory) : directory_(std::move(directory)) {}

DatabaseCache::~DatabaseCache() = default;

Result<Database*> DatabaseCache::getSQLiteDB(std::string_view path) {
    std::lock_guard lock(mutex_);
    auto file = databaseFilePath(directory_, path);
    if (!file) return failWith(std::move(file.error()));
    if (const auto found = handles_.find(*file); found != handles_.end()) return found->second.get();

    createDirectories(std::filesystem::path(*file).parent_path().string(), kDirectoryMode);
    auto database = std::make_unique<Database>(*file);
    {
        // The first connection: it opens (or creates) the file. The table is
        // made only when missing, so a file this server may not write (a
        // replica) is only read.
        auto lease = database->acquire();
        if (!lease) return failWith(std::move(lease.error()));
        auto hasTable = (*lease)->hasTable("dns");
        if (!hasTable) return failWith(std::move(hasTable.error()));
        if (!*hasTable) {
            if (auto failed = (*lease)->execute(kSchemaStatement)) return failWith(std::move(*failed));
        }
    }
    Database* handle = database.get();
    handles_.emplace(std::move(*file), std::move(database));
    return handle;
}

Database* initDnsDb(DatabaseCache& cache, Logger& log, std::string* lastFailure) {
    auto opened = cache.getSQLiteDB(kDatabaseFile);
    if (!opened) {
        if (lastFailure == nullptr || *lastFailure != opened.error().message) {
            log.printf("[DNS] Failed to open SQLite: %v", opened.error());
        }
        if (lastFailure != nullptr) *lastFailure = std::move(opened.error().message);
        return nullptr;
    }
    log.printf("[DNS] Database initialized");
    return *opened;
}

Result<std::string> databaseFilePath(std::string_view directory, std::string_view path) {
    std::string_view name = path;
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos) {
        return fail("database path \"" + std::string(path) + "\" names no file");
    }
    std::filesystem::path joined(directory);
    joined /= std::filesystem::path(name);
    return joined.lexically_normal().string();
}

void createDirectories(const std::string& directory, unsigned mode) {
    for (std::size_t end = 1; end <= directory.size(); ++end) {
        if (end != directory.size() && directory[end] != '/') continue;
        // An existing directory is fine; any other failure shows when the file is opened.
        ::mkdir(directory.substr(0, end).c_str(), static_cast<mode_t>(mode));
    }
}

Result<std::string> sqlGet(Database* database, std::string_view bucket, std::string_view key) {
    if (database == nullptr) return failWith(databaseNotOpen());
    return getResult(readRow(*database, bucket, key));
}

ReadSession::~ReadSession() {
    // A connection left inside the transaction would serve stale reads; the
    // pool closes it instead of keeping it.
    if (inTransaction_ && (*lease_)->commit()) (void)(*lease_)->execute("ROLLBACK");
}

Result<std::string> ReadSession::get(std::string_view bucket, std::string_view key) {
    if (database_ == nullptr) return failWith(databaseNotOpen());
    if (metLock_) {
        ++failedReads_;
        return fail("sql: the read met the writer's lock");
    }
    if (!lease_) {
        auto lease = database_->acquire();
        if (!lease) {
            ++failedReads_;
            return failWith(std::move(lease.error()));
        }
        lease_.emplace(std::move(*lease));
    }
    // Without the transaction every select still works, each on its own,
    // and none is cached: only a transaction holds one version throughout.
    if (!inTransaction_) {
        inTransaction_ = !(*lease_)->begin();
        if (inTransaction_) cache_ = (*lease_)->readCacheForThisTransaction();
    }
    if (cache_ != nullptr) {
        if (cache_->knownAbsent(bucket, key)) return std::string();
        if (const ReadCache::Row* kept = cache_->find(bucket, key)) {
            if (!kept->held) return std::string();
            if (kept->valueIsNull) return failWith(nullValueError());
            return kept->value;
        }
    }

    auto row = (*lease_)->selectRow(bucket, key);
    if (!row) {
        ++failedReads_;
        metLock_ = (*lease_)->lastFailureWasBusy();
        if (!metLock_) metrics::count(metrics::Counter::databaseReadsFailed);  // a lock is waited out, then counted
        return failWith(std::move(row.error()));
    }
    if (cache_ != nullptr) {
        cache_->put(bucket, key, *row);
        if (!row->has_value() && cache_->wantsKeySet()) {
            cache_->keepKeySet(bucket, (*lease_)->readKeySet(bucket, kLargestKeySet));
        }
    }
    if (!row->has_value()) return std::string();
    if ((*row)->valueIsNull) return failWith(nullValueError());
    return std::move((*row)->value);
}

}  // namespace kestrum::store
