/*
 * Holds a coroutine back by sleeping on a timer between looks at the budget, which leaves its
 * thread free for other work.
 */
#include "transport/intake_pause.hpp"

#include "metrics/counters.hpp"

namespace kestrum::transport {
namespace {

constexpr std::chrono::milliseconds kPauseStep{2};

}  // namespace

asio::awaitable<void> pauseWhileFull(const WorkBudget* budget, const std::atomic<bool>& stopping) {
    if (budget == nullptr || !budget->full()) co_return;
    // Counted once per pause, however many steps it takes.
    metrics::count(metrics::Counter::intakePauses);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (budget->full() && !stopping) {
        timer.expires_after(kPauseStep);
        boost::system::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

}  // namespace kestrum::transport
