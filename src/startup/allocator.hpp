// The allocator's side of handing memory back: one definition per build,
// allocator_jemalloc.cpp in the release binary, allocator_glibc.cpp where a
// sanitizer brings its own allocator or jemalloc is switched off.
#pragma once

#include <cstddef>

namespace kestrum {

// Gives the pages the allocator holds freed back to the system. False when
// the allocator refused the request (a fault of this build, not of load).
bool handBackFreedMemory();

// Bytes of freed memory the allocator holds that handBackFreedMemory would
// give back (approximate; 0 when it cannot tell).
std::size_t freedMemoryHeld();

}  // namespace kestrum
