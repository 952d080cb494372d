#include "common/completion.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace kestrum {
namespace {

using namespace std::chrono_literals;

// A parked coroutine counts as work: its event loop keeps running (it has
// nothing else to do) until another thread posts the completion, and the
// coroutine then resumes on the loop, not on the thread that posted.
TEST(Completion, KeepsItsLoopRunningUntilPostedFromAnotherThread) {
    asio::io_context io;
    std::promise<Completion> parked;
    std::atomic<bool> resumed = false;
    std::thread::id resumedOn;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await suspendUntilPosted([&](Completion done) { parked.set_value(std::move(done)); });
            resumedOn = std::this_thread::get_id();
            resumed = true;
        },
        asio::detached);
    auto ran = std::async(std::launch::async, [&] {
        io.run();
        return std::this_thread::get_id();
    });

    std::optional<Completion> done = parked.get_future().get();
    EXPECT_EQ(ran.wait_for(200ms), std::future_status::timeout) << "the loop ran out of work while the coroutine waited";
    EXPECT_FALSE(resumed);

    done->post();
    done->post();  // a second post does nothing
    ASSERT_EQ(ran.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(resumed);
    EXPECT_EQ(resumedOn, ran.get());
}

}  // namespace
}  // namespace kestrum
