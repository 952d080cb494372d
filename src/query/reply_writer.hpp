// The seam between the transport and the query handler.
#pragma once

#include <functional>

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

}  // namespace kestrum::query
