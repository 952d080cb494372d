// Where the lookup's reads go: the record database.
#pragma once

#include <string>
#include <string_view>

#include "query/lookup.hpp"
#include "store/read_session.hpp"

namespace kestrum::query {

// Reads the bucket "Records" for one query: its gets share one read
// transaction, which ends with the reader. Gives the values sqlGet gives; a
// failed get counts as an absent key.
class DatabaseQueryReader final : public RecordReader {
public:
    explicit DatabaseQueryReader(store::Database* database) : session_(database) {}
    std::string readRecords(std::string_view key) override;

private:
    store::ReadSession session_;
};

}  // namespace kestrum::query
