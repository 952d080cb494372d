// Connections kept open between reports, oldest first, and the rule that
// closes them: at most a few per origin and a hundred in all, none idle past
// the time-out.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "report/connection.hpp"
#include "report/pool_limits.hpp"

namespace kestrum::report {

using Closing = std::vector<std::unique_ptr<Connection>>;

class IdleConnections {
public:
    explicit IdleConnections(const PoolLimits& limits) : limits_(limits) {}

    // The newest idle connection to `origin`: the one the service is least
    // likely to have closed. Nothing when there is none.
    std::unique_ptr<Connection> takeNewest(const Origin& origin);
    // The connection idle longest, to whatever origin; nothing when none is idle.
    std::unique_ptr<Connection> takeOldest();

    // Keeps `connection`, idle since now; returns when the idle rule closes it.
    Clock::time_point keep(std::unique_ptr<Connection> connection);
    // Beyond the most kept in all, the longest idle goes to `closing`; true when one did.
    bool closeBeyondLimit(Closing& closing);
    // Moves the connections the idle rule no longer allows to `closing`;
    // returns how many, and sets `next` to when the next one is due.
    std::size_t closeDue(Clock::time_point now, Closing& closing, std::optional<Clock::time_point>& next);
    // Moves every idle connection to `closing`; returns how many.
    std::size_t closeAll(Closing& closing);

    std::size_t size() const { return idle_.size(); }

private:
    const PoolLimits limits_;
    std::deque<std::unique_ptr<Connection>> idle_;  // oldest first
};

}  // namespace kestrum::report
