/*
 * Keeps idle connections in a deque ordered by when they went idle, since keep stamps each one and
 * appends it at the back. Reuse searches from the back, while eviction pops the front. Connections
 * to be closed are moved into the caller's Closing list instead of being destroyed here, so the
 * caller decides when that happens. The time-out is worked out afresh on each closeDue pass from
 * idleSince and the connections then idle.
 */
#include "report/idle_connections.hpp"

#include <algorithm>

namespace kestrum::report {

std::unique_ptr<Connection> IdleConnections::takeNewest(const Origin& origin) {
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->origin != origin) continue;
        auto connection = std::move(*it);
        // A reverse iterator refers to the element before its base, so the base of the next one is
        // the forward iterator to the slot just emptied.
        idle_.erase(std::next(it).base());
        return connection;
    }
    return nullptr;
}

std::unique_ptr<Connection> IdleConnections::takeOldest() {
    if (idle_.empty()) return nullptr;
    auto connection = std::move(idle_.front());
    idle_.pop_front();
    return connection;
}

Clock::time_point IdleConnections::keep(std::unique_ptr<Connection> connection) {
    connection->idleSince = Clock::now();
    const Origin& origin = connection->origin;
    // Counted before the push, so the new connection is not among them.
    const auto toOrigin = std::count_if(idle_.begin(), idle_.end(), [&](const auto& c) { return c->origin == origin; });
    const auto closeAt = connection->idleSince + (static_cast<std::size_t>(toOrigin) < limits_.maxIdlePerOrigin
                                                      ? limits_.idleTimeout
                                                      : limits_.beyondLimitGrace);
    idle_.push_back(std::move(connection));
    return closeAt;
}

bool IdleConnections::closeBeyondLimit(Closing& closing) {
    if (idle_.size() <= limits_.maxIdle) return false;
    closing.push_back(takeOldest());
    return true;
}

std::size_t IdleConnections::closeDue(Clock::time_point now, Closing& closing,
                                      std::optional<Clock::time_point>& next) {
    std::size_t closed = 0;
    // Newest first, so the connections beyond the limit are the longest idle.
    std::vector<const Origin*> kept;
    for (std::size_t i = idle_.size(); i-- > 0;) {
        const Connection& connection = *idle_[i];
        // With a limit of 2 and three idle to one origin, the two newest get idleTimeout and the
        // oldest beyondLimitGrace.
        const auto toOrigin =
            std::count_if(kept.begin(), kept.end(), [&](const Origin* o) { return *o == connection.origin; });
        const bool withinLimit = static_cast<std::size_t>(toOrigin) < limits_.maxIdlePerOrigin;
        const auto closeAt = connection.idleSince + (withinLimit ? limits_.idleTimeout : limits_.beyondLimitGrace);
        if (now >= closeAt) {
            closing.push_back(std::move(idle_[i]));
            ++closed;
            continue;
        }
        if (withinLimit) kept.push_back(&connection.origin);
        // An earlier time already in next is left as it is.
        if (!next || closeAt < *next) next = closeAt;
    }
    // Slots moved from are null; removing them after the loop keeps its indexes valid.
    std::erase(idle_, nullptr);
    return closed;
}

std::size_t IdleConnections::closeAll(Closing& closing) {
    const std::size_t count = idle_.size();
    for (auto& connection : idle_) closing.push_back(std::move(connection));
    idle_.clear();
    return count;
}

}  // namespace kestrum::report
