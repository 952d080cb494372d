/*
 * Checks the metrics text that expositionText produces from counter totals and gauges. The local
 * parse function acts as a strict reader: it verifies the line format and the grouping into
 * families, then returns a map from sample name plus labels to value. The tests look up expected
 * samples in that map, so the order of families in the text does not matter to them.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "metrics/exposition.hpp"

namespace kestrum::metrics {
namespace {

// Gives the index of a counter within Totals.
std::size_t slot(Counter counter) { return static_cast<std::size_t>(counter); }

// Reads the text as a scraper would: each family announced once by HELP and
// TYPE before its samples, every sample a name, optional labels and an
// integer. Fails the test on any other line.
std::map<std::string, std::uint64_t> parse(const std::string& text) {
    static const std::regex help(R"(# HELP ([a-z_]+) [^\n]+)");
    static const std::regex type(R"(# TYPE ([a-z_]+) (counter|gauge))");
    // Group 1 is the name, group 2 the whole label block with its braces, and group 4 the value;
    // group 3 only serves the repetition. The value allows digits alone, so a sign, fraction or
    // exponent counts as a bad line.
    static const std::regex sample(R"(([a-z_]+)(\{[a-z_]+="[a-z_]+"(,[a-z_]+="[a-z_]+")*\})? ([0-9]+))");
    std::map<std::string, std::uint64_t> samples;
    std::set<std::string> announced;
    std::string current;
    std::istringstream lines(text);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, help)) {
            EXPECT_TRUE(announced.insert(m[1]).second) << "family twice: " << line;
            // HELP opens a family. The TYPE and sample lines that follow must carry this name
            // until the next HELP.
            current = m[1];
        } else if (std::regex_match(line, m, type)) {
            EXPECT_EQ(m[1], current) << line;
        } else if (std::regex_match(line, m, sample)) {
            EXPECT_EQ(m[1], current) << "sample outside its family: " << line;
            // The label group is empty when a sample has no labels, so the key is then the bare
            // name.
            const std::string key = std::string(m[1]) + std::string(m[2]);
            EXPECT_TRUE(samples.emplace(key, std::stoull(m[4])).second) << "sample twice: " << line;
        } else {
            ADD_FAILURE() << "not exposition format: '" << line << "'";
        }
    }
    // std::getline accepts a last line without a newline, so the final newline needs its own
    // check.
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    return samples;
}

TEST(Exposition, CountersAndGaugesAppearUnderTheirNamesAndLabels) {
    // The braces set all slots to zero. Counters left alone below must still appear, with the
    // value 0.
    Totals totals{};
    totals[slot(queryCounter(Protocol::udp, Outcome::answer))] = 7;
    totals[slot(queryCounter(Protocol::tcp, Outcome::nxdomain))] = 3;
    totals[slot(queryCounter(Protocol::tcp, Outcome::dropped))] = 2;
    totals[slot(reportCounter(ReportResult::timed_out))] = 5;
    totals[slot(Counter::databaseReadsFailed)] = 4;
    // Ten accepted, less six closed at the deadline and one at the message limit, gives the three
    // open connections expected below.
    totals[slot(Counter::tcpConnectionsAccepted)] = 10;
    totals[slot(closedCounter(CloseReason::deadline))] = 6;
    totals[slot(closedCounter(CloseReason::message_limit))] = 1;
    totals[slot(Counter::udpRepliesDropped)] = 9;
    const Gauges gauges{.logLinesWaiting = 12,
                        .logBytesWaiting = 1200,
                        .residentMemoryBytes = 8 << 20,
                        .openFileDescriptors = 17,
                        .startTimeSeconds = 1'800'000'000};

    const auto samples = parse(expositionText(totals, gauges));
    const std::map<std::string, std::uint64_t> expected = {
        {R"(kestrum_dns_queries_total{protocol="udp",outcome="answer"})", 7},
        {R"(kestrum_dns_queries_total{protocol="tcp",outcome="nxdomain"})", 3},
        {R"(kestrum_dns_queries_total{protocol="tcp",outcome="dropped"})", 2},
        {R"(kestrum_dns_queries_total{protocol="udp",outcome="servfail"})", 0},
        {R"(kestrum_dns_reports_total{result="timed_out"})", 5},
        {R"(kestrum_dns_reports_total{result="over_budget"})", 0},
        {"kestrum_dns_database_reads_failed_total", 4},
        {"kestrum_dns_database_read_retries_total", 0},
        {"kestrum_dns_log_lines_waiting", 12},
        {"kestrum_dns_log_bytes_waiting", 1200},
        {"kestrum_dns_tcp_connections_open", 3},  // accepted less every close
        {R"(kestrum_dns_tcp_connections_closed_total{reason="deadline"})", 6},
        {R"(kestrum_dns_tcp_connections_closed_total{reason="cap"})", 0},
        {R"(kestrum_dns_replies_dropped_total{protocol="udp"})", 9},
        {"kestrum_dns_intake_pauses_total", 0},
        {"process_resident_memory_bytes", 8 << 20},
        {"process_open_fds", 17},
        {"process_start_time_seconds", 1'800'000'000},
    };
    for (const auto& [key, value] : expected) {
        const auto found = samples.find(key);
        // ASSERT leaves the test here if the key is missing, since the next line would otherwise
        // dereference the end iterator.
        ASSERT_NE(found, samples.end()) << key;
        EXPECT_EQ(found->second, value) << key;
    }
    // Every protocol and outcome, every report result: 14 + 4 query and report samples.
    std::size_t queries = 0;
    // The comparison adds 1 for a match and 0 otherwise. The brace in the prefix limits the count
    // to labelled samples of this one family.
    for (const auto& [key, value] : samples) queries += key.starts_with("kestrum_dns_queries_total{");
    EXPECT_EQ(queries, 2 * kOutcomes);
}

TEST(Exposition, ProcessGaugesThatCouldNotBeReadAreLeftOut) {
    // With default gauges, memory and open descriptors must be absent, not shown as 0, which would
    // look like a real reading. The start time is still written.
    const auto samples = parse(expositionText(Totals{}, Gauges{}));
    EXPECT_FALSE(samples.contains("process_resident_memory_bytes"));
    EXPECT_FALSE(samples.contains("process_open_fds"));
    EXPECT_TRUE(samples.contains("process_start_time_seconds"));
}

}  // namespace
}  // namespace kestrum::metrics
