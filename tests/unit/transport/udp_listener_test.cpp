#include "transport/udp_listener.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "loopback.hpp"
#include "metrics/counters.hpp"
#include "scripted_handler.hpp"

namespace kestrum::transport {
namespace {

using namespace test_support;
namespace ip = asio::ip;

class UdpListenerTest : public ::testing::Test {
protected:
    // Binds an ephemeral port and starts the receive loop; returns the port.
    std::uint16_t start(std::optional<ip::address> address = std::nullopt) {
        const std::uint16_t port = open(address);
        serve();
        return port;
    }
    // Binds only: datagrams wait in the socket until serve(). Batches go to
    // the scripted handler unless `batches` is given.
    std::uint16_t open(std::optional<ip::address> address = std::nullopt,
                       test_support::BatchFunction::Function batches = {}) {
        if (!batches) {
            batches = [this](std::vector<query::ReceivedQuery> queries) {
                {
                    std::lock_guard lock(batchMutex);
                    batchSizes.push_back(queries.size());
                }
                return handler.batches().handleDNSQueries(std::move(queries));
            };
        }
        // Kept until the loop has stopped: an earlier listener may still be serving.
        batchHandlers.push_back(std::make_unique<test_support::BatchFunction>(std::move(batches)));
        auto opened = UdpListener::open(loop.context.get_executor(), {address, 0}, *batchHandlers.back());
        if (!opened) throw std::runtime_error(opened.error().message);
        listener = *opened;
        return listener->localEndpoint().port();
    }
    void serve() { asio::co_spawn(loop.context, UdpListener::serve(listener), asio::detached); }

    static Bytes query(std::uint16_t id, std::uint16_t type = kEchoType) {
        return concat({header({.id = id, .flags1 = kRD}), test_support::question("example.com", type)});
    }

    static dns::Message parsed(const Datagram& datagram) {
        auto message = dns::parseMessage(datagram.bytes);
        if (!message) throw std::runtime_error(message.error().error.message);
        return *message;
    }

    ScriptedHandler handler;
    std::mutex batchMutex;
    std::vector<std::size_t> batchSizes;  // queries handed over per receive call
    std::vector<std::unique_ptr<test_support::BatchFunction>> batchHandlers;
    LoopThread loop;
    std::shared_ptr<UdpListener> listener;
};

TEST_F(UdpListenerTest, RepliesFromTheAddressTheQueryWasSentTo) {
    struct Case {
        std::optional<ip::address> listenOn;  // empty: every address, both families
        ip::address askAt;
    };
    std::vector<Case> cases = {{std::nullopt, ip::make_address("127.0.0.1")},
                               {ip::make_address("127.0.0.1"), ip::make_address("127.0.0.1")}};
    if (hasIpv6Loopback()) {
        cases.push_back({std::nullopt, ip::make_address("::1")});
        cases.push_back({ip::make_address("::1"), ip::make_address("::1")});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.askAt.to_string() + (c.listenOn ? " on its own socket" : " on the dual-stack socket"));
        UdpClient client(c.askAt, start(c.listenOn));
        client.send(query(7));
        const auto reply = client.receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->source, c.askAt);
        EXPECT_EQ(parsed(*reply).header.id, 7);
    }
}

std::uint64_t counted(metrics::Outcome outcome) {
    return metrics::processCounters().totals()[static_cast<std::size_t>(
        metrics::queryCounter(metrics::Protocol::udp, outcome))];
}

TEST_F(UdpListenerTest, DropsDatagramsShorterThanAHeaderAndKeepsServing) {
    const std::uint64_t droppedBefore = counted(metrics::Outcome::dropped);
    const std::uint64_t refusedBefore = counted(metrics::Outcome::refused);
    UdpClient client(ip::make_address("127.0.0.1"), start());
    Bytes eleven = header({.id = 1});
    eleven.pop_back();
    client.send(eleven);
    client.send(header({.id = 2, .flags1 = kRD}));  // header only: the transport refuses it

    const auto reply = client.receive();
    ASSERT_TRUE(reply);
    const dns::Message refusal = parsed(*reply);
    EXPECT_EQ(refusal.header.id, 2);
    EXPECT_EQ(refusal.header.rcode, 5);
    EXPECT_TRUE(refusal.questions.empty());
    EXPECT_TRUE(handler.seen().empty());
    EXPECT_EQ(counted(metrics::Outcome::dropped), droppedBefore + 1);
    EXPECT_EQ(counted(metrics::Outcome::refused), refusedBefore + 1);
}

