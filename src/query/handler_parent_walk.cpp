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

namespace {

// '*.rest': its exact keys are the question's wildcard keys of one level.
bool startsWithWildcardLabel(std::string_view parent) { return parent.size() > 2 && parent.starts_with("*."); }

}  // namespace

// A parent's wildcard keys are "*." and what follows some dot of the parent,
// and each such dot is a dot of the question too, so the question's own
// failed lookup read every one of them and found nothing. Only the parents'
// exact keys can tell, and reading just those keeps a long name's walk
// linear instead of building every wildcard key again for each parent. A
// parent whose first label is "*" has exact keys that were wildcard keys of
// the question, already read without a value, so it is not read again.
std::optional<std::string_view> findHeldParent(RecordReader& reader, std::string_view name) {
    for (auto parent = parentName(name); parent; parent = parentName(*parent)) {
        if (startsWithWildcardLabel(*parent)) continue;
        if (isHeldExactly(reader, *parent)) return parent;
    }
    return std::nullopt;
}

}  // namespace kestrum::query
