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
    auto [entry, added] = values_.try_emplace(std::string(key));
    if (added) entry->second = source_.readRecords(key);
    return entry->second;
}

}  // namespace kestrum::query
