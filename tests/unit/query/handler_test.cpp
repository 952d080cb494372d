/*
 * Runs QueryHandler over a small test database and checks what a query leads to: the keys read and
 * their order, the log line, the report and the reply. The fake reporter and writer append to one
 * shared Trace, so a test can tell which came first, while a recording reader notes the keys. Each
 * run drives the handler's coroutine on a fresh io_context until it has finished. Replies are
 * encoded and parsed again before they are compared. Tables of cases cover hits, the walk to
 * parent names and failed reads; single tests cover batches, a missing database, failed writes and
 * size limits.
 */
#include "query/handler.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "dns/name.hpp"
#include "client_view.hpp"
#include "lookup_readers.hpp"
#include "common/log.hpp"
#include "support/record_types.hpp"

namespace kestrum::query {
namespace {

using namespace test_support;  // the test database and its rows, the type numbers

// The handler has no name for this type, so the log line and report show an empty one, with two
// spaces in a row.
constexpr std::uint16_t kNotInTable = 11;
constexpr std::uint16_t kIN = 1, kCH = 3;
constexpr std::uint16_t kOPT = 41;

// Everything the handler did that a test looks at, in order.
struct Trace {
    // Holds "report" and "write" in the order they happened, which the two lists below cannot show
    // between them.
    std::vector<std::string> events;
    std::vector<std::pair<std::string, std::string>> reports;
    std::vector<dns::Message> written;
};

// Completes on a later turn of the event loop, so a handler that did not
// wait for it would write first.
class FakeReporter final : public report::ActivityReporter {
public:
    explicit FakeReporter(Trace& trace) : trace_(trace) {}
    asio::awaitable<void> reportActivityLog(std::string type, std::string message) override {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        trace_.reports.emplace_back(std::move(type), std::move(message));
        trace_.events.push_back("report");
    }

private:
    Trace& trace_;
};

class FakeWriter final : public ReplyWriter {
public:
    // The result is handed back only after the reply has been recorded, so a test of a failing
    // send still sees each attempt.
    explicit FakeWriter(Trace& trace, MaybeError result = std::nullopt) : trace_(trace), result_(std::move(result)) {}
    asio::awaitable<MaybeError> write(const dns::Message& reply) override {
        auto sent = asClientSeesIt(reply);
        // Nothing is recorded for such a reply, so to the tests it counts as not sent.
        if (!sent) co_return Error{"cannot be encoded"};
        trace_.written.push_back(std::move(*sent));
        trace_.events.push_back("write");
        co_return result_;
    }

private:
    Trace& trace_;
    MaybeError result_;
};

// The process log written to a temporary file, read back without timestamps.
class CapturedLog {
public:
    // The Logger gets the descriptor of file_, so file_ must be declared first: it is then opened
    // before log_ is built and closed after log_ is destroyed.
    CapturedLog() : file_(std::tmpfile(), &std::fclose), log_(fileno(file_.get())) {}
    Logger& logger() { return log_; }

