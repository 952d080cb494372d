/*
 * Checks the counter numbering and the concurrent adding. Labelled counters are reached through
 * functions that turn a protocol and outcome, a report result or a close reason into a Counter,
 * whose value is also its index in Totals. One test proves that these indexes do not collide, the
 * other that no add is lost when many threads share one Counters object.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "metrics/counters.hpp"

namespace kestrum::metrics {
namespace {

TEST(Counters, EveryLabelledCounterHasASlotOfItsOwn) {
    std::set<std::size_t> slots;
    for (std::size_t p = 0; p < 2; ++p) {
        for (std::size_t o = 0; o < kOutcomes; ++o) {
            slots.insert(static_cast<std::size_t>(queryCounter(static_cast<Protocol>(p), static_cast<Outcome>(o))));
        }
    }
    for (std::size_t r = 0; r < kReportResults; ++r) {
        slots.insert(static_cast<std::size_t>(reportCounter(static_cast<ReportResult>(r))));
    }
    for (std::size_t r = 0; r < kCloseReasons; ++r) {
        slots.insert(static_cast<std::size_t>(closedCounter(static_cast<CloseReason>(r))));
    }
    for (Counter c : {Counter::databaseReadRetries, Counter::databaseReadsFailed, Counter::tcpConnectionsAccepted,
                      Counter::udpRepliesDropped, Counter::tcpRepliesDropped, Counter::intakePauses}) {
        slots.insert(static_cast<std::size_t>(c));
    }
    // The set drops duplicates, so kCounters distinct values that are all below kCounters fill the
    // slots exactly, with no gap and no sharing.
    EXPECT_EQ(slots.size(), kCounters);
    EXPECT_LT(*slots.rbegin(), kCounters);
}

TEST(Counters, AddsFromManyThreadsSumExactly) {
    Counters counters;
    constexpr int kThreads = 24;  // more than there are shards
    constexpr int kAdds = 10'000;
    {
        // std::jthread joins when destroyed, so the end of this block waits for all the adds.
        // Reading the totals earlier could miss some.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // `counters` is shared by reference, but `t` is copied because the loop goes on
            // changing it.
            threads.emplace_back([&counters, t] {
                for (int i = 0; i < kAdds; ++i) {
                    counters.add(queryCounter(Protocol::udp, Outcome::answer));
                    // Only the 12 even-numbered threads add here, 3 at a time, for 12 * 10000 * 3
                    // = 360000.
                    if (t % 2 == 0) counters.add(Counter::databaseReadRetries, 3);
                }
            });
        }
    }
    const Totals totals = counters.totals();
    EXPECT_EQ(totals[static_cast<std::size_t>(queryCounter(Protocol::udp, Outcome::answer))],
              std::uint64_t{kThreads} * kAdds);
    EXPECT_EQ(totals[static_cast<std::size_t>(Counter::databaseReadRetries)], std::uint64_t{kThreads / 2} * kAdds * 3);
    EXPECT_EQ(totals[static_cast<std::size_t>(queryCounter(Protocol::tcp, Outcome::answer))], 0u);
}

}  // namespace
}  // namespace kestrum::metrics
