// A connection held by one exchange, or the right to open one. Given back to
// its pool when it goes: kept idle after keep(), otherwise closed.
#pragma once

#include <memory>

#include "common/asio.hpp"
#include "report/connection.hpp"

namespace kestrum::report {

class ConnectionPool;

class ConnectionLease {
public:
    ConnectionLease() = default;
    ConnectionLease(ConnectionLease&&) = default;
    ConnectionLease& operator=(ConnectionLease&& other) noexcept;
    ~ConnectionLease();

    explicit operator bool() const { return connection_ != nullptr; }
    bool reused() const { return reused_; }
    asio::ip::tcp::socket& socket() { return connection_->socket; }
    const Origin& origin() const { return connection_->origin; }

    // From now until clearDeadline, the socket is shut down when `deadline`
    // passes or the pool stops, so a read or write waiting on it ends.
    void setDeadline(Clock::time_point deadline);
    void clearDeadline();
    // Closes the connection and keeps the right to open a new one.
    void renew();
    // The response was read whole: the connection serves the next report.
    void keep();

private:
    friend class ConnectionPool;
    ConnectionLease(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Connection> connection, bool reused)
        : pool_(std::move(pool)), connection_(std::move(connection)), reused_(reused) {}
    void giveBack(bool reusable);

    std::shared_ptr<ConnectionPool> pool_;
    std::unique_ptr<Connection> connection_;
    bool reused_ = false;
};

}  // namespace kestrum::report
