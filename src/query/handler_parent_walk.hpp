// The walk from a name not held up through its parent names.
#pragma once

#include <optional>
#include <string_view>

#include "query/lookup.hpp"

namespace kestrum::query {

// The text after the first dot that is not the last character and is not
// escaped (preceded by an even number of backslashes); nullopt when there is
// none. So the root is never a parent.
std::optional<std::string_view> parentName(std::string_view name);

// The nearest parent of `name` held under any key, as the lookup with "ANY"
// finds it. Only for a name whose own lookup found nothing, through the same
// `reader` of the query.
std::optional<std::string_view> findHeldParent(RecordReader& reader, std::string_view name);

}  // namespace kestrum::query