    std::vector<std::string> messages() {
        // Without this wait, lines still on their way to the file could be missing from the
        // result.
        log_.waitUntilWritten();
        std::string text;
        char buffer[4096];
        ssize_t n = 0;
        // pread takes its own offset and leaves the file position alone. The Logger writes through
        // the same descriptor, so moving the position could make later lines overwrite earlier
        // ones.
        for (off_t at = 0; (n = pread(fileno(file_.get()), buffer, sizeof buffer, at)) > 0; at += n) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
        static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
        std::vector<std::string> out;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_TRUE(std::regex_search(line, stamp)) << line;
            // The stamp takes 20 characters: 10 for the date, a space, 8 for the time and a space.
            // A shorter line is kept whole, after the check above has failed the test for it.
            out.push_back(line.size() >= 20 ? line.substr(20) : line);
        }
        return out;
    }

private:
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file_;
    Logger log_;
};

// A handler over a test database whose reads it records (those of
// `unreadable` keys fail); what it did shows in `trace` and `log`.
struct HandlerOverRows {
    // With no unreadable keys given, all reads go through to the database.
    explicit HandlerOverRows(const std::vector<Row>& rows, std::vector<std::string> unreadable = {})
        : database(rows), reader(database.handle(), std::move(unreadable)) {}
    // The members are built in this order and each uses earlier ones: the reader needs the
    // database, the fakes need the trace, and the handler needs source, reporter and log. Being
    // last, the handler is also destroyed first.
    RecordFile database;
    RecordingReader reader;
    Trace trace;
    FakeReporter reporter{trace};
    FakeWriter writer{trace};
    CapturedLog log;
    SharedReaderSource source{reader};
    QueryHandler handler{source, reporter, log.logger()};
};

// Runs one query to its end on an event loop of its own, so that everything it did is in the trace
// when this returns.
void runQuery(QueryHandler& handler, ReplyWriter& writer, const dns::Message& query) {
    asio::io_context io;
    bool finished = false;
    asio::co_spawn(io, handler.handleDNSQuery(writer, query), [&](std::exception_ptr error) {
        EXPECT_FALSE(error) << "the handler threw";
        // io.run also returns when the loop has no work left while the coroutine is still waiting.
        // This flag tells that case from a proper finish.
        finished = true;
    });
    io.run();
    EXPECT_TRUE(finished);
}

dns::Message ask(std::string name, std::uint16_t type, std::uint16_t klass = kIN, std::uint8_t opcode = 0) {
    dns::Message query;
    query.header.id = 0xbeef;
    query.header.opcode = opcode;
    // RD and CD are set so that a reply can show whether they were copied or cleared.
    query.header.rd = true;
    query.header.cd = true;
    query.questions.push_back({std::move(name), type, klass});
    return query;
}

// Adds two things the reply must leave out: an EDNS record, whose class field carries a UDP
// payload size (4096 here), and a second question.
dns::Message withEdnsAndASecondQuestion(dns::Message query) {
    dns::ResourceRecord opt;
    opt.name = ".";
    opt.type = kOPT;
    opt.klass = 4096;
    query.additionals.push_back(opt);
    query.questions.push_back({"other.tld.", kA, kIN});
    return query;
}

// Gives the uncompressed form: "mail.zone.tld." becomes 4 mail 4 zone 3 tld 0, with the numbers as
// single octets.
std::vector<std::uint8_t> wire(std::string_view name) {
    auto encoded = dns::textNameToWire(name);
    EXPECT_TRUE(encoded.ok()) << name;
    return encoded ? *encoded : std::vector<std::uint8_t>{};
}

// Takes the head by value and extends that copy, so braces with a few octets can be passed
// directly.
std::vector<std::uint8_t> join(std::vector<std::uint8_t> head, const std::vector<std::uint8_t>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

struct Answer {
    std::string name;
    std::uint16_t type;
    std::uint32_t ttl;
    std::vector<std::uint8_t> data;
};

const Answer kHostAnswerA{"host.zone.tld.", kA, 300, {192, 0, 2, 1}};
// MX data is a preference in two octets, high one first, followed by the mail host's name; {0, 10}
// is 10.
const Answer kHostAnswerMX{"host.zone.tld.", kMX, 600, join({0, 10}, wire("mail.zone.tld."))};
// TXT data starts with a length octet, here 5 for "hello".
const Answer kHostAnswerTXT{"host.zone.tld.", kTXT, 300, {5, 'h', 'e', 'l', 'l', 'o'}};

// This string and kHost below are built at start-up in the order they stand, so it has to stay
// above kHost, which copies it.
const std::string kHostRecords = listOf({rec("host.zone.tld.", "A", "192.0.2.1"),
                                         rec("host.zone.tld.", "MX", "mail.zone.tld.", 600, 10),
                                         rec("host.zone.tld.", "TXT", "hello")});
const std::vector<Row> kHost = {{"host.zone.tld.", kHostRecords}};
// The dotted key comes first, then the same name without its dot. Both are read even when the
// first holds the row.
const std::vector<std::string> kHostKeys = {"host.zone.tld.", "host.zone.tld"};

struct RoadCase {
    const char* label;
    std::vector<Row> rows;
    dns::Message query;
    std::uint8_t rcode;
    bool authoritative;
    // One flag covers both bits, since the cases expect them to be copied or cleared together.
    bool rdAndCd;  // as the query had them (set), or cleared
    std::vector<Answer> answers;
    // The text without its time stamp; each case expects exactly one line.
    std::string logLine;
    std::string report;  // empty: no report expected
    // The exact list in order, so an extra, missing or repeated read fails the case.
    std::vector<std::string> keysRead;
};

// GoogleTest finds this by the argument's type and prints the label when a case fails, instead of
// the raw bytes of the struct.
void PrintTo(const RoadCase& c, std::ostream* out) { *out << c.label; }

class HandlerRoads : public ::testing::TestWithParam<RoadCase> {};

// Runs one query per case on a fresh database, handler and trace, then checks its side effects
// before the reply itself.
TEST_P(HandlerRoads, RepliesLogsAndReports) {
    const RoadCase& c = GetParam();
    HandlerOverRows run(c.rows);

    runQuery(run.handler, run.writer, c.query);

    EXPECT_EQ(run.log.messages(), std::vector<std::string>{c.logLine});
    if (c.report.empty()) {
        EXPECT_TRUE(run.trace.reports.empty());
        EXPECT_EQ(run.trace.events, std::vector<std::string>{"write"});
    } else {
        EXPECT_EQ(run.trace.reports, (std::vector<std::pair<std::string, std::string>>{{"DNS", c.report}}));
        // The reply to a reported hit goes out only after the report is done. The fake reporter
        // finishes on a later turn, so a handler that did not wait would give the opposite order.
        EXPECT_EQ(run.trace.events, (std::vector<std::string>{"report", "write"}));
    }
    EXPECT_EQ(run.reader.keys, c.keysRead);

    // A fatal check, because the next line takes the first element.
    ASSERT_EQ(run.trace.written.size(), 1u);
    const dns::Message& reply = run.trace.written.front();
    const dns::Header& h = reply.header;
    EXPECT_EQ(h.id, c.query.header.id);
    EXPECT_TRUE(h.qr);
    EXPECT_EQ(h.opcode, c.query.header.opcode);
    EXPECT_EQ(h.aa, c.authoritative);
    EXPECT_FALSE(h.tc || h.ra || h.z || h.ad);
    EXPECT_EQ(h.rd, c.rdAndCd);
    EXPECT_EQ(h.cd, c.rdAndCd);
    EXPECT_EQ(h.rcode, c.rcode);

    // Exactly one question comes back, even when the query carried two.
    ASSERT_EQ(reply.questions.size(), 1u);
    const dns::Question& asked = c.query.questions.front();
    // The name must keep the letter case of the query, although the keys are read in lower case.
    EXPECT_EQ(reply.questions[0].name, asked.name);
    EXPECT_EQ(reply.questions[0].type, asked.type);
    EXPECT_EQ(reply.questions[0].klass, asked.klass);

    ASSERT_EQ(reply.answers.size(), c.answers.size());
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
        const dns::ResourceRecord& got = reply.answers[i];
        EXPECT_EQ(got.name, c.answers[i].name) << i;
        EXPECT_EQ(got.type, c.answers[i].type) << i;
        // IN is expected for every answer, also when the question asked for class CH.
        EXPECT_EQ(got.klass, kIN) << i;
        EXPECT_EQ(got.ttl, c.answers[i].ttl) << i;
        EXPECT_EQ(got.data, c.answers[i].data) << i;
    }
    EXPECT_TRUE(reply.authorities.empty());
    EXPECT_TRUE(reply.additionals.empty());
}

// A name with a row of its own is settled by its two exact keys; the wildcard keys are read only
// when neither holds a row. The count in the log and report is of stored records of the type, so
// an address that does not convert gives "Records: 2" with one answer. The report is the log line
// without the prefix and the Exists part. Answers under an exact key keep their stored names,
// while wildcard answers take the name from the question.
INSTANTIATE_TEST_SUITE_P(
    LocalHit, HandlerRoads,
    ::testing::Values(
        RoadCase{"asked type held", kHost, ask("host.zone.tld.", kA), 0, true, true, {kHostAnswerA},
                 "[DNS] Local hit: host.zone.tld. A (Records: 1, Exists: true)",
                 "Local hit: host.zone.tld. A (Records: 1)", kHostKeys},
        RoadCase{"asked type not held", kHost, ask("host.zone.tld.", kCNAME), 0, true, true, {},
                 "[DNS] Local hit: host.zone.tld. CNAME (Records: 0, Exists: true)",
                 "Local hit: host.zone.tld. CNAME (Records: 0)", kHostKeys},
        RoadCase{"an empty list", {{"empty.zone.tld", "[]"}}, ask("empty.zone.tld.", kTXT), 0, true, true, {},
                 "[DNS] Local hit: empty.zone.tld. TXT (Records: 0, Exists: true)",
                 "Local hit: empty.zone.tld. TXT (Records: 0)", {"empty.zone.tld.", "empty.zone.tld"}},
        RoadCase{"ANY: every record in order", kHost, ask("host.zone.tld.", kANY), 0, true, true,
                 {kHostAnswerA, kHostAnswerMX, kHostAnswerTXT},
                 "[DNS] Local hit: host.zone.tld. ANY (Records: 3, Exists: true)",
                 "Local hit: host.zone.tld. ANY (Records: 3)", kHostKeys},
        RoadCase{"a type number not in the table", kHost, ask("host.zone.tld.", kNotInTable), 0, true, true, {},
                 "[DNS] Local hit: host.zone.tld.  (Records: 0, Exists: true)",
                 "Local hit: host.zone.tld.  (Records: 0)", kHostKeys},
        RoadCase{"a record that converts to nothing still counts",
                 {{"host.zone.tld.", listOf({rec("host.zone.tld.", "A", "not-an-address"),
                                             rec("host.zone.tld.", "A", "192.0.2.1")})}},
                 ask("host.zone.tld.", kA), 0, true, true, {kHostAnswerA},
                 "[DNS] Local hit: host.zone.tld. A (Records: 2, Exists: true)",
                 "Local hit: host.zone.tld. A (Records: 2)", kHostKeys},
        RoadCase{"class CH answered as IN", kHost, ask("host.zone.tld.", kA, kCH), 0, true, true, {kHostAnswerA},
                 "[DNS] Local hit: host.zone.tld. A (Records: 1, Exists: true)",
                 "Local hit: host.zone.tld. A (Records: 1)", kHostKeys},
        RoadCase{"NOTIFY clears RD and CD", kHost, ask("host.zone.tld.", kA, kIN, 4), 0, true, false,
                 {kHostAnswerA}, "[DNS] Local hit: host.zone.tld. A (Records: 1, Exists: true)",
                 "Local hit: host.zone.tld. A (Records: 1)", kHostKeys},
        RoadCase{"EDNS and a second question are not carried over", kHost,
                 withEdnsAndASecondQuestion(ask("host.zone.tld.", kA)), 0, true, true, {kHostAnswerA},
                 "[DNS] Local hit: host.zone.tld. A (Records: 1, Exists: true)",
                 "Local hit: host.zone.tld. A (Records: 1)", kHostKeys},
        RoadCase{"mixed case: question as sent, answers with stored names", kHost, ask("HoSt.ZONE.tld.", kA), 0,
                 true, true, {kHostAnswerA}, "[DNS] Local hit: HoSt.ZONE.tld. A (Records: 1, Exists: true)",
                 "Local hit: HoSt.ZONE.tld. A (Records: 1)", kHostKeys},
        RoadCase{"mixed case wildcard answer carries the question's name",
                 {{"*.zone.tld", listOf({rec("anything.", "A", "192.0.2.1")})}}, ask("W.Zone.TLD.", kA), 0, true,
                 true, {{"W.Zone.TLD.", kA, 300, {192, 0, 2, 1}}},
                 "[DNS] Local hit: W.Zone.TLD. A (Records: 1, Exists: true)",
                 "Local hit: W.Zone.TLD. A (Records: 1)", {"w.zone.tld.", "w.zone.tld", "*.zone.tld", "*.zone.tld."}},
        RoadCase{"a CNAME is not followed",
                 {{"alias.zone.tld.", listOf({rec("alias.zone.tld.", "CNAME", "host.zone.tld.")})},
                  kHost.front()},
                 ask("alias.zone.tld.", kA), 0, true, true, {},
                 "[DNS] Local hit: alias.zone.tld. A (Records: 0, Exists: true)",
                 "Local hit: alias.zone.tld. A (Records: 0)", {"alias.zone.tld.", "alias.zone.tld"}},
        RoadCase{"the root held under the empty key", {{"", listOf({rec("host.zone.tld.", "A", "192.0.2.1")})}},
                 ask(".", kA), 0, true, true, {kHostAnswerA}, "[DNS] Local hit: . A (Records: 1, Exists: true)",
                 "Local hit: . A (Records: 1)", {".", ""}}));

// The two exact keys come first, then a pair of wildcard keys for each label taken off the front.
// Four labels give 2 + 3 * 2 = 8 keys. The wildcard pairs start with the undotted form, the other
// way round from the exact pair.
const std::vector<std::string> kQuestionKeysOfABZoneTld = {
    "a.b.zone.tld.", "a.b.zone.tld", "*.b.zone.tld", "*.b.zone.tld.", "*.zone.tld", "*.zone.tld.", "*.tld", "*.tld.",
};

// The walk's keys after the question's own: each parent reads only its two
// exact keys, its wildcard keys having been read by the question already.
INSTANTIATE_TEST_SUITE_P(
    ParentWalk, HandlerRoads,
    ::testing::Values(
        RoadCase{"a held grandparent, named in the question's case", {{"zone.tld.", "[]"}},
                 ask("a.b.Zone.tld.", kA), 3, true, true, {},
                 "[DNS] Scope Authority hit: Zone.tld. (Parent of a.b.Zone.tld.)", "",
                 concat(kQuestionKeysOfABZoneTld, {"b.zone.tld.", "b.zone.tld", "zone.tld.", "zone.tld"})},
        RoadCase{"nothing held: refused, the root never looked up", {}, ask("a.b.zone.tld.", kMX), 5, false, true, {},
                 "[DNS] Refused (not authoritative): a.b.zone.tld. MX", "",
                 concat(kQuestionKeysOfABZoneTld,
                        {"b.zone.tld.", "b.zone.tld", "zone.tld.", "zone.tld", "tld.", "tld"})},
        RoadCase{"a top label has no parent to try", {{"zone.tld.", "[]"}}, ask("tld.", kA), 5, false, true, {},
                 "[DNS] Refused (not authoritative): tld. A", "", {"tld.", "tld"}},
        RoadCase{"the root is refused at once", {}, ask(".", kA), 5, false, true, {},
                 "[DNS] Refused (not authoritative): . A", "", {".", ""}},
        RoadCase{"an escaped dot does not end a label", {{"b.zone.tld.", "[]"}, {"zone.tld", "[]"}},
                 ask("a\\.b.zone.tld.", kA), 3, true, true, {},
                 "[DNS] Scope Authority hit: zone.tld. (Parent of a\\.b.zone.tld.)", "",
                 {"a\\.b.zone.tld.", "a\\.b.zone.tld", "*.b.zone.tld", "*.b.zone.tld.", "*.zone.tld", "*.zone.tld.",
                  "*.tld", "*.tld.", "zone.tld.", "zone.tld"}},
        RoadCase{"an escaped backslash before a dot does", {{"b.zone.tld.", "[]"}, {"zone.tld.", "[]"}},
                 ask("a\\\\.b.zone.tld.", kA), 3, true, true, {},
                 "[DNS] Scope Authority hit: b.zone.tld. (Parent of a\\\\.b.zone.tld.)", "",
                 {"a\\\\.b.zone.tld.", "a\\\\.b.zone.tld", "*.b.zone.tld", "*.b.zone.tld.", "*.zone.tld",
                  "*.zone.tld.", "*.tld", "*.tld.", "b.zone.tld.", "b.zone.tld"}},
        RoadCase{"a parent named like a wildcard key is not read again", {}, ask("a.*.tld.", kA), 5, false, true, {},
                 "[DNS] Refused (not authoritative): a.*.tld. A", "",
                 {"a.*.tld.", "a.*.tld", "*.*.tld", "*.*.tld.", "*.tld", "*.tld.", "tld.", "tld"}},
        RoadCase{"five labels refused with 18 reads", {}, ask("a.b.c.d.tld.", kA), 5, false, true, {},
                 "[DNS] Refused (not authoritative): a.b.c.d.tld. A", "",
                 {"a.b.c.d.tld.", "a.b.c.d.tld", "*.b.c.d.tld", "*.b.c.d.tld.", "*.c.d.tld", "*.c.d.tld.", "*.d.tld",
                  "*.d.tld.", "*.tld", "*.tld.", "b.c.d.tld.", "b.c.d.tld", "c.d.tld.", "c.d.tld", "d.tld.", "d.tld",
                  "tld.", "tld"}},
        RoadCase{"NOTIFY refused with RD and CD clear", {}, ask("tld.", kA, kIN, 4), 5, false, false, {},
                 "[DNS] Refused (not authoritative): tld. A", "", {"tld.", "tld"}}));

// A read that could not be done ends the query as a server failure, whatever
// the other reads found: neither a hit from what was read, nor a name error
// or refusal that a resolver would cache. No report is made.
struct ReadFailureCase {
    // Names the case in failure output through PrintTo.
    const char* label;
    std::vector<Row> rows;
    std::string name;
    // Keys whose read fails, whether or not a row is stored under them.
    std::vector<std::string> unreadable;
};

void PrintTo(const ReadFailureCase& c, std::ostream* out) { *out << c.label; }

class HandlerReadFailures : public ::testing::TestWithParam<ReadFailureCase> {};

// Checks that a failed read gives a reply with code 2, no answers and the authoritative bit clear,
// with RD and CD still copied from the query. One log line names the question, and nothing is
// reported.
TEST_P(HandlerReadFailures, AnswerServerFailureAndLogIt) {
    const ReadFailureCase& c = GetParam();
    HandlerOverRows run(c.rows, c.unreadable);

    const dns::Message query = ask(c.name, kA);
    runQuery(run.handler, run.writer, query);

    EXPECT_EQ(run.log.messages(),
              std::vector<std::string>{"[DNS] Server failure (database unreadable): " + c.name + " A"});
    EXPECT_TRUE(run.trace.reports.empty());
    ASSERT_EQ(run.trace.written.size(), 1u);
    const dns::Message& reply = run.trace.written.front();
    EXPECT_EQ(reply.header.id, query.header.id);
    EXPECT_TRUE(reply.header.qr);
    EXPECT_EQ(reply.header.rcode, 2);
    EXPECT_FALSE(reply.header.aa);
    EXPECT_TRUE(reply.header.rd && reply.header.cd);
    ASSERT_EQ(reply.questions.size(), 1u);
    EXPECT_EQ(reply.questions[0].name, c.name);
    EXPECT_TRUE(reply.answers.empty() && reply.authorities.empty() && reply.additionals.empty());
}

// In each case the readable rows alone would have given some answer. With "*.b.zone.tld."
// unreadable, for instance, the wider "*.zone.tld" holds a record, but the nearer wildcard might
// have held a different one. Likewise an unreadable b.zone.tld. must not let the walk go on to a
// name error from zone.tld.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandlerReadFailures,
    ::testing::Values(
        ReadFailureCase{"one exact key unreadable, the other held", kHost, "host.zone.tld.", {"host.zone.tld"}},
        ReadFailureCase{"both exact keys unreadable", kHost, "host.zone.tld.", {"host.zone.tld.", "host.zone.tld"}},
        ReadFailureCase{"a wildcard level unreadable, a wider one held",
                        {{"*.zone.tld", listOf({rec("x.", "A", "192.0.2.1")})}}, "a.b.zone.tld.",
                        {"*.b.zone.tld."}},
        ReadFailureCase{"a parent unreadable: a name error or a refusal?", {{"zone.tld.", "[]"}}, "a.b.zone.tld.",
                        {"b.zone.tld."}},
        ReadFailureCase{"the held parent itself unreadable", {{"zone.tld.", "[]"}}, "a.zone.tld.", {"zone.tld."}}));

