/*
 * Turns log calls into finished text before the writer thread sees them. formatMessage walks the
 * format and has each LogArg print itself; the result then gets its time stamp from LogPrefix and
 * its newline from appendLogLine, alone or as part of a batch. This runs on the calling thread, so
 * a stamp tells when a line was made, not when it was written.
 */
#include "common/log.hpp"

#include <cstdio>
#include <cstdlib>

namespace kestrum {

void LogArg::append(std::string& out, char verb) const {
    if (const auto* text = std::get_if<std::string_view>(&value_)) {
        if (verb == 's' || verb == 'v') {
            out.append(*text);
            return;
        }
        out.append("%!").push_back(verb);
        out.append("(").append(*text).append(")");
        return;
    }
    if (const auto* number = std::get_if<std::int64_t>(&value_)) {
        if (verb == 'd' || verb == 'v') {
            out.append(std::to_string(*number));
            return;
        }
        out.append("%!").push_back(verb);
        out.append("(").append(std::to_string(*number)).append(")");
        return;
    }
    // Text and integer were ruled out above, so the variant holds a bool and std::get cannot
    // throw.
    const bool flag = std::get<bool>(value_);
    if (verb == 'v') {
        out.append(flag ? "true" : "false");
        return;
    }
    out.append("%!").push_back(verb);
    out.append(flag ? "(true)" : "(false)");
}

std::string formatMessage(std::string_view format, std::initializer_list<LogArg> args) {
    std::string out;
    out.reserve(format.size() + 64);
    auto next = args.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        // A '%' at the very end has no verb and is copied as it is: "50%" stays "50%". The test
        // also keeps the read of the verb in range.
        if (c != '%' || i + 1 == format.size()) {
            out.push_back(c);
            continue;
        }
        const char verb = format[++i];
        if (verb == '%') {
            out.push_back('%');
        } else if (next == args.end()) {
            // "%s %s" with the single argument "a" gives "a %!s(MISSING)". Surplus arguments are
            // dropped silently.
            out.append("%!").push_back(verb);
            out.append("(MISSING)");
        } else {
            (next++)->append(out, verb);
        }
    }
    return out;
}

namespace {

// The time stamp "YYYY/MM/DD HH:MM:SS ", made on the stack: the lines of one
// batch share one, and a single line pays no allocation for it.
class LogPrefix {
public:
    // tm counts years from 1900 and months from 0: tm_year 100 and tm_mon 0 print as 2000/01.
    explicit LogPrefix(const std::tm& t)
        : length_(std::snprintf(text_, sizeof text_, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec)) {}
    std::string_view text() const { return {text_, static_cast<std::size_t>(length_)}; }

private:
    char text_[96];  // room for any int the compiler can imagine in tm fields
    int length_;
};

// prefix + message, plus a newline unless it already ends in one, appended to `out`.
void appendLogLine(std::string& out, std::string_view prefix, std::string_view message) {
    out.append(prefix);
    out.append(message);
    if (message.empty() || message.back() != '\n') out.push_back('\n');
}

std::tm localTimeNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // Fills the caller's own tm, where localtime would share one buffer between threads.
    localtime_r(&now, &local);
    return local;
}

}  // namespace

std::string formatLogLine(const std::tm& localTime, std::string_view message) {
    const LogPrefix prefix(localTime);
    std::string line;
    line.reserve(prefix.text().size() + message.size() + 1);
    appendLogLine(line, prefix.text(), message);
    return line;
}

std::string Logger::timestamped(std::string_view message) { return formatLogLine(localTimeNow(), message); }

std::string Logger::timestamped(std::span<const std::string> messages) {
    const LogPrefix stamp(localTimeNow());
    const std::string_view prefix = stamp.text();
    std::size_t size = 0;
    // Counts a newline for every message, even one that brings its own, so the reserved size is
    // enough for all lines.
    for (const std::string& message : messages) size += prefix.size() + message.size() + 1;
    std::string lines;
    lines.reserve(size);
    for (const std::string& message : messages) appendLogLine(lines, prefix, message);
    return lines;
}

void Logger::exitOnceWritten(std::string_view message) {
    // One deadline covers both waits, for room and for the write, so together they stay within
    // kFatalWriteBound.
    const auto deadline = std::chrono::steady_clock::now() + kFatalWriteBound;
    if (writer_.handOver(timestamped(message), deadline)) (void)writer_.waitUntilWritten(deadline);
    // Runs no static destructors or exit handlers, so a writer thread stuck in a write is not
    // joined.
    std::_Exit(1);
}

}  // namespace kestrum
