// One query's reads share a read session on the record file, and the
// handler ends it before it waits on the report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <vector>

#include "lookup_test_database.hpp"
#include "query/handler.hpp"
#include "common/log.hpp"

namespace kestrum::query {
namespace {

using namespace testing;  // the test database and its rows

const std::string kHostList = listOf({rec("host.zone.tld.", "A", "192.0.2.1")});

// Writes to the record file while the report is under way: that commit
// fails at once if the query still holds the file.
class WritingReporter final : public report::ActivityReporter {
public:
    explicit WritingReporter(TestDatabase& database) : database_(database) {}
    asio::awaitable<void> reportActivityLog(std::string, std::string) override {
        writeDuringReport();
        ++reports;
        co_return;
    }
    int reports = 0;

private:
    void writeDuringReport() { database_.put("written.zone.tld.", "[]"); }
    TestDatabase& database_;
};

class KeptWriter final : public ReplyWriter {
public:
    asio::awaitable<MaybeError> write(const dns::Message& reply) override {
        written.push_back(reply);
        co_return std::nullopt;
    }
    std::vector<dns::Message> written;
};

TEST(QueryHandlerReads, EndBeforeTheReportIsAwaited) {
    TestDatabase database({{"host.zone.tld.", kHostList}});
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

}  // namespace
}  // namespace kestrum::query
