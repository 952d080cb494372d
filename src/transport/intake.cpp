#include "transport/intake.hpp"

#include <optional>
#include <utility>

namespace kestrum::transport {
namespace {

constexpr std::uint8_t kOpcodeQuery = 0;
constexpr std::uint8_t kOpcodeNotify = 4;
constexpr std::uint8_t kRcodeFormatError = 1;
constexpr std::uint8_t kRcodeNotImplemented = 4;
constexpr std::uint8_t kRcodeRefused = 5;

dns::Header replyHeader(const dns::Header& query, std::uint8_t rcode) {
    dns::Header reply;
    reply.id = query.id;
    reply.qr = true;
    reply.opcode = query.opcode;
    reply.tc = query.tc;
    reply.rd = query.rd;
    reply.ra = query.ra;
    reply.ad = query.ad;
    reply.cd = query.cd;
    reply.rcode = rcode;
    return reply;
}

Intake reply(dns::Message message) { return {IntakeOutcome::reply, std::move(message)}; }

Intake formatError(const dns::Header& query, std::optional<dns::Question> question) {
    dns::Message message;
    message.header = replyHeader(query, kRcodeFormatError);
    message.header.opcode = kOpcodeQuery;
    if (question) message.questions.push_back(std::move(*question));
    return reply(std::move(message));
}

Intake notImplemented(const dns::Header& query) {
    dns::Message message;
    message.header = replyHeader(query, kRcodeNotImplemented);
    return reply(std::move(message));
}

Intake refusal(const dns::Header& query) {
    dns::Message message;
    message.header = replyHeader(query, kRcodeRefused);
    message.header.tc = message.header.ra = message.header.ad = false;
    if (query.opcode != kOpcodeQuery) message.header.rd = message.header.cd = false;
    return reply(std::move(message));
}

}  // namespace

Intake takeMessage(std::span<const std::uint8_t> wire) {
    const std::optional<dns::WireHeader> wireHeader = dns::readHeader(wire);
    if (!wireHeader) return {};
    const dns::Header& header = wireHeader->header;

    // The acceptance rule looks at the header alone; the first check that holds decides.
    if (header.qr) return {};
    if (header.opcode != kOpcodeQuery && header.opcode != kOpcodeNotify) return notImplemented(header);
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

}  // namespace kestrum::transport
