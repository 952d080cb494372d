/*
 * Threads are dealt shards in turn on first use, the 17th sharing with the first, and a read adds
 * the shards up slot by slot.
 */
#include "metrics/counters.hpp"

namespace kestrum::metrics {

std::size_t Counters::shardOfThisThread() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shard;
}

// Shards are read one after another, so the sums are not one instant's snapshot.
Totals Counters::totals() const {
    Totals sums{};
    for (const Shard& shard : shards_) {
        for (std::size_t i = 0; i < kCounters; ++i) sums[i] += shard.values[i].load(std::memory_order_relaxed);
    }
    return sums;
}

Counters& processCounters() {
    static Counters counters;
    return counters;
}

}  // namespace kestrum::metrics
