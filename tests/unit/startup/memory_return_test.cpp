// Memory is handed back only after an interval with few queries.
#include <gtest/gtest.h>

#include <cstdint>

#include "startup/memory_return.hpp"

namespace kestrum {
namespace {

TEST(MemoryReturn, ReleasesCachesOnlyAfterAQuietInterval) {
    int releases = 0;
    MemoryReturn memory([&releases] { ++releases; }, {.quietQueries = 10});
    struct Interval {
        int queries;
        bool handedBack;
    };
    // Busy, busy, quiet, idle, busy again, just below the quiet level.
    const Interval intervals[] = {{10, false}, {500, false}, {9, true}, {0, true}, {10, false}, {9, true}};
    int expectedReleases = 0;
    for (const Interval& interval : intervals) {
        for (int i = 0; i < interval.queries; ++i) memory.noteQuery();
        EXPECT_EQ(memory.check(), interval.handedBack) << interval.queries;
        if (interval.handedBack) ++expectedReleases;
        EXPECT_EQ(releases, expectedReleases) << interval.queries;
    }
}

}  // namespace
}  // namespace kestrum
