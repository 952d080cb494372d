/*
 * Derives a connection count from the open-file limit: 1024 gives 512, 1 still gives 1.
 */
#include "report/pool_limits.hpp"

#include <algorithm>

#include "common/open_file_limit.hpp"

namespace kestrum::report {

std::size_t halfTheOpenFileLimit() {
    const auto limit = openFileLimit();
    return limit ? std::max<std::size_t>(1, *limit / 2) : PoolLimits{}.maxConnections;
}

}  // namespace kestrum::report
