#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <string>

#include "common/result.hpp"
#include "common/log.hpp"

namespace kestrum {
namespace {

std::tm makeTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

struct LineCase {
    const char* message;
    const char* expected;
};

TEST(LogLine, PrefixIsZeroPaddedAndExactlyOneNewlineEnds) {
    const std::tm morning = makeTime(2024, 3, 7, 9, 5, 2);
    const LineCase cases[] = {
        {"[DNS] Database initialized", "2024/03/07 09:05:02 [DNS] Database initialized\n"},
        {"[CONFIG] Warning: ends in its own newline\n", "2024/03/07 09:05:02 [CONFIG] Warning: ends in its own newline\n"},
        {"", "2024/03/07 09:05:02 \n"},
        {"inner\nnewline", "2024/03/07 09:05:02 inner\nnewline\n"},
        {"two at the end\n\n", "2024/03/07 09:05:02 two at the end\n\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatLogLine(morning, c.message), c.expected) << c.message;

    EXPECT_EQ(formatLogLine(makeTime(1999, 12, 31, 23, 59, 59), "x"), "1999/12/31 23:59:59 x\n");
    EXPECT_EQ(formatLogLine(makeTime(2025, 1, 1, 0, 0, 0), "x"), "2025/01/01 00:00:00 x\n");
}

TEST(LogFormat, VerbsTakeTextNumbersErrorsAndTruthValues) {
    EXPECT_EQ(formatMessage("[DNS] Local hit: %s %s (Records: %d, Exists: %v)", {"a.example.", "MX", 3, true}),
              "[DNS] Local hit: a.example. MX (Records: 3, Exists: true)");
    EXPECT_EQ(formatMessage("%v|%v", {false, Error{"database is locked (5) (SQLITE_BUSY)"}}),
              "false|database is locked (5) (SQLITE_BUSY)");
    EXPECT_EQ(formatMessage("%d%%", {-42}), "-42%");
    EXPECT_EQ(formatMessage("%s", {std::string("a\\.b.")}), "a\\.b.");
    // Mismatches and missing arguments are visible, never a crash.
    EXPECT_EQ(formatMessage("%d %s", {"text", 7}), "%!d(text) %!s(7)");
    EXPECT_EQ(formatMessage("%s and %s", {"one"}), "one and %!s(MISSING)");
    EXPECT_EQ(formatMessage("trailing %", {}), "trailing %");
}

TEST(Logger, WritesWholeTimestampedLinesToItsDescriptor) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        Logger log(fds[1]);
        log.printf("[DNS] Starting DNS server on UDP %s", ":53");
        log.write("[CONFIG] Warning: serverconfig.json not found at /x. Using defaults.\n");
    }
    close(fds[1]);
    std::string out;
    char buffer[512];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);

    const std::regex expected(
        "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \\[DNS\\] Starting DNS server on UDP :53\n"
        "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \\[CONFIG\\] Warning: serverconfig.json not found at /x\\. "
        "Using defaults\\.\n");
    EXPECT_TRUE(std::regex_match(out, expected)) << out;
}

TEST(Logger, FatalLineEndsTheProcessWithStatusOne) {
    EXPECT_EXIT(
        {
            Logger log(2);
            log.fatal("[DNS] TCP Listen error: %v", Error{"listen tcp :53: bind: address already in use"});
        },
        ::testing::ExitedWithCode(1), "\\[DNS\\] TCP Listen error: listen tcp :53: bind: address already in use");
}

}  // namespace
}  // namespace kestrum
