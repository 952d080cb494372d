#include "store/database.hpp"

#include <filesystem>
#include <optional>

#include "startup/log.hpp"
#include "store/database_path.hpp"
#include "store/database_pool.hpp"
#include "store/get_result.hpp"

namespace kestrum::store {

namespace {

constexpr unsigned kDirectoryMode = 0755;

// Holds a connection only until the row is read; the owner merge runs without one.
Result<std::optional<StoredRow>> readRow(Database& database, std::string_view bucket, std::string_view key) {
    auto lease = database.acquire();
    if (!lease) return failWith(std::move(lease.error()));
    return (*lease)->selectRow(bucket, key);
}

}  // namespace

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
        // The first connection: it opens (or creates) the file.
        auto lease = database->acquire();
        if (!lease) return failWith(std::move(lease.error()));
        if (auto failed = (*lease)->execute(kSchemaStatement)) return failWith(std::move(*failed));
    }
    Database* handle = database.get();
    handles_.emplace(std::move(*file), std::move(database));
    return handle;
}

Result<std::string> sqlGet(Database* database, std::string_view bucket, std::string_view key) {
    if (database == nullptr) return failWith(databaseNotOpen());
    return getResult(readRow(*database, bucket, key));
}

Database* initDnsDb(DatabaseCache& cache, Logger& log) {
    auto opened = cache.getSQLiteDB(kDatabaseFile);
    if (!opened) {
        log.printf("[DNS] Failed to open SQLite: %v", opened.error());
        return nullptr;
    }
    log.printf("[DNS] Database initialized");
    return *opened;
}

}  // namespace kestrum::store
