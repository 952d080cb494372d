// What the reporter puts on the wire, against a real listener on loopback.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "report/activity_body.hpp"
#include "report_runner.hpp"

namespace kestrum::report {
namespace {

using test_support::bodiesOf;
using test_support::RecordedRequest;
using test_support::ReportingSetup;
using test_support::Reply;
using test_support::TestService;

std::string postRequest(const TestService& service, std::string_view target, const std::string& body,
                        std::string_view referer = {}) {
    std::string request = "POST " + std::string(target) + " HTTP/1.1\r\nHost: localhost:" +
                          std::to_string(service.port()) + "\r\nUser-Agent: kestrum-dns/0.1\r\n";
    if (!referer.empty()) request += "Referer: " + std::string(referer) + "\r\n";
    return request + "Content-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: application/json\r\nAccept-Encoding: gzip\r\n\r\n" + body;
}

std::string getRequest(const TestService& service, std::string_view target, std::string_view referer) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost:" + std::to_string(service.port()) +
           "\r\nUser-Agent: kestrum-dns/0.1\r\nReferer: " + std::string(referer) +
           "\r\nContent-Type: application/json\r\nAccept-Encoding: gzip\r\n\r\n";
}

TEST(ReporterRequest, SendsExactlyTheRequestLineFiveHeadersAndBody) {
    ReportingSetup setup;
    const std::string message = "Query for <a\\.b>.example. \"TXT\"";
    ASSERT_EQ(setup.report({message}), 1u);

    auto requests = setup.service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bytes, postRequest(setup.service, "/api/internal/log/add", activityBody("DNS", message)));
}

TEST(ReporterRequest, ReusesOneConnectionForSuccessiveReports) {
    ReportingSetup setup;
    for (const char* message : {"one", "two", "three"}) ASSERT_EQ(setup.report({message}), 1u);

    EXPECT_EQ(setup.service.connectionsAccepted(), 1u);
    EXPECT_EQ(setup.service.bodies(), bodiesOf({"one", "two", "three"}));
}

TEST(ReporterRequest, IgnoresProxySettingsOfTheEnvironment) {
    struct ProxyVariables {
        ProxyVariables() {
            for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
                setenv(name, "http://127.0.0.1:9", 1);
            }
            unsetenv("no_proxy");
            unsetenv("NO_PROXY");
        }
        ~ProxyVariables() {
            for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
        }
    } proxies;
    ReportingSetup setup;

    ASSERT_EQ(setup.report({"direct"}), 1u);
    EXPECT_EQ(setup.service.bodies(), bodiesOf({"direct"}));
}

// The response is released whatever it says, so the connection serves the next report.
struct ResponseCase {
    const char* name;
    std::string response;
};

const ResponseCase kResponses[] = {
    {"ok_empty", test_support::kOk},
    {"not_found_with_body", "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\nnot found"},
    {"server_error_chunked", "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nerror\r\n0\r\n\r\n"},
    {"ok_gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 20\r\n\r\n" +
                    std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20)},
};

class ReporterResponse : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(ReporterResponse, IsDrainedAndTheConnectionKept) {
    ReportingSetup setup(test_support::answerAll(GetParam().response));

    ASSERT_EQ(setup.report({"first"}), 1u);
    ASSERT_EQ(setup.report({"second"}), 1u);

    EXPECT_EQ(setup.service.connectionsAccepted(), 1u);
    EXPECT_EQ(setup.service.bodies(), bodiesOf({"first", "second"}));
}

INSTANTIATE_TEST_SUITE_P(Statuses, ReporterResponse, ::testing::ValuesIn(kResponses),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

struct RedirectCase {
    int status;
    bool repeatsPost;
};

class ReporterRedirect : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(ReporterRedirect, FollowsWithRefererOnTheSameConnection) {
    const auto [status, repeatsPost] = GetParam();
    ReportingSetup setup([status](const RecordedRequest&, std::size_t index) {
        if (index > 0) return Reply::answer(test_support::kOk);
        return Reply::answer("HTTP/1.1 " + std::to_string(status) +
                             " Moved\r\nLocation: /moved\r\nContent-Length: 7\r\n\r\nmoved.\n");
    });
    ASSERT_EQ(setup.report({"entry"}), 1u);

    const auto& service = setup.service;
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string body = activityBody("DNS", "entry");
    EXPECT_EQ(requests[0].bytes, postRequest(service, "/api/internal/log/add", body));
    EXPECT_EQ(requests[1].bytes, repeatsPost ? postRequest(service, "/moved", body, service.url())
                                             : getRequest(service, "/moved", service.url()));
    EXPECT_EQ(requests[1].connection, 0u);
}

INSTANTIATE_TEST_SUITE_P(Statuses, ReporterRedirect,
                         ::testing::Values(RedirectCase{301, false}, RedirectCase{302, false},
                                           RedirectCase{303, false}, RedirectCase{307, true},
                                           RedirectCase{308, true}),
                         [](const auto& testCase) { return std::to_string(testCase.param.status); });

TEST(ReporterRedirect, GivesUpWhenTheTenthRedirectArrives) {
    ReportingSetup setup([](const RecordedRequest&, std::size_t index) {
        return Reply::answer("HTTP/1.1 307 Again\r\nLocation: /hop" + std::to_string(index + 1) +
                             "\r\nContent-Length: 0\r\n\r\n");
    });
    ASSERT_EQ(setup.report({"loop"}), 1u);

    auto requests = setup.service.requests();
    ASSERT_EQ(requests.size(), 10u);
    EXPECT_EQ(requests[9].bytes,
              postRequest(setup.service, "/hop9", activityBody("DNS", "loop"), setup.service.url("/hop8")));

    // The reporter is still usable: the next report starts a fresh chain.
    ASSERT_EQ(setup.report({"next"}), 1u);
    EXPECT_EQ(setup.service.requests().size(), 20u);
}

// No credentials are ever sent: user information in a Location is dropped.
TEST(ReporterRedirect, LeavesOutUserInformationOfALocation) {
    auto port = std::make_shared<std::atomic<std::uint16_t>>(0);
    ReportingSetup setup([port](const RecordedRequest&, std::size_t index) {
        if (index > 0) return Reply::answer(test_support::kOk);
        return Reply::answer("HTTP/1.1 307 Moved\r\nLocation: http://user:secret@localhost:" + std::to_string(*port) +
                             "/moved\r\nContent-Length: 0\r\n\r\n");
    });
    *port = setup.service.port();
    ASSERT_EQ(setup.report({"entry"}), 1u);

    auto requests = setup.service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].bytes,
              postRequest(setup.service, "/moved", activityBody("DNS", "entry"), setup.service.url()));
}

// A redirect status without a Location header is a final answer.
TEST(ReporterRedirect, WithoutLocationIsFinal) {
    ReportingSetup setup(test_support::answerAll("HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"));

    ASSERT_EQ(setup.report({"once"}), 1u);
    EXPECT_EQ(setup.service.requests().size(), 1u);
}

}  // namespace
}  // namespace kestrum::report
