#include "transport/intake.hpp"

#include <optional>
#include <utility>

#include "dns/numbers.hpp"

namespace kestrum::transport {
namespace {

// The transport's own replies carry the query's flags over; each kind then
// clears what it must.
dns::Header echoingReplyHeader(const dns::Header& query, std::uint8_t rcode) {
    dns::Header reply = dns::replyHeader(query, rcode);
    reply.tc = query.tc;
    reply.rd = query.rd;
    reply.ra = query.ra;
    reply.ad = query.ad;
    reply.cd = query.cd;
    return reply;
}

Intake reply(dns::Message message) { return {IntakeOutcome::reply, std::move(message)}; }

Intake formatError(const dns::Header& query, std::optional<dns::Question> question) {
    dns::Message message;
    message.header = echoingReplyHeader(query, dns::kRcodeFormatError);
    message.header.opcode = dns::kOpcodeQuery;
    if (question) message.questions.push_back(std::move(*question));
    return reply(std::move(message));
}

Intake notImplemented(const dns::Header& query) {
    dns::Message message;
    message.header = echoingReplyHeader(query, dns::kRcodeNotImplemented);
    return reply(std::move(message));
}

Intake refusal(const dns::Header& query) {
    dns::Message message;
    message.header = echoingReplyHeader(query, dns::kRcodeRefused);
    message.header.tc = message.header.ra = message.header.ad = false;
    if (query.opcode != dns::kOpcodeQuery) message.header.rd = message.header.cd = false;
    return reply(std::move(message));
}

}  // namespace

Intake takeMessage(std::span<const std::uint8_t> wire) {
    const std::optional<dns::WireHeader> wireHeader = dns::readHeader(wire);
    if (!wireHeader) return {};
    const dns::Header& header = wireHeader->header;

    // The acceptance rule looks at the header alone; the first check that holds decides.
    if (header.qr) return {};
    if (header.opcode != dns::kOpcodeQuery && header.opcode != dns::kOpcodeNotify) return notImplemented(header);
    if (wireHeader->questionCount != 1 || wireHeader->answerCount > 1 || wireHeader->authorityCount > 1 ||
        wireHeader->additionalCount > 2) {
        return formatError(header, std::nullopt);
    }

    auto parsed = dns::parseMessage(wire);
    if (!parsed) return formatError(header, std::move(parsed.error().question));
    if (parsed->questions.empty()) return refusal(header);
    return {IntakeOutcome::handle, std::move(*parsed)};
}

asio::awaitable<void> finishIntake(const Intake& intake, query::ReplyWriter& writer,
                                   const query::QueryHandlerFunction& handler) {
    switch (intake.outcome) {
        case IntakeOutcome::drop:
            break;
        case IntakeOutcome::reply:
            // Nobody can act on a failed write of the transport's own reply.
            (void)co_await writer.write(intake.message);
            break;
        case IntakeOutcome::handle:
            co_await handler(writer, intake.message);
            break;
    }
}

namespace {

asio::awaitable<void> answerOne(const query::QueryHandlerFunction& handler, query::ReceivedQuery received) {
    co_await handler(*received.writer, received.query);
}

// The function is kept by its listener for as long as it receives.
asio::awaitable<void> answerEach(const query::QueryHandlerFunction& handler, std::vector<query::ReceivedQuery> queries) {
    const auto executor = co_await asio::this_coro::executor;
    for (query::ReceivedQuery& query : queries) asio::co_spawn(executor, answerOne(handler, std::move(query)), asio::detached);
}

}  // namespace

query::QueryBatchFunction eachOnItsOwn(query::QueryHandlerFunction handler) {
    return [handler = std::move(handler)](std::vector<query::ReceivedQuery> queries) {
        return answerEach(handler, std::move(queries));
    };
}

}  // namespace kestrum::transport
