// Connection handling: pool limits, services that close, fail or stall.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "report/activity_body.hpp"
#include "report_runner.hpp"

namespace kestrum::report {
namespace {

using namespace std::chrono_literals;
using test_support::bodiesOf;
using test_support::RecordedRequest;
using test_support::ReportingSetup;
using test_support::Reply;
using test_support::TestService;

TEST(ReporterConnection, ReplacesAnIdleConnectionTheServiceClosed) {
    ReportingSetup setup([](const RecordedRequest&, std::size_t index) {
        return index == 0 ? Reply::answerAndClose(test_support::kOk) : Reply::answer(test_support::kOk);
    });
    auto& service = setup.service;

    ASSERT_EQ(setup.report({"before"}), 1u);
    ASSERT_TRUE(TestService::waitUntil([&] { return service.connectionsClosedByService() == 1; }));
    ASSERT_EQ(setup.report({"after"}), 1u);

    EXPECT_EQ(service.bodies(), bodiesOf({"before", "after"}));
    EXPECT_EQ(service.connectionsAccepted(), 2u);
}

// The service took the whole request and then dropped the connection
// without answering: the entry must not be sent a second time.
TEST(ReporterConnection, NeverResendsAnEntryWrittenOnAConnectionThatDied) {
    ReportingSetup setup([](const RecordedRequest&, std::size_t index) {
        return index == 1 ? Reply::close() : Reply::answer(test_support::kOk);
    });

    ASSERT_EQ(setup.report({"first"}), 1u);
    ASSERT_EQ(setup.report({"dropped"}), 1u);
    EXPECT_EQ(setup.service.bodies(), bodiesOf({"first", "dropped"}));

    ASSERT_EQ(setup.report({"third"}), 1u);
    EXPECT_EQ(setup.service.bodies(), bodiesOf({"first", "dropped", "third"}));
}

TEST(ReporterConnection, EndsAtOnceWhenTheServiceIsNotListening) {
    std::uint16_t freePort = 0;
    {
        int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
        freePort = ntohs(address.sin_port);
        ::close(probe);
    }
    test_support::EventLoop loop;
    // A bound far beyond the run limit: ending at all shows the refusal ended it.
    HttpActivityReporter reporter(loop.io.get_executor(),
                                  {.endpoint = "http://127.0.0.1:" + std::to_string(freePort) + "/api/internal/log/add",
                                   .exchangeBound = 60s});

    EXPECT_EQ(test_support::reportAll(loop, reporter, {"nobody"}, 10s), 1u);
}

TEST(ReporterConnection, GivesUpAtTheBoundWhenTheServiceNeverAnswers) {
    ReportingSetup setup(test_support::holdAll(), [](ReporterSettings& settings) { settings.exchangeBound = 300ms; });
    auto& service = setup.service;

    ASSERT_EQ(setup.report({"unanswered"}), 1u);
    EXPECT_EQ(service.bodies(), bodiesOf({"unanswered"}));
    // The abandoned connection is closed, not left in the pool.
    EXPECT_TRUE(TestService::waitUntil([&] { return service.connectionsEndedByClient() == 1; }));
}

TEST(ReporterConnection, SendsConcurrentReportsOnSeparateConnections) {
    ReportingSetup setup(test_support::holdAll());

    // Neither is answered before both have arrived.
    ASSERT_EQ(setup.reportHeld({"left", "right"}), 2u);

    auto requests = setup.service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].connection, requests[1].connection);
    auto expected = bodiesOf({"left", "right"});
    EXPECT_EQ((std::set<std::string>{requests[0].body(), requests[1].body()}),
              (std::set<std::string>(expected.begin(), expected.end())));
}

std::size_t openDescriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                  std::filesystem::directory_iterator()));
}

// Reports at once that do not share a write need a connection each;
// afterwards only two stay idle, and the others are closed, not merely shut
// down.
TEST(ReporterConnection, KeepsAtMostTwoIdleConnectionsToTheService) {
    const std::vector<std::vector<std::string>> rounds = {{"a", "b", "c"}, {"a", "b", "c", "d", "e", "f"}};
    for (const auto& atOnce : rounds) {
        SCOPED_TRACE(atOnce.size());
        ReportingSetup setup(test_support::holdAll(), [](ReporterSettings& settings) { settings.pipeline.maxGroup = 1; });
        auto& service = setup.service;
        ASSERT_EQ(setup.reportHeld({"x", "y"}), 2u);
        const std::size_t withTwoIdle = openDescriptors();

        ASSERT_EQ(setup.reportHeld(atOnce), atOnce.size());
        ASSERT_EQ(service.connectionsAccepted(), atOnce.size());
        EXPECT_TRUE(TestService::waitUntil([&] { return service.connectionsEndedByClient() == atOnce.size() - 2; }));
        EXPECT_TRUE(TestService::waitUntil([&] { return openDescriptors() == withTwoIdle; }, 5s))
            << openDescriptors() << " descriptors open, " << withTwoIdle << " with two idle connections";

        // The two kept connections serve the next two reports.
        ASSERT_EQ(setup.reportHeld({"d", "e"}), 2u);
        EXPECT_EQ(service.connectionsAccepted(), atOnce.size());
        EXPECT_EQ(service.connectionsEndedByClient(), atOnce.size() - 2);
    }
}

