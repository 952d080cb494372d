// A record database with the server's schema, in a directory of its own,
// filled once in one transaction and removed when the object goes. For the
// tests, benchmarks and fuzz targets that answer from a real file.
#pragma once

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "store/database.hpp"
#include "support/temp_directory.hpp"

namespace kestrum::test_support {

class RecordFile {
public:
    // Stores one row of the bucket "Records"; no value stores NULL.
    using Put = std::function<void(const std::string& key, const std::optional<std::string>& value)>;

    explicit RecordFile(const std::function<void(const Put&)>& fill) : cache_(directory_.string()) {
        auto opened = cache_.getSQLiteDB("kestrum-dns.db");
        if (!opened) std::abort();
        database_ = *opened;

        sqlite3* db = nullptr;
        if (sqlite3_open(file().c_str(), &db) != SQLITE_OK) std::abort();
        mustExec(db, "BEGIN");
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO dns VALUES ('Records', ?, ?, NULL)", -1, &insert, nullptr);
        fill([insert](const std::string& key, const std::optional<std::string>& value) {
            sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            if (value)
                sqlite3_bind_text(insert, 2, value->c_str(), -1, SQLITE_TRANSIENT);
            else
                sqlite3_bind_null(insert, 2);
            if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
            sqlite3_reset(insert);
        });
        sqlite3_finalize(insert);
        mustExec(db, "COMMIT");
        sqlite3_close(db);
    }
    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    store::Database* database() const { return database_; }
    std::filesystem::path file() const { return directory_.path() / "kestrum-dns.db"; }

private:
    static void mustExec(sqlite3* db, const char* sql) {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    }

    TempDirectory directory_{"kestrum-records"};
    store::DatabaseCache cache_;  // after the directory, so it closes its files first
    store::Database* database_ = nullptr;
};

}  // namespace kestrum::test_support
