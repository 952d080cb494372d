// Keeps the pool's idle connections to the rule "at most N idle to one peer,
// each closed after the idle time-out". libcurl caps its cache only loosely
// and ages connections only when the next transfer comes, so the engine
// thread tracks every connection curl keeps open after a transfer and shuts
// down the ones the rule does not allow; curl then finds them dead and
// replaces them before writing anything.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <curl/curl.h>

namespace kestrum::report {

// How long a connection beyond the per-peer idle limit may wait for the
// next report before it is shut down. Under a steady stream of reports each
// one is taken again within moments; closing it at once would open a new
// connection for a large share of reports.
inline constexpr std::chrono::milliseconds kBeyondLimitGrace{100};

class IdleConnections {
public:
    using Clock = std::chrono::steady_clock;

    IdleConnections(std::size_t maxIdlePerPeer, Clock::duration idleTimeout)
        : maxIdlePerPeer_(maxIdlePerPeer), idleTimeout_(idleTimeout) {}

    // Lets curl report on `easy`'s connections to this tracker: which cached
    // connection a transfer takes, and every socket it closes.
    void watch(CURL* easy);

    // A transfer ended and left its connection `fd` open in curl's cache.
    // It stays open until closeExpired, so a report already waiting can
    // take it instead of opening a new one.
    void released(curl_socket_t fd, Clock::time_point now);

    // Shuts down connections idle for the time-out, and those beyond the
    // per-peer limit (the longest idle first) once idle for the grace;
    // returns when the next one is due. The engine calls it whenever it is
    // about to wait.
    std::optional<Clock::time_point> closeExpired(Clock::time_point now);

    std::size_t idleCount() const { return idle_.size(); }

    // Connections shut down here that curl has not closed yet: it keeps
    // their descriptors until it next sweeps its cache for dead ones.
    bool awaitingClose() const { return !shut_.empty(); }

private:
    struct Ends {
        std::string localAddress;
        int localPort = 0;
        std::string peerAddress;
        int peerPort = 0;
        bool samePeer(const Ends& other) const {
            return peerAddress == other.peerAddress && peerPort == other.peerPort;
        }
        bool operator==(const Ends&) const = default;
    };
    struct Idle {
        curl_socket_t fd;
        Ends ends;
        Clock::time_point since;
    };

    // Asked of the kernel once per connection; a descriptor is forgotten
    // when curl closes it.
    std::optional<Ends> endsOf(curl_socket_t fd);
    static int onRequestAboutToGo(void* self, char* peerAddress, char* localAddress, int peerPort, int localPort);
    static int onSocketClose(void* self, curl_socket_t fd);

    void forget(curl_socket_t fd);

    std::size_t maxIdlePerPeer_;
    Clock::duration idleTimeout_;
    std::vector<Idle> idle_;  // oldest first
    std::unordered_map<curl_socket_t, Ends> known_;
    std::unordered_set<curl_socket_t> shut_;
};

}  // namespace kestrum::report
