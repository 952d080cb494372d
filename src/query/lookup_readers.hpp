// Where the lookup's reads go: the record database.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace kestrum::query
