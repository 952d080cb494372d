// Everything the connection pool shares between threads, reached only under
// its lock (through Locked<PoolState>).
#pragma once

#include <optional>
#include <vector>

#include "common/completion.hpp"
#include "report/descriptor_budget.hpp"
#include "report/exchange_deadlines.hpp"
#include "report/idle_connections.hpp"
#include "report/pool_limits.hpp"
#include "report/waiting_reports.hpp"

namespace kestrum::report {

struct PoolState {
    explicit PoolState(const PoolLimits& limits) : budget(limits.maxConnections), idle(limits) {}

    bool stopping = false;
    DescriptorBudget budget;
    IdleConnections idle;
    ExchangeDeadlines deadlines;
    WaitingReports waiting;
    std::optional<Clock::time_point> sweepAt;  // when the pool's timer goes off next
};

// What a step taken under the pool's lock leaves for after it. Made before
// the lock is taken, so it runs once the lock is released: the descriptors
// are closed first, then their places go to the reports resumed.
struct AfterUnlock {
    AfterUnlock() = default;
    AfterUnlock(const AfterUnlock&) = delete;
    AfterUnlock& operator=(const AfterUnlock&) = delete;
    ~AfterUnlock() {
        closing.clear();
        for (auto& report : resume) report.post();
    }

    Closing closing;
    std::vector<Completion> resume;
};

}  // namespace kestrum::report