// In a batch, only the query whose read failed is a server failure; the
// others of the same read are answered as usual.
TEST(HandlerReadFailuresInABatch, FailOnlyTheirOwnQuery) {
    // Both names have rows, but one of the two exact keys of other.zone.tld. cannot be read.
    HandlerOverRows run({kHost.front(), {"other.zone.tld.", kHostRecords}}, {"other.zone.tld."});

    std::vector<ReceivedQuery> batch;
    for (const char* name : {"other.zone.tld.", "host.zone.tld."}) {
        // Each query owns its writer, but all of them record into the same trace, which shows the
        // order of the replies across the batch.
        batch.push_back(ReceivedQuery{std::make_unique<FakeWriter>(run.trace), ask(name, kA)});
    }
    asio::io_context io;
    asio::co_spawn(io, run.handler.handleDNSQueries(std::move(batch)),
                   [](std::exception_ptr error) { EXPECT_FALSE(error) << "the handler threw"; });
    io.run();

    // The log lines follow the order of the batch, with the failed query first.
    EXPECT_EQ(run.log.messages(), (std::vector<std::string>{
                                  "[DNS] Server failure (database unreadable): other.zone.tld. A",
                                  "[DNS] Local hit: host.zone.tld. A (Records: 1, Exists: true)"}));
    // Only the hit is reported.
    EXPECT_EQ(run.trace.reports.size(), 1u);
    ASSERT_EQ(run.trace.written.size(), 2u);
    // The replies are expected in batch order too, so index 0 is the failed query and index 1 the
    // hit.
    EXPECT_EQ(run.trace.written[0].questions[0].name, "other.zone.tld.");
    EXPECT_EQ(run.trace.written[0].header.rcode, 2);
    EXPECT_EQ(run.trace.written[1].header.rcode, 0);
    EXPECT_EQ(run.trace.written[1].answers.size(), 1u);
}

