// The whole answer path as the binary runs it: both listeners, the query
// handler, a record database and the activity reporter, all on one event
// loop served by several threads, with many clients at once. Under
// ThreadSanitizer this is the test of concurrent queries, gets and reports.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback.hpp"
#include "query/handler.hpp"
#include "report/http_activity_reporter.hpp"
#include "common/log.hpp"
#include "store/database.hpp"
#include "support/record_file.hpp"
#include "transport/tcp_listener.hpp"
#include "transport/udp_listener.hpp"

namespace kestrum::transport {
namespace {

using namespace test_support;
namespace ip = asio::ip;

constexpr int kHeldNames = 10;

std::string hostName(int i) { return "host" + std::to_string(i) + ".example."; }
std::string hostAddress(int i) { return "192.0.2." + std::to_string(i + 1); }

// The record database: the apex and kHeldNames hosts.
void fillApexAndHosts(const test_support::RecordFile::Put& put) {
    // With the apex held, expectedFor counts on a missing name below it being a name error, not a
    // refusal.
    put("example.", R"([{"name":"example.","type":"NS","value":"ns.example.","ttl":60}])");
    for (int i = 0; i < kHeldNames; ++i) {
        put(hostName(i),
            R"([{"name":")" + hostName(i) + R"(","type":"A","value":")" + hostAddress(i) + R"(","ttl":60}])");
    }
}

// A management service that answers every request at once, over kept-open
// connections, and counts the requests.
class ManagementStandIn {
public:
    // Port 0 lets the system pick a free one, which url() reads back. The accept loop is spawned
    // before the thread starts, since run() would return at once with no work.
    ManagementStandIn() : acceptor_(context_, {ip::make_address("127.0.0.1"), 0}) {
        asio::co_spawn(context_, acceptLoop(), asio::detached);
        thread_ = std::jthread([this] { context_.run(); });
    }
    // Makes run() return; without it the join in thread_'s destructor would wait forever on the
    // accept loop.
    ~ManagementStandIn() { context_.stop(); }

    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/api/internal/log/add";
    }
    int requests() const { return requests_.load(); }

private:
    asio::awaitable<void> acceptLoop() {
        for (;;) {
            boost::system::error_code error;
            ip::tcp::socket socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, error));
            if (error) co_return;
            asio::co_spawn(context_, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(ip::tcp::socket socket) {
        static const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        static const std::string kLength = "Content-Length: ";
        std::string buffer;
        boost::system::error_code error;
        // Refers to `error` rather than copying it, so each operation overwrites the last result
        // and it must be checked before the next one.
        auto onError = asio::redirect_error(asio::use_awaitable, error);
        for (;;) {
            // `head` counts the bytes through the blank line; the buffer may already hold some of
            // the body or more.
            const std::size_t head = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", onError);
            if (error) co_return;
            const std::size_t at = buffer.find(kLength);
            // A match at or past `head` lies in the body and is ignored. No match gives npos,
            // which is also not below `head`, so the length is 0.
            const std::size_t length = at < head ? std::stoul(buffer.substr(at + kLength.size())) : 0;
            // With a head of 120 bytes, a length of 50 and 130 bytes buffered, 40 more are read.
            if (buffer.size() < head + length)
                co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                          asio::transfer_exactly(head + length - buffer.size()), onError);
            if (error) co_return;
            // Bytes past this request stay, as the start of the next one on the same connection.
            buffer.erase(0, head + length);
            // Counted before the answer is written, so a client that has its 200 finds the request
            // in the count.
            ++requests_;
            co_await asio::async_write(socket, asio::buffer(kOk), onError);
            if (error) co_return;
        }
    }

