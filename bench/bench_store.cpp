// sqlGet against a bare kept prepared SELECT on the same 100,000-row file.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "store/database.hpp"

namespace {

namespace fs = std::filesystem;
using kestrum::store::Database;
using kestrum::store::DatabaseCache;

constexpr int kRows = 100'000;
constexpr const char* kHitKey = "host50000.example.";
constexpr const char* kMissKey = "absent.example.";

void mustExec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

// One file of kRows rows in a directory of its own, removed at exit.
struct Fixture {
    fs::path directory;
    DatabaseCache* cache = nullptr;
    Database* database = nullptr;

    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "kestrum-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        directory = pattern;
        cache = new DatabaseCache(directory.string());
        auto opened = cache->getSQLiteDB("kestrum-dns.db");
        if (!opened) std::abort();
        database = *opened;

        sqlite3* db = nullptr;
        if (sqlite3_open(file().c_str(), &db) != SQLITE_OK) std::abort();
        mustExec(db, "BEGIN");
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO dns VALUES ('Records', ?, ?, NULL)", -1, &insert, nullptr);
        for (int i = 0; i < kRows; ++i) {
            const std::string key = "host" + std::to_string(i) + ".example.";
            const std::string value = R"([{"name":")" + key + R"(","type":"A","value":"192.0.2.1","ttl":300}])";
            sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, value.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        mustExec(db, "COMMIT");
        sqlite3_close(db);
    }
    ~Fixture() {
        delete cache;
        fs::remove_all(directory);
    }
    fs::path file() const { return directory / "kestrum-dns.db"; }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void sqlGetKey(benchmark::State& state, const char* key) {
    Database* database = fixture().database;
    for (auto _ : state) {
        auto value = kestrum::store::sqlGet(database, "Records", key);
        if (!value) state.SkipWithError("sqlGet failed");
        benchmark::DoNotOptimize(value);
    }
}

// The floor: one connection, one kept statement, reset + bind + step, the value copied out.
void bareSelectKey(benchmark::State& state, const char* key) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(fixture().file().c_str(), &db,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX, nullptr);
    sqlite3_extended_result_codes(db, 1);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v3(db, "SELECT value, COALESCE(owner, '') FROM dns WHERE bucket = ? AND domain = ?", -1,
                       SQLITE_PREPARE_PERSISTENT, &select, nullptr);
    for (auto _ : state) {
        sqlite3_bind_text(select, 1, "Records", -1, SQLITE_STATIC);
        sqlite3_bind_text(select, 2, key, -1, SQLITE_STATIC);
        std::string value;
        const int rc = sqlite3_step(select);
        if (rc == SQLITE_ROW) {
            value.assign(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)),
                         static_cast<std::size_t>(sqlite3_column_bytes(select, 0)));
        } else if (rc != SQLITE_DONE) {
            state.SkipWithError("select failed");
        }
        sqlite3_reset(select);
        benchmark::DoNotOptimize(value);
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
}

void BM_SqlGetHit(benchmark::State& state) { sqlGetKey(state, kHitKey); }
void BM_BareSelectHit(benchmark::State& state) { bareSelectKey(state, kHitKey); }
void BM_SqlGetMiss(benchmark::State& state) { sqlGetKey(state, kMissKey); }
void BM_BareSelectMiss(benchmark::State& state) { bareSelectKey(state, kMissKey); }

BENCHMARK(BM_SqlGetHit);
BENCHMARK(BM_BareSelectHit);
BENCHMARK(BM_SqlGetMiss);
BENCHMARK(BM_BareSelectMiss);

}  // namespace
