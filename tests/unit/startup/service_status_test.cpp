/*
 * Checks that a heartbeat passes only while the threads of an event loop can run handlers, and
 * that the service status feeds a watchdog by that rule. Loop runs an io_context on real threads
 * and can block one of them in a handler; the tests hold it, look, release it and look again.
 * Notifications gathers what the status sends, so that counts can be compared before and after.
 * The status line is checked apart from this, on totals filled in by hand.
 */
#include "startup/service_status.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "startup/heartbeat.hpp"
#include "transport/loop_helper.hpp"
#include "support/file_text.hpp"
#include "support/temp_directory.hpp"

namespace kestrum {
namespace {

using namespace std::chrono_literals;

// An event loop on `threads` threads, one of which a test may hold.
class Loop {
public:
    explicit Loop(std::size_t threads) {
        for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { context.run(); });
    }
    // The held handler must end first: stop() does not interrupt a running handler, and the join
    // would wait for it without end. The join itself follows this body, when threads_ is
    // destroyed.
    ~Loop() {
        release();
        work_.reset();
        context.stop();
    }
    // Holds one thread in a handler until release(), asleep or busy on the CPU.
    void holdOneThread(bool onTheCpu = false) {
        // Set before the post, since a handler that started earlier would see false and return at
        // once.
        held_ = true;
        asio::post(context, [this, onTheCpu] {
            while (held_) {
                if (!onTheCpu) std::this_thread::sleep_for(5ms);
            }
        });
    }
    std::vector<std::thread::native_handle_type> threadHandles() {
        std::vector<std::thread::native_handle_type> handles;
        for (auto& thread : threads_) handles.push_back(thread.native_handle());
        return handles;
    }
    void release() { held_ = false; }

    asio::io_context context;

private:
    // Keeps run() from returning while no handler is queued. threads_ is declared last, so it
    // starts after the members the threads use and is joined before they are destroyed.
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(context);
    std::atomic<bool> held_{false};
    std::vector<std::jthread> threads_;
};

TEST(Heartbeat, ProvesEveryThreadTurnsAndFailsWhileOneIsStuck) {
    Loop loop(3);
    EXPECT_TRUE(everyThreadTurns(loop.context, 3, 1000ms));
    loop.holdOneThread();
    EXPECT_FALSE(everyThreadTurns(loop.context, 3, 200ms));
    loop.release();
    EXPECT_TRUE(everyThreadTurns(loop.context, 3, 1000ms));
}

TEST(Heartbeat, TheLoopHelperDoesNotStandInForAStuckThread) {
    Loop loop(1);
    transport::LoopHelper helper(loop.context, loop.threadHandles());
    EXPECT_TRUE(everyThreadTurns(loop.context, 1, 1000ms));
    loop.holdOneThread(true);
    // Work posted now runs once the helper has joined the loop.
    std::atomic<bool> helped{false};
    asio::post(loop.context, [&] { helped = true; });
    // The only loop thread is busy, so the helper has to run the posted work; the limit keeps the
    // test from hanging if it never does.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!helped && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(helped);
    // The helper is running the loop's handlers by now, yet the answer must still be false.
    EXPECT_FALSE(everyThreadTurns(loop.context, 1, 300ms));
    loop.release();
    EXPECT_TRUE(everyThreadTurns(loop.context, 1, 1000ms));
}

TEST(StatusLine, CountsAnsweredQueriesHitsLostEntriesAndFailedReads) {
    metrics::Totals totals{};
    const auto at = [&](metrics::Counter c) -> std::uint64_t& { return totals[static_cast<std::size_t>(c)]; };
    at(metrics::queryCounter(metrics::Protocol::udp, metrics::Outcome::answer)) = 5;
    at(metrics::queryCounter(metrics::Protocol::tcp, metrics::Outcome::answer)) = 2;
    at(metrics::queryCounter(metrics::Protocol::udp, metrics::Outcome::refused)) = 3;
    at(metrics::queryCounter(metrics::Protocol::tcp, metrics::Outcome::dropped)) = 4;  // not answered
    at(metrics::reportCounter(metrics::ReportResult::sent)) = 6;
    at(metrics::reportCounter(metrics::ReportResult::timed_out)) = 1;
    at(metrics::reportCounter(metrics::ReportResult::over_budget)) = 1;
    at(metrics::Counter::databaseReadsFailed) = 9;
    // Answered is 5 + 2 + 3 = 10, refusals included and the 4 dropped left out. The 7 hits match
    // the 5 + 2 with the answer outcome, and the 2 lost entries are 1 timed out + 1 over budget.
    EXPECT_EQ(statusLine(totals), "Queries answered: 10, hits: 7, entries lost: 2, failed reads: 9");
}

class Notifications {
public:
    void add(const std::string& message) {
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
    }
    std::size_t count(std::string_view prefix) {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& m : messages_) n += m.starts_with(prefix);
        return n;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

TEST(ServiceStatus, WritesTheCountersAndFeedsTheWatchdogOnlyWhileEveryThreadTurns) {
    const test_support::TempDirectory temp;
    const auto path = temp.path() / "run" / "metrics.prom";
    Logger log;
    Loop loop(2);
    // Declared before status, whose callback refers to it, so that it is destroyed after status.
    Notifications notes;
    ServiceStatus::Settings settings;
    settings.metricsPath = path.string();
    settings.period = 50ms;
    settings.watchdog = 600ms;  // fed every 50 ms, a third of it at most
    settings.notify = [&notes](const std::string& message) { notes.add(message); };
    settings.startTime = 1'800'000'000;
    ServiceStatus status(loop.context, 2, log, settings);

    // Polls up to 200 times at 10 ms, so for about 2 s, then tests the condition a last time.
    const auto waitFor = [](auto condition) {
        for (int i = 0; i < 200 && !condition(); ++i) std::this_thread::sleep_for(10ms);
        return condition();
    };
    ASSERT_TRUE(waitFor([&] { return notes.count("WATCHDOG=1") >= 2; }));
    EXPECT_GE(notes.count("STATUS=Queries answered: "), 2u);
    EXPECT_NE(test_support::fileText(path).find("\nprocess_start_time_seconds 1800000000\n"), std::string::npos);

    loop.holdOneThread();
    std::this_thread::sleep_for(300ms);  // a round under way when the thread was taken may still succeed
    const std::size_t fedWhileStuck = notes.count("WATCHDOG=1");
    const std::size_t statusWhileStuck = notes.count("STATUS=");
    // Ten periods of 50 ms, so feeding that still went on would show in the count.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(notes.count("WATCHDOG=1"), fedWhileStuck) << "fed while a thread was stuck";
    EXPECT_GT(notes.count("STATUS="), statusWhileStuck) << "the status goes on";
    loop.release();
    EXPECT_TRUE(waitFor([&] { return notes.count("WATCHDOG=1") > fedWhileStuck; }));

    // With the old file gone, the text found below must have been written after this line.
    std::filesystem::remove(path);
    status.finish();
    EXPECT_NE(test_support::fileText(path).find("# TYPE kestrum_dns_queries_total counter\n"), std::string::npos)
        << "the last write at the end";
}

}  // namespace
}  // namespace kestrum
