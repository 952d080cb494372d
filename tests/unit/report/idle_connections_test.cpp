// The idle rule on real loopback connections: at most N idle to one peer
// once the grace has passed (the longest idle go first), and none past the
// idle time-out.
#include "report/idle_connections.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <vector>

namespace kestrum::report {
namespace {

using namespace std::chrono_literals;

// A listener on 127.0.0.1 and the two ends of each connection made to it.
class Peer {
public:
    Peer() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(listen(listener_, 16), 0);
        EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&address_), &length), 0);
    }
    ~Peer() {
        for (int fd : clients) close(fd);
        for (int fd : accepted_) close(fd);
        close(listener_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    int connectOne() {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_), 0);
        accepted_.push_back(accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        clients.push_back(fd);
        return fd;
    }

    // Which of the connections the client side shut down (the far end reads EOF).
    std::vector<bool> shutByClient() const {
        std::vector<bool> shut;
        for (int fd : accepted_) {
            char byte = 0;
            shut.push_back(recv(fd, &byte, 1, 0) == 0);
        }
        return shut;
    }

    std::vector<int> clients;

private:
    int listener_ = -1;
    sockaddr_in address_{};
    std::vector<int> accepted_;
};

TEST(IdleConnections, KeepsTheNewestToEachPeerAndShutsTheRest) {
    struct Case {
        std::size_t limit;
        std::size_t toFirst, toSecond;  // connections released to each peer, oldest first
    };
    for (const Case c : {Case{2, 6, 0}, Case{2, 3, 3}, Case{1, 4, 2}, Case{3, 2, 1}}) {
        SCOPED_TRACE(::testing::Message() << c.limit << " " << c.toFirst << " " << c.toSecond);
        Peer first, second;
        IdleConnections idle(c.limit, 90s);
        const auto start = IdleConnections::Clock::now();
        auto at = start;
        // Interleaved, so each peer's oldest are not simply the list's oldest.
        for (std::size_t i = 0; i < std::max(c.toFirst, c.toSecond); ++i) {
            if (i < c.toFirst) idle.released(first.connectOne(), at += 1ms);
            if (i < c.toSecond) idle.released(second.connectOne(), at += 1ms);
        }
        // Within the grace a connection beyond the limit may still serve the next report.
        const auto firstDue = idle.closeExpired(at);
        EXPECT_EQ(idle.idleCount(), c.toFirst + c.toSecond);
        EXPECT_EQ(first.shutByClient(), std::vector<bool>(c.toFirst, false));
        ASSERT_TRUE(firstDue.has_value());
        EXPECT_EQ(*firstDue, c.toFirst + c.toSecond > std::min(c.limit, c.toFirst) + std::min(c.limit, c.toSecond)
                                 ? start + 1ms + kBeyondLimitGrace
                                 : start + 1ms + 90s);

        const auto nextExpiry = idle.closeExpired(at + kBeyondLimitGrace);
        const std::size_t keptFirst = std::min(c.limit, c.toFirst), keptSecond = std::min(c.limit, c.toSecond);
        EXPECT_EQ(idle.idleCount(), keptFirst + keptSecond);
        std::vector<bool> expectFirst(c.toFirst, true), expectSecond(c.toSecond, true);
        std::fill(expectFirst.end() - static_cast<long>(keptFirst), expectFirst.end(), false);
        std::fill(expectSecond.end() - static_cast<long>(keptSecond), expectSecond.end(), false);
        EXPECT_EQ(first.shutByClient(), expectFirst);
        EXPECT_EQ(second.shutByClient(), expectSecond);
        ASSERT_TRUE(nextExpiry.has_value());
        EXPECT_GT(*nextExpiry, start + 90s);

        EXPECT_FALSE(idle.closeExpired(at + 91s).has_value());
        EXPECT_EQ(idle.idleCount(), 0u);
        EXPECT_EQ(first.shutByClient(), std::vector<bool>(c.toFirst, true));
    }
}

}  // namespace
}  // namespace kestrum::report
