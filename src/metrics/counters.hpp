// The process's counters: always on, bumped on the query path without a lock
// (each thread adds to a shard of its own), summed only when read.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

namespace kestrum::metrics {

enum class Protocol : std::size_t { udp, tcp };

// What became of one query. `dropped`: no reply at all.
enum class Outcome : std::size_t { answer, nxdomain, refused, servfail, formerr, notimp, dropped };
inline constexpr std::size_t kOutcomes = 7;

// How one activity report ended. `sent`: the request went out whole and the
// service answered it; `timed_out`: the report's bound passed (waiting for a
// connection or for the service); `over_budget`: the entry was dropped at
// once because the hits waiting for their reports held their memory budget.
enum class ReportResult : std::size_t { sent, failed, timed_out, over_budget };
inline constexpr std::size_t kReportResults = 4;

// Why the server closed a TCP connection.
enum class CloseReason : std::size_t { deadline, cap, message_limit, client, stop };
inline constexpr std::size_t kCloseReasons = 5;

enum class Counter : std::size_t {
    // kQueries first: protocol * kOutcomes + outcome.
    reportsFirst = 2 * kOutcomes,
    databaseReadRetries = reportsFirst + kReportResults,
    databaseReadsFailed,
    tcpConnectionsAccepted,
    tcpClosedFirst,
    udpRepliesDropped = tcpClosedFirst + kCloseReasons,
    tcpRepliesDropped,
    intakePauses,
    count,
};
inline constexpr std::size_t kCounters = static_cast<std::size_t>(Counter::count);

constexpr Counter queryCounter(Protocol protocol, Outcome outcome) {
    return static_cast<Counter>(static_cast<std::size_t>(protocol) * kOutcomes + static_cast<std::size_t>(outcome));
}
constexpr Counter reportCounter(ReportResult result) {
    return static_cast<Counter>(static_cast<std::size_t>(Counter::reportsFirst) + static_cast<std::size_t>(result));
}
constexpr Counter closedCounter(CloseReason reason) {
    return static_cast<Counter>(static_cast<std::size_t>(Counter::tcpClosedFirst) + static_cast<std::size_t>(reason));
}

using Totals = std::array<std::uint64_t, kCounters>;

class Counters {
public:
    // Relaxed: a counter orders nothing. A thread keeps to its shard, so the
    // cache line stays with its core.
    void add(Counter counter, std::uint64_t amount = 1) {
        shards_[shardOfThisThread()].values[static_cast<std::size_t>(counter)].fetch_add(
            amount, std::memory_order_relaxed);
    }

    Totals totals() const;

private:
    static constexpr std::size_t kShards = 16;  // threads beyond it share shards, still exactly
    struct alignas(64) Shard {
        std::array<std::atomic<std::uint64_t>, kCounters> values{};
    };
    static std::size_t shardOfThisThread();

    std::array<Shard, kShards> shards_;
};

// The process's counters, alive until exit.
Counters& processCounters();

inline void count(Counter counter, std::uint64_t amount = 1) { processCounters().add(counter, amount); }
inline void countQuery(Protocol protocol, Outcome outcome) { count(queryCounter(protocol, outcome)); }
inline void countReport(ReportResult result) { count(reportCounter(result)); }
inline void countClosed(CloseReason reason) { count(closedCounter(reason)); }

}  // namespace kestrum::metrics
