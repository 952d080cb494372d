// Gives memory freed after a burst of queries back to the system.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "common/asio.hpp"

namespace kestrum {

inline constexpr std::chrono::seconds kMemoryCheckInterval{5};
// Below this much freed memory a trim is not worth its page faults.
inline constexpr std::size_t kMemoryTrimThreshold = 1024 * 1024;

// The allocator keeps what a burst of queries freed (buffers, reports in
// flight, coroutine frames) in its arenas for good, and each pooled database
// connection keeps the pages it read, so the process would stay at its peak
// size. Every interval `releaseCaches` runs, then, when at least the
// threshold is held free, the memory is handed back. Runs on `context` for as
// long as the context runs.
void startReturningFreedMemory(asio::io_context& context, std::function<void()> releaseCaches,
                               std::chrono::steady_clock::duration interval = kMemoryCheckInterval,
                               std::size_t threshold = kMemoryTrimThreshold);

}  // namespace kestrum
