// One accepted TCP connection: length-prefixed reads under a deadline, and
// the reply writer that frames replies the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/asio.hpp"
#include "query/reply_writer.hpp"

namespace kestrum::transport {

// Lives in a shared_ptr so that a deadline firing late never touches a
// connection that has already gone.
class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
public:
    // The socket's executor must be a strand: the deadline and the reads meet on it.
    explicit TcpConnection(asio::ip::tcp::socket socket)
        : socket_(std::move(socket)), deadline_(socket_.get_executor()) {}

    // Reads one length-prefixed message; the one deadline covers prefix and
    // body. Nullopt when the deadline passes, the client closes or a read fails.
    asio::awaitable<std::optional<std::vector<std::uint8_t>>> readMessage(
        std::chrono::steady_clock::duration timeout);

    asio::ip::tcp::socket& socket() { return socket_; }

private:
    void armDeadline(std::chrono::steady_clock::duration timeout);
    void disarmDeadline();

    asio::ip::tcp::socket socket_;
    asio::steady_timer deadline_;
};

class TcpReplyWriter final : public query::ReplyWriter {
public:
    explicit TcpReplyWriter(asio::ip::tcp::socket& socket) : socket_(socket) {}

    // Prefix and message in one buffer and one write; a reply over 65,535
    // bytes is not sent. The connection stays open either way.
    asio::awaitable<MaybeError> write(const dns::Message& reply) override;

private:
    asio::ip::tcp::socket& socket_;
};

}  // namespace kestrum::transport
