#include "transport/tcp_listener.hpp"

#include <gtest/gtest.h>

#include <future>

#include "loopback.hpp"
#include "scripted_handler.hpp"

namespace kestrum::transport {
namespace {

using namespace test;
namespace ip = asio::ip;

// Short deadlines keep the suite fast; the binary's 2 s and 8 s are covered
// by the system tests.
constexpr ConnectionLimits kLimits{std::chrono::milliseconds(300), std::chrono::milliseconds(1500), 6};

class TcpListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = TcpListener::open(loop.context.get_executor(), {ip::make_address("127.0.0.1"), 0},
                                        handler.function(), kLimits);
        ASSERT_TRUE(opened) << opened.error().message;
        listener = *opened;
        asio::co_spawn(loop.context, TcpListener::serve(listener),
                       [this](std::exception_ptr, Error error) { ended.set_value(std::move(error)); });
    }

    TcpClient connect() { return TcpClient(ip::make_address("127.0.0.1"), listener->localEndpoint().port()); }

    static Bytes query(std::uint16_t id, std::uint16_t type = kEchoType, std::uint8_t flags1 = kRD) {
        return concat({header({.id = id, .flags1 = flags1}), test::question("example.com", type)});
    }

    static std::uint16_t idOf(const std::optional<Bytes>& reply) {
        if (!reply) throw std::runtime_error("no reply");
        return static_cast<std::uint16_t>((*reply)[0] << 8 | (*reply)[1]);
    }

    ScriptedHandler handler;
    std::promise<Error> ended;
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
    EXPECT_EQ(end.get().message.rfind("accept tcp 127.0.0.1:0: accept: ", 0), 0u);
}

}  // namespace
}  // namespace kestrum::transport
