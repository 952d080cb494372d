#include "report/connection_pool.hpp"

#include <algorithm>
#include <cerrno>

#include <sys/socket.h>

#include "common/open_file_limit.hpp"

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
    return ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
           (errno == EAGAIN || errno == EWOULDBLOCK);
}

void earliest(std::optional<Clock::time_point>& next, Clock::time_point at) {
    if (!next || at < *next) next = at;
}

}  // namespace

std::size_t halfTheOpenFileLimit() {
    const auto limit = openFileLimit();
    return limit ? std::max<std::size_t>(1, *limit / 2) : PoolLimits{}.maxConnections;
}

struct ConnectionPool::Waiter {
    Origin origin;
    Clock::time_point deadline;
    std::optional<Completion> done;
    std::optional<Lease> granted;
};

std::shared_ptr<ConnectionPool> ConnectionPool::create(asio::any_io_executor executor, PoolLimits limits) {
    return std::shared_ptr<ConnectionPool>(new ConnectionPool(std::move(executor), limits));
}

ConnectionPool::ConnectionPool(asio::any_io_executor executor, PoolLimits limits)
    : executor_(std::move(executor)), limits_(limits), strand_(asio::make_strand(executor_)), timer_(strand_) {}

ConnectionPool::~ConnectionPool() = default;

asio::awaitable<ConnectionPool::Lease> ConnectionPool::acquire(const Origin& origin, Clock::time_point deadline) {
    std::optional<Lease> lease = takeNow(origin);
    if (!lease) lease = co_await waitForLease(origin, deadline);
    if (!lease) co_return Lease();
    if (lease->reused() && !stillOpen(lease->socket())) lease->renew();
    co_return std::move(*lease);
}

std::optional<ConnectionPool::Lease> ConnectionPool::takeNow(const Origin& origin) {
    Closing closing;  // closed once the lock is released
    std::lock_guard lock(mutex_);
    return takeLocked(origin, closing);
}

asio::awaitable<std::optional<ConnectionPool::Lease>> ConnectionPool::waitForLease(const Origin& origin,
                                                                                   Clock::time_point deadline) {
    Waiter waiter{origin, deadline, std::nullopt, std::nullopt};
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, &waiter](auto handler) {
            std::optional<Completion> now;
            Closing closing;
            {
                std::lock_guard lock(mutex_);
                // A connection may have come free since the caller looked.
                waiter.granted = takeLocked(waiter.origin, closing);
                if (waiter.granted || stopping_) {
                    now.emplace(std::move(handler));
                } else {
                    waiter.done.emplace(std::move(handler));
                    waiters_.push_back(&waiter);
                    dueLocked(waiter.deadline);
                }
            }
            closing.clear();
            if (now) now->post();
        },
        asio::use_awaitable);
    co_return std::move(waiter.granted);
}

std::optional<ConnectionPool::Lease> ConnectionPool::takeLocked(const Origin& origin, Closing& closing) {
    if (stopping_) return std::nullopt;
    // The newest idle connection: the one the service is least likely to have closed.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->origin != origin) continue;
        auto connection = std::move(*it);
        idle_.erase(std::next(it).base());
        return Lease(shared_from_this(), std::move(connection), true);
    }
    if (held_ < limits_.maxConnections) {
        ++held_;
    } else if (!idle_.empty()) {
        // An idle connection elsewhere gives up its place in the budget.
        closing.push_back(std::move(idle_.front()));
        idle_.pop_front();
    } else {
        return std::nullopt;
    }
    return Lease(shared_from_this(), std::make_unique<Connection>(executor_, origin), false);
}

