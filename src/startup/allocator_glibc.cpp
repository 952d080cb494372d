#include <malloc.h>

#include <cstddef>

#include "startup/allocator.hpp"

namespace kestrum {
namespace {

// Below it a trim is not worth its page faults.
constexpr std::size_t kTrimThreshold = 1024 * 1024;

}  // namespace

// Free bytes in the arenas, whether in small or in large chunks.
std::size_t freedMemoryHeld() { return mallinfo2().fordblks; }

bool handBackFreedMemory() {
    if (freedMemoryHeld() >= kTrimThreshold) malloc_trim(0);
    return true;
}

}  // namespace kestrum
