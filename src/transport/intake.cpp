/*
 * Turns received bytes into one of three outcomes and carries the message onwards. takeMessage()
 * tests the header first and parses only what passes, building its own replies from the query's
 * header. sortIntake() then writes such a reply or adds the query to the caller's batch, and
 * handOver() passes the collected batch to the handler.
 */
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
    // Set to a plain query, so a malformed NOTIFY is answered with this opcode too.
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
    // Of the five echoed flags only rd and cd can survive, and only for an ordinary query; a
    // NOTIFY loses them as well.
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
    // These are the counts the header claims, so a bad one is answered before the body is parsed;
    // the question is not known yet and the reply carries none.
    if (wireHeader->questionCount != 1 || wireHeader->answerCount > 1 || wireHeader->authorityCount > 1 ||
        wireHeader->additionalCount > 2) {
        return formatError(header, std::nullopt);
    }

    auto parsed = dns::parseMessage(*wireHeader, wire);
    // The parser's error may carry the question, which the reply then repeats.
    if (!parsed) return formatError(header, std::move(parsed.error().question));
    if (parsed->questions.empty()) return refusal(header);
    return {IntakeOutcome::handle, std::move(*parsed)};
}

// The coroutine owns `intake` and `writer` while the write is suspended, but only refers to
// `batch`, which the caller must keep alive until this completes.
asio::awaitable<void> sortIntake(Intake intake, std::unique_ptr<query::ReplyWriter> writer,
                                 std::vector<query::ReceivedQuery>& batch) {
    switch (intake.outcome) {
        case IntakeOutcome::drop:
            break;
        case IntakeOutcome::reply:
            (void)co_await writer->write(intake.message);
            break;
        case IntakeOutcome::handle:
            batch.push_back({std::move(writer), std::move(intake.message)});
            break;
    }
}

asio::awaitable<void> handOver(query::QueryBatchHandler& handler, std::vector<query::ReceivedQuery> batch) {
    if (!batch.empty()) co_await handler.handleDNSQueries(std::move(batch));
}

}  // namespace kestrum::transport
