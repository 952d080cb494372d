#include "transport/udp_listener.hpp"

#include <vector>

#include "transport/open_socket.hpp"
#include "transport/query_counts.hpp"
#include "transport/temporary_errors.hpp"

namespace kestrum::transport {

using asio::ip::udp;

// One query's writer. It holds the listener and counts as one of its tasks
// until the reply is handed to the listener's reply group, since a local
// hit's reply may be written after its batch is done.
class UdpListener::ReplyWriter final : public query::ReplyWriter {
public:
    ReplyWriter(std::shared_ptr<UdpListener> listener, const ReceivedDatagram& datagram)
        : listener_(std::move(listener)), guard_(listener_->tasks_), peer_(datagram.peer), local_(datagram.local) {}

    asio::awaitable<MaybeError> write(const dns::Message& reply) override {
        OutgoingDatagram datagram{{}, peer_, local_};
        if (auto error = dns::appendEncodedMessage(reply, datagram.payload)) {
            metrics::count(metrics::Counter::udpRepliesDropped);
            co_return error;
        }
        countReply(metrics::Protocol::udp, reply);
        // Whole, whatever its size: no truncation, TC left as the handler set it.
        sendSoon(listener_, std::move(datagram));
        co_return std::nullopt;
    }

private:
    std::shared_ptr<UdpListener> listener_;
    TaskCounter::Guard guard_;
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

asio::awaitable<MaybeError> UdpListener::serve(std::shared_ptr<UdpListener> self) {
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
    while (!failure && !self->stopping_) {
        boost::system::error_code error;
        co_await self->socket_.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, error));
        if (self->stopping_) break;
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
            if (datagrams[i].size < dns::kHeaderSize) {  // its buffer stays for the next call
                metrics::countQuery(metrics::Protocol::udp, metrics::Outcome::dropped);
                continue;
            }
            batch.push_back({std::move(buffers[i]), datagrams[i]});
            buffers[i] = self->pool_.take();
            views[i] = buffers[i].bytes();
        }
        if (batch.empty()) continue;
        asio::co_spawn(executor, serveBatch(self, TaskCounter::Guard(self->tasks_), std::move(batch)),
                       asio::detached);
    }
    self->receiving_ = false;
    co_await self->tasks_.drained();
    if (self->stopping_) co_return std::nullopt;
    co_return socketError("read", "udp", self->address_, "recvmmsg", failure);
}

void UdpListener::stop(std::shared_ptr<UdpListener> self) {
    self->stopping_ = true;
    // Cancelled until the loop has seen it: a cancel that comes between the
    // loop's look at the flag and its next wait would find nothing to end.
    // The replies' own waits for room, cancelled with it, simply wait again.
    const auto executor = self->socket_.get_executor();
    asio::co_spawn(executor, [self = std::move(self)]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (self->receiving_) {
            boost::system::error_code ignored;
            self->socket_.cancel(ignored);
            timer.expires_after(std::chrono::milliseconds(20));
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }, asio::detached);
}

asio::awaitable<void> UdpListener::serveBatch(std::shared_ptr<UdpListener> self, TaskCounter::Guard guard,
                                              std::vector<Received> batch) {
    (void)guard;
    std::vector<query::ReceivedQuery> queries;
    queries.reserve(batch.size());
    for (Received& received : batch) {
        Intake intake = takeMessage(received.buffer.bytes().first(received.datagram.size));
        received.buffer.release();  // the intake holds copies; the buffer can serve the next datagram
        if (intake.outcome == IntakeOutcome::drop) {
            metrics::countQuery(metrics::Protocol::udp, metrics::Outcome::dropped);
            continue;
        }
        if (intake.outcome == IntakeOutcome::handle) {
            queries.push_back({std::make_unique<ReplyWriter>(self, received.datagram), std::move(intake.message)});
        } else {
            // Nobody can act on a failed write of the transport's own reply.
            (void)co_await ReplyWriter(self, received.datagram).write(intake.message);
        }
    }
    if (!queries.empty()) co_await self->handler_(std::move(queries));
}

void UdpListener::sendSoon(const std::shared_ptr<UdpListener>& self, OutgoingDatagram datagram) {
    if (!self->replies_.add(std::move(datagram))) return;  // the send already due takes it too
    // Deferred, not posted: it runs after the handlers the loop already has
    // queued, so the replies they write join it, and it wakes no other thread.
    TaskCounter::Guard guard(self->tasks_);
    asio::defer(self->socket_.get_executor(), [self, guard = std::move(guard)]() mutable {
        sendGroup(std::move(self), std::move(guard));
    });
}

void UdpListener::sendGroup(std::shared_ptr<UdpListener> self, TaskCounter::Guard guard) {
    std::vector<OutgoingDatagram> group = self->replies_.take();
    const std::size_t dealt = sendWhileRoom(self->socket_.native_handle(), group);
    if (dealt == group.size()) return;
    group.erase(group.begin(), group.begin() + static_cast<std::ptrdiff_t>(dealt));
    const auto executor = self->socket_.get_executor();
    asio::co_spawn(executor, sendWhenRoom(std::move(self), std::move(guard), std::move(group)), asio::detached);
}

asio::awaitable<void> UdpListener::sendWhenRoom(std::shared_ptr<UdpListener> self, TaskCounter::Guard guard,
                                                std::vector<OutgoingDatagram> rest) {
    (void)guard;
    co_await sendAll(self->socket_, rest);
}

asio::awaitable<MaybeError> runUdpListener(ListenAddress address, query::QueryBatchFunction handler,
                                           std::function<void()> onBound, StopSignal* stop) {
    auto listener = UdpListener::open(co_await asio::this_coro::executor, address, std::move(handler));
    if (!listener) co_return listener.error();
    if (stop) stop->onRequest([listener = *listener] { UdpListener::stop(listener); });
    if (onBound) onBound();
    co_return co_await UdpListener::serve(std::move(*listener));
}

}  // namespace kestrum::transport
