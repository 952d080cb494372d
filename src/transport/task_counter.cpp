/*
 * Polls the running count between timer waits that suspend the coroutine, so its thread stays free
 * to finish those tasks.
 */
#include "transport/task_counter.hpp"

#include <chrono>

namespace kestrum::transport {

asio::awaitable<void> TaskCounter::drained(std::chrono::steady_clock::duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto start = std::chrono::steady_clock::now();
    // Compares elapsed time, since `start + limit` would overflow with the default
    // `duration::max()`.
    while (running() > 0 && std::chrono::steady_clock::now() - start < limit) {
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace kestrum::transport
