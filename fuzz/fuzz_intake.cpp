// Bytes from the network through the whole answer path: message intake, the
// query handler over a real record database in a temporary directory, and a
// reply writer that checks every reply. A reply must encode, parse back,
// answer the query's ID, and at most one may be written per message.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/asio.hpp"
#include "dns/message.hpp"
#include "fuzz_check.hpp"
#include "query/handler.hpp"
#include "common/log.hpp"
#include "store/database.hpp"
#include "support/quiet_reporter.hpp"
#include "support/record_file.hpp"
#include "transport/intake.hpp"

namespace {

using namespace kestrum;

using kestrum::fuzz::check;
using test_support::QuietReporter;

// A few held names, a wildcard, and values that cannot all be answered.
void fillRecords(const test_support::RecordFile::Put& put) {
    const std::pair<std::string, std::optional<std::string>> rows[] = {
        {"example.", R"([{"name":"example.","type":"SOA","value":"ns.example. admin.example. 1 7200 900 1209600 300","ttl":300},
                        {"name":"example.","type":"NS","value":"ns.example.","ttl":300}])"},
        {"www.example.", R"([{"name":"www.example.","type":"A","value":"192.0.2.1","ttl":60},
                            {"name":"www.example.","type":"AAAA","value":"2001:db8::1","ttl":60},
                            {"name":"www.example.","type":"A","value":"999.1.1.1","ttl":60},
                            {"name":"www.example","type":"MX","value":"mail.example.","ttl":60,"priority":10},
                            {"name":"www.example.","type":"TXT","value":"\"v=spf1 -all\"","ttl":60},
                            {"name":"","type":"TXT","value":"\"","ttl":60},
                            {"name":"www.example.","type":"CAA","value":"0 issue \"ca.example\"","ttl":60},
                            {"name":"www.example.","type":"TYPE65280","value":"\\# 2 abcd","ttl":60}])"},
        {"*.wild.example", R"([{"name":"x","type":"CNAME","value":"target.example","ttl":5},
                              {"name":"x","type":"TXT","value":"wild \\065\\","ttl":5}])"},
        {"empty.example.", "[]"},
        {"broken.example.", "{not json"},
        {"null.example.", std::nullopt},
        // Too long for any one message: the reply cannot be encoded.
        {"long.example.", R"([{"name":"long.example.","type":"TXT","value":")" + std::string(70'000, 't') +
                              R"(","ttl":1}])"},
    };
    for (const auto& [key, value] : rows) put(key, value);
}

// Checks each reply the way a client would read it.
class CheckingWriter final : public query::ReplyWriter {
public:
    // `writes` outlives the writer, which the handler may drop before the check.
    CheckingWriter(std::uint16_t queryId, int& writes) : queryId_(queryId), writes_(writes) {}

    asio::awaitable<MaybeError> write(const dns::Message& reply) override {
        check(++writes_ == 1);
        check(reply.header.id == queryId_ && reply.header.qr);
        std::vector<std::uint8_t> wire;
        if (auto error = dns::appendEncodedMessage(reply, wire)) {
            check(wire.empty());  // not sent, as the real writers do
            co_return error;
        }
        const auto parsed = dns::parseMessage(wire);
        check(parsed.ok());
        check(parsed->header.id == queryId_ && parsed->header.qr);
        check(parsed->questions.size() == reply.questions.size() &&
              parsed->answers.size() == reply.answers.size() + reply.encodedAnswers.count);
        co_return std::nullopt;
    }

private:
    std::uint16_t queryId_;
    int& writes_;
};

struct World {
    test_support::RecordFile records{fillRecords};
    int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    Logger log{devNull};
    QuietReporter reporter;
    query::DatabaseRecordSource source{records.handle()};
    query::QueryHandler handler{source, reporter, log};
    ~World() {
        log.waitUntilWritten();  // the writer thread is done with the descriptor
        close(devNull);
    }
};

// The transport's one road, as a listener takes it.
asio::awaitable<void> answer(query::QueryBatchHandler& handler, transport::Intake intake,
                             std::unique_ptr<query::ReplyWriter> writer) {
    if (intake.outcome == transport::IntakeOutcome::drop) co_return;
    std::vector<query::ReceivedQuery> batch;
    co_await transport::sortIntake(std::move(intake), std::move(writer), batch);
    co_await transport::handOver(handler, std::move(batch));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    if (size > dns::kMaxMessageSize) return 0;  // no transport reads more
    const std::span<const std::uint8_t> wire(data, size);

    const transport::Intake intake = transport::takeMessage(wire);
    const auto header = dns::readHeader(wire);
    check(header.has_value() || intake.outcome == transport::IntakeOutcome::drop);
    if (intake.outcome == transport::IntakeOutcome::handle) check(!intake.message.questions.empty());

    int writes = 0;
    auto writer = std::make_unique<CheckingWriter>(header ? header->header.id : 0, writes);
    asio::io_context context;
    asio::co_spawn(context, answer(world.handler, intake, std::move(writer)), asio::detached);
    context.run();

    // Every accepted message is answered by the handler; rejected ones by the
    // transport, except those dropped.
    check(writes == (intake.outcome == transport::IntakeOutcome::drop ? 0 : 1));
    return 0;
}
