// How each report ended, as the counters see it.
#include <gtest/gtest.h>

#include <string>

#include "metrics/counters.hpp"
#include "report_runner.hpp"

namespace kestrum::report {
namespace {

using namespace std::chrono_literals;
using metrics::ReportResult;
using test_support::ReportingSetup;
using test_support::Reply;
using test_support::TestService;

// Reads the process-wide counters into an array indexed by the numeric value of ReportResult, the
// same indexing `only` uses, so the two compare element by element. The totals include whatever
// earlier tests in this process counted, so only differences between two readings mean anything.
std::array<std::uint64_t, metrics::kReportResults> reportTotals() {
    const metrics::Totals totals = metrics::processCounters().totals();
    std::array<std::uint64_t, metrics::kReportResults> results{};
    for (std::size_t r = 0; r < results.size(); ++r) {
        results[r] = totals[static_cast<std::size_t>(metrics::reportCounter(static_cast<ReportResult>(r)))];
    }
    return results;
}

// The results counted while `run` reported, less those counted before.
template <class Run>
std::array<std::uint64_t, metrics::kReportResults> countedWhile(Run run) {
    // The baseline must be read before `run`: if earlier cases counted 2 as sent and this one adds
    // 1, the difference is 3 - 2 = 1.
    const auto before = reportTotals();
    run();
    auto after = reportTotals();
    for (std::size_t r = 0; r < after.size(); ++r) after[r] -= before[r];
    return after;
}

// The other results stay zero, so comparing whole arrays also catches a report counted under a
// second result.
std::array<std::uint64_t, metrics::kReportResults> only(ReportResult result, std::uint64_t count = 1) {
    std::array<std::uint64_t, metrics::kReportResults> expected{};
    expected[static_cast<std::size_t>(result)] = count;
    return expected;
}

// Replaces the 2 s from settingsFor, as the case that is never answered has to wait out the whole
// bound.
void shortBound(ReporterSettings& settings) { settings.exchangeBound = 300ms; }

TEST(ReportResult, EachEndingIsCountedOnceUnderItsResult) {
    const std::string redirectToSelf = "HTTP/1.1 302 Found\r\nLocation: /api/internal/log/add\r\nContent-Length: 0\r\n\r\n";
    const struct {
        const char* what;
        TestService::Behaviour behaviour;
        ReportResult expected;
    } cases[] = {
        {"answered 200", test_support::answerAll(test_support::kOk), ReportResult::sent},
        {"answered 204", test_support::answerAll("HTTP/1.1 204 No Content\r\n\r\n"), ReportResult::sent},
        {"an error status", test_support::answerAll("HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n"),
         ReportResult::failed},
        {"closed without an answer", [](const test_support::RecordedRequest&, std::size_t) { return Reply::close(); },
         ReportResult::failed},
        {"a malformed answer", test_support::answerAll("nonsense\r\n\r\n"), ReportResult::failed},
        {"redirects without end", test_support::answerAll(redirectToSelf), ReportResult::failed},
        {"never answered", test_support::holdAll(), ReportResult::timed_out},
    };
    for (const auto& c : cases) {
        // A fresh service and reporter for each case, so no connection closed or held in one case
        // reaches the next.
        ReportingSetup setup(c.behaviour, shortBound);
        // The 1 is the number of reports that ended, however they ended, so failed and timed out
        // cases return it too. A failing ASSERT_EQ leaves only the lambda; the counters are still
        // compared.
        EXPECT_EQ(countedWhile([&] { ASSERT_EQ(setup.report({"hit"}), 1u); }), only(c.expected)) << c.what;
    }
}

TEST(ReportResult, ReportsThatFindNoConnectionFreeInTimeAreTimedOut) {
    ReportingSetup setup(test_support::holdAll(), [](ReporterSettings& settings) {
        settings.maxConnections = 1;
        settings.exchangeBound = 300ms;
    });
    const auto counted = countedWhile([&] { ASSERT_EQ(setup.report({"1", "2", "3", "4", "5", "6"}), 6u); });
    // The first holds the one connection to its bound; the others wait for
    // it to theirs.
    EXPECT_EQ(counted, only(ReportResult::timed_out, 6));
}

}  // namespace
}  // namespace kestrum::report
