// One kept-alive connection to a report endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/asio.hpp"

namespace kestrum::report {

using Clock = std::chrono::steady_clock;

// Where a connection goes: connections are reused only for the same one.
struct Origin {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const Origin&) const = default;
};

struct Connection {
    Connection(const asio::any_io_executor& executor, Origin to) : socket(executor), origin(std::move(to)) {}

    asio::ip::tcp::socket socket;
    Origin origin;
    Clock::time_point idleSince{};
};

}  // namespace kestrum::report
