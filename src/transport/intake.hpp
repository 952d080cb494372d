// Message intake: the acceptance rule, the parse and the replies the
// transport sends by itself, and the one road from there to the handler,
// shared by the UDP and TCP listeners.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/asio.hpp"
#include "dns/message.hpp"
#include "query/reply_writer.hpp"

namespace kestrum::transport {

enum class IntakeOutcome {
    drop,    // no reply at all
    reply,   // the transport's own reply, in `message`
    handle,  // an accepted query for the handler, in `message`
};

struct Intake {
    IntakeOutcome outcome = IntakeOutcome::drop;
    dns::Message message;
};

// Decides what becomes of one received message. The result holds copies
// only, so the receive buffer may be reused as soon as this returns.
Intake takeMessage(std::span<const std::uint8_t> wire);

// The way of a message that is not dropped: the transport's own reply is
// written through `writer` at once (its write error ignored: nobody can act
// on it); an accepted query joins `batch` with its writer.
asio::awaitable<void> sortIntake(Intake intake, std::unique_ptr<query::ReplyWriter> writer,
                                 std::vector<query::ReceivedQuery>& batch);

// Hands the accepted queries of one receive to the handler together; does
// nothing when there are none.
asio::awaitable<void> handOver(query::QueryBatchHandler& handler, std::vector<query::ReceivedQuery> batch);

}  // namespace kestrum::transport
