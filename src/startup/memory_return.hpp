// Gives memory freed after a burst of queries back to the system.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "common/asio.hpp"

namespace kestrum {

// The allocator keeps what a burst of queries freed (buffers, reports in
// flight, coroutine frames) in its arenas for good, and each pooled database
// connection keeps the pages it read, so the process would stay at its peak
// size. Once the queries of an interval fall below a quiet level, `handBack`
// runs (it releases the caches, then has the allocator give its freed pages
// back). Under load it runs only when the freed memory held (`freedHeld`)
// is far above what load keeps reusing, after a peak: so no query pays for
// pages given back and faulted in again, and a peak does not stay for as
// long as queries keep coming.
class MemoryReturn {
public:
    struct Settings {
        std::chrono::steady_clock::duration interval = std::chrono::seconds(5);
        std::uint64_t quietQueries = 500;  // per interval
        // A saturating load keeps a few MB freed for reuse.
        std::size_t mostFreedHeldUnderLoad = 32 << 20;
    };

    MemoryReturn(std::function<void()> handBack, std::function<std::size_t()> freedHeld)
        : MemoryReturn(std::move(handBack), std::move(freedHeld), Settings{}) {}
    MemoryReturn(std::function<void()> handBack, std::function<std::size_t()> freedHeld, Settings settings)
        : handBack_(std::move(handBack)), freedHeld_(std::move(freedHeld)), settings_(settings) {}

    // Counts `count` queries; safe from any thread.
    void noteQuery(std::uint64_t count = 1) { queries_.fetch_add(count, std::memory_order_relaxed); }

    // Checks once an interval on `context`, for as long as the context runs.
    void start(asio::io_context& context);

    // One check: true when memory was handed back.
    bool check();

private:
    asio::awaitable<void> checkEveryInterval();

    std::function<void()> handBack_;
    std::function<std::size_t()> freedHeld_;
    Settings settings_;
    std::atomic<std::uint64_t> queries_{0};
    std::uint64_t queriesAtLastCheck_ = 0;  // touched by check() only
};

}  // namespace kestrum
