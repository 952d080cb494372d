#include "query/handler_parent_walk.hpp"

namespace kestrum::query {

std::optional<std::string_view> parentName(std::string_view name) {
    std::size_t backslashes = 0;
    for (std::size_t i = 0; i + 1 < name.size(); ++i) {
        if (name[i] == '\\') {
            ++backslashes;
            continue;
        }
        if (name[i] == '.' && backslashes % 2 == 0) return name.substr(i + 1);
        backslashes = 0;
    }
    return std::nullopt;
}

std::optional<std::string_view> findHeldParent(RecordReader& reader, std::string_view name) {
    for (auto parent = parentName(name); parent; parent = parentName(*parent)) {
        if (findDNSRecords(reader, *parent, "ANY").exists) return parent;
    }
    return std::nullopt;
}

}  // namespace kestrum::query
