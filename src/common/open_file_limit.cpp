/*
 * Asks the system afresh on each call, so a limit changed at run time shows in the next result.
 */
#include "common/open_file_limit.hpp"

#include <sys/resource.h>

namespace kestrum {

std::optional<std::size_t> openFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace kestrum