// For tests that build their own source and handler. The trace stands first because the reporter
// keeps a reference to it.
struct Harness {
    Trace trace;
    FakeReporter reporter{trace};
    CapturedLog log;
};

TEST(Handler, IgnoresAQueryWithoutQuestion) {
    RecordFile database(kHost);
    RecordingReader reader(database.handle());
    Harness h;
    FakeWriter writer(h.trace);
    SharedReaderSource source(reader);
    QueryHandler handler(source, h.reporter, h.log.logger());

    dns::Message query = ask("host.zone.tld.", kA);
    query.questions.clear();
    // The helper still expects the coroutine to finish, so the query is dropped without an error
    // being thrown.
    runQuery(handler, writer, query);

    EXPECT_TRUE(h.trace.events.empty());
    EXPECT_TRUE(h.log.messages().empty());
    // The question is checked before the database is touched: not even one key was read.
    EXPECT_TRUE(reader.keys.empty());
}

// A source without a database behaves as if it held no rows: every name is refused with code 5,
// and not answered with the server failure that an unreadable key gives.
TEST(Handler, RefusesEveryQueryWhenTheDatabaseFailedToOpen) {
    Harness h;
    DatabaseRecordSource source(nullptr);
    QueryHandler handler(source, h.reporter, h.log.logger());
    // An ordinary name, the root and a name with many labels, so that the wildcard and parent
    // steps also run without a database.
    for (const char* name : {"host.zone.tld.", ".", "a.b.c.d.tld."}) {
        FakeWriter writer(h.trace);
        runQuery(handler, writer, ask(name, kANY));
    }
    ASSERT_EQ(h.trace.written.size(), 3u);
    for (const dns::Message& reply : h.trace.written) EXPECT_EQ(reply.header.rcode, 5);
    EXPECT_TRUE(h.trace.reports.empty());
    EXPECT_EQ(h.log.messages(), (std::vector<std::string>{"[DNS] Refused (not authoritative): host.zone.tld. ANY",
                                                          "[DNS] Refused (not authoritative): . ANY",
                                                          "[DNS] Refused (not authoritative): a.b.c.d.tld. ANY"}));
}

