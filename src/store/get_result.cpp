/*
 * Turns a row read into a get's result; only a row that exists reaches the owner merge.
 */
#include "store/get_result.hpp"

#include <utility>

#include "store/owner_merge.hpp"

namespace kestrum::store {

Result<std::string> getResult(Result<std::optional<StoredRow>> row) {
    if (!row) return failWith(std::move(row.error()));
    if (!row->has_value()) return std::string();
    // Unwraps the Result, then the optional; both checks above must come first.
    StoredRow& found = **row;
    return applyOwnerMerge(std::move(found.value), found.owner);
}

}  // namespace kestrum::store
