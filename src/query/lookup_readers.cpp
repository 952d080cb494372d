#include "query/lookup_readers.hpp"

#include "store/database.hpp"

namespace kestrum::query {

std::string DatabaseRecordReader::readRecords(std::string_view key) {
    auto value = store::sqlGet(database_, "Records", key);
    return value ? std::move(*value) : std::string();
}

std::string DatabaseQueryReader::readRecords(std::string_view key) {
    auto value = session_.get("Records", key);
    return value ? std::move(*value) : std::string();
}

}  // namespace kestrum::query
