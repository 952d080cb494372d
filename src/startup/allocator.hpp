// The allocator's side of handing memory back: one definition per build,
// allocator_jemalloc.cpp in the release binary, allocator_glibc.cpp where a
// sanitizer brings its own allocator or jemalloc is switched off.
#pragma once

namespace kestrum {

// Gives the pages the allocator holds freed back to the system. False when
// the allocator refused the request (a fault of this build, not of load).
bool handBackFreedMemory();

}  // namespace kestrum
