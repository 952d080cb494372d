// The pool's one timer: it closes idle connections the idle rule no longer
// allows, shuts down exchanges past their deadline and ends waits past theirs.
#include "report/connection_pool.hpp"

namespace kestrum::report {
namespace {

void earliest(std::optional<Clock::time_point>& next, std::optional<Clock::time_point> at) {
    if (at && (!next || *at < *next)) next = at;
}

}  // namespace

void ConnectionPool::sweepBy(PoolState& state, Clock::time_point at) {
    if (state.stopping || (state.sweepAt && *state.sweepAt <= at)) return;
    state.sweepAt = at;
    asio::post(strand_, [self = shared_from_this()] { self->setTimer(); });
}

void ConnectionPool::setTimer() {
    std::optional<Clock::time_point> at;
    {
        auto state = state_.lock();
        if (state->stopping) return;
        at = state->sweepAt;
    }
    if (!at) return;
    timer_.expires_at(*at);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code error) {
        if (!error) self->sweep();
    });
}

void ConnectionPool::sweep() {
    {
        AfterUnlock after;
        auto state = state_.lock();
        const auto now = Clock::now();
        std::optional<Clock::time_point> next = state->deadlines.shutDownDue(now);
        earliest(next, state->waiting.endDue(now, after.resume));
        state->budget.giveBack(state->idle.closeDue(now, after.closing, next));
        serveWaitingReports(*state, nullptr, after);
        state->sweepAt = state->stopping ? std::nullopt : next;
    }
    setTimer();
}

}  // namespace kestrum::report
