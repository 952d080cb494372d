// Where the lookup's reads go: the record database, and the memo that lets
// one query read each key at most once.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "query/lookup.hpp"
#include "store/read_session.hpp"

namespace kestrum::store {
class Database;
}

namespace kestrum::query {

// Reads the bucket "Records" through sqlGet. A failed get counts as an absent
// key. Holds no state of its own, so one serves every query at once.
class DatabaseRecordReader final : public RecordReader {
public:
    explicit DatabaseRecordReader(store::Database* database) : database_(database) {}
    std::string readRecords(std::string_view key) override;

private:
    store::Database* database_;  // null when the database failed to open
};

// Reads the bucket "Records" for one query: its gets share one read
// transaction, which ends with the reader. Gives the same values as
// DatabaseRecordReader.
class DatabaseQueryReader final : public RecordReader {
public:
    explicit DatabaseQueryReader(store::Database* database) : session_(database) {}
    std::string readRecords(std::string_view key) override;

private:
    store::ReadSession session_;
};

// The reads of one query, so that no key is read twice in it: a parent's
// exact key can be one the question's wildcard levels read ('*.tld.' for
// 'a.*.tld.'). Lives for one query only, so every query still sees the
// database afresh.
class QueryReads final : public RecordReader {
public:
    explicit QueryReads(RecordReader& source) : source_(source) {}
    std::string readRecords(std::string_view key) override;

private:
    RecordReader& source_;
    std::unordered_map<std::string, std::string> values_;
};

}  // namespace kestrum::query
