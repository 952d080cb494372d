// Memory is handed back only after an interval with few queries.
#include <gtest/gtest.h>

#include <cstdint>

#include "startup/memory_return.hpp"

namespace kestrum {
namespace {

TEST(MemoryReturn, ReleasesCachesOnlyAfterAQuietInterval) {
    int releases = 0;
    MemoryReturn memory([&releases] { ++releases; }, [] { return std::size_t{0}; }, {.quietQueries = 10});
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

TEST(MemoryReturn, UnderLoadHandsBackOnlyWhatAPeakLeftBehind) {
    int releases = 0;
    std::size_t held = 0;
    MemoryReturn memory([&] { ++releases; held = 0; }, [&held] { return held; },
                        {.quietQueries = 10, .mostFreedHeldUnderLoad = 1000});
    struct Interval {
        std::size_t freedHeld;
        bool handedBack;
    };
    const Interval busyIntervals[] = {{0, false}, {1000, false}, {1001, true}, {0, false}, {50000, true}};
    int expectedReleases = 0;
    for (const Interval& interval : busyIntervals) {
        held = interval.freedHeld;
        for (int i = 0; i < 100; ++i) memory.noteQuery();
        EXPECT_EQ(memory.check(), interval.handedBack) << interval.freedHeld;
        if (interval.handedBack) ++expectedReleases;
        EXPECT_EQ(releases, expectedReleases) << interval.freedHeld;
    }
}

}  // namespace
}  // namespace kestrum
