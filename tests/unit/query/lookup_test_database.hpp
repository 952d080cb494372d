// Test support: a real record database in a temporary directory, filled the
// way the management application fills it, and a reader that records which
// keys the lookup asks for.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_directory.hpp"
#include "query/lookup.hpp"
#include "store/database.hpp"

namespace kestrum::store {
inline void PrintTo(const DNSRecord& r, std::ostream* out) {
    *out << "{" << r.Name << " " << r.Type << " " << r.Value << " ttl=" << r.TTL << " prio=" << r.Priority << "}";
}
}  // namespace kestrum::store

namespace kestrum::query::testing {

// One row of the bucket "Records"; a value of nullopt is stored as NULL.
struct Row {
    std::string key;
    std::optional<std::string> value;
};

inline store::DNSRecord rec(std::string name, std::string type, std::string value, std::uint32_t ttl = 300,
                            std::uint16_t priority = 0) {
    return {std::move(name), std::move(type), std::move(value), ttl, priority};
}

// The stored JSON list of some records (test values need no escaping).
inline std::string listOf(const std::vector<store::DNSRecord>& records) {
    std::string out = "[";
    for (const auto& r : records) {
        if (out.size() > 1) out += ",";
        out += R"({"name":")" + r.Name + R"(","type":")" + r.Type + R"(","value":")" + r.Value +
               R"(","ttl":)" + std::to_string(r.TTL);
        if (r.Priority != 0) out += R"(,"priority":)" + std::to_string(r.Priority);
        out += "}";
    }
    return out + "]";
}

inline std::vector<std::string> concat(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

class TestDatabase {
public:
    explicit TestDatabase(const std::vector<Row>& rows = {}) : cache_(directory_.string()) {
        auto opened = cache_.getSQLiteDB("records.db");
        EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message);
        if (opened) database_ = *opened;
        sqlite3* raw = nullptr;
        EXPECT_EQ(sqlite3_open((directory_.string() + "/records.db").c_str(), &raw), SQLITE_OK);
        writer_.reset(raw);
        // Test rows need no durability; skipping the syncs keeps each case fast.
        sqlite3_exec(raw, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
        for (const Row& row : rows) put(row.key, row.value);
    }
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    void put(const std::string& key, const std::optional<std::string>& value) {
        sqlite3_stmt* raw = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(writer_.get(),
                                     "INSERT OR REPLACE INTO dns (bucket, domain, value) VALUES ('Records', ?, ?)", -1,
                                     &raw, nullptr),
                  SQLITE_OK);
        std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> statement(raw, sqlite3_finalize);
        sqlite3_bind_text(raw, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        if (value) {
            sqlite3_bind_text(raw, 2, value->data(), static_cast<int>(value->size()), SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_null(raw, 2);
        }
        ASSERT_EQ(sqlite3_step(raw), SQLITE_DONE) << sqlite3_errmsg(writer_.get());
    }

    store::Database* handle() const { return database_; }

    // Runs SQL on the writer's own connection ("BEGIN EXCLUSIVE", "COMMIT").
    void exec(const std::string& sql) {
        ASSERT_EQ(sqlite3_exec(writer_.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(writer_.get());
    }

private:
    struct Closer {
        void operator()(sqlite3* db) const { sqlite3_close(db); }
    };


    test_support::TempDirectory directory_{"kestrum-lookup"};
    store::DatabaseCache cache_;
    store::Database* database_ = nullptr;
    std::unique_ptr<sqlite3, Closer> writer_;
};

// Reads the bucket "Records" through sqlGet, each get on its own, so one
// reader serves many threads and the test may write between reads. A failed
// get counts as an absent key.
class DatabaseRecordReader final : public RecordReader {
public:
    explicit DatabaseRecordReader(store::Database* database) : database_(database) {}
    std::string readRecords(std::string_view key) override {
        auto value = store::sqlGet(database_, "Records", key);
        return value ? std::move(*value) : std::string();
    }

private:
    store::Database* database_;
};

// Passes reads on and keeps the keys in the order they were asked for. A
// key among `unreadable` is not passed on: its read fails, as on a damaged file.
class RecordingReader final : public RecordReader {
public:
    explicit RecordingReader(store::Database* database, std::vector<std::string> unreadableKeys = {})
        : database_(database), unreadable(std::move(unreadableKeys)) {}
    std::string readRecords(std::string_view key) override {
        keys.emplace_back(key);
        if (std::find(unreadable.begin(), unreadable.end(), key) != unreadable.end()) {
            ++failed;
            return std::string();
        }
        return database_.readRecords(key);
    }
    std::size_t failedReads() const override { return failed; }
    std::vector<std::string> keys;

private:
    DatabaseRecordReader database_;
    std::vector<std::string> unreadable;
    std::size_t failed = 0;
};

// Gives every query the same reader, so a test sees the reads of them all.
class SharedReaderSource final : public RecordSource {
public:
    explicit SharedReaderSource(RecordReader& reader) : reader_(reader) {}
    std::unique_ptr<RecordReader> openReader() override { return std::make_unique<Forwarding>(reader_); }

private:
    class Forwarding final : public RecordReader {
    public:
        explicit Forwarding(RecordReader& target) : target_(target) {}
        std::string readRecords(std::string_view key) override { return target_.readRecords(key); }
        std::size_t failedReads() const override { return target_.failedReads(); }

    private:
        RecordReader& target_;
    };
    RecordReader& reader_;
};

// Everything a lookup finds, decoded: the records as the sink is handed them.
struct FoundRecords {
    std::vector<store::DNSRecord> records;
    bool exists = false;
};

class CollectedRecords final : public RecordSink {
public:
    void add(const store::DNSRecord& record) override { records.push_back(record); }
    void startList() override { listStart_ = records.size(); }
    void takeBackList() override { records.resize(listStart_); }

    std::vector<store::DNSRecord> records;

private:
    std::size_t listStart_ = 0;
};

inline FoundRecords lookUp(RecordReader& reader, std::string_view name, std::string_view type) {
    CollectedRecords sink;
    const LookupResult result = findDNSRecords(reader, name, type, sink);
    EXPECT_EQ(result.recordCount, sink.records.size()) << name;
    return {std::move(sink.records), result.exists};
}

}  // namespace kestrum::query::testing
