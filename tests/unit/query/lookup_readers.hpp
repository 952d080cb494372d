// Test support for lookups over a real record database: stored lists made
// from records, and readers that record which keys the lookup asks for.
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

#include "support/record_file.hpp"
#include "query/lookup.hpp"
#include "store/database.hpp"

namespace kestrum::store {
inline void PrintTo(const DNSRecord& r, std::ostream* out) {
    *out << "{" << r.Name << " " << r.Type << " " << r.Value << " ttl=" << r.TTL << " prio=" << r.Priority << "}";
}
}  // namespace kestrum::store

namespace kestrum::test_support {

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

// Reads the bucket "Records" through sqlGet, each get on its own, so one
// reader serves many threads and the test may write between reads. A failed
// get counts as an absent key.
class DatabaseRecordReader final : public query::RecordReader {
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
class RecordingReader final : public query::RecordReader {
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
class SharedReaderSource final : public query::RecordSource {
public:
    explicit SharedReaderSource(query::RecordReader& reader) : reader_(reader) {}
    std::unique_ptr<query::RecordReader> openReader() override { return std::make_unique<Forwarding>(reader_); }

private:
    class Forwarding final : public query::RecordReader {
    public:
        explicit Forwarding(query::RecordReader& target) : target_(target) {}
        std::string readRecords(std::string_view key) override { return target_.readRecords(key); }
        std::size_t failedReads() const override { return target_.failedReads(); }

    private:
        query::RecordReader& target_;
    };
    query::RecordReader& reader_;
};

// Everything a lookup finds, decoded: the records as the sink is handed them.
struct FoundRecords {
    std::vector<store::DNSRecord> records;
    bool exists = false;
};

class CollectedRecords final : public query::RecordSink {
public:
    void add(const store::DNSRecord& record) override { records.push_back(record); }
    void startList() override { listStart_ = records.size(); }
    void takeBackList() override { records.resize(listStart_); }

    std::vector<store::DNSRecord> records;

private:
    std::size_t listStart_ = 0;
};

inline FoundRecords lookUp(query::RecordReader& reader, std::string_view name, std::string_view type) {
    CollectedRecords sink;
    const query::LookupResult result = query::findDNSRecords(reader, name, type, sink);
    EXPECT_EQ(result.recordCount, sink.records.size()) << name;
    return {std::move(sink.records), result.exists};
}

}  // namespace kestrum::test_support
