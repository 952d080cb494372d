/*
 * Passes a held connection back to its pool once: giveBack moves both pointers out, so the lease
 * is empty afterwards and its destructor does nothing.
 */
#include "report/connection_lease.hpp"

#include "report/connection_pool.hpp"

namespace kestrum::report {

ConnectionLease::~ConnectionLease() {
    if (connection_) giveBack(false);
}

ConnectionLease& ConnectionLease::operator=(ConnectionLease&& other) noexcept {
    if (this != &other) {
        if (connection_) giveBack(false);
        pool_ = std::move(other.pool_);
        connection_ = std::move(other.connection_);
        reused_ = other.reused_;
    }
    return *this;
}

void ConnectionLease::setDeadline(Clock::time_point deadline) { pool_->setDeadline(*connection_, deadline); }

void ConnectionLease::clearDeadline() { pool_->clearDeadline(*connection_); }

void ConnectionLease::renew() {
    // The deadline refers to the old connection, so it is cleared while that still exists.
    pool_->clearDeadline(*connection_);
    // The origin is copied into the new connection before the assignment destroys the old one.
    connection_ = std::make_unique<Connection>(pool_->executor_, connection_->origin);
    reused_ = false;
}

void ConnectionLease::keep() { giveBack(true); }

void ConnectionLease::giveBack(bool reusable) {
    // The local pointer keeps the pool alive through the call, even if this lease held the last
    // reference.
    auto pool = std::move(pool_);
    pool->giveBack(std::move(connection_), reusable);
}

}  // namespace kestrum::report
