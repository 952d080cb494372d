#include "transport/send_when_writable.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

namespace kestrum::transport {
namespace {

using Socket = asio::local::datagram_protocol::socket;
using namespace std::chrono_literals;

// A connected pair of local datagram sockets: the sender's sends fail with
// would_block once the receiver's queue is full, as a UDP socket's do when
// its send buffer is.
struct SocketPair {
    SocketPair() { asio::local::connect_pair(sender, receiver); }

    auto trySend(const std::string& text) {
        return [this, &text] {
            boost::system::error_code error;
            if (::send(sender.native_handle(), text.data(), text.size(), MSG_DONTWAIT) < 0)
                error.assign(errno, boost::system::system_category());
            return error;
        };
    }

    std::optional<std::string> receiveNow() {
        char buffer[64];
        const ssize_t n = ::recv(receiver.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
    }

    // Runs `send` on `io`, keeping its result.
    void spawn(asio::awaitable<boost::system::error_code> send) {
        asio::co_spawn(io, std::move(send), [this](std::exception_ptr, boost::system::error_code error) {
            result = error;
        });
    }

    asio::io_context io;
    Socket sender{io};
    Socket receiver{io};
    std::optional<boost::system::error_code> result;
};

TEST(SendWhenWritable, AFullBufferWaitsForRoomThenSendsAndLastingFailuresReturnAtOnce) {
    SocketPair pair;
    const std::string filler = "filler";
    int queued = 0;
    while (queued < 100'000 && !pair.trySend(filler)()) ++queued;
    ASSERT_EQ(pair.trySend(filler)(), asio::error::would_block) << "the queue never filled";

    // A datagram too big for any buffer fails for good: returned, not waited on.
    const std::string huge(8 << 20, 'x');
    pair.spawn(sendWhenWritable(pair.sender, pair.trySend(huge)));
    pair.io.run_for(2s);
    ASSERT_TRUE(pair.result);
    EXPECT_EQ(*pair.result, asio::error::message_size);

    pair.result.reset();
    pair.io.restart();
    const std::string last = "last";
    pair.spawn(sendWhenWritable(pair.sender, pair.trySend(last)));
    pair.io.run_for(50ms);
    EXPECT_FALSE(pair.result) << "sent into a full queue?";

    for (int i = 0; i < queued; ++i) ASSERT_EQ(pair.receiveNow(), filler) << i;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!pair.result && std::chrono::steady_clock::now() < deadline) pair.io.run_one_for(100ms);
    ASSERT_TRUE(pair.result) << "still waiting after the queue drained";
    EXPECT_FALSE(*pair.result) << pair.result->message();
    EXPECT_EQ(pair.receiveNow(), last);
}

}  // namespace
}  // namespace kestrum::transport
