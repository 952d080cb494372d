// One accepted TCP connection: length-prefixed reads and writes, each under a
// deadline, and the reply writer that frames replies the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/asio.hpp"
#include "query/reply_writer.hpp"

namespace kestrum::transport {

// Lives in a shared_ptr so that a deadline firing late never touches a
// connection that has already gone.
class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
public:
    // The socket's executor must be a strand: the deadline, the reads and the
    // writes meet on it.
    explicit TcpConnection(asio::ip::tcp::socket socket)
        : socket_(std::move(socket)), deadline_(socket_.get_executor()) {}

    // Reads one length-prefixed message; the one deadline covers prefix and
    // body, and the body buffer grows with what arrives, not with what the
    // prefix announces. Nullopt when the deadline passes, the client closes
    // or a read fails.
    asio::awaitable<std::optional<std::vector<std::uint8_t>>> readMessage(
        std::chrono::steady_clock::duration timeout);

    // Writes all of `bytes`; when the client has not taken them within
    // `timeout`, or the write fails, the connection is closed and an error
    // returned.
    asio::awaitable<boost::system::error_code> write(std::span<const std::uint8_t> bytes,
                                                     std::chrono::steady_clock::duration timeout);

    // An abortive close resets the connection and drops whatever the client
    // has not taken yet, instead of leaving it queued in the kernel.
    enum class Closing { orderly, abortive };
    void close(Closing how = Closing::orderly);

    // Ends the reading side (from any thread): a read waiting for a message
    // ends at once, and no other starts; writes go on.
    void stopReading();

    // Whether a deadline closed the connection (on its strand only).
    bool deadlinePassed() const { return deadlinePassed_; }

private:
    // A passed deadline closes the socket, so no read or write, started or
    // still to come, can wait on this connection any longer.
    void armDeadline(std::chrono::steady_clock::duration timeout, Closing how);
    void disarmDeadline();

    asio::ip::tcp::socket socket_;
    asio::steady_timer deadline_;
    bool deadlinePassed_ = false;
};

// Keeps the connection: a handler may keep its writer past its return.
class TcpReplyWriter final : public query::ReplyWriter {
public:
    TcpReplyWriter(std::shared_ptr<TcpConnection> connection, std::chrono::steady_clock::duration timeout)
        : connection_(std::move(connection)), timeout_(timeout) {}

    // Prefix and message in one buffer and one write; a reply over 65,535
    // bytes is not sent, and the connection stays open. A reply that cannot
    // be sent, or that the client does not take within the time-out, closes
    // the connection.
    asio::awaitable<MaybeError> write(const dns::Message& reply) override;

private:
    std::shared_ptr<TcpConnection> connection_;
    std::chrono::steady_clock::duration timeout_;
};

}  // namespace kestrum::transport
