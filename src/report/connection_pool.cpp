/*
 * Lends connections to reports. A lease comes from an idle connection to the same origin, else
 * from a free place in the budget, else from the place of the oldest idle connection elsewhere;
 * failing all three, the report queues until a returned connection or a sweep serves it. One lock
 * covers the shared PoolState. Connections to close and coroutines to resume are gathered in an
 * AfterUnlock, declared before the lock so that it is destroyed after the lock is released.
 */
#include "report/connection_pool.hpp"

#include <algorithm>
#include <cerrno>

#include <sys/socket.h>

namespace kestrum::report {
namespace {

constexpr Clock::duration kConnectTimeout = std::chrono::seconds(30);

// A kept connection the service closed (or wrote to unasked) reads as ended
// or readable; one still open has nothing to read. Asked of the socket right
// before the write: a read left pending on the idle connection costs the same
// call (Asio tries each new read at once unless the last one met the end of
// the stream) and learns of a close only once the event loop has run it.
bool stillOpen(asio::ip::tcp::socket& socket) {
    char byte = 0;
    // MSG_DONTWAIT makes an open, silent socket fail with EAGAIN instead of blocking; a result of
    // 0 or 1, or another error, counts as not open.
    return ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
           (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

std::shared_ptr<ConnectionPool> ConnectionPool::create(asio::any_io_executor executor, PoolLimits limits,
                                                       NameSettings names) {
    return std::shared_ptr<ConnectionPool>(new ConnectionPool(std::move(executor), limits, std::move(names)));
}

ConnectionPool::ConnectionPool(asio::any_io_executor executor, PoolLimits limits, NameSettings names)
    : executor_(std::move(executor)),
      addresses_(std::move(names)),
      state_(limits),
      strand_(asio::make_strand(executor_)),
      timer_(strand_) {}

ConnectionPool::~ConnectionPool() = default;

asio::awaitable<ConnectionPool::Lease> ConnectionPool::acquire(const Origin& origin, Clock::time_point deadline) {
    std::optional<Lease> lease;
    {
        // The block ends the lock before any co_await: waitForLease takes it again, and the
        // coroutine may resume on another thread.
        AfterUnlock after;
        auto state = state_.lock();
        lease = leaseNow(*state, origin, after);
    }
    if (!lease) lease = co_await waitForLease(origin, deadline);
    if (!lease) co_return Lease();
    // Leases handed over straight from a returned connection are marked reused too, so both paths
    // are checked here.
    if (lease->reused() && !stillOpen(lease->socket())) lease->renew();
    co_return std::move(*lease);
}

asio::awaitable<std::optional<ConnectionPool::Lease>> ConnectionPool::waitForLease(const Origin& origin,
                                                                                   Clock::time_point deadline) {
    WaitingReport report{origin, deadline, std::nullopt, std::nullopt};
    co_await suspendUntilPosted([this, &report](Completion resume) {
        AfterUnlock after;
        auto state = state_.lock();
        // A connection may have come free since the caller looked.
        report.granted = leaseNow(*state, report.origin, after);
        if (report.granted || state->stopping) {
            after.resume.push_back(std::move(resume));
            return;
        }
        report.resume.emplace(std::move(resume));
        // The lock is still held, so nothing can resume the report and end its frame before
        // sweepBy has read its deadline.
        state->waiting.add(report);
        sweepBy(*state, report.deadline);
    });
    co_return std::move(report.granted);
}

std::optional<ConnectionPool::Lease> ConnectionPool::leaseNow(PoolState& state, const Origin& origin,
                                                              AfterUnlock& after) {
    if (state.stopping) return std::nullopt;
    if (auto idle = state.idle.takeNewest(origin)) return reuse(std::move(idle));
    if (state.budget.take()) return openNew(origin);
    // An idle connection elsewhere gives up its place in the budget.
    auto oldest = state.idle.takeOldest();
    if (!oldest) return std::nullopt;
    // The place passes on without touching the budget: with 2 of 2 held, one connection closes,
    // another opens and the count stays 2.
    after.closing.push_back(std::move(oldest));
    return openNew(origin);
}

ConnectionPool::Lease ConnectionPool::reuse(std::unique_ptr<Connection> connection) {
    return Lease(shared_from_this(), std::move(connection), true);
}

ConnectionPool::Lease ConnectionPool::openNew(const Origin& origin) {
    return Lease(shared_from_this(), std::make_unique<Connection>(executor_, origin), false);
}

asio::awaitable<bool> ConnectionPool::connect(Lease& lease, Clock::time_point deadline) {
    const Origin origin = lease.origin();
    // One bound for all addresses together: with 5 seconds left the caller's deadline wins, with
    // 60 the connect timeout does.
    const auto bound = std::min(deadline, Clock::now() + kConnectTimeout);
    for (const auto& address : co_await addresses_.addressesOf(origin, bound)) {
        auto& socket = lease.socket();
        boost::system::error_code error;
        socket.close(error);
        if (socket.open(address.protocol(), error)) break;  // out of descriptors, most likely
        // Set only once the socket is open, because the deadline is recorded against its
        // descriptor.
        lease.setDeadline(bound);
        co_await socket.async_connect(address, asio::redirect_error(asio::use_awaitable, error));
        lease.clearDeadline();
        if (!error) {
            addresses_.connected(origin, address);
            co_return true;
        }
        if (Clock::now() >= bound) break;
    }
    addresses_.noneConnected(origin);
    co_return false;
}

void ConnectionPool::giveBack(std::unique_ptr<Connection> connection, bool reusable) {
    AfterUnlock after;
    auto state = state_.lock();
    // Must come before the connection can close: the entry holds a bare descriptor number, which
    // the system may hand to another socket that a later sweep would then shut down.
    state->deadlines.clear(*connection);
    if (state->stopping || !reusable) {
        after.closing.push_back(std::move(connection));
        // Given back before the queue is served, so that a waiting report can take it: with 1 of 1
        // held, the count drops to 0 and returns to 1.
        state->budget.giveBack();
    }
    serveWaitingReports(*state, std::move(connection), after);
}

void ConnectionPool::serveWaitingReports(PoolState& state, std::unique_ptr<Connection> released,
                                         AfterUnlock& after) {
    // A released connection serves at most one report, by itself or by its place; later rounds
    // find `released` empty and need free places. A sweep passes none and starts there.
    while (WaitingReport* report = state.waiting.oldest()) {
        if (released && released->origin == report->origin) {
            report->granted = reuse(std::move(released));
        } else if (released) {
            // Its place in the budget goes to the waiting report.
            after.closing.push_back(std::move(released));
            report->granted = openNew(report->origin);
        } else if (state.budget.take()) {
            report->granted = openNew(report->origin);
        } else {
            break;
        }
        state.waiting.grantOldest(after.resume);
    }
    if (!released) return;
    sweepBy(state, state.idle.keep(std::move(released)));
    // An idle connection still counts against the budget, so only one closed here frees a place.
    if (state.idle.closeBeyondLimit(after.closing)) state.budget.giveBack();
}

void ConnectionPool::setDeadline(Connection& connection, Clock::time_point deadline) {
    auto state = state_.lock();
    state->deadlines.set(connection, deadline, state->stopping);
    sweepBy(*state, deadline);
}

void ConnectionPool::clearDeadline(const Connection& connection) { state_.lock()->deadlines.clear(connection); }

void ConnectionPool::stop() {
    {
        AfterUnlock after;
        auto state = state_.lock();
        // Set under the same lock as the clean-up: afterwards leaseNow grants nothing, and a
        // deadline set by an exchange still running shuts its socket down at once.
        state->stopping = true;
        state->deadlines.shutDownAll();
        state->waiting.endAll(after.resume);
        state->budget.giveBack(state->idle.closeAll(after.closing));
    }
    addresses_.stop();
    // The timer may be touched on its strand only; the captured pointer keeps the pool alive until
    // then.
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
}

std::size_t ConnectionPool::idleCount() { return state_.lock()->idle.size(); }

}  // namespace kestrum::report
