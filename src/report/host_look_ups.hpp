// Host names a redirect leads to, looked up on a helper thread of their own,
// so that no event-loop thread ever waits on the system resolver (which may
// take seconds, and cannot be interrupted). Each answer, found or not, is
// remembered for a while: a storm of redirects to one name looks it up once.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "common/asio.hpp"
#include "report/connection.hpp"

namespace kestrum::report {

using Addresses = std::vector<asio::ip::tcp::endpoint>;
// Every address of an origin, empty when it has none; may block for long.
using LookUp = std::function<Addresses(const Origin&)>;

// The system's look-up (host files, then DNS, as the system is configured).
Addresses systemLookUp(const Origin& origin);

class HostLookUps {
public:
    HostLookUps(LookUp lookUp, Clock::duration remembered);
    // Ends every wait; a look-up under way ends on its own, and the helper
    // thread with it.
    ~HostLookUps();
    HostLookUps(const HostLookUps&) = delete;
    HostLookUps& operator=(const HostLookUps&) = delete;

    // The addresses of `origin`; empty when it has none, when its look-up
    // has not ended by `deadline`, or once stopped.
    asio::awaitable<Addresses> addressesOf(const Origin& origin, Clock::time_point deadline);

    // Ends every wait, and lets no look-up start.
    void stop();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;  // shared with the helper thread, which may outlive this
};

}  // namespace kestrum::report
