// How many connections the reporter's pool may hold, and for how long.
#pragma once

#include <chrono>
#include <cstddef>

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

}  // namespace kestrum::report
