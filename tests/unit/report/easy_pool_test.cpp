#include "report/easy_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace kestrum::report {
namespace {

// A handle comes back for the next report with nothing of the last one's
// options left, and no more than the limit are kept.
TEST(EasyPool, HandsBackResetHandlesAndKeepsAtMostItsLimit) {
    EasyPool pool(2);
    int marker = 0;
    std::vector<CURL*> made;
    std::vector<EasyHandle> taken;
    for (int i = 0; i < 3; ++i) {
        taken.push_back(pool.take());
        ASSERT_TRUE(taken.back());
        made.push_back(taken.back().get());
        curl_easy_setopt(made.back(), CURLOPT_PRIVATE, &marker);
    }
    for (auto& easy : taken) pool.giveBack(std::move(easy));
    pool.giveBack(EasyHandle());
    EXPECT_EQ(pool.idleCount(), 2u);

    for (int i = 0; i < 2; ++i) {
        EasyHandle again = pool.take();
        ASSERT_TRUE(again);
        EXPECT_NE(std::find(made.begin(), made.end(), again.get()), made.end());
        void* left = &marker;
        ASSERT_EQ(curl_easy_getinfo(again.get(), CURLINFO_PRIVATE, &left), CURLE_OK);
        EXPECT_EQ(left, nullptr);
    }
    EXPECT_EQ(pool.idleCount(), 0u);
    EXPECT_TRUE(pool.take());  // a new one once none is kept
}

}  // namespace
}  // namespace kestrum::report
