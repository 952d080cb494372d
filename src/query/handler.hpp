// Decides the content of every DNS reply.
#pragma once

#include "common/asio.hpp"
#include "dns/message.hpp"
#include "query/reply_writer.hpp"
#include "report/activity_reporter.hpp"

namespace kestrum {
class Logger;
}
namespace kestrum::store {
class Database;
}

namespace kestrum::query {

class QueryHandler {
public:
    QueryHandler(store::Database* database, report::ActivityReporter& reporter, Logger& log)
        : database_(database), reporter_(reporter), log_(log) {}

    // Answers one parsed query through the writer: a local hit (reported to
    // the management service first), a name error under a held parent, or a
    // refusal. Writes at most one reply and ignores the write's result.
    asio::awaitable<void> handleDNSQuery(ReplyWriter& writer, const dns::Message& query);

private:
    store::Database* database_;  // null when the database failed to open
    report::ActivityReporter& reporter_;
    Logger& log_;
};

}  // namespace kestrum::query
