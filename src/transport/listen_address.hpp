// Where a listener binds, and the error texts that name it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "common/result.hpp"

namespace kestrum::transport {

struct ListenAddress {
    // Empty: every local address of both families (dual-stack, or IPv4 alone
    // when the host has no IPv6).
    std::optional<asio::ip::address> address;
    std::uint16_t port = 53;

    // ":53" for every address, "127.0.0.1:53" or "[::1]:53" for one.
    std::string text() const;
};

// "<operation> <protocol> <address>: <step>: <system reason>", e.g.
// "listen udp :53: bind: address already in use". No step when it is empty.
Error socketError(std::string_view operation, std::string_view protocol, const ListenAddress& address,
                  std::string_view step, const boost::system::error_code& reason);

}  // namespace kestrum::transport
