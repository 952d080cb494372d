#include "transport/task_counter.hpp"

#include <chrono>

namespace kestrum::transport {

asio::awaitable<void> TaskCounter::drained() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (running() > 0) {
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace kestrum::transport
