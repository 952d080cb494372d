/*
 * Flattens the session's optional into text, so a missing value and an empty one look alike.
 */
#include "query/lookup_readers.hpp"

#include <utility>

namespace kestrum::query {

std::string DatabaseQueryReader::readRecords(std::string_view key) {
    auto value = session_.get("Records", key);
    return value ? std::move(*value) : std::string();
}

}  // namespace kestrum::query
