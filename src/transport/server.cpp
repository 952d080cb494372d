#include "transport/server.hpp"

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <exception>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/open_file_limit.hpp"
#include "transport/connection_cap.hpp"
#include "transport/loop_helper.hpp"
#include "transport/tcp_listener.hpp"
#include "transport/udp_listener.hpp"

namespace kestrum::transport {
namespace {

// The listener's error, or what escaped it (only an allocation failure can).
Error failureOf(std::exception_ptr exception, MaybeError error) {
    if (!exception) return error.value_or(Error{"stopped"});
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& e) {
        return Error{e.what()};
    } catch (...) {
        return Error{"unknown failure"};
    }
}

}  // namespace

std::size_t eventLoopThreads(const ServerOptions& options) {
    if (options.threads != 0) return options.threads;
    // One core is left to the rest of the host (the management application,
    // which writes the records and takes every report, our log writer, on a
    // small host the clients) and to the loop's helper, which takes it only
    // while the loop's threads are held up. A thread always in the loop on
    // it took smaller batches and woke the others for each: fewer answers a
    // second on two cores, and more CPU for each.
    const std::size_t cores = std::thread::hardware_concurrency();
    return cores > 1 ? cores - 1 : 1;
}

void startDNSServer(asio::io_context& context, Logger& log, query::QueryBatchHandler& handler,
                    const ServerOptions& options) {
    const std::size_t threads = eventLoopThreads(options);
    // Whichever listener is bound second tells the caller the service is up.
    auto bound = std::make_shared<std::atomic<int>>(0);
    const auto onBound = [bound, listening = options.listening] {
        if (bound->fetch_add(1) == 1 && listening) listening();
    };
    // The listeners that have ended after a stop; the second one ends the loop.
    StopSignal stop;
    std::atomic<int> stopped{0};
    const auto onStopped = [&context, &stopped] {
        if (stopped.fetch_add(1) == 1) context.stop();
    };

    log.printf("[DNS] Starting DNS server on UDP %s", options.udp.text());
    asio::co_spawn(context, runUdpListener(options.udp, handler, onBound, &stop, options.waitingWork),
                   [&log, onStopped](std::exception_ptr e, MaybeError error) {
        if (!e && !error) return onStopped();
        log.fatal("[DNS] UDP Listen error: %v (Maybe run as root?)", failureOf(e, std::move(error)));
    });

    log.printf("[DNS] Starting DNS server on TCP %s", options.tcp.text());
    ConnectionLimits tcpLimits;
    // The helper is a loop thread too when it joins.
    tcpLimits.maxConnections =
        tcpConnectionCap(openFileLimit().value_or(std::numeric_limits<std::size_t>::max()), threads + 1);
    tcpLimits.stopDrainLimit = options.stopLimit;
    tcpLimits.waitingWork = options.waitingWork;
    asio::co_spawn(context, runTcpListener(options.tcp, handler, tcpLimits, onBound, &stop),
                   [&log, onStopped](std::exception_ptr e, MaybeError error) {
                       if (!e && !error) return onStopped();
                       log.fatal("[DNS] TCP Listen error: %v", failureOf(e, std::move(error)));
                   });

    // SIGHUP keeps its default action.
    asio::signal_set signals(context, SIGINT, SIGTERM);
    asio::steady_timer stopLimit(context);
    signals.async_wait([&](const boost::system::error_code& error, int) {
        if (error) return;
        if (options.stopping) options.stopping();
        stop.request();
        // A UDP reply waiting for send room has no bound of its own.
        stopLimit.expires_after(options.stopLimit + std::chrono::milliseconds(500));
        stopLimit.async_wait([&context](const boost::system::error_code& e) {
            if (!e) context.stop();
        });
    });

    std::vector<std::jthread> workers;
    for (std::size_t i = 1; i < threads; ++i) workers.emplace_back([&context] { context.run(); });
    std::vector<std::thread::native_handle_type> loopThreads{pthread_self()};
    for (auto& worker : workers) loopThreads.push_back(worker.native_handle());
    LoopHelper helper(context, loopThreads);
    context.run();  // the calling thread is one of the loop's threads
}

}  // namespace kestrum::transport
