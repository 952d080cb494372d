#include "transport/tcp_listener.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "loopback.hpp"
#include "scripted_handler.hpp"

namespace kestrum::transport {
namespace {

using namespace test_support;
namespace ip = asio::ip;

// Short deadlines keep the suite fast; the binary's 2 s and 8 s are covered
// by the system tests.
constexpr ConnectionLimits kLimits{.firstMessageTimeout = 300ms,
                                   .laterMessageTimeout = 1500ms,
                                   .maxMessages = 6,
                                   .replyTimeout = 500ms,
                                   .drainLimit = 1000ms};

ConnectionLimits limitsWith(std::size_t maxMessages, std::size_t maxConnections) {
    ConnectionLimits limits = kLimits;
    limits.maxMessages = maxMessages;
    limits.maxConnections = maxConnections;
    return limits;
}

class TcpListenerTest : public ::testing::Test {
protected:
    explicit TcpListenerTest(ConnectionLimits limits = kLimits) : limits_(limits) {}

    void SetUp() override {
        auto opened = TcpListener::open(loop.context.get_executor(), {ip::make_address("127.0.0.1"), 0},
                                        handler.batches(), limits_);
        ASSERT_TRUE(opened) << opened.error().message;
        listener = *opened;
        asio::co_spawn(loop.context, TcpListener::serve(listener),
                       [this](std::exception_ptr, MaybeError error) { ended.set_value(std::move(error)); });
    }

    TcpClient connect() { return TcpClient(ip::make_address("127.0.0.1"), listener->localEndpoint().port()); }

    static Bytes query(std::uint16_t id, std::uint16_t type = kEchoType, std::uint8_t flags1 = kRD) {
        return concat({header({.id = id, .flags1 = flags1}), test_support::question("example.com", type)});
    }

    std::size_t failedWrites() const {
        const auto results = handler.writeResults();
        return static_cast<std::size_t>(
            std::count_if(results.begin(), results.end(), [](const MaybeError& e) { return e.has_value(); }));
    }

    static std::uint16_t idOf(const std::optional<Bytes>& reply) {
        if (!reply) throw std::runtime_error("no reply");
        return static_cast<std::uint16_t>((*reply)[0] << 8 | (*reply)[1]);
    }

