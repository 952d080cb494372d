#include "transport/udp_listener.hpp"

#include <vector>

#include "transport/open_socket.hpp"
#include "transport/temporary_errors.hpp"
#include "transport/udp_reply_group.hpp"

namespace kestrum::transport {

using asio::ip::udp;

// One query's writer. It holds the listener and counts as one of its tasks
// until the reply is written, since a local hit's reply may be written after
// its batch is done.
class UdpListener::ReplyWriter final : public query::ReplyWriter {
public:
    ReplyWriter(std::shared_ptr<UdpListener> listener, std::shared_ptr<UdpReplyGroup> group,
                const ReceivedDatagram& datagram)
        : listener_(std::move(listener)),
          guard_(listener_->tasks_),
          group_(std::move(group)),
          peer_(datagram.peer),
          local_(datagram.local) {}

    asio::awaitable<MaybeError> write(const dns::Message& reply) override {
        OutgoingDatagram datagram{{}, peer_, local_};
        if (auto error = dns::appendEncodedMessage(reply, datagram.payload)) co_return error;
        // Whole, whatever its size: no truncation, TC left as the handler set it.
        if (group_->add(datagram)) co_return std::nullopt;
        if (auto failure = co_await sendAll(listener_->socket_, {&datagram, 1})) {
            co_return socketError("write", "udp", listener_->address_, "sendmmsg", failure);
        }
        co_return std::nullopt;
    }

private:
    std::shared_ptr<UdpListener> listener_;
    TaskCounter::Guard guard_;
    std::shared_ptr<UdpReplyGroup> group_;
    PeerAddress peer_;
    std::optional<asio::ip::address> local_;
};

Result<std::shared_ptr<UdpListener>> UdpListener::open(const asio::any_io_executor& executor,
                                                       const ListenAddress& address, query::QueryBatchFunction handler) {
    udp::socket socket(executor);
    const auto endpoint = openForAddress<udp>(socket, address, "udp");
    if (!endpoint) return failWith(endpoint.error());
    boost::system::error_code error;
    socket.bind(*endpoint, error);
    if (error) return failWith(socketError("listen", "udp", address, "bind", error));
    error = enablePacketInfo(socket.native_handle());
    if (error) return failWith(socketError("listen", "udp", address, "setsockopt", error));
    askForBurstBuffers(socket.native_handle());
    return std::make_shared<UdpListener>(std::move(socket), address, std::move(handler));
}

asio::awaitable<Error> UdpListener::serve(std::shared_ptr<UdpListener> self) {
    const auto executor = co_await asio::this_coro::executor;
    // The loop's own buffers: one goes with each datagram taken, and a fresh
    // one from the pool takes its place.
    std::array<PooledBuffer, kReceiveBatch> buffers;
    std::array<std::span<std::uint8_t>, kReceiveBatch> views;
    for (std::size_t i = 0; i < kReceiveBatch; ++i) {
        buffers[i] = self->pool_.take();
        views[i] = buffers[i].bytes();
    }
    std::array<ReceivedDatagram, kReceiveBatch> datagrams;

    boost::system::error_code failure;
    while (!failure) {
        boost::system::error_code error;
        co_await self->socket_.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            if (!isTemporaryReceiveError(error)) failure = error;
            continue;
        }
        const auto received = receiveDatagrams(self->socket_.native_handle(), views, datagrams);
        if (!received) {
            if (!isTemporaryReceiveError(received.error())) failure = received.error();
            continue;
        }
        std::vector<Received> batch;
        batch.reserve(*received);
        for (std::size_t i = 0; i < *received; ++i) {
            if (datagrams[i].size < dns::kHeaderSize) continue;  // its buffer stays for the next call
            batch.push_back({std::move(buffers[i]), datagrams[i]});
            buffers[i] = self->pool_.take();
            views[i] = buffers[i].bytes();
        }
        if (batch.empty()) continue;
        asio::co_spawn(executor, serveBatch(self, TaskCounter::Guard(self->tasks_), std::move(batch)),
                       asio::detached);
    }
    co_await self->tasks_.drained();
    co_return socketError("read", "udp", self->address_, "recvmmsg", failure);
}

asio::awaitable<void> UdpListener::serveBatch(std::shared_ptr<UdpListener> self, TaskCounter::Guard guard,
                                              std::vector<Received> batch) {
    (void)guard;
    // The transport's own replies go out before the handler runs: they log
    // nothing, so they must not wait behind a handler that waits for the log.
    auto ownReplies = std::make_shared<UdpReplyGroup>();
    auto replies = std::make_shared<UdpReplyGroup>();
    std::vector<query::ReceivedQuery> queries;
    queries.reserve(batch.size());
    for (Received& received : batch) {
        Intake intake = takeMessage(received.buffer.bytes().first(received.datagram.size));
        received.buffer.release();  // the intake holds copies; the buffer can serve the next datagram
        if (intake.outcome == IntakeOutcome::drop) continue;
        if (intake.outcome == IntakeOutcome::handle) {
            auto writer = std::make_unique<ReplyWriter>(self, replies, received.datagram);
            queries.push_back({std::move(writer), std::move(intake.message)});
        } else {
            // Nobody can act on a failed write of the transport's own reply.
            (void)co_await ReplyWriter(self, ownReplies, received.datagram).write(intake.message);
        }
    }
    co_await ownReplies->send(self->socket_);
    if (!queries.empty()) co_await self->handler_(std::move(queries));
    co_await replies->send(self->socket_);
}

asio::awaitable<Error> runUdpListener(ListenAddress address, query::QueryBatchFunction handler,
                                      std::function<void()> onBound) {
    auto listener = UdpListener::open(co_await asio::this_coro::executor, address, std::move(handler));
    if (!listener) co_return listener.error();
    if (onBound) onBound();
    co_return co_await UdpListener::serve(std::move(*listener));
}

}  // namespace kestrum::transport
