// The reporter's connections, shared by every report of the process and by
// every thread of the event loop: idle ones kept for the next report (within
// a budget of descriptors), reports waiting for one to come free, and the
// deadlines of the exchanges under way, all watched by one timer.
#pragma once

#include <memory>
#include <optional>

#include "common/asio.hpp"
#include "common/locked.hpp"
#include "report/address_book.hpp"
#include "report/connection.hpp"
#include "report/connection_lease.hpp"
#include "report/pool_limits.hpp"
#include "report/pool_state.hpp"

namespace kestrum::report {

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
public:
    using Lease = ConnectionLease;

    static std::shared_ptr<ConnectionPool> create(asio::any_io_executor executor, PoolLimits limits,
                                                  NameSettings names);
    ~ConnectionPool();

    // An idle connection to `origin` that the service has not closed, or the
    // right to open a new one; waits while every connection the budget
    // allows is busy. Nothing when `deadline` passes first or the pool stops.
    asio::awaitable<Lease> acquire(const Origin& origin, Clock::time_point deadline);

    // Opens the lease's new connection, trying each address of its origin in
    // turn; false when none took it before the deadline.
    asio::awaitable<bool> connect(Lease& lease, Clock::time_point deadline);

    // Ends every exchange under way (their reads and writes fail at once) and
    // every wait for a look-up, closes the idle connections and lets no
    // report take another.
    void stop();

    std::size_t idleCount();

private:
    friend class ConnectionLease;

    ConnectionPool(asio::any_io_executor executor, PoolLimits limits, NameSettings names);

    asio::awaitable<std::optional<Lease>> waitForLease(const Origin& origin, Clock::time_point deadline);
    // A lease for `origin` if one can be had now.
    std::optional<Lease> leaseNow(PoolState& state, const Origin& origin, AfterUnlock& after);
    Lease reuse(std::unique_ptr<Connection> connection);
    Lease openNew(const Origin& origin);

    void giveBack(std::unique_ptr<Connection> connection, bool reusable);
    // Hands the connection given back (if any) or free places in the budget
    // to waiting reports, oldest first; keeps what is left over idle.
    void serveWaitingReports(PoolState& state, std::unique_ptr<Connection> released, AfterUnlock& after);
    void setDeadline(Connection& connection, Clock::time_point deadline);
    void clearDeadline(const Connection& connection);

    // The timer, on strand_. It goes off at the earliest time anything the
    // pool holds is due: an exchange's or a waiting report's deadline, or
    // the closing of an idle connection.
    void sweepBy(PoolState& state, Clock::time_point at);
    void setTimer();
    void sweep();

    const asio::any_io_executor executor_;
    AddressBook addresses_;
    Locked<PoolState> state_;

    asio::strand<asio::any_io_executor> strand_;
    asio::steady_timer timer_;  // strand_ only
};

}  // namespace kestrum::report
