// Decides the content of every DNS reply.
#pragma once

#include <optional>
#include <string_view>

#include "common/asio.hpp"
#include "dns/message.hpp"
#include "query/lookup.hpp"
#include "query/reply_writer.hpp"
#include "report/activity_reporter.hpp"

namespace kestrum {
class Logger;
}

namespace kestrum::query {

class QueryHandler {
public:
    // Every query reads through its own reader from `records`; production
    // passes a DatabaseRecordSource (whose readers find nothing when the
    // database failed to open, so every query is refused).
    QueryHandler(RecordSource& records, report::ActivityReporter& reporter, Logger& log)
        : records_(records), reporter_(reporter), log_(log) {}

    QueryHandler(const QueryHandler&) = delete;
    QueryHandler& operator=(const QueryHandler&) = delete;

    // Answers one parsed query through the writer: a local hit (reported to
    // the management service first), a name error under a held parent, or a
    // refusal. Writes at most one reply and ignores the write's result.
    asio::awaitable<void> handleDNSQuery(ReplyWriter& writer, const dns::Message& query);

private:
    struct Lookup {
        LookupResult found;
        std::optional<std::string_view> heldParent;  // set only when the name is not held
    };
    // All of one query's reads: the question's lookup and, when its name is
    // not held, the parent walk. Done before anything is awaited, so a read
    // session never waits on a report.
    Lookup lookUp(std::string_view name, std::string_view type);

    asio::awaitable<void> answerLocalHit(ReplyWriter& writer, const dns::Message& query, std::string_view type,
                                         const LookupResult& found);

    RecordSource& records_;
    report::ActivityReporter& reporter_;
    Logger& log_;
};

}  // namespace kestrum::query
