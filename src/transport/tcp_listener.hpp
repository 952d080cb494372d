// The TCP listener: the accept loop and one task per connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>

#include "common/asio.hpp"
#include "common/result.hpp"
#include "transport/intake.hpp"
#include "transport/listen_address.hpp"
#include "transport/task_counter.hpp"

namespace kestrum::transport {

struct ConnectionLimits {
    std::chrono::steady_clock::duration firstMessageTimeout = std::chrono::seconds(2);
    std::chrono::steady_clock::duration laterMessageTimeout = std::chrono::seconds(8);
    std::size_t maxMessages = 128;
    // A reply the client has not taken by then closes the connection.
    std::chrono::steady_clock::duration replyTimeout = std::chrono::seconds(8);
    // At this many open connections the listener stops accepting until one closes.
    std::size_t maxConnections = std::numeric_limits<std::size_t>::max();
    // How long a failed listener waits for its connections before it ends anyway.
    std::chrono::steady_clock::duration drainLimit = std::chrono::seconds(2);
};

class TcpListener {
public:
    // Opens, binds (with local address reuse) and listens with the system's
    // maximum backlog. The error text names the step that failed.
    static Result<std::shared_ptr<TcpListener>> open(const asio::any_io_executor& executor,
                                                     const ListenAddress& address, query::QueryBatchHandler& handler,
                                                     ConnectionLimits limits = {});

    // Accepts until a failure that is not temporary, then waits for the
    // connection tasks to end (at most the drain limit), closes the socket and
    // returns that failure. At the connection cap it pauses accepting.
    static asio::awaitable<Error> serve(std::shared_ptr<TcpListener> self);

    asio::ip::tcp::endpoint localEndpoint() const { return acceptor_.local_endpoint(); }
    std::size_t runningTasks() const { return tasks_.running(); }
    // Closing the socket makes the accept loop fail and drain.
    void close() { acceptor_.close(); }

    TcpListener(asio::ip::tcp::acceptor acceptor, ListenAddress address, query::QueryBatchHandler& handler,
                ConnectionLimits limits)
        : acceptor_(std::move(acceptor)),
          address_(std::move(address)),
          handler_(handler),
          limits_(limits) {}

private:
    static asio::awaitable<void> serveConnection(std::shared_ptr<TcpListener> self, TaskCounter::Guard guard,
                                                 asio::ip::tcp::socket socket);

    asio::ip::tcp::acceptor acceptor_;
    ListenAddress address_;
    query::QueryBatchHandler& handler_;
    ConnectionLimits limits_;
    TaskCounter tasks_;
};

// Opens, calls `onBound` (if given), then serves: the whole life of the
// listener as one task.
asio::awaitable<Error> runTcpListener(ListenAddress address, query::QueryBatchHandler& handler,
                                      ConnectionLimits limits, std::function<void()> onBound = {});

}  // namespace kestrum::transport
