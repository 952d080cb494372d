// Reports that come together share one write on one connection while the
// service answers fast, and no entry is lost or sent twice when the service
// closes in the middle of them.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "report_runner.hpp"

namespace kestrum::report {
namespace {

using namespace std::chrono_literals;
using test_support::RecordedRequest;
using test_support::ReportingSetup;
using test_support::Reply;
using test_support::TestService;

const std::string kOkThenClose = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::vector<std::string> messages(std::size_t count) {
    std::vector<std::string> result;
    for (std::size_t i = 0; i < count; ++i) result.push_back("hit " + std::to_string(i));
    return result;
}

// A sanitizer's build on a loaded machine may take milliseconds for an
// exchange with a fast service: these tests must not depend on it.
void patientWithAFastService(ReporterSettings& settings) { settings.pipeline.fastExchange = 2s; }

std::multiset<std::string> bodiesOf(const std::vector<std::string>& sent) {
    std::multiset<std::string> bodies;
    for (const auto& message : sent) bodies.insert(activityBody("DNS", message));
    return bodies;
}

std::set<std::size_t> connectionsOf(const std::vector<RecordedRequest>& requests, std::size_t from) {
    std::set<std::size_t> connections;
    for (std::size_t i = from; i < requests.size(); ++i) connections.insert(requests[i].connection);
    return connections;
}

TEST(ReporterPipeline, ReportsThatComeTogetherShareAConnectionWhileTheServiceIsFast) {
    ReportingSetup setup(test_support::answerAll(test_support::kOk), patientWithAFastService);
    ASSERT_EQ(setup.report({"first"}), 1u);  // shows the service fast

    const auto sent = messages(12);
    ASSERT_EQ(setup.report(sent), sent.size());

    const auto requests = setup.service.requests();
    ASSERT_EQ(requests.size(), 1 + sent.size());
    EXPECT_EQ(connectionsOf(requests, 1).size(), 1u);
    EXPECT_EQ(setup.service.connectionsAccepted(), 1u);
    auto bodies = setup.service.bodies();
    bodies.erase(bodies.begin());
    EXPECT_EQ(std::multiset<std::string>(bodies.begin(), bodies.end()), bodiesOf(sent));
}

TEST(ReporterPipeline, AgainstASlowServiceEachReportKeepsAConnectionOfItsOwn) {
    ReportingSetup setup([](const RecordedRequest&, std::size_t) {
        std::this_thread::sleep_for(100ms);  // beyond the 20 ms of a fast exchange
        return Reply::answer(test_support::kOk);
    });
    ASSERT_EQ(setup.report({"first"}), 1u);  // shows the service slow

    const auto sent = messages(3);
    ASSERT_EQ(setup.report(sent), sent.size());
    EXPECT_EQ(connectionsOf(setup.service.requests(), 1).size(), sent.size());
}

// Both threads of the event loop queue reports and send groups: every entry
// arrives once, and every report ends.
TEST(ReporterPipeline, ReportsFromTwoEventLoopThreadsEachArriveOnce) {
    TestService service(test_support::answerAll(test_support::kOk));
    test_support::EventLoop loop(2);
    auto settings = test_support::settingsFor(service.url());
    patientWithAFastService(settings);
    HttpActivityReporter reporter(loop.io.get_executor(), settings);
    ASSERT_EQ(test_support::reportAll(loop, reporter, {"first"}), 1u);

    const auto sent = messages(400);
    EXPECT_EQ(test_support::reportAll(loop, reporter, sent), sent.size());
    loop.stop();  // before the reporter goes

    auto bodies = service.bodies();
    ASSERT_FALSE(bodies.empty());
    bodies.erase(bodies.begin());
    EXPECT_EQ(std::multiset<std::string>(bodies.begin(), bodies.end()), bodiesOf(sent));
    EXPECT_LT(service.connectionsAccepted(), sent.size() / 4);
}

// The service answers the second of a group with a close and reads no
// request after it: those go again, on a new connection, each once.
TEST(ReporterPipeline, RequestsAfterAnAnswerThatClosesGoAgainOnANewConnection) {
    ReportingSetup setup([](const RecordedRequest&, std::size_t index) {
        return index == 2 ? Reply::answerAndClose(kOkThenClose) : Reply::answer(test_support::kOk);
    }, patientWithAFastService);
    ASSERT_EQ(setup.report({"first"}), 1u);

    const auto sent = messages(6);
    ASSERT_EQ(setup.report(sent), sent.size());

    auto bodies = setup.service.bodies();
    bodies.erase(bodies.begin());
    EXPECT_EQ(std::multiset<std::string>(bodies.begin(), bodies.end()), bodiesOf(sent));
    EXPECT_EQ(setup.service.connectionsAccepted(), 2u);
}

// The service took the first of a group and dropped the connection without
// an answer: whether it took the others cannot be known, so none goes again.
TEST(ReporterPipeline, NeverResendsAGroupWrittenOnAConnectionThatDied) {
    ReportingSetup setup([](const RecordedRequest&, std::size_t index) {
        return index == 1 ? Reply::close() : Reply::answer(test_support::kOk);
    }, patientWithAFastService);
    ASSERT_EQ(setup.report({"first"}), 1u);

    const auto sent = messages(6);
    ASSERT_EQ(setup.report(sent), sent.size());
    std::this_thread::sleep_for(100ms);  // time for a wrong second sending to arrive

    const auto requests = setup.service.requests();
    EXPECT_EQ(requests.size(), 2u);
    EXPECT_EQ(setup.service.connectionsAccepted(), 1u);
}

}  // namespace
}  // namespace kestrum::report