    asio::io_context context_;
    ip::tcp::acceptor acceptor_;
    std::atomic<int> requests_{0};
    // Declared last, so it is destroyed and joined first, while the context and acceptor it uses
    // still exist.
    std::jthread thread_;
};

// The i-th query of a client: a hit, a name error under the held apex, or a refusal.
struct Expected {
    std::string name;
    std::uint8_t rcode;
    std::string address;  // the one A record of a hit
};

Expected expectedFor(int i) {
    switch (i % 3) {
        case 0: return {hostName(i % kHeldNames), 0, hostAddress(i % kHeldNames)};
        case 1: return {"missing" + std::to_string(i) + ".example.", 3, ""};
        default: return {"elsewhere" + std::to_string(i) + ".invalid.", 5, ""};
    }
}

// What is wrong with a reply to query `id` (empty when nothing is).
std::string problemWith(const std::optional<Bytes>& reply, std::uint16_t id, const Expected& expected) {
    if (!reply) return expected.name + ": no reply";
    const auto message = dns::parseMessage(*reply);
    if (!message) return expected.name + ": malformed reply";
    // The id check is what shows a reply that went to the wrong query or client.
    if (message->header.id != id || message->header.rcode != expected.rcode) return expected.name + ": wrong header";
    if (expected.address.empty()) return message->answers.empty() ? "" : expected.name + ": unexpected answers";
    if (message->answers.size() != 1) return expected.name + ": wrong answer count";
    const auto& data = message->answers[0].data;
    // Data that is not four bytes long becomes an empty text, which cannot equal the non-empty
    // address expected here.
    const std::string address = data.size() != 4 ? "" : ip::address_v4({data[0], data[1], data[2], data[3]}).to_string();
    return address == expected.address ? "" : expected.name + ": answered " + address;
}

// Takes the name with its final dot and cuts that off for the question, so the name must not be
// empty.
Bytes queryFor(std::uint16_t id, const std::string& name) {
    return concat({header({.id = id, .flags1 = kRD}), test_support::question(name.substr(0, name.size() - 1))});
}

TEST(ThreadedService, ConcurrentQueriesOverBothProtocolsEachGetTheirOwnAnswer) {
    constexpr int kUdpClients = 4, kTcpClients = 2, kQueriesEach = 60;  // TCP stays under 128 a connection

    test_support::RecordFile records(fillApexAndHosts);
    ManagementStandIn management;
    // The logger gets only the descriptor, so the file is declared before it and is closed after
    // it is gone.
    std::unique_ptr<std::FILE, decltype(&std::fclose)> logFile(std::tmpfile(), &std::fclose);
    Logger log(fileno(logFile.get()));
    asio::io_context context;
    report::HttpActivityReporter reporter(context.get_executor(), {.endpoint = management.url()});
    query::DatabaseRecordSource source(records.handle());
    query::QueryHandler handler(source, reporter, log);

    const auto loopback = ip::make_address("127.0.0.1");
    auto udp = UdpListener::open(context.get_executor(), {loopback, 0}, handler);
    auto tcp = TcpListener::open(context.get_executor(), {loopback, 0}, handler);
    ASSERT_TRUE(udp.ok() && tcp.ok());
    // Both tasks are spawned before a thread runs the context, so run() has work from the start.
    // The sockets are bound by now, so a client may send before the receive loop first waits.
    asio::co_spawn(context, UdpListener::serve(*udp), asio::detached);
    asio::co_spawn(context, TcpListener::serve(*tcp), asio::detached);
    const std::uint16_t udpPort = (*udp)->localEndpoint().port();
    const std::uint16_t tcpPort = (*tcp)->localEndpoint().port();

    std::vector<std::jthread> loop;
    for (int i = 0; i < 3; ++i) loop.emplace_back([&context] { context.run(); });

    // Sized before the clients start: each thread writes only its own element, so no lock is
    // needed.
    std::vector<std::vector<std::string>> problems(kUdpClients + kTcpClients);
    {
        // The end of this scope joins the clients, so the loop is stopped only after the last
        // reply was read or given up.
        std::vector<std::jthread> clients;
        for (int c = 0; c < kUdpClients + kTcpClients; ++c) {
            clients.emplace_back([&, c] {
                const bool overTcp = c >= kUdpClients;
                std::optional<UdpClient> udpClient;
                std::optional<TcpClient> tcpClient;
                if (overTcp)
                    tcpClient.emplace(loopback, tcpPort);
                else
                    udpClient.emplace(loopback, udpPort);
                for (int i = 0; i < kQueriesEach; ++i) {
                    // Distinct across clients, as i stays below 1000: client 5 ends at 5059, well
                    // within 16 bits.
                    const auto id = static_cast<std::uint16_t>(c * 1000 + i);
                    // Offset by the client's number, so clients at the same step ask for different
                    // cases.
                    const Expected expected = expectedFor(c + i);
                    std::optional<Bytes> reply;
                    if (overTcp) {
                        tcpClient->sendMessage(queryFor(id, expected.name));
                        reply = tcpClient->readMessage();
                    } else {
                        udpClient->send(queryFor(id, expected.name));
                        // When nothing is received, `reply` stays empty and is recorded as a
                        // missing reply; the client goes on with its next query.
                        if (auto datagram = udpClient->receive()) reply = std::move(datagram->bytes);
                    }
                    if (auto problem = problemWith(reply, id, expected); !problem.empty())
                        problems[c].push_back(problem);
                }
            });
        }
    }
    context.stop();
    // Joins the loop threads, so no handler runs while the results are checked.
    loop.clear();

    // Compared as whole lists, so a failure prints the problem texts along with the client's
    // number.
    for (int c = 0; c < kUdpClients + kTcpClients; ++c) EXPECT_EQ(problems[c], std::vector<std::string>{}) << c;
    int hits = 0;
    // Repeats the hit case of expectedFor. Any 60 numbers in a row hold 20 multiples of 3, so six
    // clients make 120 hits.
    for (int c = 0; c < kUdpClients + kTcpClients; ++c)
        for (int i = 0; i < kQueriesEach; ++i) hits += (c + i) % 3 == 0;
    // Every hit was reported before its reply went out, each exactly once.
    EXPECT_EQ(management.requests(), hits);
}

}  // namespace
}  // namespace kestrum::transport
