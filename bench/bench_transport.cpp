// The transport's own cost: intake of a typical query, and one query's round
// trip over loopback UDP and TCP through the listeners with a handler that
// only echoes the question.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "support/batch_handlers.hpp"
#include "transport/intake.hpp"
#include "transport/tcp_listener.hpp"
#include "transport/udp_listener.hpp"

namespace {

using namespace kestrum;
using namespace kestrum::transport;

// Times intake alone, then a query's full round trip through the UDP and TCP listeners. The
// listeners start at the first call of listeners() and run on one background thread until the
// process ends, while the benchmark thread sends one query at a time over a blocking socket and
// waits for its reply. Queries are encoded before the timed loops.
std::vector<std::uint8_t> typicalQuery() {
    dns::Message query;
    query.header.id = 0x2b1c;
    query.header.rd = true;
    query.questions.push_back({"www.example.com.", 1, 1});
    query.additionals.push_back({".", 41, 1232, 0, {}});
    std::vector<std::uint8_t> wire;
    if (dns::appendEncodedMessage(query, wire)) std::abort();
    return wire;
}

asio::awaitable<void> echo(query::ReplyWriter& writer, const dns::Message& query) {
    dns::Message reply;
    // The copied header keeps the query's ID and flags; only then is QR set, since the copy would
    // overwrite it.
    reply.header = query.header;
    reply.header.qr = true;
    reply.questions = query.questions;
    (void)co_await writer.write(reply);
}

// Both listeners on 127.0.0.1 with one event-loop thread, for the whole run.
class Listeners {
public:
    Listeners() {
        // Port 0 lets the system pick free ports, which are read back below for the clients.
        const ListenAddress address{asio::ip::make_address("127.0.0.1"), 0};
        auto udp = UdpListener::open(context_.get_executor(), address, echo_);
        auto tcp = TcpListener::open(context_.get_executor(), address, echo_,
                                     {std::chrono::seconds(60), std::chrono::seconds(60), 1u << 30});
        if (!udp || !tcp) std::abort();
        udpPort = (*udp)->localEndpoint().port();
        tcpPort = (*tcp)->localEndpoint().port();
        asio::co_spawn(context_, UdpListener::serve(*udp), asio::detached);
        asio::co_spawn(context_, TcpListener::serve(*tcp), asio::detached);
        // Started after both serve coroutines are queued, as run() returns at once when it has no
        // work.
        thread_ = std::thread([this] { context_.run(); });
    }
    ~Listeners() {
        // The listeners wait for traffic without end, so without stop() the join would not return.
        context_.stop();
        thread_.join();
    }

    std::uint16_t udpPort = 0;
    std::uint16_t tcpPort = 0;

private:
    // Declared before the context and so destroyed after it: the handler still exists while the
    // context drops its suspended coroutines.
    test_support::EachOnItsOwn echo_{echo};
    asio::io_context context_;
    std::thread thread_;
};

Listeners& listeners() {
    static Listeners running;
    return running;
}

// For UDP, connect sends nothing but fixes the peer, so plain send and recv work for both socket
// types.
int connectedSocket(int type, std::uint16_t port) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) std::abort();
    return fd;
}

// TCP may deliver a reply in pieces, so this reads on until size octets have arrived. A closed
// connection or an error aborts.
void readAll(int fd, std::uint8_t* out, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::recv(fd, out, size, 0);
        if (n <= 0) std::abort();
        out += n;
        size -= static_cast<std::size_t>(n);
    }
}

void BM_TakeMessage(benchmark::State& state) {
    const auto wire = typicalQuery();
    for (auto _ : state) benchmark::DoNotOptimize(takeMessage(wire));
}
BENCHMARK(BM_TakeMessage);

void BM_UdpRoundTrip(benchmark::State& state) {
    const auto wire = typicalQuery();
    const int fd = connectedSocket(SOCK_DGRAM, listeners().udpPort);
    std::uint8_t reply[512];
    for (auto _ : state) {
        // 12 octets is the length of a DNS header, so a shorter datagram is no reply; the -1 of a
        // failed recv is caught as well.
        if (::send(fd, wire.data(), wire.size(), 0) < 0 || ::recv(fd, reply, sizeof reply, 0) < 12) std::abort();
    }
    ::close(fd);
}
BENCHMARK(BM_UdpRoundTrip)->UseRealTime();

void BM_TcpRoundTrip(benchmark::State& state) {
    // DNS over TCP puts a two-octet length, high octet first, before each message. The query has
    // 12 + 21 + 11 = 44 octets, so the high octet is 0; a query above 255 octets would need it
    // set.
    std::vector<std::uint8_t> framed{0, static_cast<std::uint8_t>(typicalQuery().size())};
    const auto wire = typicalQuery();
    framed.insert(framed.end(), wire.begin(), wire.end());
    const int fd = connectedSocket(SOCK_STREAM, listeners().tcpPort);
    std::uint8_t reply[512];
    for (auto _ : state) {
        if (::send(fd, framed.data(), framed.size(), 0) < 0) std::abort();
        readAll(fd, reply, 2);
        // The length just read says how much follows: octets 1 and 4 would mean 260.
        readAll(fd, reply, static_cast<std::size_t>(reply[0] << 8 | reply[1]));
    }
    ::close(fd);
}
BENCHMARK(BM_TcpRoundTrip)->UseRealTime();

}  // namespace
