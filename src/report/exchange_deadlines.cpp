/*
 * Ends overdue exchanges by shutting their sockets down, not closing them, so each descriptor
 * stays with its Connection. There is no lock here: ConnectionPool makes its calls with its state
 * locked.
 */
#include "report/exchange_deadlines.hpp"

#include <sys/socket.h>

#include <utility>

namespace kestrum::report {
namespace {

void shutDown(int fd, bool& shut) {
    // The flag flips on the first call, so repeated sweeps skip the system call.
    if (!std::exchange(shut, true)) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

void ExchangeDeadlines::set(Connection& connection, Clock::time_point deadline, bool now) {
    Entry& entry = entries_[&connection];
    // Replaces any earlier entry.
    entry = {connection.socket.native_handle(), deadline, false};
    if (now) shutDown(entry.fd, entry.shut);
}

std::optional<Clock::time_point> ExchangeDeadlines::shutDownDue(Clock::time_point now) {
    std::optional<Clock::time_point> next;
    for (auto& [connection, entry] : entries_) {
        if (entry.shut) continue;
        if (entry.deadline <= now) {
            shutDown(entry.fd, entry.shut);
        } else if (!next || entry.deadline < *next) {
            next = entry.deadline;
        }
    }
    return next;
}

void ExchangeDeadlines::shutDownAll() {
    for (auto& [connection, entry] : entries_) shutDown(entry.fd, entry.shut);
}

}  // namespace kestrum::report
