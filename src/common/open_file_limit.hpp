// The process's open-file limit, from which the descriptor budgets are cut.
#pragma once

#include <cstddef>
#include <optional>

namespace kestrum {

// The soft RLIMIT_NOFILE; none when it is unlimited or cannot be read.
std::optional<std::size_t> openFileLimit();

}  // namespace kestrum
