#include "query/handler.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <memory>
#include <string>
#include <utility>

#include "common/log.hpp"
#include "dns/numbers.hpp"
#include "dns/types.hpp"
#include "metrics/counters.hpp"

namespace kestrum::query {
namespace {

// The writer commits in a few milliseconds; waits that double from 1 ms
// ride most commits out without holding a query much longer than the
// commit. A lock held beyond the bound is not waited out: the query then
// ends as a server failure, which a resolver tries again, never as a name
// that seems absent and would be cached so.
constexpr std::chrono::milliseconds kFirstLockWait{1};
constexpr std::chrono::milliseconds kLockWaitBound{100};

// The query turned into the start of its reply: its ID and opcode, RD and CD
// only for a standard query, and its first question unchanged. Nothing else
// is carried over: no EDNS record. Made in place, so the question's name is
// not copied.
dns::Message replyTo(dns::Message query, std::uint8_t rcode, bool authoritative) {
    const dns::Header asked = query.header;
    const bool standard = asked.opcode == dns::kOpcodeQuery;

    dns::Message reply = std::move(query);
    reply.header = dns::replyHeader(asked, rcode);
    reply.header.aa = authoritative;
    reply.header.rd = standard && asked.rd;
    reply.header.cd = standard && asked.cd;
    reply.questions.resize(1);
    reply.answers.clear();
    reply.authorities.clear();
    reply.additionals.clear();
    return reply;
}

// What a reply to a query the caller keeps starts from: its header and first question.
dns::Message headerAndQuestion(const dns::Message& query) {
    dns::Message copy;
    copy.header = query.header;
    copy.questions.push_back(query.questions.front());
    return copy;
}

// Lends the caller's writer to a batch of one, which is done with it
// before the caller's call returns.
class BorrowedWriter final : public ReplyWriter {
public:
    explicit BorrowedWriter(ReplyWriter& writer) : writer_(writer) {}
    asio::awaitable<MaybeError> write(const dns::Message& reply) override { return writer_.write(reply); }

private:
    ReplyWriter& writer_;
};

std::string_view typeOf(const dns::Message& query) { return dns::typeMnemonic(query.questions.front().type); }

// Outside the coroutines: g++ 12 cannot keep an initializer list in a
// coroutine frame.
std::string activityMessage(const dns::Message& query, std::size_t recordCount) {
    return formatMessage("Local hit: %s %s (Records: %d)", {query.questions.front().name, typeOf(query), recordCount});
}

// The answer to a held name: the records that convert, in their order.
dns::Message hitReply(dns::Message query, dns::EncodedRecords answers) {
    dns::Message reply = replyTo(std::move(query), dns::kRcodeNoError, true);
    reply.encodedAnswers = std::move(answers);
    return reply;
}

// The answer records to send, or none when no message can hold them.
std::optional<dns::EncodedRecords> sendableAnswers(AnswerRecords& answers) {
    if (!answers.fit()) return std::nullopt;
    return std::move(answers).take();
}

}  // namespace

asio::awaitable<void> QueryHandler::handleDNSQueries(std::vector<ReceivedQuery> queries) {
    std::erase_if(queries, [](const ReceivedQuery& received) { return received.query.questions.empty(); });
    if (queries.empty()) co_return;
    std::vector<const dns::Message*> asked;
    asked.reserve(queries.size());
    for (const ReceivedQuery& received : queries) asked.push_back(&received.query);
    std::vector<Lookup> lookups;
    if (tryLookUpAll(asked, lookups)) co_await retryWhileLocked(asked, lookups);

    std::vector<std::string> lines;
    lines.reserve(queries.size());
    for (std::size_t i = 0; i < queries.size(); ++i) lines.push_back(logLine(queries[i].query, lookups[i]));
    co_await log_.asyncWrite(lines);

    const auto executor = co_await asio::this_coro::executor;
    std::optional<std::size_t> lastHit;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        if (!lookups[i].held()) {
            co_await queries[i].writer->write(missReply(std::move(queries[i].query), lookups[i]));
            continue;
        }
        if (lastHit) asio::co_spawn(executor, answerHit(queries[*lastHit], lookups[*lastHit]), asio::detached);
        lastHit = i;
    }
    if (lastHit) co_await answerHit(queries[*lastHit], lookups[*lastHit]);
}

