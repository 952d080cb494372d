/*
 * Both readings return nothing when their /proc source cannot be opened.
 */
#include "metrics/process_gauges.hpp"

#include <dirent.h>
#include <unistd.h>

#include <fstream>

namespace kestrum::metrics {

std::optional<std::uint64_t> residentMemoryBytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    if (!(statm >> size >> resident)) return std::nullopt;
    // The second field of statm counts pages, not bytes: 1000 pages of 4096 bytes give 4096000.
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::optional<std::uint64_t> openFileDescriptors() {
    DIR* directory = ::opendir("/proc/self/fd");
    if (directory == nullptr) return std::nullopt;
    std::uint64_t count = 0;
    while (const dirent* entry = ::readdir(directory)) {
        // Skips the entries "." and "..": with descriptors 0, 1, 2 and this directory's, 4 are
        // counted and 3 returned.
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(directory);
    return count - 1;  // the directory's own descriptor, open while it is read
}

}  // namespace kestrum::metrics