TEST(ReporterConnection, ClosesAConnectionIdleForTheTimeOut) {
    ReportingSetup setup(test_support::answerAll(test_support::kOk),
                         [](ReporterSettings& settings) { settings.idleTimeout = 200ms; });
    auto& service = setup.service;

    ASSERT_EQ(setup.report({"early"}), 1u);
    ASSERT_TRUE(TestService::waitUntil([&] { return service.connectionsEndedByClient() == 1; }));
    ASSERT_EQ(setup.report({"late"}), 1u);

    EXPECT_EQ(service.bodies(), bodiesOf({"early", "late"}));
    EXPECT_EQ(service.connectionsAccepted(), 2u);
}

// A reused connection is busy, not idle: the idle time-out must not cut it.
TEST(ReporterConnection, LeavesAReusedConnectionOpenPastTheIdleTimeOut) {
    ReportingSetup setup(
        [](const RecordedRequest&, std::size_t index) {
            return index == 0 ? Reply::answer(test_support::kOk) : Reply::hold();
        },
        [](ReporterSettings& settings) { settings.idleTimeout = 100ms; });
    auto& service = setup.service;

    ASSERT_EQ(setup.report({"first"}), 1u);
    std::size_t cutMeanwhile = 0;
    ASSERT_EQ(setup.reportHeld({"slow"},
                               [&] {
                                   std::this_thread::sleep_for(400ms);  // several idle time-outs pass
                                   cutMeanwhile = service.connectionsEndedByClient();
                               }),
              1u);

    EXPECT_EQ(service.requests().size(), 2u);
    EXPECT_EQ(cutMeanwhile, 0u);
    EXPECT_EQ(service.connectionsAccepted(), 1u);
}

TEST(ReporterBudget, IsHalfTheOpenFileLimit) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = std::min<rlim_t>(saved.rlim_max, 200);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
    const std::size_t budget = ReporterSettings{}.maxConnections;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_EQ(budget, small.rlim_cur / 2);
}

TEST(ReporterBudget, AReportWaitingForAConnectionTakesOneThatComesFree) {
    ReportingSetup setup(test_support::holdAll(), [](ReporterSettings& settings) {
        settings.maxConnections = 1;
        settings.exchangeBound = 10s;
    });
    auto& service = setup.service;
    auto ended = std::make_shared<std::atomic<std::size_t>>(0);
    for (const char* message : {"first", "second"}) test_support::startReport(setup.loop.io, setup.reporter, message, ended);

    ASSERT_TRUE(TestService::waitUntil([&] { return service.requests().size() == 1; }));
    std::this_thread::sleep_for(200ms);  // the second would have connected by now, were it allowed
    EXPECT_EQ(service.connectionsAccepted(), 1u);
    EXPECT_EQ(service.requests().size(), 1u);

    service.answerHeld(test_support::kOk);
    ASSERT_TRUE(TestService::waitUntil([&] { return service.requests().size() == 2; }));
    service.answerHeld(test_support::kOk);
    EXPECT_TRUE(TestService::waitUntil([&] { return *ended == 2; }));

    EXPECT_EQ(service.connectionsAccepted(), 1u);
    auto requests = service.requests();
    EXPECT_EQ(requests[1].connection, 0u);
    auto bodies = service.bodies();
    EXPECT_EQ(std::set<std::string>(bodies.begin(), bodies.end()),
              (std::set<std::string>{activityBody("DNS", "first"), activityBody("DNS", "second")}));
}

// A slow service and more reports than the budget: the reports never hold
// more connections than it allows, each entry arrives at most once, and
// every report ends, at the latest at its bound.
TEST(ReporterBudget, WaitingReportsEndByTheirBoundWithinTheBudget) {
    constexpr std::size_t kBudget = 4, kReports = 24;
    ReportingSetup setup(test_support::holdAll(), [](ReporterSettings& settings) {
        settings.maxConnections = kBudget;
        settings.exchangeBound = 1s;
    });
    auto& service = setup.service;
    auto ended = std::make_shared<std::atomic<std::size_t>>(0);
    std::set<std::string> sent;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kReports; ++i) {
        const std::string message = "hit " + std::to_string(i);
        sent.insert(activityBody("DNS", message));
        test_support::startReport(setup.loop.io, setup.reporter, message, ended);
    }
    // The service answers what it holds every 500 ms: two or three rounds
    // of the budget reach it within the bound, the rest must give up. Six
    // rounds would need the bound overrun by 1.5 s, which a loaded machine
    // under a sanitizer does not do.
    while (*ended < kReports && std::chrono::steady_clock::now() - start < 5s) {
        std::this_thread::sleep_for(500ms);
        service.answerHeld(test_support::kOk);
    }
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(*ended, kReports);
    EXPECT_LT(took, 3s);  // the 1 s bound, with slack for a loaded machine
    EXPECT_LE(service.mostOpenAtOnce(), kBudget);
    auto bodies = service.bodies();
    EXPECT_EQ(std::set<std::string>(bodies.begin(), bodies.end()).size(), bodies.size()) << "an entry arrived twice";
    EXPECT_LT(bodies.size(), kReports);
    for (const auto& body : bodies) EXPECT_TRUE(sent.contains(body)) << body;
}

}  // namespace
}  // namespace kestrum::report
