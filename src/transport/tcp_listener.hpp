// The TCP listener: the accept loop and one task per connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>

#include "common/asio.hpp"
#include "common/result.hpp"
#include "common/work_budget.hpp"
#include "transport/connection_cap.hpp"
#include "transport/connection_table.hpp"
#include "transport/intake.hpp"
#include "transport/listen_address.hpp"
#include "transport/open_connections.hpp"
#include "transport/stop_signal.hpp"
#include "transport/task_counter.hpp"

namespace kestrum::transport {

class TcpConnection;

struct ConnectionLimits {
    std::chrono::steady_clock::duration firstMessageTimeout = std::chrono::seconds(2);
    std::chrono::steady_clock::duration laterMessageTimeout = std::chrono::seconds(8);
    std::size_t maxMessages = 128;
    // A reply the client has not taken by then closes the connection.
    std::chrono::steady_clock::duration replyTimeout = std::chrono::seconds(8);
    // At this many open connections a new one takes the place of the one that
    // has waited longest for its next message; while every one has a query in
    // hand, the listener stops accepting. One client holds at most its share
    // (tcpClientShare) of them.
    std::size_t maxConnections = std::numeric_limits<std::size_t>::max();
    // How long a failed listener waits for its connections before it ends anyway.
    std::chrono::steady_clock::duration drainLimit = std::chrono::seconds(2);
    // How long a stopped one waits: for queries taken to be answered, their
    // reports (5 s at most) included.
    std::chrono::steady_clock::duration stopDrainLimit = std::chrono::seconds(8);
    // While it is full (if given), no connection reads its next message.
    const WorkBudget* waitingWork = nullptr;
};

class TcpListener {
public:
    // Opens, binds (with local address reuse) and listens with the system's
    // maximum backlog. The error text names the step that failed.
    static Result<std::shared_ptr<TcpListener>> open(const asio::any_io_executor& executor,
                                                     const ListenAddress& address, query::QueryBatchHandler& handler,
                                                     ConnectionLimits limits = {});

    // Accepts until a failure that is not temporary or a stop, then waits
    // for the connection tasks to end (at most the drain limit, or the stop's
    // own), closes the socket and returns that failure (nothing after a
    // stop). At the connection cap it pauses accepting while every
    // connection has a query in hand.
    static asio::awaitable<MaybeError> serve(std::shared_ptr<TcpListener> self);

    // Stops accepting; each open connection answers the message in hand and
    // reads no other. From any thread, for a loop run by runTcpListener.
    static void stop(const std::shared_ptr<TcpListener>& self);

    asio::ip::tcp::endpoint localEndpoint() const { return acceptor_.local_endpoint(); }
    std::size_t runningTasks() const { return tasks_.running(); }
    // Where runTcpListener runs the accept loop, and a stop closes the acceptor.
    const asio::strand<asio::any_io_executor>& strand() const { return strand_; }
    // Closing the socket makes the accept loop fail and drain.
    void close() { acceptor_.close(); }

    TcpListener(asio::ip::tcp::acceptor acceptor, ListenAddress address, query::QueryBatchHandler& handler,
                ConnectionLimits limits)
        : acceptor_(std::move(acceptor)),
          address_(std::move(address)),
          handler_(handler),
          limits_(limits),
          places_(limits.maxConnections, tcpClientShare(limits.maxConnections)) {}

private:
    // Gives an accepted connection its place and starts its task; waits (and
    // accepts nothing else) while nobody could get a place; closes it at once
    // when it gets none.
    static asio::awaitable<void> admit(std::shared_ptr<TcpListener> self, asio::ip::tcp::socket socket,
                                       asio::steady_timer& pause);
    static asio::awaitable<void> serveConnection(std::shared_ptr<TcpListener> self, TaskCounter::Guard guard,
                                                 std::shared_ptr<TcpConnection> connection,
                                                 std::unique_ptr<ConnectionTable::Place> place);

    asio::ip::tcp::acceptor acceptor_;
    ListenAddress address_;
    query::QueryBatchHandler& handler_;
    ConnectionLimits limits_;
    TaskCounter tasks_;
    ConnectionTable places_;
    OpenConnections connections_;
    std::atomic<bool> stopping_{false};
    asio::strand<asio::any_io_executor> strand_{acceptor_.get_executor()};
};

// Opens, calls `onBound` (if given), then serves until `stop` (if given) is
// requested: the whole life of the listener as one task. Nothing after a stop.
asio::awaitable<MaybeError> runTcpListener(ListenAddress address, query::QueryBatchHandler& handler,
                                           ConnectionLimits limits, std::function<void()> onBound = {},
                                           StopSignal* stop = nullptr);

}  // namespace kestrum::transport
