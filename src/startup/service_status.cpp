/*
 * A thread of its own repeats a round: wait a period, ask everyThreadTurns() whether the loop
 * still runs, write the metrics file, then send the status line and, if the loop turned, the
 * watchdog's feed. stopThread() sets finishing_ under mutex_, wakes the wait and joins. finish()
 * writes the file once more after the join, so the two threads do not write at the same time.
 */
#include "startup/service_status.hpp"

#include <pthread.h>

#include <algorithm>

#include "common/log.hpp"
#include "metrics/exposition.hpp"
#include "metrics/process_gauges.hpp"
#include "startup/heartbeat.hpp"

namespace kestrum {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t sum(const metrics::Totals& totals, std::initializer_list<metrics::Counter> counters) {
    std::uint64_t total = 0;
    for (const metrics::Counter counter : counters) total += totals[static_cast<std::size_t>(counter)];
    return total;
}

}  // namespace

// Answered and hits add up UDP and TCP; hits are the `answer` outcome alone, so they are part of
// answered too. Entries lost add three report results: 5 failed, 2 timed out and 1 over budget
// give 8.
std::string statusLine(const metrics::Totals& totals) {
    using metrics::Outcome;
    using metrics::Protocol;
    using metrics::ReportResult;
    std::uint64_t answered = 0;
    for (const Protocol protocol : {Protocol::udp, Protocol::tcp}) {
        for (const Outcome outcome : {Outcome::answer, Outcome::nxdomain, Outcome::refused, Outcome::servfail,
                                      Outcome::formerr, Outcome::notimp}) {
            answered += totals[static_cast<std::size_t>(metrics::queryCounter(protocol, outcome))];
        }
    }
    const std::uint64_t hits = sum(totals, {metrics::queryCounter(Protocol::udp, Outcome::answer),
                                            metrics::queryCounter(Protocol::tcp, Outcome::answer)});
    const std::uint64_t lost = sum(totals, {metrics::reportCounter(ReportResult::failed),
                                            metrics::reportCounter(ReportResult::timed_out),
                                            metrics::reportCounter(ReportResult::over_budget)});
    return formatMessage("Queries answered: %d, hits: %d, entries lost: %d, failed reads: %d",
                         {answered, hits, lost, totals[static_cast<std::size_t>(metrics::Counter::databaseReadsFailed)]});
}

ServiceStatus::ServiceStatus(asio::io_context& context, std::size_t threads, Logger& log, Settings settings)
    : context_(context),
      threads_(threads),
      log_(log),
      settings_(std::move(settings)),
      file_(settings_.metricsPath, log),
      thread_([this] { run(); }) {
    // Linux takes at most 15 characters here; this name has 14.
    pthread_setname_np(thread_.native_handle(), "kestrum-status");
}

ServiceStatus::~ServiceStatus() { stopThread(); }

void ServiceStatus::finish() {
    stopThread();
    writeMetrics();
}

void ServiceStatus::stopThread() {
    {
        std::lock_guard lock(mutex_);
        finishing_ = true;
    }
    wake_.notify_one();
    // After finish(), the destructor comes here again and finds nothing to join.
    if (thread_.joinable()) thread_.join();
}

void ServiceStatus::writeMetrics() {
    const auto backlog = log_.backlog();
    const metrics::Gauges gauges{.logLinesWaiting = backlog.lines,
                                 .logBytesWaiting = backlog.bytes,
                                 .residentMemoryBytes = metrics::residentMemoryBytes(),
                                 .openFileDescriptors = metrics::openFileDescriptors(),
                                 .startTimeSeconds = static_cast<std::int64_t>(settings_.startTime)};
    file_.write(metrics::expositionText(metrics::processCounters().totals(), gauges));
}

void ServiceStatus::run() {
    // Fed at a third of the watchdog's interval at least, so one late round
    // does not yet get the service restarted.
    auto period = settings_.period;
    // A 9 s watchdog gives 3 s rounds; with 30 s the default 5 s period is already shorter than a
    // third.
    if (settings_.watchdog) period = std::min(period, *settings_.watchdog / 3);
    const auto heartbeatLimit = std::min(period, std::chrono::milliseconds(1000));
    std::unique_lock lock(mutex_);
    for (;;) {
        // The predicate is tested before sleeping, so a stop requested during a round is seen at
        // once.
        if (wake_.wait_for(lock, period, [this] { return finishing_; })) return;
        // Unlocked for the round, so stopThread() can set finishing_ meanwhile; its join still
        // waits for the round to end.
        lock.unlock();
        const bool turning = everyThreadTurns(context_, threads_, heartbeatLimit);
        writeMetrics();
        if (settings_.notify) {
            settings_.notify("STATUS=" + statusLine(metrics::processCounters().totals()));
            // A stuck loop withholds only this message; the file and the status line stay current.
            if (settings_.watchdog && turning) settings_.notify("WATCHDOG=1");
        }
        lock.lock();
    }
}

}  // namespace kestrum
