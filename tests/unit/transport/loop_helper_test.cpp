/*
 * Checks both sides of LoopHelper: it must get handlers run while the loop's only thread is held
 * up, and must stay away while that thread keeps up. Each test joins the loop thread inside the
 * helper's scope, so the helper lives as long as the loop runs and is gone before the results are
 * read.
 */
#include "transport/loop_helper.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>

namespace kestrum::transport {
namespace {

using namespace std::chrono_literals;

TEST(LoopHelper, RunsTheLoopWhileALongHandlerHoldsItsThread) {
    asio::io_context context;
    auto work = asio::make_work_guard(context);
    std::atomic<bool> laterRan{false};
    bool laterRanDuringTheLongOne = false;
    asio::post(context, [&] {
        // Busy on the CPU, as a lookup through a huge list is; bounded.
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (!laterRan.load() && std::chrono::steady_clock::now() < limit) {
        }
        // Read before this handler returns: afterwards the loop thread could run the other one
        // itself, which would prove nothing.
        laterRanDuringTheLongOne = laterRan.load();
        work.reset();
    });
    asio::post(context, [&] { laterRan.store(true); });
    std::thread loop([&] { context.run(); });
    {
        LoopHelper helper(context, {loop.native_handle()});
        loop.join();
    }
    EXPECT_TRUE(laterRanDuringTheLongOne);
}

TEST(LoopHelper, StaysOutWhileTheLoopHasTimeToSpare) {
    asio::io_context context;
    auto work = asio::make_work_guard(context);
    std::mutex mutex;
    // Locked because a helper that did step in would insert from a second thread.
    std::set<std::thread::id> ranOn;
    asio::steady_timer timer(context);
    int ticks = 0;
    // A light, steady load: a short handler every millisecond for 300 ms.
    std::function<void()> tick = [&] {
        {
            std::lock_guard lock(mutex);
            ranOn.insert(std::this_thread::get_id());
        }
        if (++ticks == 300) return work.reset();
        // Armed only at the end of a tick, so two ticks never overlap and `ticks` needs no lock.
        timer.expires_after(1ms);
        timer.async_wait([&](const boost::system::error_code&) { tick(); });
    };
    asio::post(context, tick);
    std::thread loop([&] { context.run(); });
    // Taken before the join, after which the thread object no longer has this id.
    const auto loopId = loop.get_id();
    {
        LoopHelper helper(context, {loop.native_handle()});
        loop.join();
    }
    EXPECT_EQ(ranOn, std::set<std::thread::id>{loopId});
}

}  // namespace
}  // namespace kestrum::transport
