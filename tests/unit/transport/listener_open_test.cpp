/*
 * Checks how listeners open: the error for an address already in use, the socket buffers asked
 * for, and the text form of a listen address. The first test opens each listener twice on one port
 * and never runs the event loop, as opening needs no traffic. The buffer test works on a bare
 * socket and compares the sizes before and after the request.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/batch_handlers.hpp"
#include "transport/datagram_io.hpp"
#include "transport/tcp_listener.hpp"
#include "transport/udp_listener.hpp"

namespace kestrum::transport {
namespace {

namespace ip = asio::ip;

TEST(ListenerOpen, AnAddressInUseIsNamedInTheError) {
    asio::io_context context;
    test_support::EachOnItsOwn none([](query::ReplyWriter&, const dns::Message&) -> asio::awaitable<void> { co_return; });
    const auto loopback = ip::make_address("127.0.0.1");

    // Port 0 lets the kernel pick a free one, so parallel runs do not clash; localEndpoint() then
    // tells which.
    auto udp = UdpListener::open(context.get_executor(), {loopback, 0}, none);
    ASSERT_TRUE(udp) << udp.error().message;
    const std::uint16_t udpPort = (*udp)->localEndpoint().port();
    auto tcp = TcpListener::open(context.get_executor(), {loopback, 0}, none);
    ASSERT_TRUE(tcp) << tcp.error().message;
    const std::uint16_t tcpPort = (*tcp)->localEndpoint().port();

    // The first listener is still held by `udp`, which is what makes this bind fail.
    auto udpAgain = UdpListener::open(context.get_executor(), {loopback, udpPort}, none);
    ASSERT_FALSE(udpAgain);
    EXPECT_EQ(udpAgain.error().message,
              "listen udp 127.0.0.1:" + std::to_string(udpPort) + ": bind: address already in use");
    auto tcpAgain = TcpListener::open(context.get_executor(), {loopback, tcpPort}, none);
    ASSERT_FALSE(tcpAgain);
    EXPECT_EQ(tcpAgain.error().message,
              "listen tcp 127.0.0.1:" + std::to_string(tcpPort) + ": bind: address already in use");
}

TEST(ListenerOpen, UdpBuffersAreSizedForBursts) {
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    // Asks the kernel for the size in force, which may differ from the size requested.
    auto granted = [fd](int option) {
        int size = 0;
        socklen_t length = sizeof size;
        ::getsockopt(fd, SOL_SOCKET, option, &size, &length);
        return size;
    };
    const int receiveBefore = granted(SO_RCVBUF);
    const int sendBefore = granted(SO_SNDBUF);
    askForBurstBuffers(fd);
    if (::geteuid() == 0) {
        // The kernel reports twice what it was asked, its bookkeeping included.
        EXPECT_GE(granted(SO_RCVBUF), kBurstBufferBytes);
        EXPECT_EQ(granted(SO_SNDBUF), sendBefore);
    } else {
        // Without root the kernel may cap the request at its own limit, so the test can only
        // demand that nothing shrank.
        EXPECT_GE(granted(SO_RCVBUF), receiveBefore);
        EXPECT_GE(granted(SO_SNDBUF), sendBefore);
    }
    ::close(fd);
}

TEST(ListenAddressText, NamesEveryAddressOrOne) {
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ((ListenAddress{std::nullopt, 53}).text(), ":53");
    EXPECT_EQ((ListenAddress{ip::make_address("127.0.0.2"), 53}).text(), "127.0.0.2:53");
    // IPv6 needs the brackets, as its own colons would run into the one before the port.
    EXPECT_EQ((ListenAddress{ip::make_address("2001:db8::1"), 5353}).text(), "[2001:db8::1]:5353");
}

}  // namespace
}  // namespace kestrum::transport
