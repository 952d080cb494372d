// Reports never hold a thread: queries that need no report go on while
// reports wait, and a reporter going away resumes everyone waiting on it.
#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "report/http_activity_reporter.hpp"
#include "report_runner.hpp"
#include "test_service.hpp"

namespace kestrum::report {
namespace {

using namespace std::chrono_literals;
using test_support::EventLoop;
using test_support::TestService;

asio::awaitable<void> reportAndCount(HttpActivityReporter& reporter, std::string message,
                                     std::atomic<std::size_t>& ended) {
    co_await reporter.reportActivityLog("DNS", std::move(message));
    ++ended;
}

// Stands in for a query that needs no report: it yields to the loop once.
asio::awaitable<void> serveQuery(std::atomic<std::size_t>& served) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    ++served;
}

TEST(ReporterConcurrency, QueriesWithoutReportsGoOnWhileReportsHang) {
    TestService service(test_support::holdAll());
    std::atomic<std::size_t> reportsEnded = 0;
    std::atomic<std::size_t> queriesServed = 0;
    EventLoop loop(2);
    // The bound is far away: only the service's answer below ends the reports.
    HttpActivityReporter reporter(loop.io.get_executor(), {.endpoint = service.url(), .exchangeBound = 60s});

    for (int i = 0; i < 50; ++i) {
        asio::co_spawn(loop.io, reportAndCount(reporter, "hit " + std::to_string(i), reportsEnded), asio::detached);
    }
    bool reportsArrived = TestService::waitUntil([&] { return service.requests().size() == 50; }, 10s);

    for (int i = 0; i < 200; ++i) asio::co_spawn(loop.io, serveQuery(queriesServed), asio::detached);
    bool queriesDone = TestService::waitUntil([&] { return queriesServed == 200; }, 10s);
    std::size_t endedMeanwhile = reportsEnded;

    service.answerHeld(test_support::kOk);
    TestService::waitUntil([&] { return reportsEnded == 50; }, 10s);
    loop.stop();

    EXPECT_TRUE(reportsArrived);
    EXPECT_TRUE(queriesDone);
    EXPECT_EQ(endedMeanwhile, 0u);
    EXPECT_EQ(reportsEnded, 50u);
    EXPECT_EQ(service.connectionsAccepted(), 50u);
}

// Callers on two event loops, each run by two threads, share one reporter
// whose connections live on the first.
TEST(ReporterConcurrency, ServesCallersOnSeveralEventLoops) {
    TestService service(test_support::answerAll(test_support::kOk));
    std::atomic<std::size_t> ended = 0;
    EventLoop first(2);
    EventLoop second(2);
    HttpActivityReporter reporter(first.io.get_executor(), test_support::settingsFor(service.url()));

    for (int i = 0; i < 40; ++i) {
        auto& loop = i % 2 == 0 ? first : second;
        asio::co_spawn(loop.io, reportAndCount(reporter, "m" + std::to_string(i), ended), asio::detached);
    }
    TestService::waitUntil([&] { return ended == 40; }, 10s);
    first.stop();
    second.stop();

    EXPECT_EQ(ended, 40u);
    auto bodies = service.bodies();
    EXPECT_EQ(std::set<std::string>(bodies.begin(), bodies.end()).size(), 40u);
}

TEST(ReporterConcurrency, DestroyingTheReporterResumesWaitingCallers) {
    TestService service(test_support::holdAll());
    std::atomic<std::size_t> ended = 0;
    EventLoop loop(1);
    auto reporter = std::make_unique<HttpActivityReporter>(
        loop.io.get_executor(), ReporterSettings{.endpoint = service.url(), .exchangeBound = 60s});

    for (int i = 0; i < 3; ++i) {
        asio::co_spawn(loop.io, reportAndCount(*reporter, "pending", ended), asio::detached);
    }
    ASSERT_TRUE(TestService::waitUntil([&] { return service.requests().size() == 3; }, 10s));
    reporter.reset();
    TestService::waitUntil([&] { return ended == 3; }, 10s);
    loop.stop();

    EXPECT_EQ(ended, 3u);
}

}  // namespace
}  // namespace kestrum::report