    ConnectionLimits limits_;
    ScriptedHandler handler;
    std::promise<MaybeError> ended;
    LoopThread loop;
    std::shared_ptr<TcpListener> listener;
};

TEST_F(TcpListenerTest, AnswersPipelinedQueriesOneAtATimeInOrderThenClosesAtTheLimit) {
    handler.delay = std::chrono::milliseconds(20);
    TcpClient client = connect();
    Bytes all;
    for (std::uint16_t id = 1; id <= kLimits.maxMessages + 1; ++id) {
        const Bytes message = query(id);
        put16(all, static_cast<std::uint16_t>(message.size()));
        all.insert(all.end(), message.begin(), message.end());
    }
    client.sendRaw(all);  // one more than the limit, all in one go

    for (std::uint16_t id = 1; id <= kLimits.maxMessages; ++id) EXPECT_EQ(idOf(client.readMessage()), id);
    EXPECT_TRUE(client.closedWithin(std::chrono::seconds(3)));
    EXPECT_EQ(handler.seen().size(), kLimits.maxMessages);
    EXPECT_EQ(handler.mostAtOnce(), 1);
}

TEST_F(TcpListenerTest, ConnectionStaysOpenWhenNothingIsWritten) {
    TcpClient client = connect();
    client.sendMessage(query(1, kEchoType, kQR | kRD));  // a response: ignored
    client.sendMessage({});                              // empty message: shorter than a header
    client.sendMessage(query(2, kSilentType));           // the handler writes nothing
    client.sendMessage(query(3, kHugeType));             // too long to send
    client.sendMessage(query(4));
    EXPECT_EQ(idOf(client.readMessage()), 4);
    client.sendMessage(query(5));  // its reply shows the handler is done with the earlier ones
    EXPECT_EQ(idOf(client.readMessage()), 5);

    const auto results = handler.writeResults();
    ASSERT_GE(results.size(), 2u);
    EXPECT_TRUE(results[0].has_value()) << "the over-long reply must come back as an error";
    EXPECT_FALSE(results[1].has_value());
}

TEST_F(TcpListenerTest, ClosesWhenTheDeadlinePasses) {
    struct Case {
        const char* label;
        Bytes beforeSilence;
    };
    const Case cases[] = {
        {"nothing sent", {}},
        {"a length prefix and part of the body", concat({Bytes{0, 29}, Bytes(5, 0)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TcpClient client = connect();
        if (!c.beforeSilence.empty()) client.sendRaw(c.beforeSilence);
        EXPECT_TRUE(client.closedWithin(std::chrono::seconds(5)));
    }
    EXPECT_TRUE(handler.seen().empty());
}

TEST_F(TcpListenerTest, ReadsALongBodyThatArrivesInPieces) {
    // A record of a type without a parser of its own, held as 3,000 raw bytes.
    Bytes record = name("");
    put16(record, 65280);
    put16(record, 1);
    record.insert(record.end(), {0, 0, 0, 60});
    put16(record, 3000);
    record.resize(record.size() + 3000, 0x5A);
    const Bytes message = concat({header({.id = 7, .flags1 = kRD, .ar = 1}), test_support::question("example.com"), record});

    TcpClient client = connect();
    Bytes prefix;
    put16(prefix, static_cast<std::uint16_t>(message.size()));
    client.sendRaw(prefix);
    for (std::size_t at = 0; at < message.size(); at += 700) {
        std::this_thread::sleep_for(10ms);
        client.sendRaw(Bytes(message.begin() + static_cast<std::ptrdiff_t>(at),
                             message.begin() + static_cast<std::ptrdiff_t>(std::min(at + 700, message.size()))));
    }
    EXPECT_EQ(idOf(client.readMessage()), 7);
    const auto seen = handler.seen();
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].additionals.size(), 1u);
    EXPECT_EQ(seen[0].additionals[0].data, Bytes(3000, 0x5A));
}

TEST_F(TcpListenerTest, AllowsTheLongerDeadlineAfterTheFirstMessage) {
    TcpClient client = connect();
    client.sendMessage(query(1));
    EXPECT_EQ(idOf(client.readMessage()), 1);
    // Longer than the first deadline, well inside the later one.
    std::this_thread::sleep_for(kLimits.firstMessageTimeout * 2);
    client.sendMessage(query(2));
    EXPECT_EQ(idOf(client.readMessage()), 2);
}

TEST_F(TcpListenerTest, AcceptFailureWaitsForOpenConnectionsBeforeEnding) {
    auto end = ended.get_future();
    std::optional<TcpClient> client;
    client.emplace(ip::make_address("127.0.0.1"), listener->localEndpoint().port());
    client->sendMessage(query(1));
    EXPECT_EQ(idOf(client->readMessage()), 1);  // the connection task is surely running

    asio::post(loop.context, [this] { listener->close(); });
    EXPECT_EQ(end.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    client.reset();
    ASSERT_EQ(end.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const MaybeError failure = end.get();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->message.rfind("accept tcp 127.0.0.1:0: accept: ", 0), 0u);
}

TEST_F(TcpListenerTest, AcceptFailureEndsWithinTheDrainLimitWhateverConnectionsDo) {
    handler.delay = 30s;  // a handler that never finishes in time holds its connection
    auto end = ended.get_future();
    TcpClient client = connect();
    client.sendMessage(query(1));
    while (handler.seen().empty()) std::this_thread::sleep_for(5ms);

    const auto closedAt = std::chrono::steady_clock::now();
    asio::post(loop.context, [this] { listener->close(); });
    ASSERT_EQ(end.wait_for(kLimits.drainLimit + 3s), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - closedAt, kLimits.drainLimit);
    EXPECT_EQ(listener->runningTasks(), 1u);
}

TEST_F(TcpListenerTest, StopAnswersTheMessageInHandClosesIdleConnectionsAndAcceptsNoMore) {
    handler.delay = 300ms;
    auto end = ended.get_future();
    TcpClient idle = connect();  // connected, nothing sent yet
    TcpClient busy = connect();
    busy.sendMessage(query(1));
    while (handler.seen().empty()) std::this_thread::sleep_for(5ms);

    TcpListener::stop(listener);
    EXPECT_TRUE(idle.closedWithin(1s)) << "a connection waiting for a message is not waited for";
    EXPECT_EQ(idOf(busy.readMessage()), 1) << "the message in hand is answered";
    busy.sendMessage(query(2));
    EXPECT_TRUE(busy.closedWithin(1s)) << "no message is read after the stop";
    ASSERT_EQ(end.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(end.get(), std::nullopt) << "a stop is no failure";
    EXPECT_EQ(handler.seen().size(), 1u);
    EXPECT_THROW(connect(), std::exception) << "the listening socket is closed";
}

// A connection may carry more replies than the kernel can hold.
class ManyMessagesTcpListenerTest : public TcpListenerTest {
protected:
    ManyMessagesTcpListenerTest() : TcpListenerTest(limitsWith(128, kLimits.maxConnections)) {}
};

TEST_F(ManyMessagesTcpListenerTest, ClosesAConnectionWhoseRepliesAreNotTaken) {
    // 128 replies of 60,000 bytes are more than the kernel queues on both sides.
    TcpClient stuck(ip::make_address("127.0.0.1"), listener->localEndpoint().port(), 4096);
    for (std::uint16_t id = 1; id <= 128; ++id) stuck.sendMessage(query(id, kLargeType));
    TcpClient reader = connect();
    reader.sendMessage(query(1000));
    EXPECT_EQ(idOf(reader.readMessage()), 1000);
    EXPECT_TRUE(stuck.endedWithin(4s));  // the 500 ms write deadline, with room to spare

    // The reply in flight was dropped, its write returned an error, and the
    // queries still queued were not handled.
    for (int i = 0; i < 100 && listener->runningTasks() > 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(failedWrites(), 1u);
    EXPECT_LT(handler.seen().size(), 128u);
}

TEST_F(ManyMessagesTcpListenerTest, EndsAConnectionResetByItsClientAtTheFailedWrite) {
    auto gone = std::make_unique<TcpClient>(ip::make_address("127.0.0.1"), listener->localEndpoint().port(), 4096);
    for (std::uint16_t id = 1; id <= 128; ++id) gone->sendMessage(query(id, kLargeType));
    // Until the server's writes stall on the full window.
    for (std::size_t seen = 0, i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(50ms);
        if (seen > 0 && handler.seen().size() == seen) break;
        seen = handler.seen().size();
    }
    gone.reset();  // closed with replies unread: the server's connection is reset

    for (int i = 0; i < 200 && listener->runningTasks() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(listener->runningTasks(), 0u);
    EXPECT_EQ(failedWrites(), 1u);  // nothing queued behind the failed write was handled
}

// With a cap of two connections, a third waits in the kernel's queue while
// both have a query in hand; then it takes the place of the one that has
// waited longest for its next message.
class CappedTcpListenerTest : public TcpListenerTest {
protected:
    CappedTcpListenerTest() : TcpListenerTest(limitsWith(kLimits.maxMessages, 2)) {}
};

TEST_F(CappedTcpListenerTest, ANewConnectionTakesThePlaceOfTheOneWaitingLongestNeverOfOneWithAQueryInHand) {
    handler.delay = 400ms;
    TcpClient first = connect();
    TcpClient second = connect();
    first.sendMessage(query(1));
    std::this_thread::sleep_for(20ms);  // so the first is answered first
    second.sendMessage(query(2));
    std::this_thread::sleep_for(100ms);  // both queries in hand

    TcpClient third = connect();  // the kernel completes it; the listener does not take it yet
    third.sendMessage(query(3));
    EXPECT_FALSE(third.readMessage(150ms));
    EXPECT_EQ(listener->runningTasks(), 2u);

    EXPECT_EQ(idOf(first.readMessage()), 1);
    EXPECT_EQ(idOf(second.readMessage()), 2);
    EXPECT_EQ(idOf(third.readMessage()), 3);
    EXPECT_TRUE(first.closedWithin(1s));  // its place went to the third
    second.sendMessage(query(4));         // the other is served as before
    EXPECT_EQ(idOf(second.readMessage()), 4);
}

}  // namespace
}  // namespace kestrum::transport
