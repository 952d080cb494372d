// A reply as a client receives it: encoded, then read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "dns/message.hpp"

namespace kestrum::test_support {

// Nullopt when the reply cannot be encoded (the writer would send nothing).
inline std::optional<dns::Message> asClientSeesIt(const dns::Message& reply) {
    std::vector<std::uint8_t> wire;
    if (dns::appendEncodedMessage(reply, wire)) return std::nullopt;
    auto parsed = dns::parseMessage(wire);
    EXPECT_TRUE(parsed.ok());
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace kestrum::test_support
