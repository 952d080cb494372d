// A record database with the server's schema, in a directory of its own,
// removed when the object goes. Filled from rows or in one transaction by a
// function, and written to afterwards on a connection of its own. For the
// tests, benchmarks and fuzz targets that answer from a real file, so a
// failure to set it up aborts rather than asserts.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/database.hpp"
#include "support/temp_directory.hpp"

namespace kestrum::test_support {

// One row of the bucket "Records"; a value of nullopt is stored as NULL.
struct Row {
    std::string key;
    std::optional<std::string> value;
};

class RecordFile {
public:
    // Stores one row of the bucket "Records"; no value stores NULL.
    using Put = std::function<void(const std::string& key, const std::optional<std::string>& value)>;

    explicit RecordFile(const std::vector<Row>& rows = {})
        : RecordFile([&rows](const Put& put) {
              for (const Row& row : rows) put(row.key, row.value);
          }) {}

    explicit RecordFile(const std::function<void(const Put&)>& fill) : cache_(directory_.string()) {
        auto opened = cache_.getSQLiteDB("kestrum-dns.db");
        if (!opened) fail(opened.error().message.c_str());
        database_ = *opened;

        sqlite3* raw = nullptr;
        const int status = sqlite3_open(file().c_str(), &raw);
        writer_.reset(raw);
        if (status != SQLITE_OK) fail("cannot open the writer's connection");
        // Test rows need no durability; skipping the syncs keeps each case fast.
        exec("PRAGMA synchronous=OFF");
        exec("BEGIN");
        fill([this](const std::string& key, const std::optional<std::string>& value) { put(key, value); });
        exec("COMMIT");
    }
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    void put(const std::string& key, const std::optional<std::string>& value) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(writer_.get(),
                               "INSERT OR REPLACE INTO dns (bucket, domain, value) VALUES ('Records', ?, ?)", -1, &raw,
                               nullptr) != SQLITE_OK) {
            fail(sqlite3_errmsg(writer_.get()));
        }
        std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, sqlite3_finalize);
        sqlite3_bind_text(raw, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        if (value) {
            sqlite3_bind_text(raw, 2, value->data(), static_cast<int>(value->size()), SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_null(raw, 2);
        }
        if (sqlite3_step(raw) != SQLITE_DONE) fail(sqlite3_errmsg(writer_.get()));
    }

    // Runs SQL on the writer's own connection ("BEGIN EXCLUSIVE", "COMMIT").
    void exec(const std::string& sql) {
        if (sqlite3_exec(writer_.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            fail(sqlite3_errmsg(writer_.get()));
        }
    }

    // The server's handle on the file, as the query path reads it.
    store::Database* handle() const { return database_; }
    std::filesystem::path file() const { return directory_.path() / "kestrum-dns.db"; }

private:
    struct Closer {
        void operator()(sqlite3* db) const { sqlite3_close(db); }
    };

    [[noreturn]] static void fail(const char* why) {
        std::fprintf(stderr, "record file: %s\n", why);
        std::abort();
    }

    TempDirectory directory_{"kestrum-records"};
    store::DatabaseCache cache_;  // after the directory, so it closes its files first
    store::Database* database_ = nullptr;
    std::unique_ptr<sqlite3, Closer> writer_;  // last, so it closes before the server's handle
};

}  // namespace kestrum::test_support
