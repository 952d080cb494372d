#include "transport/connection_cap.hpp"

#include <gtest/gtest.h>

namespace kestrum::transport {
namespace {

TEST(TcpConnectionCap, LeavesHalfToReportsAndAReserveAndNeverFallsToZero) {
    struct Case {
        std::size_t openFiles, threads, cap;
    };
    const Case cases[] = {
        {65536, 2, 32720},  // the unit's limit, as the README states it
        {1024, 8, 416},
        {256, 2, 80},
        {96, 2, 1},  // the reserve takes everything: TCP still gets one
        {0, 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tcpConnectionCap(c.openFiles, c.threads), c.cap) << c.openFiles << " files, " << c.threads;
    }
}

}  // namespace
}  // namespace kestrum::transport