asio::awaitable<void> QueryHandler::handleDNSQuery(ReplyWriter& writer, const dns::Message& query) {
    if (query.questions.empty()) co_return;
    std::vector<ReceivedQuery> one;
    one.push_back({std::make_unique<BorrowedWriter>(writer), headerAndQuestion(query)});
    co_await handleDNSQueries(std::move(one));
}

asio::awaitable<void> QueryHandler::retryWhileLocked(std::span<const dns::Message* const> queries,
                                                     std::vector<Lookup>& lookups) {
    std::chrono::milliseconds waited{0};
    std::chrono::milliseconds wait = kFirstLockWait;
    bool locked = true;
    do {
        wait = std::min(wait, kLockWaitBound - waited);
        asio::steady_timer timer(co_await asio::this_coro::executor, wait);
        co_await timer.async_wait(asio::use_awaitable);
        waited += wait;
        wait *= 2;
        metrics::count(metrics::Counter::databaseReadRetries);
    } while ((locked = tryLookUpAll(queries, lookups)) && waited < kLockWaitBound);
    if (locked) metrics::count(metrics::Counter::databaseReadsFailed);
}

bool QueryHandler::tryLookUpAll(std::span<const dns::Message* const> queries, std::vector<Lookup>& lookups) {
    const std::unique_ptr<RecordReader> reader = records_.openReader();
    lookups.clear();
    for (const dns::Message* query : queries) {
        const std::string_view name = query->questions.front().name;
        // A read that failed, of the name or of a parent, proves nothing of either.
        const std::size_t failedBefore = reader->failedReads();
        Lookup& lookup = lookups.emplace_back();
        lookup.found = findDNSRecords(*reader, name, typeOf(*query), lookup.answers);
        if (!lookup.held() && reader->failedReads() == failedBefore) lookup.heldParent = findHeldParent(*reader, name);
        lookup.readFailed = reader->failedReads() != failedBefore;
    }
    return reader->metLock();
}

std::string QueryHandler::logLine(const dns::Message& query, const Lookup& lookup) {
    const std::string& name = query.questions.front().name;
    const std::string_view type = typeOf(query);
    if (lookup.held()) {
        // The count is the lookup's, before conversion leaves any record out.
        return formatMessage("[DNS] Local hit: %s %s (Records: %d, Exists: %v)",
                             {name, type, lookup.found.recordCount, lookup.found.exists});
    }
    if (lookup.readFailed) return formatMessage("[DNS] Server failure (database unreadable): %s %s", {name, type});
    if (lookup.heldParent) return formatMessage("[DNS] Scope Authority hit: %s (Parent of %s)", {*lookup.heldParent, name});
    return formatMessage("[DNS] Refused (not authoritative): %s %s", {name, type});
}

dns::Message QueryHandler::missReply(dns::Message query, const Lookup& lookup) {
    // Not authoritative: the data that would make it so could not be read.
    if (lookup.readFailed) return replyTo(std::move(query), dns::kRcodeServerFailure, false);
    return lookup.heldParent ? replyTo(std::move(query), dns::kRcodeNameError, true)
                             : replyTo(std::move(query), dns::kRcodeRefused, false);
}

asio::awaitable<void> QueryHandler::answerHit(ReceivedQuery& received, Lookup& lookup) {
    return answerLocalHit(std::move(received), lookup.found.recordCount, sendableAnswers(lookup.answers));
}

asio::awaitable<void> QueryHandler::answerLocalHit(ReceivedQuery received, std::size_t recordCount,
                                                   std::optional<dns::EncodedRecords> answers) {
    const std::size_t bytes = kPendingHitBytes + (answers ? answers->wire.size() : 0);
    if (const auto charge = pendingHits_.tryCharge(bytes)) {
        co_await reporter_.reportActivityLog("DNS", activityMessage(received.query, recordCount));
    } else {
        metrics::countReport(metrics::ReportResult::over_budget);
    }
    if (answers) co_await received.writer->write(hitReply(std::move(received.query), std::move(*answers)));
}

}  // namespace kestrum::query
