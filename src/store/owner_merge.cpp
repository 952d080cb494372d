/*
 * Adds an owner to a stored JSON object by parsing it, appending the member and writing it back;
 * the input is returned untouched whenever one of those steps does not apply.
 */
#include "store/owner_merge.hpp"

#include "json/parse.hpp"
#include "json/writer.hpp"

namespace kestrum::store {

namespace {

// Only an object can gain an owner; record lists (arrays) skip the parse.
bool mayBeObject(std::string_view value) {
    const auto start = value.find_first_not_of(" \t\r\n");
    return start != std::string_view::npos && value[start] == '{';
}

}  // namespace

std::string applyOwnerMerge(std::string value, std::string_view owner) {
    if (owner.empty() || !mayBeObject(value)) return value;
    auto parsed = json::parse(value, {.trailing = json::Trailing::WhitespaceOnly, .rejectOutOfRangeNumbers = true});
    // An owner member already present is kept, even when it is an empty string.
    if (!parsed.ok() || !parsed->isObject() || parsed->findLast("owner") != nullptr) return value;
    parsed->members().push_back(json::Member{"owner", json::Value::string(std::string(owner))});
    auto written = json::writeCompact(*parsed);
    if (!written.ok()) return value;
    return std::move(*written);
}

}  // namespace kestrum::store
