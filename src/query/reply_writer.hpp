#pragma once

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

}  // namespace kestrum::query
