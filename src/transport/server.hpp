// Starting the DNS service: both listeners on one event loop.
#pragma once

#include <cstddef>
#include <functional>

#include "common/asio.hpp"
#include "transport/intake.hpp"
#include "transport/listen_address.hpp"

namespace kestrum {
class Logger;
}

namespace kestrum::transport {

struct ServerOptions {
    ListenAddress udp;  // port 53 of every local address
    ListenAddress tcp;
    std::size_t threads = 0;  // 0: one per core
    std::function<void()> listening;  // called once, when both listeners are bound
};

// Logs the two starting lines, starts the UDP listener as a task of its own
// and the TCP listener, calls `options.listening` once both are bound, and
// runs the context on `threads` threads, the calling one included. A
// listener that fails logs its fatal line, which ends the process with
// status 1; otherwise this does not return.
// UDP hands each receive's queries to `handler` together; TCP hands each
// query as a batch of one. The handler lives as long as the process.
void startDNSServer(asio::io_context& context, Logger& log, query::QueryBatchHandler& handler,
                    const ServerOptions& options = {});

}  // namespace kestrum::transport
