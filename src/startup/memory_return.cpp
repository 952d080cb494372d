/*
 * A coroutine on the context wakes once an interval and lets check() decide, from the queries
 * counted since the last check, whether to hand memory back.
 */
#include "startup/memory_return.hpp"

namespace kestrum {

void MemoryReturn::start(asio::io_context& context) {
    asio::co_spawn(context, checkEveryInterval(), asio::detached);
}

bool MemoryReturn::check() {
    const std::uint64_t queries = queries_.load(std::memory_order_relaxed);
    const std::uint64_t recent = queries - queriesAtLastCheck_;
    queriesAtLastCheck_ = queries;
    // By default, 499 queries hand back whatever is held; 500 do so only above 32 MiB.
    if (recent >= settings_.quietQueries && freedHeld_() <= settings_.mostFreedHeldUnderLoad) return false;

    handBack_();
    return true;
}

asio::awaitable<void> MemoryReturn::checkEveryInterval() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(settings_.interval);
        co_await timer.async_wait(asio::use_awaitable);
        check();
    }
}

}  // namespace kestrum
