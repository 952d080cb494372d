// sqlGet against a bare kept prepared SELECT on the same 100,000-row file.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "store/database.hpp"
#include "support/record_file.hpp"

namespace {

using kestrum::store::Database;
using kestrum::test_support::RecordFile;

// Compares sqlGet with a bare prepared SELECT on the same file, for a key that is held and for one
// that is not, so the difference shows what sqlGet adds or saves. sqlGetKey and bareSelectKey do
// the work, and the BM_ functions only choose the key.
constexpr int kRows = 100'000;
// Rows run from host0 to host99999, so this key is held.
constexpr const char* kHitKey = "host50000.example.";
constexpr const char* kMissKey = "absent.example.";

// kRows rows, made once for the whole run.
RecordFile& fixture() {
    static RecordFile instance([](const RecordFile::Put& put) {
        for (int i = 0; i < kRows; ++i) {
            const std::string key = "host" + std::to_string(i) + ".example.";
            put(key, R"([{"name":")" + key + R"(","type":"A","value":"192.0.2.1","ttl":300}])");
        }
    });
    return instance;
}

void sqlGetKey(benchmark::State& state, const char* key) {
    Database* database = fixture().handle();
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
    // Prepared once before the loop, which keeps parsing and planning out of the timed part.
    sqlite3_prepare_v3(db, "SELECT value, COALESCE(owner, '') FROM dns WHERE bucket = ? AND domain = ?", -1,
                       SQLITE_PREPARE_PERSISTENT, &select, nullptr);
    for (auto _ : state) {
        // SQLITE_STATIC lets SQLite use the caller's memory without a copy; the literal and the
        // key both outlive the statement.
        sqlite3_bind_text(select, 1, "Records", -1, SQLITE_STATIC);
        sqlite3_bind_text(select, 2, key, -1, SQLITE_STATIC);
        std::string value;
        const int rc = sqlite3_step(select);
        if (rc == SQLITE_ROW) {
            // The column's memory is valid only until the statement is reset or stepped again, so
            // the copy comes first.
            value.assign(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)),
                         static_cast<std::size_t>(sqlite3_column_bytes(select, 0)));
        } else if (rc != SQLITE_DONE) {
            // SQLITE_DONE is the normal result for the absent key and leaves the value empty;
            // other codes are errors.
            state.SkipWithError("select failed");
        }
        // Without the reset, the binds of the next iteration would be refused.
        sqlite3_reset(select);
        benchmark::DoNotOptimize(value);
    }
    // The statement goes first, because sqlite3_close refuses to close a connection that still has
    // one.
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
