// The process log: timestamped lines on standard error. Lines are handed to
// a writer thread, which writes each whole and in order, several at a time
// when they wait together.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/asio.hpp"
#include "common/result.hpp"
#include "common/log_writer.hpp"

namespace kestrum {

// One argument of a log format. "%s" takes text, "%d" an integer, "%v" an
// error (its message) or a truth value (true/false); a mismatch prints
// "%!<verb>(<value>)" instead of failing, so a log call can never crash.
class LogArg {
public:
    LogArg(std::string_view text) : value_(text) {}
    LogArg(const char* text) : value_(std::string_view(text)) {}
    LogArg(const std::string& text) : value_(std::string_view(text)) {}
    LogArg(const Error& error) : value_(std::string_view(error.message)) {}
    LogArg(bool flag) : value_(flag) {}
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    LogArg(T number) : value_(static_cast<std::int64_t>(number)) {}

    void append(std::string& out, char verb) const;

private:
    std::variant<std::string_view, std::int64_t, bool> value_;
};

// Expands a printf-style format with the verbs %s, %d, %v and %%.
std::string formatMessage(std::string_view format, std::initializer_list<LogArg> args);

// "YYYY/MM/DD HH:MM:SS " + message, plus a newline unless it already ends in one.
std::string formatLogLine(const std::tm& localTime, std::string_view message);
// The length of the time stamp before the message ("YYYY/MM/DD HH:MM:SS ").
inline constexpr std::size_t kLogPrefixSize = 20;

class Logger {
public:
    // Lines handed over and not yet written are held up to this many bytes.
    static constexpr std::size_t kWaitingBound = 8 << 20;

    // A coroutine that waits for room charges itself to `waitingWork`.
    explicit Logger(int fd = 2, std::size_t waitingBound = kWaitingBound, WorkBudget* waitingWork = nullptr)
        : writer_(fd, waitingBound, waitingWork) {}
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // For threads outside the event loop (start-up): when the waiting lines
    // are at their bound, the calling thread waits for room.
    void write(std::string_view message) { writer_.handOver(timestamped(message)); }

    template <class... Args>
    void printf(std::string_view format, const Args&... args) {
        write(formatMessage(format, {LogArg(args)...}));
    }

    // For coroutines: when the waiting lines are at their bound, the
    // coroutine waits for room while its thread goes on serving others. The
    // line is taken (and timestamped) before this returns.
    asio::awaitable<void> asyncWrite(std::string_view message) {
        return writer_.asyncHandOver(timestamped(message));
    }

    // The lines of several messages handed over together, each line whole:
    // a batch of queries logs with one hand-over instead of one a line.
    asio::awaitable<void> asyncWrite(std::span<const std::string> messages) {
        return writer_.asyncHandOver(timestamped(messages));
    }

    template <class... Args>
    asio::awaitable<void> asyncPrintf(std::string_view format, const Args&... args) {
        return asyncWrite(formatMessage(format, {LogArg(args)...}));
    }

    // Writes every line handed over so far, then the line (waiting at most
    // kFatalWriteBound), then ends the process with status 1.
    template <class... Args>
    [[noreturn]] void fatal(std::string_view format, const Args&... args) {
        exitOnceWritten(formatMessage(format, {LogArg(args)...}));
    }

    // Returns once every line handed over so far is written.
    void waitUntilWritten() { writer_.waitUntilWritten(); }
    // The same, until `deadline` at most; false when lines were still waiting.
    bool waitUntilWritten(std::chrono::steady_clock::time_point deadline) { return writer_.waitUntilWritten(deadline); }

    LogWriter::Backlog backlog() { return writer_.backlog(); }

    // A fatal line waits this long for standard error, then the process ends
    // anyway: a reader that stalled for good must not keep a failed server up.
    static constexpr std::chrono::seconds kFatalWriteBound{2};

private:
    static std::string timestamped(std::string_view message);
    static std::string timestamped(std::span<const std::string> messages);
    [[noreturn]] void exitOnceWritten(std::string_view message);

    LogWriter writer_;
};

}  // namespace kestrum
