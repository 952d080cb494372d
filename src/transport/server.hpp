// Starting the DNS service: both listeners on one event loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "common/asio.hpp"
#include "common/work_budget.hpp"
#include "transport/intake.hpp"
#include "transport/listen_address.hpp"

namespace kestrum {
class Logger;
}

namespace kestrum::transport {

struct ServerOptions {
    ListenAddress udp;  // port 53 of every local address
    ListenAddress tcp;
    std::size_t threads = 0;  // 0: one per core but one, at least one
    std::function<void()> listening;  // called once, when both listeners are bound
    std::function<void()> stopping;   // called once, when a stop begins
    // How long a stop waits for the queries taken to be answered.
    std::chrono::steady_clock::duration stopLimit = std::chrono::seconds(8);
    // Work waiting on a stall (log lines without room, replies without send
    // room); while it is full, neither listener takes new queries.
    WorkBudget* waitingWork = nullptr;
};

// The number of event-loop threads `options` asks for.
std::size_t eventLoopThreads(const ServerOptions& options);

// Logs the two starting lines, starts the UDP listener as a task of its own
// and the TCP listener, calls `options.listening` once both are bound, and
// runs the context on `threads` threads, the calling one included. A
// listener that fails logs its fatal line, which ends the process with
// status 1. SIGTERM and SIGINT stop the service: both listeners stop taking
// queries, and once every query taken is answered (or the stop limit has
// passed) the context stops and this returns.
// UDP hands each receive's queries to `handler` together; TCP hands each
// query as a batch of one. The handler lives as long as the process.
void startDNSServer(asio::io_context& context, Logger& log, query::QueryBatchHandler& handler,
                    const ServerOptions& options = {});

}  // namespace kestrum::transport
