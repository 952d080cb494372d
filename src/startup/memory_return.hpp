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
// back); under load nothing is done, so no query pays for pages given back
// and faulted in again.
class MemoryReturn {
public:
    struct Settings {
        std::chrono::steady_clock::duration interval = std::chrono::seconds(5);
        std::uint64_t quietQueries = 500;  // per interval
    };

    explicit MemoryReturn(std::function<void()> handBack) : MemoryReturn(std::move(handBack), Settings{}) {}
    MemoryReturn(std::function<void()> handBack, Settings settings)
        : handBack_(std::move(handBack)), settings_(settings) {}

    // Counts `count` queries; safe from any thread.
    void noteQuery(std::uint64_t count = 1) { queries_.fetch_add(count, std::memory_order_relaxed); }

    // Checks once an interval on `context`, for as long as the context runs.
    void start(asio::io_context& context);

    // One check: true when the interval was quiet and memory was handed back.
    bool check();

private:
    asio::awaitable<void> checkEveryInterval();

    std::function<void()> handBack_;
    Settings settings_;
    std::atomic<std::uint64_t> queries_{0};
    std::uint64_t queriesAtLastCheck_ = 0;  // touched by check() only
};

}  // namespace kestrum
