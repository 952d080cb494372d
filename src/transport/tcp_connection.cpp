#include "transport/tcp_connection.hpp"

namespace kestrum::transport {

using Clock = std::chrono::steady_clock;

void TcpConnection::armDeadline(Clock::duration timeout) {
    deadline_.expires_after(timeout);
    deadline_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        if (error) return;
        const auto self = weak.lock();
        // A wake-up queued just before the deadline was moved finds it in the future.
        if (!self || self->deadline_.expiry() > Clock::now()) return;
        boost::system::error_code ignored;
        self->socket_.cancel(ignored);
    });
}

void TcpConnection::disarmDeadline() { deadline_.expires_at(Clock::time_point::max()); }

asio::awaitable<std::optional<std::vector<std::uint8_t>>> TcpConnection::readMessage(Clock::duration timeout) {
    armDeadline(timeout);
    boost::system::error_code error;
    std::uint8_t prefix[2];
    co_await asio::async_read(socket_, asio::buffer(prefix), asio::redirect_error(asio::use_awaitable, error));
    std::vector<std::uint8_t> message;
    if (!error) {
        message.resize(static_cast<std::size_t>(prefix[0] << 8 | prefix[1]));
        co_await asio::async_read(socket_, asio::buffer(message), asio::redirect_error(asio::use_awaitable, error));
    }
    disarmDeadline();
    if (error) co_return std::nullopt;
    co_return message;
}

asio::awaitable<MaybeError> TcpReplyWriter::write(const dns::Message& reply) {
    std::vector<std::uint8_t> wire(2);
    if (auto error = dns::appendEncodedMessage(reply, wire)) co_return error;
    const std::size_t length = wire.size() - 2;
    if (length > dns::kMaxMessageSize) co_return Error{"tcp reply of " + std::to_string(length) + " bytes is too long"};
    wire[0] = static_cast<std::uint8_t>(length >> 8);
    wire[1] = static_cast<std::uint8_t>(length & 0xff);

    boost::system::error_code error;
    co_await asio::async_write(socket_, asio::buffer(wire), asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return Error{"write tcp: " + error.message()};
    co_return std::nullopt;
}

}  // namespace kestrum::transport
