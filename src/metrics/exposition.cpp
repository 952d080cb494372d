/*
 * Turns one set of totals and gauges into the text a scraper parses. Each metric family gets its
 * HELP and TYPE lines and then at once its samples, because the format wants a family's lines in
 * one group. The labelled loops walk enum values as plain numbers and use the same number to pick
 * the label's name. Everything gathers in one Text, whose string is moved out at the end. The
 * totals are a copy taken beforehand, so the live counters are not touched here.
 */
#include "metrics/exposition.hpp"

#include <array>
#include <string_view>

namespace kestrum::metrics {
namespace {

constexpr std::array<std::string_view, 2> kProtocols = {"udp", "tcp"};
// Indexed by the enumerator's numeric value, so names must keep the order of the enum. The size
// comes from kOutcomes: a name too many does not compile, but one too few does and leaves an empty
// label value.
constexpr std::array<std::string_view, kOutcomes> kOutcomeNames = {"answer",  "nxdomain", "refused", "servfail",
                                                                   "formerr", "notimp",   "dropped"};
constexpr std::array<std::string_view, kReportResults> kReportNames = {"sent", "failed", "timed_out", "over_budget"};
constexpr std::array<std::string_view, kCloseReasons> kCloseNames = {"deadline", "cap", "message_limit", "client",
                                                                     "stop"};

class Text {
public:
    void family(std::string_view name, std::string_view type, std::string_view help) {
        out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
        out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    }
    // `labels` is empty or `key="value",...` without the braces.
    void sample(std::string_view name, std::string_view labels, std::uint64_t value) {
        out_.append(name);
        // With labels a line reads name{protocol="udp"} 3; without them the braces go too, giving
        // name 3.
        if (!labels.empty()) out_.append("{").append(labels).append("}");
        out_.append(" ").append(std::to_string(value)).append("\n");
    }
    void single(std::string_view name, std::string_view type, std::string_view help, std::uint64_t value) {
        family(name, type, help);
        sample(name, {}, value);
    }
    // Moves the text out, so it must be the last call.
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

// The value is not escaped: it must hold no quote, backslash or line break, as the fixed names
// above do not.
std::string label(std::string_view key, std::string_view value) {
    return std::string(key).append("=\"").append(value).append("\"");
}

std::uint64_t at(const Totals& totals, Counter counter) { return totals[static_cast<std::size_t>(counter)]; }

}  // namespace

std::string expositionText(const Totals& totals, const Gauges& gauges) {
    Text text;
    text.family("kestrum_dns_queries_total", "counter", "Queries received, by protocol and what became of them.");
    for (std::size_t p = 0; p < kProtocols.size(); ++p) {
        for (std::size_t o = 0; o < kOutcomes; ++o) {
            // For tcp (1) and refused (2) this reads slot 1 * 7 + 2 = 9. Zero counts are written
            // as well, so a series is there before its first event.
            text.sample("kestrum_dns_queries_total",
                        label("protocol", kProtocols[p]) + "," + label("outcome", kOutcomeNames[o]),
                        at(totals, queryCounter(static_cast<Protocol>(p), static_cast<Outcome>(o))));
        }
    }
    text.family("kestrum_dns_reports_total", "counter", "Activity reports to the management service, by how they ended.");
    for (std::size_t r = 0; r < kReportResults; ++r) {
        text.sample("kestrum_dns_reports_total", label("result", kReportNames[r]),
                    at(totals, reportCounter(static_cast<ReportResult>(r))));
    }
    text.single("kestrum_dns_database_read_retries_total", "counter",
                "Reads of the record file tried again because its writer held it.",
                at(totals, Counter::databaseReadRetries));
    text.single("kestrum_dns_database_reads_failed_total", "counter", "Reads of the record file that failed.",
                at(totals, Counter::databaseReadsFailed));
    text.single("kestrum_dns_log_lines_waiting", "gauge", "Log lines handed over and not yet written.",
                gauges.logLinesWaiting);
    text.single("kestrum_dns_log_bytes_waiting", "gauge", "Bytes of log lines handed over and not yet written.",
                gauges.logBytesWaiting);

    // The totals hold no count of open connections, so it is derived: 10 accepted with 2 + 1 + 0 +
    // 4 + 0 closed leaves 3 open.
    std::uint64_t closed = 0;
    for (std::size_t r = 0; r < kCloseReasons; ++r) closed += at(totals, closedCounter(static_cast<CloseReason>(r)));
    const std::uint64_t accepted = at(totals, Counter::tcpConnectionsAccepted);
    text.single("kestrum_dns_tcp_connections_accepted_total", "counter", "TCP connections accepted.", accepted);
    // The totals are summed while other threads count, so a close can be included whose accept was
    // missed. With 4 accepted and 5 closed the unsigned difference would wrap to a huge number; 0
    // is written instead.
    text.single("kestrum_dns_tcp_connections_open", "gauge", "TCP connections open.",
                accepted > closed ? accepted - closed : 0);
    text.family("kestrum_dns_tcp_connections_closed_total", "counter", "TCP connections closed, by reason.");
    for (std::size_t r = 0; r < kCloseReasons; ++r) {
        text.sample("kestrum_dns_tcp_connections_closed_total", label("reason", kCloseNames[r]),
                    at(totals, closedCounter(static_cast<CloseReason>(r))));
    }
    text.family("kestrum_dns_replies_dropped_total", "counter", "Replies made but never sent, by protocol.");
    text.sample("kestrum_dns_replies_dropped_total", label("protocol", "udp"), at(totals, Counter::udpRepliesDropped));
    text.sample("kestrum_dns_replies_dropped_total", label("protocol", "tcp"), at(totals, Counter::tcpRepliesDropped));
    text.single("kestrum_dns_intake_pauses_total", "counter", "Pauses of query intake because a budget was full.",
                at(totals, Counter::intakePauses));

    // A gauge that could not be read is left out whole, since a 0 would pass for a measurement.
    if (gauges.residentMemoryBytes) {
        text.single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                    *gauges.residentMemoryBytes);
    }
    if (gauges.openFileDescriptors) {
        text.single("process_open_fds", "gauge", "Number of open file descriptors.", *gauges.openFileDescriptors);
    }
    text.single("process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch in seconds.",
                static_cast<std::uint64_t>(gauges.startTimeSeconds));
    return text.take();
}

}  // namespace kestrum::metrics