asio::awaitable<bool> ConnectionPool::connect(Lease& lease, Clock::time_point deadline) {
    const Origin origin = lease.origin();
    const auto bound = std::min(deadline, Clock::now() + kConnectTimeout);
    for (const auto& address : addresses_.addressesOf(origin)) {
        auto& socket = lease.socket();
        boost::system::error_code error;
        socket.close(error);
        if (socket.open(address.protocol(), error)) break;  // out of descriptors, most likely
        lease.guard(bound);
        co_await socket.async_connect(address, asio::redirect_error(asio::use_awaitable, error));
        lease.unguard();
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
    std::vector<Completion> wake;
    Closing closing;
    {
        std::lock_guard lock(mutex_);
        guarded_.erase(connection.get());
        if (stopping_ || !reusable) {
            closing.push_back(std::move(connection));
            --held_;
        } else {
            connection->idleSince = Clock::now();
        }
        serveWaitersLocked(connection, closing, wake);
    }
    closing.clear();  // descriptors closed before their places go to waiting reports
    for (auto& done : wake) done.post();
}

void ConnectionPool::serveWaitersLocked(std::unique_ptr<Connection>& released, Closing& closing,
                                        std::vector<Completion>& wake) {
    while (!waiters_.empty()) {
        Waiter& waiter = *waiters_.front();
        if (released && released->origin == waiter.origin) {
            waiter.granted = Lease(shared_from_this(), std::move(released), true);
        } else if (released) {
            // Its place in the budget goes to the waiting report.
            closing.push_back(std::move(released));
            waiter.granted = Lease(shared_from_this(), std::make_unique<Connection>(executor_, waiter.origin), false);
        } else if (held_ < limits_.maxConnections) {
            ++held_;
            waiter.granted = Lease(shared_from_this(), std::make_unique<Connection>(executor_, waiter.origin), false);
        } else {
            break;
        }
        wake.push_back(std::move(*waiter.done));
        waiters_.pop_front();
    }
    if (!released) return;
    const Origin& origin = released->origin;
    const auto toOrigin = std::count_if(idle_.begin(), idle_.end(), [&](const auto& c) { return c->origin == origin; });
    dueLocked(released->idleSince + (static_cast<std::size_t>(toOrigin) < limits_.maxIdlePerOrigin
                                         ? limits_.idleTimeout
                                         : limits_.beyondLimitGrace));
    idle_.push_back(std::move(released));
    if (idle_.size() > limits_.maxIdle) {
        closing.push_back(std::move(idle_.front()));
        idle_.pop_front();
        --held_;
    }
}

void ConnectionPool::guard(Connection& connection, Clock::time_point deadline) {
    std::lock_guard lock(mutex_);
    Guarded& entry = guarded_[&connection];
    entry = {connection.socket.native_handle(), deadline, stopping_};
    if (stopping_) {
        ::shutdown(entry.fd, SHUT_RDWR);
        return;
    }
    dueLocked(deadline);
}

void ConnectionPool::unguard(const Connection& connection) {
    std::lock_guard lock(mutex_);
    guarded_.erase(&connection);
}

void ConnectionPool::stop() {
    std::vector<Completion> wake;
    Closing closing;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& [connection, entry] : guarded_) {
            if (!std::exchange(entry.shut, true)) ::shutdown(entry.fd, SHUT_RDWR);
        }
        for (Waiter* waiter : waiters_) wake.push_back(std::move(*waiter->done));
        waiters_.clear();
        held_ -= idle_.size();
        for (auto& connection : idle_) closing.push_back(std::move(connection));
        idle_.clear();
    }
    closing.clear();  // descriptors closed before their places go to waiting reports
    for (auto& done : wake) done.post();
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
}

std::size_t ConnectionPool::idleCount() {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

void ConnectionPool::dueLocked(Clock::time_point at) {
    if (stopping_ || (armedFor_ && *armedFor_ <= at)) return;
    armedFor_ = at;
    asio::post(strand_, [self = shared_from_this()] { self->arm(); });
}

void ConnectionPool::arm() {
    std::optional<Clock::time_point> at;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        at = armedFor_;
    }
    if (!at) return;
    timer_.expires_at(*at);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code error) {
        if (!error) self->sweep();
    });
}

void ConnectionPool::sweep() {
    std::vector<Completion> wake;
    Closing closing;
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        std::optional<Clock::time_point> next;
        auto dueAt = [&next](Clock::time_point at) { earliest(next, at); };
        for (auto& [connection, entry] : guarded_) {
            if (entry.shut) continue;
            if (entry.deadline <= now) {
                ::shutdown(entry.fd, SHUT_RDWR);
                entry.shut = true;
            } else {
                dueAt(entry.deadline);
            }
        }
        for (auto it = waiters_.begin(); it != waiters_.end();) {
            if ((*it)->deadline <= now) {
                wake.push_back(std::move(*(*it)->done));
                it = waiters_.erase(it);
            } else {
                dueAt((*it)->deadline);
                ++it;
            }
        }
        closeIdleLocked(now, closing, next);
        std::unique_ptr<Connection> none;
        serveWaitersLocked(none, closing, wake);
        armedFor_ = stopping_ ? std::nullopt : next;
    }
    closing.clear();  // descriptors closed before their places go to waiting reports
    for (auto& done : wake) done.post();
    arm();
}

void ConnectionPool::closeIdleLocked(Clock::time_point now, Closing& closing, std::optional<Clock::time_point>& next) {
    // Newest first, so the connections beyond the limit are the longest idle.
    std::vector<const Origin*> kept;
    for (std::size_t i = idle_.size(); i-- > 0;) {
        const Connection& connection = *idle_[i];
        const auto toOrigin =
            std::count_if(kept.begin(), kept.end(), [&](const Origin* o) { return *o == connection.origin; });
        const bool withinLimit = static_cast<std::size_t>(toOrigin) < limits_.maxIdlePerOrigin;
        const auto closeAt = connection.idleSince + (withinLimit ? limits_.idleTimeout : limits_.beyondLimitGrace);
        if (now >= closeAt) {
            closing.push_back(std::move(idle_[i]));
            --held_;
            continue;
        }
        if (withinLimit) kept.push_back(&connection.origin);
        earliest(next, closeAt);
    }
    std::erase(idle_, nullptr);
}

ConnectionPool::Lease::~Lease() {
    if (connection_) giveBack(false);
}

ConnectionPool::Lease& ConnectionPool::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        if (connection_) giveBack(false);
        pool_ = std::move(other.pool_);
        connection_ = std::move(other.connection_);
        reused_ = other.reused_;
    }
    return *this;
}

void ConnectionPool::Lease::renew() {
    pool_->unguard(*connection_);
    connection_ = std::make_unique<Connection>(pool_->executor_, connection_->origin);
    reused_ = false;
}

void ConnectionPool::Lease::keep() { giveBack(true); }

void ConnectionPool::Lease::giveBack(bool reusable) {
    auto pool = std::move(pool_);
    pool->giveBack(std::move(connection_), reusable);
}

}  // namespace kestrum::report
