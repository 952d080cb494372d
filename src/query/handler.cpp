#include "query/handler.hpp"

#include <memory>
#include <string>

#include "dns/numbers.hpp"
#include "dns/types.hpp"
#include "query/record_conversion.hpp"
#include "common/log.hpp"

namespace kestrum::query {
namespace {

// The query's ID and opcode, RD and CD only for a standard query, and its
// first question unchanged. Nothing else is carried over: no EDNS record.
dns::Message replyTo(const dns::Message& query, std::uint8_t rcode, bool authoritative) {
    const dns::Header& asked = query.header;
    const bool standard = asked.opcode == dns::kOpcodeQuery;

    dns::Message reply;
    reply.header = dns::replyHeader(asked, rcode);
    reply.header.aa = authoritative;
    reply.header.rd = standard && asked.rd;
    reply.header.cd = standard && asked.cd;
    reply.questions.push_back(query.questions.front());
    return reply;
}

// Outside the coroutine: g++ 12 cannot keep an initializer list in a
// coroutine frame.
std::string activityMessage(std::string_view name, std::string_view type, std::size_t count) {
    return formatMessage("Local hit: %s %s (Records: %d)", {name, type, count});
}

}  // namespace

asio::awaitable<void> QueryHandler::handleDNSQuery(ReplyWriter& writer, const dns::Message& query) {
    if (query.questions.empty()) co_return;
    const dns::Question& question = query.questions.front();
    const std::string_view type = dns::typeMnemonic(question.type);

    const Lookup lookup = lookUp(question.name, type);
    const LookupResult& found = lookup.found;
    if (!found.records.empty() || found.exists) {
        co_await answerLocalHit(writer, query, type, found);
        co_return;
    }

    if (const auto& parent = lookup.heldParent) {
        co_await log_.asyncPrintf("[DNS] Scope Authority hit: %s (Parent of %s)", *parent, question.name);
        co_await writer.write(replyTo(query, dns::kRcodeNameError, true));
        co_return;
    }
    co_await log_.asyncPrintf("[DNS] Refused (not authoritative): %s %s", question.name, type);
    co_await writer.write(replyTo(query, dns::kRcodeRefused, false));
}

QueryHandler::Lookup QueryHandler::lookUp(std::string_view name, std::string_view type) {
    const std::unique_ptr<RecordReader> reader = records_.openReader();
    Lookup lookup{findDNSRecords(*reader, name, type), std::nullopt};
    if (lookup.found.records.empty() && !lookup.found.exists) lookup.heldParent = findHeldParent(*reader, name);
    return lookup;
}

asio::awaitable<void> QueryHandler::answerLocalHit(ReplyWriter& writer, const dns::Message& query,
                                                   std::string_view type, const LookupResult& found) {
    const std::string& name = query.questions.front().name;
    const std::size_t count = found.records.size();  // before conversion leaves any out
    co_await log_.asyncPrintf("[DNS] Local hit: %s %s (Records: %d, Exists: %v)", name, type, count, found.exists);
    co_await reporter_.reportActivityLog("DNS", activityMessage(name, type, count));

    dns::Message reply = replyTo(query, dns::kRcodeNoError, true);
    for (const store::DNSRecord& record : found.records) {
        if (auto answer = convertRecord(record)) reply.answers.push_back(std::move(*answer));
    }
    co_await writer.write(reply);
}

}  // namespace kestrum::query
