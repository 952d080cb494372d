// The seam between the transport and the query handler.
#pragma once

#include <functional>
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

// Where an accepted query goes: the query handler in the binary, a fake in tests.
using QueryHandlerFunction = std::function<asio::awaitable<void>(ReplyWriter&, const dns::Message&)>;

// One accepted query and the writer for its reply, handed over whole: the
// handler may keep them past its return (a local hit waits for its report on
// a task of its own).
struct ReceivedQuery {
    std::unique_ptr<ReplyWriter> writer;
    dns::Message query;
};

// Where the accepted queries of one UDP receive go, together.
using QueryBatchFunction = std::function<asio::awaitable<void>(std::vector<ReceivedQuery>)>;

}  // namespace kestrum::query
