#include "transport/udp_listener.hpp"

#include <vector>

#include "transport/intake_pause.hpp"
#include "transport/open_socket.hpp"
#include "transport/query_counts.hpp"
#include "transport/temporary_errors.hpp"

namespace kestrum::transport {

using asio::ip::udp;

// Replies already made go out before the next lookup starts once the oldest
// of them has waited this long: long enough that those of one turn of the
// event loop still leave together, short beside a slow lookup.
constexpr std::chrono::milliseconds kLongestHeldBehindLookups{1};

// After a failure, the most the fatal line waits for the tasks still running.
constexpr std::chrono::seconds kFailureDrainLimit{2};

UdpReplyWriter::UdpReplyWriter(std::shared_ptr<UdpListener> listener, const ReceivedDatagram& datagram)
    : listener_(std::move(listener)), guard_(listener_->tasks_), peer_(datagram.peer), local_(datagram.local) {}

asio::awaitable<MaybeError> UdpReplyWriter::write(const dns::Message& reply) {
    OutgoingDatagram datagram{{}, peer_, local_, OutgoingDatagram::Clock::now()};
    if (auto error = dns::appendEncodedMessage(reply, datagram.payload)) {
        metrics::count(metrics::Counter::udpRepliesDropped);
        co_return error;
    }
    countReply(metrics::Protocol::udp, reply);
    // Whole, whatever its size: no truncation, TC left as the handler set it.
    UdpListener::queueReply(listener_, std::move(datagram));
    co_return std::nullopt;
}

Result<std::shared_ptr<UdpListener>> UdpListener::open(const asio::any_io_executor& executor,
                                                       const ListenAddress& address, query::QueryBatchHandler& handler,
                                                       WorkBudget* waitingWork) {
    udp::socket socket(executor);
    const auto endpoint = openForAddress<udp>(socket, address, "udp");
    if (!endpoint) return failWith(endpoint.error());
    boost::system::error_code error;
    socket.bind(*endpoint, error);
    if (error) return failWith(socketError("listen", "udp", address, "bind", error));
    error = enablePacketInfo(socket.native_handle());
    if (error) return failWith(socketError("listen", "udp", address, "setsockopt", error));
    askForBurstBuffers(socket.native_handle());
    return std::make_shared<UdpListener>(std::move(socket), address, handler, waitingWork);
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
        co_await pauseWhileFull(self->waitingWork_, self->stopping_);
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
    // A stop is bounded by the server as a whole. (Two awaits, not one on a
    // conditional: g++ 12 destroys such a temporary awaitable twice.)
    if (self->stopping_) {
        co_await self->tasks_.drained();
    } else {
        co_await self->tasks_.drained(kFailureDrainLimit);
    }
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
    bool ownReplies = false;
    for (Received& received : batch) {
        Intake intake = takeMessage(received.buffer.bytes().first(received.datagram.size));
        received.buffer.release();  // the intake holds copies; the buffer can serve the next datagram
        if (intake.outcome == IntakeOutcome::drop) {
            metrics::countQuery(metrics::Protocol::udp, metrics::Outcome::dropped);
            continue;
        }
        ownReplies = ownReplies || intake.outcome == IntakeOutcome::reply;
        co_await sortIntake(std::move(intake), std::make_unique<UdpReplyWriter>(self, received.datagram), queries);
    }
    if (queries.empty()) co_return;  // the replies go with the group of this turn
    // The lookups hold this thread until they end; the transport's own
    // replies of this batch, and replies that have waited long, leave first.
    sendGroupNow(self, self->replies_.takeBeforeLookups(
                           ownReplies, UdpReplyGroups::Clock::now() - kLongestHeldBehindLookups));
    co_await handOver(self->handler_, std::move(queries));
}

void UdpListener::queueReply(const std::shared_ptr<UdpListener>& self, OutgoingDatagram datagram) {
    const auto due = self->replies_.add(std::move(datagram));
    if (!due) return;  // the send already due takes it too
    // Deferred, not posted: it runs after the handlers the loop already has
    // queued, so the replies they write join it, and it wakes no other thread.
    TaskCounter::Guard guard(self->tasks_);
    asio::defer(self->socket_.get_executor(), [self, guard = std::move(guard), due = *due]() mutable {
        (void)guard;
        sendGroupNow(self, self->replies_.takeAll(due));
    });
}

void UdpListener::sendGroupNow(const std::shared_ptr<UdpListener>& self, std::vector<OutgoingDatagram> group) {
    const std::size_t dealt = sendUntilFull(self->socket_.native_handle(), group);
    if (dealt == group.size()) return;
    group.erase(group.begin(), group.begin() + static_cast<std::ptrdiff_t>(dealt));
    asio::co_spawn(self->socket_.get_executor(), sendRemainder(self->socket_, std::move(group), self->waitingWork_),
                   [self, guard = TaskCounter::Guard(self->tasks_)](std::exception_ptr) {});
}

asio::awaitable<MaybeError> runUdpListener(ListenAddress address, query::QueryBatchHandler& handler,
                                           std::function<void()> onBound, StopSignal* stop, WorkBudget* waitingWork) {
    auto listener = UdpListener::open(co_await asio::this_coro::executor, address, handler, waitingWork);
    if (!listener) co_return listener.error();
    if (stop) stop->onRequest([listener = *listener] { UdpListener::stop(listener); });
    if (onBound) onBound();
    co_return co_await UdpListener::serve(std::move(*listener));
}

}  // namespace kestrum::transport
