#include "transport/tcp_connection.hpp"

#include <algorithm>
#include <string>

#include "metrics/counters.hpp"
#include "transport/query_counts.hpp"

namespace kestrum::transport {
namespace {

using Clock = std::chrono::steady_clock;

// The body buffer starts at this size (or the announced length, when that is
// smaller) and doubles as it fills, so memory follows the bytes that came.
constexpr std::size_t kFirstBodyChunk = 512;

}  // namespace

void TcpConnection::armDeadline(Clock::duration timeout, Closing how) {
    deadline_.expires_after(timeout);
    deadline_.async_wait([weak = weak_from_this(), how](const boost::system::error_code& error) {
        if (error) return;
        const auto self = weak.lock();
        // A wake-up queued just before the deadline was moved finds it in the future.
        if (!self || self->deadline_.expiry() > Clock::now()) return;
        // Closing rather than cancelling: a read that completed just as the
        // deadline passed cannot start the next one without a deadline.
        self->deadlinePassed_ = true;
        self->close(how);
    });
}

void TcpConnection::stopReading() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->socket_.shutdown(asio::socket_base::shutdown_receive, ignored);
    });
}

void TcpConnection::disarmDeadline() { deadline_.expires_at(Clock::time_point::max()); }

void TcpConnection::close(Closing how) {
    boost::system::error_code ignored;
    if (how == Closing::abortive) socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    socket_.close(ignored);
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> TcpConnection::readMessage(Clock::duration timeout) {
    armDeadline(timeout, Closing::orderly);
    boost::system::error_code error;
    std::uint8_t prefix[2] = {};
    co_await asio::async_read(socket_, asio::buffer(prefix), asio::redirect_error(asio::use_awaitable, error));
    const std::size_t length = static_cast<std::size_t>(prefix[0] << 8 | prefix[1]);
    std::vector<std::uint8_t> message;
    while (!error && message.size() < length) {
        const std::size_t have = message.size();
        message.resize(std::min(length, have + std::max(have, kFirstBodyChunk)));
        const std::size_t got =
            co_await socket_.async_read_some(asio::buffer(message.data() + have, message.size() - have),
                                             asio::redirect_error(asio::use_awaitable, error));
        message.resize(have + got);
    }
    disarmDeadline();
    if (error) co_return std::nullopt;
    co_return message;
}

asio::awaitable<boost::system::error_code> TcpConnection::write(std::span<const std::uint8_t> bytes,
                                                                Clock::duration timeout) {
    // A client that does not take its reply has given up on it.
    armDeadline(timeout, Closing::abortive);
    boost::system::error_code error;
    co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, error));
    disarmDeadline();
    // A failed write leaves a broken connection (reset by the client, or cut
    // at the deadline): the queries still queued on it could not be answered.
    if (error) close(Closing::abortive);
    co_return error;
}

asio::awaitable<MaybeError> TcpReplyWriter::write(const dns::Message& reply) {
    std::vector<std::uint8_t> wire(2);
    MaybeError unsendable = dns::appendEncodedMessage(reply, wire);
    const std::size_t length = wire.size() - 2;
    if (!unsendable && length > dns::kMaxMessageSize) {
        unsendable = Error{"tcp reply of " + std::to_string(length) + " bytes is too long"};
    }
    if (unsendable) {
        metrics::count(metrics::Counter::tcpRepliesDropped);
        co_return unsendable;
    }
    wire[0] = static_cast<std::uint8_t>(length >> 8);
    wire[1] = static_cast<std::uint8_t>(length & 0xff);

    if (const auto error = co_await connection_->write(wire, timeout_)) {
        metrics::count(metrics::Counter::tcpRepliesDropped);
        co_return Error{"write tcp: " + error.message()};
    }
    countReply(metrics::Protocol::tcp, reply);
    co_return std::nullopt;
}

}  // namespace kestrum::transport
