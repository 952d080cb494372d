// The reply to a query, before any answer record is added.
#pragma once

#include <cstdint>

#include "dns/message.hpp"

namespace kestrum::query {

inline constexpr std::uint8_t kRcodeNoError = 0;
inline constexpr std::uint8_t kRcodeNameError = 3;
inline constexpr std::uint8_t kRcodeRefused = 5;

// The query's ID and opcode, RD and CD only for a standard query, and its
// first question unchanged. Nothing else is carried over: no EDNS record.
// `query` must have a question.
dns::Message replyTo(const dns::Message& query, std::uint8_t rcode, bool authoritative);

}  // namespace kestrum::query