TEST_F(UdpListenerTest, StopAnswersTheQueriesTakenAndReceivesNoMore) {
    handler.delay = 300ms;
    std::promise<MaybeError> ended;
    const std::uint16_t port = open();
    asio::co_spawn(loop.context, UdpListener::serve(listener),
                   [&ended](std::exception_ptr, MaybeError error) { ended.set_value(std::move(error)); });
    UdpClient client(ip::make_address("127.0.0.1"), port);
    client.send(query(1));
    while (handler.seen().empty()) std::this_thread::sleep_for(5ms);

    UdpListener::stop(listener);
    const auto reply = client.receive();
    ASSERT_TRUE(reply) << "a query taken is answered";
    EXPECT_EQ(parsed(*reply).header.id, 1);
    auto end = ended.get_future();
    ASSERT_EQ(end.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(end.get(), std::nullopt) << "a stop is no failure";
    client.send(query(2));
    EXPECT_FALSE(client.receive(300ms));
    EXPECT_EQ(handler.seen().size(), 1u);
}

TEST_F(UdpListenerTest, SendsALongReplyWholeWithTruncationClear) {
    UdpClient client(ip::make_address("127.0.0.1"), start());
    client.send(query(3, kBigType));
    const auto reply = client.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->bytes.size(), kBigReplySize);
    const dns::Message message = parsed(*reply);
    EXPECT_FALSE(message.header.tc);
    ASSERT_EQ(message.answers.size(), 1u);
}

TEST_F(UdpListenerTest, ReadsOnlyTheFirst512BytesOfADatagram) {
    // A question and an answer record of unknown type fill exactly 512
    // bytes; an additional record counted in the header follows. Read whole,
    // its garbage would be a format error; cut at 512 the count is simply
    // not met.
    Bytes datagram = concat({header({.id = 9, .an = 1, .ar = 1}), test_support::question("example.com"), name("a")});
    put16(datagram, 65283);
    put16(datagram, 1);
    datagram.insert(datagram.end(), {0, 0, 0, 60});
    const std::size_t dataSize = 512 - datagram.size() - 2;
    put16(datagram, static_cast<std::uint16_t>(dataSize));
    datagram.resize(512, 0x11);
    datagram.resize(600, 0xFF);

    UdpClient client(ip::make_address("127.0.0.1"), start());
    client.send(datagram);
    const auto reply = client.receive();
    ASSERT_TRUE(reply);
    const dns::Message message = parsed(*reply);
    EXPECT_EQ(message.header.rcode, 0);
    ASSERT_EQ(handler.seen().size(), 1u);
    EXPECT_EQ(handler.seen()[0].answers.at(0).data.size(), dataSize);
    EXPECT_TRUE(handler.seen()[0].additionals.empty());
}

TEST_F(UdpListenerTest, ServesDatagramsConcurrently) {
    handler.delay = std::chrono::milliseconds(200);
    UdpClient client(ip::make_address("127.0.0.1"), start());
    for (std::uint16_t id = 1; id <= 5; ++id) client.send(query(id));
    std::vector<std::uint16_t> ids;
    for (int i = 0; i < 5; ++i) {
        const auto reply = client.receive();
        ASSERT_TRUE(reply);
        ids.push_back(parsed(*reply).header.id);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::uint16_t>{1, 2, 3, 4, 5}));
    EXPECT_GT(handler.mostAtOnce(), 1);
}

