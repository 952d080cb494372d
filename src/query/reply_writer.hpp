// The seam between the transport and the query handler: the batch of
// accepted queries, each with the writer for its reply.
#pragma once

#include <memory>
#include <vector>

#include "common/asio.hpp"
#include "common/result.hpp"
#include "dns/message.hpp"

namespace kestrum::query {

// Per-query object through which a reply is sent; the transport supplies
// the UDP and TCP ones.
class ReplyWriter {
public:
    virtual ~ReplyWriter() = default;
    // Encodes and sends one complete message.
    virtual asio::awaitable<MaybeError> write(const dns::Message& reply) = 0;
};

// One accepted query and the writer for its reply, handed over whole: the
// handler may keep them past its return (a local hit waits for its report on
// a task of its own).
struct ReceivedQuery {
    std::unique_ptr<ReplyWriter> writer;
    dns::Message query;
};

// Where the accepted queries go: the queries of one UDP receive together, a
// TCP message as a batch of one. The query handler in the binary, a fake in
// tests.
class QueryBatchHandler {
public:
    virtual ~QueryBatchHandler() = default;
    // A batch of one returns only once its reply is written, so a TCP
    // connection reads its next message after the reply to the last.
    virtual asio::awaitable<void> handleDNSQueries(std::vector<ReceivedQuery> queries) = 0;
};

}  // namespace kestrum::query
