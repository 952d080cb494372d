// What the service shows of itself while it runs: the counters in the metrics
// file, a status line and the watchdog's feed for systemd, all from a thread
// of their own so that a stuck event loop cannot fake them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/asio.hpp"
#include "metrics/counters.hpp"
#include "metrics/metrics_file.hpp"

namespace kestrum {
class Logger;

// The status line systemd shows ("systemctl status"), from the counters.
std::string statusLine(const metrics::Totals& totals);

class ServiceStatus {
public:
    struct Settings {
        std::string metricsPath = std::string(metrics::kMetricsFile);
        std::chrono::milliseconds period{5000};
        // Sends a notification ("STATUS=...", "WATCHDOG=1") to systemd;
        // empty when the service was not started by it.
        std::function<void(const std::string&)> notify;
        // The watchdog's interval, when systemd set one: it is fed only while
        // the event loop's threads all took a heartbeat within it.
        std::optional<std::chrono::milliseconds> watchdog;
        std::time_t startTime = std::time(nullptr);
    };

    // Watches `threads` threads running `context`.
    ServiceStatus(asio::io_context& context, std::size_t threads, Logger& log, Settings settings);
    // Stops the thread (see finish).
    ~ServiceStatus();
    ServiceStatus(const ServiceStatus&) = delete;
    ServiceStatus& operator=(const ServiceStatus&) = delete;

    // Stops the thread and writes the metrics file a last time.
    void finish();

private:
    void run();
    void stopThread();
    void writeMetrics();

    asio::io_context& context_;
    const std::size_t threads_;
    Logger& log_;
    const Settings settings_;
    metrics::MetricsFile file_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool finishing_ = false;
    std::thread thread_;  // last: starts once everything above exists
};

}  // namespace kestrum