// Datagrams to several addresses of both families, waiting together, are
// taken by one receive call; each reply still goes from the address its query
// was sent to, to the client that sent it, and a short or rejected datagram
// among them changes nothing for the others.
TEST_F(UdpListenerTest, EachDatagramOfABatchKeepsItsOwnAddresses) {
    const std::uint16_t port = open();  // every address, both families
    std::vector<ip::address> targets = {ip::make_address("127.0.0.1"), ip::make_address("127.0.0.2")};
    if (hasIpv6Loopback()) targets.push_back(ip::make_address("::1"));
    std::vector<std::unique_ptr<UdpClient>> clients;
    for (const auto& target : targets) clients.push_back(std::make_unique<UdpClient>(target, port));

    constexpr std::uint16_t kRounds = 4;
    for (std::uint16_t round = 0; round < kRounds; ++round) {
        for (std::size_t c = 0; c < clients.size(); ++c) {
            clients[c]->send(query(static_cast<std::uint16_t>(100 * c + round)));
        }
    }
    Bytes eleven = header({.id = 1});
    eleven.pop_back();
    clients[0]->send(eleven);
    clients[1]->send(header({.id = 99, .flags1 = kRD}));  // header only: the transport refuses it
    serve();

    for (std::size_t c = 0; c < clients.size(); ++c) {
        SCOPED_TRACE(targets[c].to_string());
        std::vector<std::uint16_t> ids;
        const std::size_t expected = kRounds + (c == 1 ? 1 : 0);
        for (std::size_t i = 0; i < expected; ++i) {
            const auto reply = clients[c]->receive();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->source, targets[c]);
            ids.push_back(parsed(*reply).header.id);
        }
        std::sort(ids.begin(), ids.end());
        std::vector<std::uint16_t> want;
        for (std::uint16_t round = 0; round < kRounds; ++round) want.push_back(static_cast<std::uint16_t>(100 * c + round));
        if (c == 1) want.push_back(99);
        std::sort(want.begin(), want.end());
        EXPECT_EQ(ids, want);
        EXPECT_FALSE(clients[c]->receive(std::chrono::milliseconds(100)));
    }
    std::lock_guard lock(batchMutex);
    EXPECT_EQ(batchSizes, std::vector<std::size_t>{kRounds * targets.size()});
}

// Answers every query of a batch on a task of its own, all in one later turn
// of the event loop, as local hits are answered once their reports are back;
// notes (under `mutex`) whether any client had a reply before that turn was over.
asio::awaitable<void> answerInOneLaterTurn(std::vector<query::ReceivedQuery> queries, std::vector<UdpClient*> clients,
                                           std::mutex& mutex, bool& sentDuringTurn) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    bool sent = false;
    for (query::ReceivedQuery& received : queries) {
        dns::Message reply = received.query;
        reply.header.qr = true;
        const MaybeError written = co_await received.writer->write(reply);
        EXPECT_FALSE(written);
        for (UdpClient* client : clients) sent = sent || client->receive(std::chrono::milliseconds(0));
    }
    std::lock_guard lock(mutex);
    sentDuringTurn = sent;
}

// Replies written during one turn wait for its end and then go together,
// each from the address its query was sent to.
TEST_F(UdpListenerTest, RepliesWrittenInOneTurnLeaveTogetherAfterIt) {
    std::vector<ip::address> targets = {ip::make_address("127.0.0.1"), ip::make_address("127.0.0.2")};
    if (hasIpv6Loopback()) targets.push_back(ip::make_address("::1"));
    std::vector<std::unique_ptr<UdpClient>> clients;
    std::vector<UdpClient*> watched;  // guarded by batchMutex, as is the flag
    bool sentDuringTurn = true;
    const std::uint16_t port = open(std::nullopt, [&](std::vector<query::ReceivedQuery> queries) -> asio::awaitable<void> {
        std::vector<UdpClient*> clientsToWatch;
        {
            std::lock_guard lock(batchMutex);
            batchSizes.push_back(queries.size());
            clientsToWatch = watched;
        }
        asio::co_spawn(co_await asio::this_coro::executor,
                       answerInOneLaterTurn(std::move(queries), clientsToWatch, batchMutex, sentDuringTurn),
                       asio::detached);
    });
    for (const auto& target : targets) {
        clients.push_back(std::make_unique<UdpClient>(target, port));
        std::lock_guard lock(batchMutex);
        watched.push_back(clients.back().get());
    }
    for (std::size_t c = 0; c < clients.size(); ++c) clients[c]->send(query(static_cast<std::uint16_t>(c + 1)));
    serve();

    for (std::size_t c = 0; c < clients.size(); ++c) {
        SCOPED_TRACE(targets[c].to_string());
        const auto reply = clients[c]->receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->source, targets[c]);
        EXPECT_EQ(parsed(*reply).header.id, c + 1);
    }
    std::lock_guard lock(batchMutex);
    EXPECT_FALSE(sentDuringTurn);
    EXPECT_EQ(batchSizes, std::vector<std::size_t>{targets.size()});
}

}  // namespace
}  // namespace kestrum::transport