// The writer records the reply and then returns an error. A single "write" event shows that there
// was no second attempt, and the single log line is the one for the hit.
TEST(Handler, AFailedWriteIsNeitherRetriedNorLogged) {
    RecordFile database(kHost);
    Harness h;
    FakeWriter writer(h.trace, Error{"send failed"});
    DatabaseRecordSource source(database.handle());
    QueryHandler handler(source, h.reporter, h.log.logger());

    runQuery(handler, writer, ask("host.zone.tld.", kA));

    EXPECT_EQ(h.trace.events, (std::vector<std::string>{"report", "write"}));
    EXPECT_EQ(h.log.messages(),
              std::vector<std::string>{"[DNS] Local hit: host.zone.tld. A (Records: 1, Exists: true)"});
}

// Hits beyond the memory budget of those waiting for their reports are
// answered at once, their entries dropped.
TEST(Handler, AHitBeyondThePendingHitBudgetIsAnsweredWithoutItsReport) {
    RecordFile database(kHost);
    DatabaseRecordSource source(database.handle());
    // The same query is run with the normal budget and with one too small for any hit, so the
    // budget is the only difference between the rounds.
    for (const bool room : {true, false}) {
        Harness h;
        FakeWriter writer(h.trace);
        // A budget of 1 is less than a single waiting hit needs, so this hit cannot wait for its
        // report.
        QueryHandler handler(source, h.reporter, h.log.logger(), room ? QueryHandler::kPendingHitBudget : 1);

        runQuery(handler, writer, ask("host.zone.tld.", kA));

        // Only the report is lost: the answer and the log line are the same in both rounds.
        EXPECT_EQ(h.trace.events, room ? (std::vector<std::string>{"report", "write"})
                                       : (std::vector<std::string>{"write"}));
        ASSERT_EQ(h.trace.written.size(), 1u);
        EXPECT_EQ(h.trace.written.front().answers.size(), 1u);
        EXPECT_EQ(h.log.messages(),
                  std::vector<std::string>{"[DNS] Local hit: host.zone.tld. A (Records: 1, Exists: true)"});
    }
}

