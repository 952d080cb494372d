// Decides the content of every DNS reply.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.hpp"
#include "common/work_budget.hpp"
#include "dns/message.hpp"
#include "query/answer_records.hpp"
#include "query/lookup.hpp"
#include "query/reply_writer.hpp"
#include "report/activity_reporter.hpp"

namespace kestrum {
class Logger;
}

namespace kestrum::query {

class QueryHandler final : public QueryBatchHandler {
public:
    // Every batch of queries reads through its own reader from `records`;
    // production passes a DatabaseRecordSource (whose readers find nothing
    // when the database failed to open, so every query is refused).
    // Hits waiting for their reports hold at most this much memory; a hit
    // beyond it is answered at once, its entry dropped, so a silent
    // management service can neither grow the server nor stop its answers.
    static constexpr std::size_t kPendingHitBudget = 32 << 20;
    // Charged for each waiting hit besides its answer: its tasks' frames, the
    // report's request and connection state.
    static constexpr std::size_t kPendingHitBytes = 8 << 10;

    QueryHandler(RecordSource& records, report::ActivityReporter& reporter, Logger& log,
                 std::size_t pendingHitBudget = kPendingHitBudget)
        : records_(records), reporter_(reporter), log_(log), pendingHits_(pendingHitBudget) {}

    QueryHandler(const QueryHandler&) = delete;
    QueryHandler& operator=(const QueryHandler&) = delete;

    // Answers each query through its writer: a local hit (reported to the
    // management service first), a name error under a held parent, a
    // refusal, or a server failure when the record file could not be read;
    // at most one reply each, the write's result ignored. All are looked up
    // in one read of the record file and logged in one write. Name errors,
    // refusals and server failures are written at once; each local hit but
    // the last waits for its report on a task of its own, which keeps its
    // query, writer and answer; the last waits on this one.
    asio::awaitable<void> handleDNSQueries(std::vector<ReceivedQuery> queries) override;

    // One query as a batch of one, with a writer the caller keeps: returns
    // once the reply is written.
    asio::awaitable<void> handleDNSQuery(ReplyWriter& writer, const dns::Message& query);

private:
    struct Lookup {
        LookupResult found;
        AnswerRecords answers;
        std::optional<std::string_view> heldParent;  // set only when the name is not held
        bool readFailed = false;  // a read of the name or of its parents could not be done
        bool held() const { return !readFailed && (found.recordCount > 0 || found.exists); }
    };

    // The lookups of every query (each must have a question), from one read
    // of the record file that ends before this returns; true when the read
    // met the file locked by its writer.
    bool tryLookUpAll(std::span<const dns::Message* const> queries, std::vector<Lookup>& lookups);
    // After a try that met the lock: tries again after short waits, until
    // about 100 ms have passed; only then is the query a server failure.
    // A coroutine only here, so a batch that meets no lock makes no frame for it.
    asio::awaitable<void> retryWhileLocked(std::span<const dns::Message* const> queries,
                                           std::vector<Lookup>& lookups);

    // The query's one log line, and the reply to a name it does not hold or
    // could not read (made from the query itself).
    static std::string logLine(const dns::Message& query, const Lookup& lookup);
    static dns::Message missReply(dns::Message query, const Lookup& lookup);

    // The hit's report, then its reply (made from the query itself), on a
    // task of its own that keeps the query, its writer and its answer
    // records in wire form (none when they cannot be sent).
    asio::awaitable<void> answerLocalHit(ReceivedQuery received, std::size_t recordCount,
                                         std::optional<dns::EncodedRecords> answers);
    // Not a coroutine: moves what the hit's task keeps out of the batch,
    // which may end before that task does.
    asio::awaitable<void> answerHit(ReceivedQuery& received, Lookup& lookup);

    RecordSource& records_;
    report::ActivityReporter& reporter_;
    Logger& log_;
    WorkBudget pendingHits_;
};

}  // namespace kestrum::query
