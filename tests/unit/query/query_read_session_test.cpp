// The reads of the record file: one query's reads share a read session that
// the handler ends before it waits on the report, and a read that meets the
// writer's lock is tried again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client_view.hpp"
#include "lookup_readers.hpp"
#include "query/handler.hpp"
#include "common/log.hpp"
#include "support/quiet_reporter.hpp"
#include "support/record_types.hpp"

namespace kestrum::query {
namespace {

using namespace test_support;  // the test database and its rows, kA, QuietReporter

const std::string kHostList = listOf({rec("host.zone.tld.", "A", "192.0.2.1")});

// Writes to the record file while the report is under way: that commit
// fails at once if the query still holds the file.
class WritingReporter final : public report::ActivityReporter {
public:
    explicit WritingReporter(RecordFile& database) : database_(database) {}
    asio::awaitable<void> reportActivityLog(std::string, std::string) override {
        writeDuringReport();
        ++reports;
        co_return;
    }
    int reports = 0;

private:
    void writeDuringReport() { database_.put("written.zone.tld.", "[]"); }
    RecordFile& database_;
};

class KeptWriter final : public ReplyWriter {
public:
    asio::awaitable<MaybeError> write(const dns::Message& reply) override {
        if (auto sent = test_support::asClientSeesIt(reply)) written.push_back(std::move(*sent));
        co_return std::nullopt;
    }
    std::vector<dns::Message> written;
};

TEST(QueryHandlerReads, EndBeforeTheReportIsAwaited) {
    RecordFile database({{"host.zone.tld.", kHostList}});
    WritingReporter reporter(database);
    KeptWriter writer;
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(devNull, 0);
    {
        Logger log(devNull);
        DatabaseRecordSource source(database.handle());
        QueryHandler handler(source, reporter, log);
        dns::Message query;
        query.questions.push_back({"host.zone.tld.", 1, 1});

        asio::io_context io;
        asio::co_spawn(io, handler.handleDNSQuery(writer, query),
                       [](std::exception_ptr error) { EXPECT_FALSE(error) << "the handler threw"; });
        io.run();
    }
    close(devNull);

    EXPECT_EQ(reporter.reports, 1);
    ASSERT_EQ(writer.written.size(), 1u);
    EXPECT_EQ(writer.written.front().header.rcode, 0);
    EXPECT_EQ(writer.written.front().answers.size(), 1u);
    EXPECT_EQ(DatabaseRecordReader(database.handle()).readRecords("written.zone.tld."), "[]");
}

// A query whose read finds the record file locked by its writer waits for
// the lock to go, up to a bound, instead of taking the name as absent.
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Readers over the database whose first `lockedOpens` say they met the lock.
class LockedSource final : public RecordSource {
public:
    LockedSource(store::Database* database, int lockedOpens) : database_(database), lockedOpens_(lockedOpens) {}
    std::unique_ptr<RecordReader> openReader() override {
        ++opens;
        return std::make_unique<Reader>(database_, opens <= lockedOpens_);
    }
    int opens = 0;

private:
    struct Reader final : RecordReader {
        Reader(store::Database* records, bool lockedOut) : database(records), locked(lockedOut) {}
        std::string readRecords(std::string_view key) override {
            if (!locked) return database.readRecords(key);
            ++failed;
            return std::string();
        }
        bool metLock() const override { return locked; }
        std::size_t failedReads() const override { return failed; }
        DatabaseRecordReader database;
        bool locked;
        std::size_t failed = 0;
    };
    store::Database* database_;
    int lockedOpens_;
};

dns::Message askForA(std::string name) {
    dns::Message query;
    query.header.id = 7;
    query.questions.push_back({std::move(name), kA, 1});
    return query;
}

struct Outcome {
    std::uint8_t rcode = 0xff;
    std::size_t answers = 0;
    milliseconds took{0};
};

// Runs one query to its end, with `during` started on the same event loop.
Outcome answer(RecordSource& source, std::function<asio::awaitable<void>()> during = nullptr) {
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    Logger log(devNull);
    QuietReporter reporter;
    QueryHandler handler(source, reporter, log);
    KeptWriter writer;
    const dns::Message query = askForA("host.zone.tld.");
    asio::io_context io;
    if (during) asio::co_spawn(io, during(), asio::detached);
    const auto started = Clock::now();
    asio::co_spawn(io, handler.handleDNSQuery(writer, query),
                   [](std::exception_ptr error) { EXPECT_FALSE(error) << "the handler threw"; });
    io.run();
    log.waitUntilWritten();  // the writer thread is done with the descriptor
    close(devNull);
    Outcome outcome;
    outcome.took = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
    EXPECT_EQ(writer.written.size(), 1u);
    if (!writer.written.empty()) {
        outcome.rcode = writer.written.front().header.rcode;
        outcome.answers = writer.written.front().answers.size();
    }
    return outcome;
}

TEST(HandlerUnderTheWritersLock, TriesAgainAfterShortWaitsAndAnswersOnceTheLockIsGone) {
    RecordFile database({{"host.zone.tld.", kHostList}});
    LockedSource source(database.handle(), 3);
    const Outcome outcome = answer(source);
    EXPECT_EQ(outcome.rcode, 0);
    EXPECT_EQ(outcome.answers, 1u);
    EXPECT_EQ(source.opens, 4);
    EXPECT_GE(outcome.took, milliseconds(1 + 2 + 4));
}

// The bound: a lock that outlasts it ends the query as a server failure
// after about 100 ms, not held for the lock's length, and never answered as
// if the name were absent.
TEST(HandlerUnderTheWritersLock, GivesUpAfterTheBoundWithAServerFailure) {
    RecordFile database({{"host.zone.tld.", kHostList}});
    LockedSource source(database.handle(), 1000);
    const Outcome outcome = answer(source);
    EXPECT_EQ(outcome.rcode, 2);
    EXPECT_EQ(outcome.answers, 0u);
    EXPECT_GE(outcome.took, milliseconds(100));
    EXPECT_LT(outcome.took, milliseconds(2000));
    EXPECT_EQ(source.opens, 8);  // waits of 1, 2, 4, 8, 16, 32 and the 37 ms left
}

// The real file, held by its writer past the bound: the reads count as
// failed, not as absent keys.
TEST(HandlerUnderTheWritersLock, ARealFileHeldPastTheBoundIsAServerFailure) {
    RecordFile database({{"host.zone.tld.", kHostList}});
    database.exec("BEGIN EXCLUSIVE");
    DatabaseRecordSource source(database.handle());
    const Outcome outcome = answer(source);
    database.exec("COMMIT");
    EXPECT_EQ(outcome.rcode, 2);
    EXPECT_GE(outcome.took, milliseconds(100));
}

// The real file: the writer holds its exclusive lock over a commit that
// stores the name; the query asked meanwhile gets the committed records.
TEST(HandlerUnderTheWritersLock, SeesWhatTheWriterCommitsAfterHoldingTheFile) {
    RecordFile database;
    database.exec("BEGIN EXCLUSIVE");
    database.put("host.zone.tld.", kHostList);
    DatabaseRecordSource source(database.handle());
    const Outcome outcome = answer(source, [&database]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, milliseconds(20));
        co_await timer.async_wait(asio::use_awaitable);
        database.exec("COMMIT");
    });
    EXPECT_EQ(outcome.rcode, 0);
    EXPECT_EQ(outcome.answers, 1u);
    EXPECT_GE(outcome.took, milliseconds(20));
}

}  // namespace
}  // namespace kestrum::query