// The log line and the report count every stored record of the type; the
// reply, which no message can hold, is not sent.
TEST(Handler, AnAnswerTooLongForAMessageIsLoggedAndReportedButNotSent) {
    std::vector<store::DNSRecord> many;
    // Each of these answers takes 28 octets with its name written out in full: 14 for the name, 10
    // for type, class, TTL and length, and 4 for the address. 3000 of them make 84000, beyond the
    // 65535 that a DNS message can hold.
    for (int i = 0; i < 3000; ++i) many.push_back(rec("big.zone.tld.", "A", "192.0.2." + std::to_string(i % 256)));
    // Stored in the same row, so the second query reads the same long list but has a short answer.
    many.push_back(rec("big.zone.tld.", "TXT", "small"));
    RecordFile database({{"big.zone.tld.", listOf(many)}});
    Harness h;
    FakeWriter writer(h.trace);
    DatabaseRecordSource source(database.handle());
    QueryHandler handler(source, h.reporter, h.log.logger());

    runQuery(handler, writer, ask("big.zone.tld.", kA));
    // Asked on the same handler and writer, to show that a reply that could not be sent does not
    // hold up the next one.
    runQuery(handler, writer, ask("big.zone.tld.", kTXT));

    EXPECT_EQ(h.log.messages(), (std::vector<std::string>{"[DNS] Local hit: big.zone.tld. A (Records: 3000, Exists: true)",
                                                          "[DNS] Local hit: big.zone.tld. TXT (Records: 1, Exists: true)"}));
    EXPECT_EQ(h.trace.reports, (std::vector<std::pair<std::string, std::string>>{
                                   {"DNS", "Local hit: big.zone.tld. A (Records: 3000)"},
                                   {"DNS", "Local hit: big.zone.tld. TXT (Records: 1)"}}));
    // The one reply that arrived belongs to the TXT query, as its question type shows; the reply
    // to the A query failed to encode and left no trace in the writer.
    ASSERT_EQ(h.trace.written.size(), 1u);
    EXPECT_EQ(h.trace.written.front().answers.size(), 1u);
    EXPECT_EQ(h.trace.written.front().questions.front().type, kTXT);
}

}  // namespace
}  // namespace kestrum::query
