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

std::string QueryReads::readRecords(std::string_view key) {
    std::string text(key);
    if (auto known = values_.find(text); known != values_.end()) return known->second;
    std::string value = source_.readRecords(key);
    values_.emplace(std::move(text), value);
    return value;
}

}  // namespace kestrum::query
