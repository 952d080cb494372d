// The process log: timestamped lines on standard error, one write per line.
#pragma once

#include <concepts>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"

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

class Logger {
public:
    explicit Logger(int fd = 2) : fd_(fd) {}
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void write(std::string_view message);

    // The lines of several messages in one write, each line whole: a batch
    // of queries logs with one system call instead of one a line.
    void write(std::span<const std::string> messages);

    template <class... Args>
    void printf(std::string_view format, const Args&... args) {
        write(formatMessage(format, {LogArg(args)...}));
    }

    // Writes the line like printf, then ends the process with status 1.
    template <class... Args>
    [[noreturn]] void fatal(std::string_view format, const Args&... args) {
        write(formatMessage(format, {LogArg(args)...}));
        exitFailure();
    }

private:
    [[noreturn]] static void exitFailure();
    void writeWhole(std::string_view lines);

    int fd_;
    std::mutex mutex_;  // held only while finished lines are written
};

}  // namespace kestrum
