/*
 * Checks the log from the text of one line up to the order in which many writers' lines reach a
 * descriptor. The first tests compare formatted strings; the rest give a Logger a pipe, or run it
 * in a child process when the fatal line ends the program. A PipeReader started late plays a
 * stalled reader, so lines pile up in the logger. Where the pipe's text is checked, an inner block
 * ends the Logger first, since waiting lines must be written before the write end closes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/asio.hpp"
#include "common/result.hpp"
#include "common/log.hpp"

namespace kestrum {
namespace {

// tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2. The weekday
// and the other fields left at zero do not show in a log line.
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

// The time is passed in, so the clock plays no part. A newline is added only where the message
// does not end in one: two at the end stay two, and an empty message still gives a prefix and a
// newline.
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
    // A percent sign with no verb after it is kept as it stands.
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
    // While a write end is open, read blocks on an empty pipe instead of returning 0, and the loop
    // below would not end.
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

// EXPECT_EXIT runs the block in a child process, and descriptor 2 is the standard error in which
// it looks for the pattern.
TEST(Logger, FatalLineEndsTheProcessWithStatusOne) {
    EXPECT_EXIT(
        {
            Logger log(2);
            log.fatal("[DNS] TCP Listen error: %v", Error{"listen tcp :53: bind: address already in use"});
        },
        ::testing::ExitedWithCode(1), "\\[DNS\\] TCP Listen error: listen tcp :53: bind: address already in use");
}

// Everything `fd` gives until its writers close it, read on a thread of its
// own once `start` is called (until then the pipe stays full).
class PipeReader {
public:
    PipeReader() {
        if (pipe(fds_) != 0) std::abort();
    }
    // The write end goes first: the thread leaves its loop when read reports the end, so joining
    // it with that end still open would hang.
    ~PipeReader() {
        closeWriteEnd();
        if (thread_.joinable()) thread_.join();
        close(fds_[0]);
    }
    int writeEnd() const { return fds_[1]; }
    // From here until text() joins it, the thread alone uses text_, which therefore needs no lock.
    // Call this once: assigning to a std::thread that is still joinable terminates the process.
    void start() {
        thread_ = std::thread([this] {
            char buffer[4096];
            for (ssize_t n; (n = read(fds_[0], buffer, sizeof buffer)) > 0;)
                text_.append(buffer, static_cast<std::size_t>(n));
        });
    }
    void closeWriteEnd() {
        if (fds_[1] >= 0) close(fds_[1]);
        // Makes a second call do nothing. Both text() and the destructor come here, and closing
        // the old number again could hit a descriptor opened since.
        fds_[1] = -1;
    }
    // All that was read; call after the write end is closed.
    const std::string& text() {
        closeWriteEnd();
        if (thread_.joinable()) thread_.join();
        return text_;
    }

private:
    int fds_[2];
    std::thread thread_;
    std::string text_;
};

// Splits the log into messages by writer ("w<writer> <n> ...") and checks
// that each physical line is whole: its stamp, its message, the padding.
std::map<int, std::vector<int>> linesByWriter(const std::string& text, std::size_t padding) {
    static const std::regex line("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} w(\\d+) (\\d+) (x*)");
    std::map<int, std::vector<int>> out;
    std::istringstream lines(text);
    for (std::string physical; std::getline(lines, physical);) {
        std::smatch m;
        // The length check catches a line that lost part of its padding but still has the right
        // shape.
        if (!std::regex_match(physical, m, line) || m[3].length() != static_cast<long>(padding)) {
            ADD_FAILURE() << "not a whole line: " << physical.substr(0, 80);
            continue;
        }
        // Numbers stay in the order of the file, so one comparison with upTo shows a lost, doubled
        // or swapped line.
        out[std::stoi(m[1])].push_back(std::stoi(m[2]));
    }
    return out;
}

std::vector<int> upTo(int count) {
    std::vector<int> numbers(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) numbers[static_cast<std::size_t>(i)] = i;
    return numbers;
}

// Threads are writers 0 to 3 and coroutines 4 to 7, 3200 lines in all. Two threads run the one
// io_context, so a coroutine may resume on either. Order is checked within a writer, not between
// writers.
TEST(Logger, ConcurrentThreadsAndCoroutinesLogWholeLinesEachOnceInTheirOrder) {
    constexpr int kThreads = 4, kCoroutines = 4, kLines = 400;
    const std::string padding(300, 'x');  // long lines: a torn or mixed one shows
    PipeReader reader;
    reader.start();
    {
        Logger log(reader.writeEnd());
        asio::io_context io;
        for (int c = 0; c < kCoroutines; ++c) {
            asio::co_spawn(io, [&, c]() -> asio::awaitable<void> {
                for (int i = 0; i < kLines; ++i) co_await log.asyncPrintf("w%d %d %s", kThreads + c, i, padding);
            }, asio::detached);
        }
        // Declared last and so destroyed first: the jthreads join before the io_context and the
        // logger they use go away.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i) log.printf("w%d %d %s", t, i, padding);
            });
        }
        threads.emplace_back([&] { io.run(); });
        threads.emplace_back([&] { io.run(); });
    }
    const auto byWriter = linesByWriter(reader.text(), padding.size());
    // A writer whose lines were all lost has no key, so the loop below would not notice it.
    ASSERT_EQ(byWriter.size(), static_cast<std::size_t>(kThreads + kCoroutines));
    for (const auto& [writer, numbers] : byWriter) EXPECT_EQ(numbers, upTo(kLines)) << "writer " << writer;
}

// Linux lists the threads of a process under /proc/self/task, each with its name and a newline,
// which getline drops, in comm.
bool hasThreadNamed(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string text;
        if (std::getline(comm, text) && text == name) return true;
    }
    return false;
}

// A line takes up to 69 bytes (20 of stamp, 48 of message, a newline), so 3000 lines make some 200
// KB against a 4 KB pipe and a 16 KB bound. The first run of the loop must stop short and the
// second must finish.
TEST(Logger, AStalledReaderMakesOnlyTheCoroutinesThatLogWaitAndLosesNothing) {
    constexpr std::size_t kBound = 16 << 10;
    constexpr int kLines = 3000;  // far more than the pipe and the bound hold
    const std::string padding(40, 'x');
    PipeReader reader;  // not read until told
    fcntl(reader.writeEnd(), F_SETPIPE_SZ, 4096);
    {
        Logger log(reader.writeEnd(), kBound);
        EXPECT_TRUE(hasThreadNamed("kestrum-log"));
        asio::io_context io;
        int logged = 0;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kLines; ++i) {
                co_await log.asyncPrintf("w0 %d %s", i, padding);
                ++logged;
            }
        }, asio::detached);
        bool otherTaskRan = false;
        // Due well within the 300 ms below, so it fires unless logging blocks the loop's only
        // thread.
        asio::steady_timer timer(io, std::chrono::milliseconds(50));
        timer.async_wait([&](boost::system::error_code) { otherTaskRan = true; });

        io.run_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(otherTaskRan) << "the loop's thread was blocked";
        EXPECT_LT(logged, kLines) << "the bound held nothing back";

        reader.start();
        io.restart();
        io.run();  // the waiting coroutine counts as work: this returns once it is done
        EXPECT_EQ(logged, kLines);
    }
    const auto byWriter = linesByWriter(reader.text(), padding.size());
    EXPECT_EQ(byWriter.at(0), upTo(kLines));
}

// A coroutine that waits for room holds its line and its query's frames:
// both count against the work budget until the line is taken.
TEST(Logger, ACoroutineWaitingForRoomIsChargedToTheWorkBudgetUntilItsLineIsTaken) {
    PipeReader reader;  // not read until told
    fcntl(reader.writeEnd(), F_SETPIPE_SZ, 4096);
    // Outlives the logger, which is given a pointer to it. Its 1 MB is far above what one waiting
    // line needs, so here it only counts.
    WorkBudget budget(1 << 20);
    {
        Logger log(reader.writeEnd(), 8 << 10, &budget);
        asio::io_context io;
        int logged = 0;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 200; ++i) {
                co_await log.asyncPrintf("w0 %d %s", i, std::string(100, 'x'));
                ++logged;
            }
        }, asio::detached);
        io.run_for(std::chrono::milliseconds(200));
        ASSERT_LT(logged, 200) << "the bound held nothing back";
        // A lower limit, because 100 is the padding alone and the line is longer than that.
        EXPECT_GE(budget.held(), 4096u + 100u);  // one line waits, with its query

        reader.start();
        io.restart();
        io.run();
        EXPECT_EQ(logged, 200);
        // Checked while the logger still lives: the charge must end when the line is taken, not
        // when the logger goes.
        EXPECT_EQ(budget.held(), 0u);
    }
}

TEST(Logger, FatalLineComesAfterEveryWaitingLine) {
    EXPECT_EXIT(
        {
            Logger log(2);
            for (int i = 0; i < 1000; ++i) log.printf("waiting %d", i);
            log.fatal("[DNS] UDP Listen error: %v", Error{"listen udp :53: bind: permission denied"});
        },
        ::testing::ExitedWithCode(1), "waiting 999\n[^\n]* \\[DNS\\] UDP Listen error: listen udp :53");
}

TEST(Logger, BacklogCountsTheLinesAndBytesNotYetWritten) {
    PipeReader reader;  // stalled until started
    fcntl(reader.writeEnd(), F_SETPIPE_SZ, 4096);
    {
        Logger log(reader.writeEnd());
        log.write(std::string(10'000, 'x'));  // more than the pipe holds: its write stalls
        const std::string batch[] = {"one", "two", "three"};
        asio::io_context io;
        asio::co_spawn(io, log.asyncWrite(batch), asio::detached);
        // Returns although nothing is being read: the batch has only to be taken, not written.
        io.run();
        log.write("inner\nnewline");
        const auto backlog = log.backlog();
        EXPECT_EQ(backlog.lines, 1u + 3u + 2u);
        // Each message has one prefix however many lines it spans: "inner", a newline, "newline"
        // and the final newline make 5 + 1 + 7 + 1 = 14. The long line counts in full even though
        // the pipe can already hold part of it.
        EXPECT_EQ(backlog.bytes, (kLogPrefixSize + 10'001) + 3 * kLogPrefixSize + 4 + 4 + 6 + kLogPrefixSize + 14);
        reader.start();
        log.waitUntilWritten();
        EXPECT_EQ(log.backlog().lines, 0u);
        EXPECT_EQ(log.backlog().bytes, 0u);
    }
}

// With no reader the backlog reaches 8192 bytes and cannot drain. Exit status 1 shows that fatal
// stops waiting; the empty pattern asks nothing of standard error, since the lines go to the pipe.
TEST(Logger, FatalLineWaitsForAStalledStandardErrorOnlyWithinItsBound) {
    EXPECT_EXIT(
        {
            PipeReader reader;  // never read
            fcntl(reader.writeEnd(), F_SETPIPE_SZ, 4096);
            constexpr std::size_t kBound = 8192;
            Logger log(reader.writeEnd(), kBound);
            while (log.backlog().bytes < kBound) log.printf("waiting %s", std::string(100, 'x'));
            log.fatal("[DNS] TCP Listen error: %v", Error{"stalled"});
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace kestrum
