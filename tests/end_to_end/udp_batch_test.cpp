// The real handler behind the UDP listener: queries taken by one receive call
// and answered together get what they get one at a time, and every query
// sees every commit made before it was sent.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "loopback.hpp"
#include "query/handler.hpp"
#include "support/batch_handlers.hpp"
#include "support/record_file.hpp"
#include "transport/udp_listener.hpp"

namespace kestrum::transport {
namespace {

using namespace test_support;
namespace ip = asio::ip;

void fillHostAndWildcard(const test_support::RecordFile::Put& put) {
    put("example.", R"([{"name":"example.","type":"NS","value":"ns.example.","ttl":60}])");
    put("host.example.", R"([{"name":"host.example.","type":"A","value":"192.0.2.1","ttl":60}])");
    put("*.wild.example.", R"([{"name":"*.wild.example.","type":"A","value":"192.0.2.9","ttl":60}])");
}

class RecordingReporter final : public report::ActivityReporter {
public:
    asio::awaitable<void> reportActivityLog(std::string type, std::string message) override {
        std::lock_guard lock(mutex_);
        entries_.push_back(type + " " + message);
        co_return;
    }
    std::vector<std::string> sorted() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out = entries_;
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

// Log lines without their timestamps, in byte order.
std::vector<std::string> sortedLines(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::vector<std::string> lines;
    char line[1024];
    while (std::fgets(line, sizeof line, file) != nullptr) lines.emplace_back(line + 20);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// One server: the listener on 127.0.0.1 with the real handler over `records`.
class Service {
public:
    Service(store::Database* records, bool together)
        : source_(records), handler_(source_, reporter_, log_) {
        auto opened = UdpListener::open(loop_.context.get_executor(), {ip::make_address("127.0.0.1"), 0},
                                        together ? static_cast<query::QueryBatchHandler&>(together_) : alone_);
        if (!opened) throw std::runtime_error(opened.error().message);
        listener_ = *opened;
    }
    ~Service() { loop_.stop(); }

    std::uint16_t port() const { return listener_->localEndpoint().port(); }
    void serve() { asio::co_spawn(loop_.context, UdpListener::serve(listener_), asio::detached); }
    std::vector<std::string> logLines() {
        log_.waitUntilWritten();
        return sortedLines(logFile_.get());
    }
    std::vector<std::string> entries() { return reporter_.sorted(); }

    // Read by the test while the loop thread may still add to it.
    std::vector<std::size_t> batchSizes() {
        std::lock_guard lock(batchSizesMutex_);
        return batchSizes_;
    }

private:
    std::unique_ptr<std::FILE, decltype(&std::fclose)> logFile_{std::tmpfile(), &std::fclose};
    Logger log_{fileno(logFile_.get())};
    RecordingReporter reporter_;
    std::mutex batchSizesMutex_;
    std::vector<std::size_t> batchSizes_;
    query::DatabaseRecordSource source_;
    query::QueryHandler handler_;
    test_support::EachOnItsOwn alone_{
        [this](query::ReplyWriter& writer, const dns::Message& query) { return handler_.handleDNSQuery(writer, query); }};
    test_support::BatchFunction together_{[this](std::vector<query::ReceivedQuery> queries) {
        {
            std::lock_guard lock(batchSizesMutex_);
            batchSizes_.push_back(queries.size());
        }
        return handler_.handleDNSQueries(std::move(queries));
    }};
    LoopThread loop_;
    std::shared_ptr<UdpListener> listener_;
};

Bytes ask(std::uint16_t id, std::string_view name, std::uint16_t type = 1) {
    return concat({header({.id = id, .flags1 = kRD}), question(name, type)});
}

// Hits (exact, wildcard, a type not held), a name error, a refusal, and the
// transport's own answers: a format error, a header-only refusal, an opcode
// not implemented, and a response that gets nothing.
std::vector<Bytes> mixedQueries() {
    return {
        ask(1, "host.example"),
        ask(2, "a.wild.example"),
        ask(3, "host.example", 15),
        ask(4, "missing.example"),
        ask(5, "elsewhere.invalid"),
        concat({header({.id = 6, .qd = 2}), question("host.example"), question("host.example")}),
        header({.id = 7, .flags1 = kRD}),
        concat({header({.id = 8, .flags1 = opcodeBits(5)}), question("host.example")}),
        concat({header({.id = 9, .flags1 = kQR}), question("host.example")}),
        ask(10, "HOST.example"),
        ask(11, "b.a.wild.example"),
    };
}
constexpr std::size_t kReplies = 10;  // all but the response

std::map<std::uint16_t, Bytes> collect(UdpClient& client, std::size_t count) {
    std::map<std::uint16_t, Bytes> replies;
    for (std::size_t i = 0; i < count; ++i) {
        auto reply = client.receive();
        if (!reply) break;
        const auto id = static_cast<std::uint16_t>(reply->bytes.at(0) << 8 | reply->bytes.at(1));
        replies[id] = reply->bytes;
    }
    EXPECT_FALSE(client.receive(std::chrono::milliseconds(100))) << "a reply too many";
    return replies;
}

TEST(UdpBatches, AnswerAsTheSameQueriesOneByOne) {
    test_support::RecordFile records(fillHostAndWildcard);

    Service alone(records.handle(), false);
    alone.serve();
    UdpClient aloneClient(ip::make_address("127.0.0.1"), alone.port());
    std::map<std::uint16_t, Bytes> oneByOne;
    for (const Bytes& query : mixedQueries()) {
        aloneClient.send(query);
        if (auto reply = aloneClient.receive(std::chrono::milliseconds(query[2] & kQR ? 200 : 3000))) {
            oneByOne[static_cast<std::uint16_t>(reply->bytes.at(0) << 8 | reply->bytes.at(1))] = reply->bytes;
        }
    }
    ASSERT_EQ(oneByOne.size(), kReplies);

    Service together(records.handle(), true);
    UdpClient client(ip::make_address("127.0.0.1"), together.port());
    for (const Bytes& query : mixedQueries()) client.send(query);
    together.serve();  // every datagram waits: one receive call takes them all
    const std::map<std::uint16_t, Bytes> batched = collect(client, kReplies);

    EXPECT_EQ(together.batchSizes(), std::vector<std::size_t>{7});  // the queries that reach the handler
    EXPECT_EQ(batched, oneByOne);
    EXPECT_EQ(together.logLines(), alone.logLines());
    EXPECT_EQ(together.entries(), alone.entries());
    EXPECT_EQ(together.entries().size(), 5u);
}

// Versions committed one after another, each just before the query that asks
// for it: with reads shared by a batch, none may come from an older snapshot.
TEST(UdpBatches, SeeEveryCommitMadeBeforeTheQueryWasSent) {
    test_support::RecordFile records(fillHostAndWildcard);
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(records.file().c_str(), &writer), SQLITE_OK);
    Service service(records.handle(), true);
    service.serve();
    UdpClient client(ip::make_address("127.0.0.1"), service.port());

    for (std::uint16_t version = 1; version <= 60; ++version) {
        const std::string address = "198.51.100." + std::to_string(version);
        const std::string sql = "UPDATE dns SET value = '[{\"name\":\"host.example.\",\"type\":\"A\",\"value\":\"" +
                                address + "\",\"ttl\":60}]' WHERE domain = 'host.example.'";
        ASSERT_EQ(sqlite3_exec(writer, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        client.send(ask(version, "host.example"));
        client.send(ask(static_cast<std::uint16_t>(1000 + version), "missing.example"));  // company in the batch
        for (int i = 0; i < 2; ++i) {
            const auto reply = client.receive();
            ASSERT_TRUE(reply);
            const auto message = dns::parseMessage(reply->bytes);
            ASSERT_TRUE(message);
            if (message->header.id != version) continue;
            ASSERT_EQ(message->answers.size(), 1u);
            EXPECT_EQ(message->answers[0].data.back(), version) << "an older version answered";
        }
    }
    sqlite3_close(writer);
}

}  // namespace
}  // namespace kestrum::transport
