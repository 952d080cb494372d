/*
 * Takes reports out of the queue and collects their completions in the caller's `resume` without
 * running them. The queue holds plain pointers, so a report must outlive its stay there.
 */
#include "report/waiting_reports.hpp"

namespace kestrum::report {

// The queue must not be empty: check oldest() first.
void WaitingReports::grantOldest(std::vector<Completion>& resume) {
    resume.push_back(std::move(*queue_.front()->resume));
    queue_.pop_front();
}

std::optional<Clock::time_point> WaitingReports::endDue(Clock::time_point now, std::vector<Completion>& resume) {
    std::optional<Clock::time_point> next;
    for (auto it = queue_.begin(); it != queue_.end();) {
        WaitingReport& report = **it;
        // A deadline equal to `now` has already passed.
        if (report.deadline <= now) {
            resume.push_back(std::move(*report.resume));
            it = queue_.erase(it);
            continue;
        }
        if (!next || report.deadline < *next) next = report.deadline;
        ++it;
    }
    return next;
}

void WaitingReports::endAll(std::vector<Completion>& resume) {
    for (WaitingReport* report : queue_) resume.push_back(std::move(*report->resume));
    queue_.clear();
}

}  // namespace kestrum::report
