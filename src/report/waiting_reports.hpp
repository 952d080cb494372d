// Reports waiting for a connection while the budget is spent, served in the
// order they came; each waits until its own deadline at most.
#pragma once

#include <list>
#include <optional>
#include <vector>

#include "common/completion.hpp"
#include "report/connection.hpp"
#include "report/connection_lease.hpp"

namespace kestrum::report {

struct WaitingReport {
    Origin origin;
    Clock::time_point deadline;
    std::optional<Completion> resume;
    std::optional<ConnectionLease> granted;  // set before `resume` is posted
};

class WaitingReports {
public:
    void add(WaitingReport& report) { queue_.push_back(&report); }
    // The report waiting longest; nothing when none waits.
    WaitingReport* oldest() { return queue_.empty() ? nullptr : queue_.front(); }
    // The oldest report got its lease: its resumption goes to `resume`.
    void grantOldest(std::vector<Completion>& resume);

    // Ends the waits past their deadline (with nothing granted); returns the
    // earliest deadline still ahead.
    std::optional<Clock::time_point> endDue(Clock::time_point now, std::vector<Completion>& resume);
    void endAll(std::vector<Completion>& resume);

private:
    std::list<WaitingReport*> queue_;  // in arrival order
};

}  // namespace kestrum::report
