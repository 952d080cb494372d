#include "transport/server.hpp"

#include <atomic>
#include <exception>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/open_file_limit.hpp"
#include "transport/connection_cap.hpp"
#include "transport/tcp_listener.hpp"
#include "transport/udp_listener.hpp"

namespace kestrum::transport {
namespace {

// The listener's error, or what escaped it (only an allocation failure can).
Error failureOf(std::exception_ptr exception, Error error) {
    if (!exception) return error;
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& e) {
        return Error{e.what()};
    } catch (...) {
        return Error{"unknown failure"};
    }
}

}  // namespace

void startDNSServer(asio::io_context& context, Logger& log, query::QueryBatchHandler& handler,
                    const ServerOptions& options) {
    std::size_t threads = options.threads != 0 ? options.threads : std::thread::hardware_concurrency();
    if (threads == 0) threads = 1;
    // Whichever listener is bound second tells the caller the service is up.
    auto bound = std::make_shared<std::atomic<int>>(0);
    const auto onBound = [bound, listening = options.listening] {
        if (bound->fetch_add(1) == 1 && listening) listening();
    };

    log.printf("[DNS] Starting DNS server on UDP %s", options.udp.text());
    asio::co_spawn(context, runUdpListener(options.udp, handler, onBound),
                   [&log](std::exception_ptr e, Error error) {
        log.fatal("[DNS] UDP Listen error: %v (Maybe run as root?)", failureOf(e, std::move(error)));
    });

    log.printf("[DNS] Starting DNS server on TCP %s", options.tcp.text());
    ConnectionLimits tcpLimits;
    tcpLimits.maxConnections = tcpConnectionCap(openFileLimit().value_or(std::numeric_limits<std::size_t>::max()), threads);
    asio::co_spawn(context, runTcpListener(options.tcp, handler, tcpLimits, onBound),
                   [&log](std::exception_ptr e, Error error) {
                       log.fatal("[DNS] TCP Listen error: %v", failureOf(e, std::move(error)));
                   });

    std::vector<std::jthread> workers;
    for (std::size_t i = 1; i < threads; ++i) workers.emplace_back([&context] { context.run(); });
    context.run();  // the calling thread is one of the loop's threads
}

}  // namespace kestrum::transport
