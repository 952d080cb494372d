// Message intake: the acceptance rule, the parse and the replies the
// transport sends by itself, shared by the UDP and TCP listeners.
#pragma once

#include <cstdint>
#include <span>

#include "common/asio.hpp"
#include "dns/message.hpp"
#include "query/reply_writer.hpp"

namespace kestrum::transport {

// Hands each query of a batch to `handler` on a task of its own, for a
// handler that gains nothing from seeing them together.
query::QueryBatchFunction eachOnItsOwn(query::QueryHandlerFunction handler);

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

// Sends the transport's reply or runs the handler; ignores write errors.
asio::awaitable<void> finishIntake(const Intake& intake, query::ReplyWriter& writer,
                                   const query::QueryHandlerFunction& handler);

}  // namespace kestrum::transport
