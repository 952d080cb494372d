// What the counters make of a query's reply: its response code is the
// query's outcome.
#pragma once

#include "dns/message.hpp"
#include "dns/numbers.hpp"
#include "metrics/counters.hpp"

namespace kestrum::transport {

inline metrics::Outcome outcomeOf(const dns::Message& reply) {
    switch (reply.header.rcode) {
        case dns::kRcodeNoError: return metrics::Outcome::answer;
        case dns::kRcodeFormatError: return metrics::Outcome::formerr;
        case dns::kRcodeNameError: return metrics::Outcome::nxdomain;
        case dns::kRcodeNotImplemented: return metrics::Outcome::notimp;
        case dns::kRcodeRefused: return metrics::Outcome::refused;
        default: return metrics::Outcome::servfail;  // the one other code the server sends
    }
}

inline void countReply(metrics::Protocol protocol, const dns::Message& reply) {
    metrics::countQuery(protocol, outcomeOf(reply));
}

}  // namespace kestrum::transport
