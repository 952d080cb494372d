#include "transport/tcp_listener.hpp"

#include <fstream>

#include "metrics/counters.hpp"
#include "transport/intake_pause.hpp"
#include "transport/open_socket.hpp"
#include "transport/tcp_connection.hpp"
#include "transport/temporary_errors.hpp"

namespace kestrum::transport {
namespace {

using asio::ip::tcp;

// How long accepting pauses when it runs out of descriptors, or while every
// connection at the cap has a query in hand: the pending connections stay
// queued in the kernel meanwhile.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

// The system's configured maximum accept backlog.
int maximumBacklog() {
    std::ifstream file("/proc/sys/net/core/somaxconn");
    int value = 0;
    if (file >> value && value > 0) return value;
    return SOMAXCONN;
}

}  // namespace

Result<std::shared_ptr<TcpListener>> TcpListener::open(const asio::any_io_executor& executor,
                                                       const ListenAddress& address, query::QueryBatchHandler& handler,
                                                       ConnectionLimits limits) {
    tcp::acceptor acceptor(executor);
    const auto endpoint = openForAddress<tcp>(acceptor, address, "tcp");
    if (!endpoint) return failWith(endpoint.error());
    boost::system::error_code error;
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (error) return failWith(socketError("listen", "tcp", address, "setsockopt", error));
    acceptor.bind(*endpoint, error);
    if (error) return failWith(socketError("listen", "tcp", address, "bind", error));
    acceptor.listen(maximumBacklog(), error);
    if (error) return failWith(socketError("listen", "tcp", address, "listen", error));
    return std::make_shared<TcpListener>(std::move(acceptor), address, handler, limits);
}

asio::awaitable<MaybeError> TcpListener::serve(std::shared_ptr<TcpListener> self) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    boost::system::error_code failure;
    while (!failure && !self->stopping_) {
        boost::system::error_code error;
        // Each connection gets a strand: its reads, deadline and writes never run at once.
        tcp::socket socket = co_await self->acceptor_.async_accept(
            asio::any_io_executor(asio::make_strand(self->acceptor_.get_executor())),
            asio::redirect_error(asio::use_awaitable, error));
        if (!error) {
            co_await admit(self, std::move(socket), pause);
        } else if (isOutOfDescriptors(error)) {
            // Retrying at once would only spin.
            pause.expires_after(kAcceptPause);
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
        } else if (!isTemporaryAcceptError(error)) {
            failure = error;
        }
    }
    // Bounded: a client that holds its connection must not hold back the
    // fatal line, nor the end of a stop.
    co_await self->tasks_.drained(self->stopping_ ? self->limits_.stopDrainLimit : self->limits_.drainLimit);
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
    if (self->stopping_) co_return std::nullopt;
    co_return socketError("accept", "tcp", self->address_, "accept", failure);
}

void TcpListener::stop(const std::shared_ptr<TcpListener>& self) {
    self->stopping_ = true;
    // A closed acceptor ends the accept under way, and fails any later one
    // at once. On the loop's strand: the acceptor is never touched by two
    // threads at a time.
    asio::post(self->strand_, [self] {
        boost::system::error_code ignored;
        self->acceptor_.close(ignored);
    });
    self->connections_.stopReadingAll();
}

asio::awaitable<void> TcpListener::admit(std::shared_ptr<TcpListener> self, tcp::socket socket,
                                         asio::steady_timer& pause) {
    boost::system::error_code error;
    const auto peer = socket.remote_endpoint(error);
    if (error) co_return;  // already gone: closed with the socket
    const auto client = clientKeyOf(peer.address());
    const auto strand = socket.get_executor();
    const auto connection = std::make_shared<TcpConnection>(std::move(socket));
    const auto closeForRoom = [weak = std::weak_ptr(connection), strand] {
        // Only the connection's own strand touches its socket.
        asio::post(strand, [weak] {
            if (const auto closing = weak.lock()) closing->close();
        });
    };
    auto admission = self->places_.admit(client, closeForRoom);
    // While every connection has a query in hand, the new one waits here and
    // the ones after it in the kernel's queue, as they would at any full cap.
    while (!admission.place && admission.mayWait && !self->stopping_) {
        pause.expires_after(kAcceptPause);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
        admission = self->places_.admit(client, closeForRoom);
    }
    if (!admission.place) {
        connection->close();  // not yet shared with any other strand
        co_return;
    }
    asio::co_spawn(strand,
                   serveConnection(self, TaskCounter::Guard(self->tasks_), connection, std::move(admission.place)),
                   asio::detached);
}

asio::awaitable<void> TcpListener::serveConnection(std::shared_ptr<TcpListener> self, TaskCounter::Guard guard,
                                                   std::shared_ptr<TcpConnection> connection,
                                                   std::unique_ptr<ConnectionTable::Place> place) {
    // Locals end before the parameters do, so the count and the place are
    // given up while `self` still keeps the listener alive (a drain may end
    // before this task).
    const TaskCounter::Guard counted(std::move(guard));
    const std::unique_ptr<ConnectionTable::Place> held(std::move(place));
    metrics::count(metrics::Counter::tcpConnectionsAccepted);
    // Listed before the look at the flag: a stop either sees the connection
    // or the connection sees the stop.
    const OpenConnections::Entry listed(self->connections_, connection);
    auto timeout = self->limits_.firstMessageTimeout;
    std::size_t served = 0;
    for (; served < self->limits_.maxMessages && !self->stopping_; ++served) {
        co_await pauseWhileFull(self->limits_.waitingWork, self->stopping_);
        const auto message = co_await connection->readMessage(timeout);
        // A connection chosen to make room drops what came after the choice.
        if (!message || !held->beginQuery()) break;
        // One at a time: a batch of one, so the next message is read only
        // after the reply to this one.
        Intake intake = takeMessage(*message);
        if (intake.outcome == IntakeOutcome::drop) metrics::countQuery(metrics::Protocol::tcp, metrics::Outcome::dropped);
        std::vector<query::ReceivedQuery> batch;
        co_await sortIntake(std::move(intake), std::make_unique<TcpReplyWriter>(connection, self->limits_.replyTimeout),
                            batch);
        co_await handOver(self->handler_, std::move(batch));
        held->endQuery();
        timeout = self->limits_.laterMessageTimeout;
    }
    metrics::countClosed(self->stopping_                      ? metrics::CloseReason::stop
                         : held->closedForRoom()               ? metrics::CloseReason::cap
                         : served == self->limits_.maxMessages ? metrics::CloseReason::message_limit
                         : connection->deadlinePassed()        ? metrics::CloseReason::deadline
                                                               : metrics::CloseReason::client);
    connection->close();
}

asio::awaitable<MaybeError> runTcpListener(ListenAddress address, query::QueryBatchHandler& handler,
                                           ConnectionLimits limits, std::function<void()> onBound, StopSignal* stop) {
    auto listener = TcpListener::open(co_await asio::this_coro::executor, address, handler, limits);
    if (!listener) co_return listener.error();
    if (stop) stop->onRequest([listener = *listener] { TcpListener::stop(listener); });
    if (onBound) onBound();
    const auto strand = (*listener)->strand();
    co_return co_await asio::co_spawn(strand, TcpListener::serve(std::move(*listener)), asio::use_awaitable);
}

}  // namespace kestrum::transport
