#include <jemalloc/jemalloc.h>

#include <cstdint>

#include "startup/allocator.hpp"

// Freed pages stay with the allocator until a quiet interval purges them all,
// rather than going back a few at a time as they age: under load that would
// cost an madvise on the query path and a page fault when they are reused.
// (jemalloc.h declares it with C linkage; jemalloc reads it at start.)
const char* malloc_conf = "dirty_decay_ms:-1,muzzy_decay_ms:-1";

namespace kestrum {
namespace {

static_assert(MALLCTL_ARENAS_ALL == 4096, "the purge below names every arena by this index");
constexpr const char* kPurgeEveryArena = "arena.4096.purge";
constexpr const char* kDirtyPagesOfEveryArena = "stats.arenas.4096.pdirty";

}  // namespace

std::size_t freedMemoryHeld() {
    // The statistics are a snapshot taken when the epoch advances.
    std::uint64_t epoch = 1;
    std::size_t pages = 0, pageSize = 0;
    std::size_t size = sizeof(std::size_t);
    if (mallctl("epoch", nullptr, nullptr, &epoch, sizeof epoch) != 0 ||
        mallctl(kDirtyPagesOfEveryArena, &pages, &size, nullptr, 0) != 0 ||
        mallctl("arenas.page", &pageSize, &size, nullptr, 0) != 0) {
        return 0;
    }
    return pages * pageSize;
}

bool handBackFreedMemory() {
    // Nothing to purge costs no system call.
    return mallctl(kPurgeEveryArena, nullptr, nullptr, nullptr, 0) == 0;
}

}  // namespace kestrum
