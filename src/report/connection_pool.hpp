// The reporter's connections, shared by every report of the process and by
// every thread of the event loop: idle ones kept for the next report, the
// descriptors reports may hold at once, and the deadlines of the exchanges
// under way.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/asio.hpp"
#include "report/address_book.hpp"
#include "report/completion.hpp"
#include "report/connection.hpp"

namespace kestrum::report {

struct PoolLimits {
    // Connections open at once, idle ones included: a burst of reports to a
    // slow service must not take every descriptor the process may open.
    std::size_t maxConnections = 512;
    std::size_t maxIdlePerOrigin = 2;
    std::size_t maxIdle = 100;
    Clock::duration idleTimeout = std::chrono::seconds(90);
    // How long a connection beyond the per-origin idle limit may wait for
    // the next report: under a steady stream of reports it is taken again
    // within moments, and closing it at once would open a new connection
    // for a large share of them.
    Clock::duration beyondLimitGrace = std::chrono::milliseconds(100);
};

// Half the process's open-file limit: the rest stays for DNS over TCP and
// the database.
std::size_t halfTheOpenFileLimit();

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
public:
    class Lease;

    static std::shared_ptr<ConnectionPool> create(asio::any_io_executor executor, PoolLimits limits);
    ~ConnectionPool();

    // An idle connection to `origin` that the service has not closed, or the
    // right to open a new one; waits while every connection the budget
    // allows is busy. Nothing when `deadline` passes first or the pool stops.
    asio::awaitable<Lease> acquire(const Origin& origin, Clock::time_point deadline);

    // Opens the lease's new connection, trying each address of its origin in
    // turn; false when none took it before the deadline.
    asio::awaitable<bool> connect(Lease& lease, Clock::time_point deadline);

    // Ends every exchange under way (their reads and writes fail at once),
    // closes the idle connections and lets no report take another.
    void stop();

    std::size_t idleCount();

private:
    struct Waiter;
    struct Guarded {
        int fd;
        Clock::time_point deadline;
        bool shut = false;
    };
    using Closing = std::vector<std::unique_ptr<Connection>>;

    ConnectionPool(asio::any_io_executor executor, PoolLimits limits);

    std::optional<Lease> takeNow(const Origin& origin);
    asio::awaitable<std::optional<Lease>> waitForLease(const Origin& origin, Clock::time_point deadline);
    std::optional<Lease> takeLocked(const Origin& origin, Closing& closing);
    void giveBack(std::unique_ptr<Connection> connection, bool reusable);
    // Hands freed slots or connections to waiting reports; holds mutex_.
    void serveWaitersLocked(std::unique_ptr<Connection>& released, Closing& closing, std::vector<Completion>& wake);
    void guard(Connection& connection, Clock::time_point deadline);
    void unguard(const Connection& connection);

    // Timer, on strand_: shuts down exchanges past their deadline, ends
    // waits past theirs, closes idle connections the idle rule no longer
    // allows.
    void dueLocked(Clock::time_point at);
    void arm();
    void sweep();
    // Closes idle connections past the idle rule; `next` becomes the time the next one is due.
    void closeIdleLocked(Clock::time_point now, Closing& closing, std::optional<Clock::time_point>& next);

    const asio::any_io_executor executor_;
    const PoolLimits limits_;
    AddressBook addresses_;

    std::mutex mutex_;
    bool stopping_ = false;                                        // guarded by mutex_
    std::size_t held_ = 0;                                         // guarded: open or being opened
    std::deque<std::unique_ptr<Connection>> idle_;                 // guarded: oldest first
    std::unordered_map<const Connection*, Guarded> guarded_;       // guarded
    std::list<Waiter*> waiters_;                                   // guarded: in arrival order
    std::optional<Clock::time_point> armedFor_;                    // guarded

    asio::strand<asio::any_io_executor> strand_;
    asio::steady_timer timer_;  // strand_ only
};

// A connection held by one exchange, or the right to open one. Given back
// when it goes: kept idle after keep(), otherwise closed.
class ConnectionPool::Lease {
public:
    Lease() = default;
    Lease(Lease&&) = default;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();

    explicit operator bool() const { return connection_ != nullptr; }
    bool reused() const { return reused_; }
    asio::ip::tcp::socket& socket() { return connection_->socket; }
    const Origin& origin() const { return connection_->origin; }

    // From now until unguard, the socket is shut down when `deadline` passes
    // or the pool stops, so a read or write waiting on it ends.
    void guard(Clock::time_point deadline) { pool_->guard(*connection_, deadline); }
    void unguard() { pool_->unguard(*connection_); }
    // Closes the connection and keeps the right to open a new one.
    void renew();
    // The response was read whole: the connection serves the next report.
    void keep();

private:
    friend class ConnectionPool;
    Lease(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Connection> connection, bool reused)
        : pool_(std::move(pool)), connection_(std::move(connection)), reused_(reused) {}
    void giveBack(bool reusable);

    std::shared_ptr<ConnectionPool> pool_;
    std::unique_ptr<Connection> connection_;
    bool reused_ = false;
};

}  // namespace kestrum::report
