#include "transport/server.hpp"

#include <exception>
#include <thread>
#include <vector>

#include "common/log.hpp"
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

void startDNSServer(asio::io_context& context, Logger& log, query::QueryHandlerFunction handler,
                    query::QueryBatchFunction batchHandler, const ServerOptions& options) {
    log.printf("[DNS] Starting DNS server on UDP %s", options.udp.text());
    asio::co_spawn(context, runUdpListener(options.udp, std::move(batchHandler)), [&log](std::exception_ptr e, Error error) {
        log.fatal("[DNS] UDP Listen error: %v (Maybe run as root?)", failureOf(e, std::move(error)));
    });

    log.printf("[DNS] Starting DNS server on TCP %s", options.tcp.text());
    asio::co_spawn(context, runTcpListener(options.tcp, std::move(handler)), [&log](std::exception_ptr e, Error error) {
        log.fatal("[DNS] TCP Listen error: %v", failureOf(e, std::move(error)));
    });

    std::size_t threads = options.threads != 0 ? options.threads : std::thread::hardware_concurrency();
    if (threads == 0) threads = 1;
    std::vector<std::jthread> workers;
    for (std::size_t i = 1; i < threads; ++i) workers.emplace_back([&context] { context.run(); });
    context.run();  // the calling thread is one of the loop's threads
}

}  // namespace kestrum::transport
