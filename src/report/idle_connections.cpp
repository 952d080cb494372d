#include "report/idle_connections.hpp"

#include <algorithm>
#include <array>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrum::report {
namespace {

// Numeric address and port in the same text form curl reports them.
bool describe(const sockaddr_storage& address, std::string& text, int& port) {
    std::array<char, INET6_ADDRSTRLEN> buffer{};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        if (!inet_ntop(AF_INET, &v4.sin_addr, buffer.data(), buffer.size())) return false;
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (!inet_ntop(AF_INET6, &v6.sin6_addr, buffer.data(), buffer.size())) return false;
        port = ntohs(v6.sin6_port);
    } else {
        return false;
    }
    text = buffer.data();
    return true;
}

}  // namespace

void IdleConnections::watch(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &IdleConnections::onRequestAboutToGo);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &IdleConnections::onSocketClose);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
}

std::optional<IdleConnections::Ends> IdleConnections::endsOf(curl_socket_t fd) {
    if (const auto found = known_.find(fd); found != known_.end()) return found->second;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
        return std::nullopt;
    }
    Ends ends;
    if (!describe(local, ends.localAddress, ends.localPort) || !describe(peer, ends.peerAddress, ends.peerPort)) {
        return std::nullopt;
    }
    known_.emplace(fd, ends);
    return ends;
}

void IdleConnections::released(curl_socket_t fd, Clock::time_point now) {
    forget(fd);
    auto ends = endsOf(fd);
    if (!ends) return;  // already disconnected: curl drops it on its next check
    idle_.push_back({fd, std::move(*ends), now});
}

std::optional<IdleConnections::Clock::time_point> IdleConnections::closeExpired(Clock::time_point now) {
    std::optional<Clock::time_point> due;
    auto dueAt = [&due](Clock::time_point at) {
        if (!due || at < *due) due = at;
    };
    // Newest first, so the connections beyond the limit are the longest idle.
    std::vector<const Ends*> kept;
    std::vector<bool> closing(idle_.size(), false);
    for (std::size_t i = idle_.size(); i-- > 0;) {
        const Idle& entry = idle_[i];
        const auto toPeer = std::count_if(kept.begin(), kept.end(), [&](const Ends* e) { return e->samePeer(entry.ends); });
        const bool withinLimit = static_cast<std::size_t>(toPeer) < maxIdlePerPeer_;
        const Clock::time_point closeAt = entry.since + (withinLimit ? idleTimeout_ : Clock::duration(kBeyondLimitGrace));
        if (now >= closeAt) {
            shutdown(entry.fd, SHUT_RDWR);
            shut_.insert(entry.fd);
            closing[i] = true;
            continue;
        }
        if (withinLimit) kept.push_back(&entry.ends);
        dueAt(closeAt);
    }
    std::size_t index = 0;
    std::erase_if(idle_, [&](const Idle&) { return closing[index++]; });
    return due;
}

void IdleConnections::forget(curl_socket_t fd) {
    std::erase_if(idle_, [fd](const Idle& i) { return i.fd == fd; });
}

// Called on the engine thread for every request, on a reused or a new
// connection, before any byte of it is written.
int IdleConnections::onRequestAboutToGo(void* self, char* peerAddress, char* localAddress, int peerPort,
                                        int localPort) {
    auto& tracker = *static_cast<IdleConnections*>(self);
    Ends ends{localAddress, localPort, peerAddress, peerPort};
    std::erase_if(tracker.idle_, [&](const Idle& i) { return i.ends == ends; });
    return CURL_PREREQFUNC_OK;
}

// curl closes every socket it opened through here, so a descriptor number
// that the kernel hands out again is never mistaken for an idle connection.
int IdleConnections::onSocketClose(void* self, curl_socket_t fd) {
    auto& tracker = *static_cast<IdleConnections*>(self);
    tracker.forget(fd);
    tracker.known_.erase(fd);
    tracker.shut_.erase(fd);
    return close(fd);
}

}  // namespace kestrum::report
