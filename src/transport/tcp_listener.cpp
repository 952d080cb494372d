#include "transport/tcp_listener.hpp"

#include <fstream>

#include "transport/open_socket.hpp"
#include "transport/tcp_connection.hpp"
#include "transport/temporary_errors.hpp"

namespace kestrum::transport {
namespace {

using asio::ip::tcp;

// How long accepting pauses when it runs out of descriptors or reaches the
// connection cap: the pending connections stay queued in the kernel meanwhile.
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

asio::awaitable<Error> TcpListener::serve(std::shared_ptr<TcpListener> self) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    boost::system::error_code failure;
    while (!failure) {
        boost::system::error_code error;
        if (self->tasks_.running() >= self->limits_.maxConnections) {
            pause.expires_after(kAcceptPause);
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
            continue;
        }
        // Each connection gets a strand: its reads, deadline and writes never run at once.
        tcp::socket socket = co_await self->acceptor_.async_accept(
            asio::any_io_executor(asio::make_strand(executor)), asio::redirect_error(asio::use_awaitable, error));
        if (!error) {
            const auto strand = socket.get_executor();
            asio::co_spawn(strand, serveConnection(self, TaskCounter::Guard(self->tasks_), std::move(socket)),
                           asio::detached);
        } else if (isOutOfDescriptors(error)) {
            // Retrying at once would only spin.
            pause.expires_after(kAcceptPause);
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
        } else if (!isTemporaryAcceptError(error)) {
            failure = error;
        }
    }
    // Bounded: a client that holds its connection must not hold back the fatal line.
    co_await self->tasks_.drained(self->limits_.drainLimit);
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
    co_return socketError("accept", "tcp", self->address_, "accept", failure);
}

asio::awaitable<void> TcpListener::serveConnection(std::shared_ptr<TcpListener> self, TaskCounter::Guard guard,
                                                   tcp::socket socket) {
    // A local ends before the parameters do, so the count is dropped while
    // `self` still keeps the listener alive (a drain may end before this task).
    const TaskCounter::Guard counted(std::move(guard));
    const auto connection = std::make_shared<TcpConnection>(std::move(socket));
    auto timeout = self->limits_.firstMessageTimeout;
    for (std::size_t served = 0; served < self->limits_.maxMessages; ++served) {
        const auto message = co_await connection->readMessage(timeout);
        if (!message) break;
        // One at a time: a batch of one, so the next message is read only
        // after the reply to this one.
        std::vector<query::ReceivedQuery> batch;
        co_await sortIntake(takeMessage(*message),
                            std::make_unique<TcpReplyWriter>(connection, self->limits_.replyTimeout), batch);
        co_await handOver(self->handler_, std::move(batch));
        timeout = self->limits_.laterMessageTimeout;
    }
    connection->close();
}

asio::awaitable<Error> runTcpListener(ListenAddress address, query::QueryBatchHandler& handler,
                                      ConnectionLimits limits, std::function<void()> onBound) {
    auto listener = TcpListener::open(co_await asio::this_coro::executor, address, handler, limits);
    if (!listener) co_return listener.error();
    if (onBound) onBound();
    co_return co_await TcpListener::serve(std::move(*listener));
}

}  // namespace kestrum::transport
