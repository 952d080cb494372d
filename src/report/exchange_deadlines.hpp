// The sockets of exchanges under way, each with the time it is shut down at,
// so that a read or write waiting on it ends then.
#pragma once

#include <optional>
#include <unordered_map>

#include "report/connection.hpp"

namespace kestrum::report {

class ExchangeDeadlines {
public:
    // `connection`'s socket is shut down at `deadline` (at once when `now` is set).
    void set(Connection& connection, Clock::time_point deadline, bool now);
    void clear(const Connection& connection) { entries_.erase(&connection); }

    // Shuts down the sockets whose deadline has come; the earliest deadline
    // still ahead.
    std::optional<Clock::time_point> shutDownDue(Clock::time_point now);
    void shutDownAll();

private:
    struct Entry {
        int fd;
        Clock::time_point deadline;
        bool shut = false;
    };
    std::unordered_map<const Connection*, Entry> entries_;
};

}  // namespace kestrum::report
