// Runs activity reports on an event loop of the test's own, run by a thread
// for the test's whole length as the server's loop is.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/asio.hpp"
#include "report/activity_body.hpp"
#include "report/http_activity_reporter.hpp"
#include "test_service.hpp"

namespace kestrum::test_support {

inline std::vector<std::string> bodiesOf(std::initializer_list<const char*> messages) {
    std::vector<std::string> bodies;
    for (const char* message : messages) bodies.push_back(report::activityBody("DNS", message));
    return bodies;
}

// Settings for a reporter posting to a test service. The bound only matters
// when a test fails, so it is short.
inline report::ReporterSettings settingsFor(std::string endpoint) {
    return {.endpoint = std::move(endpoint), .exchangeBound = std::chrono::seconds(2)};
}

using Counter = std::shared_ptr<std::atomic<std::size_t>>;

// Starts one report of type "DNS"; `ended` is incremented when it ends (it
// is shared, so a report may outlive a test that gave up waiting).
inline void startReport(asio::io_context& io, report::ActivityReporter& reporter, std::string message, Counter ended) {
    asio::co_spawn(
        io,
        [](report::ActivityReporter& r, std::string m, Counter count) -> asio::awaitable<void> {
            co_await r.reportActivityLog("DNS", std::move(m));
            ++*count;
        }(reporter, std::move(message), std::move(ended)),
        asio::detached);
}

// Starts the reports in one turn of `io`, as the hits of one batch of
// queries are: from the test's thread, the loop could take the first ones
// while the others were still being started.
inline void startReports(asio::io_context& io, report::ActivityReporter& reporter, std::vector<std::string> messages,
                         Counter ended) {
    asio::post(io, [&io, &reporter, messages = std::move(messages), ended]() mutable {
        for (auto& message : messages) startReport(io, reporter, std::move(message), ended);
    });
}

// An event loop run by `threads` threads until stop().
struct EventLoop {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<std::thread> threads;

    explicit EventLoop(int count = 1) {
        for (int i = 0; i < count; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~EventLoop() { stop(); }
    void stop() {
        work.reset();
        io.stop();
        for (auto& thread : threads) thread.join();
        threads.clear();
    }
};

// Runs the reports at once on `loop` and returns how many ended within `limit`.
inline std::size_t reportAll(EventLoop& loop, report::ActivityReporter& reporter, std::vector<std::string> messages,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto ended = std::make_shared<std::atomic<std::size_t>>(0);
    const std::size_t count = messages.size();
    startReports(loop.io, reporter, std::move(messages), ended);
    TestService::waitUntil([&] { return *ended == count; }, limit);
    return *ended;
}

// A test service, a running event loop and a reporter posting to the
// service on that loop (the loop is stopped before the reporter goes).
struct ReportingSetup {
    explicit ReportingSetup(TestService::Behaviour behaviour = answerAll(kOk),
                            void (*adjust)(report::ReporterSettings&) = nullptr)
        : service(std::move(behaviour)), reporter(loop.io.get_executor(), settings(service, adjust)) {}
    ~ReportingSetup() { loop.stop(); }

    std::size_t report(std::vector<std::string> messages) { return reportAll(loop, reporter, std::move(messages)); }

    // Runs the reports at once against a service that holds its answers:
    // once all of them have arrived (or a few seconds passed), calls
    // `whileHeld`, then answers them all. Returns how many reports ended.
    std::size_t reportHeld(std::vector<std::string> messages, const std::function<void()>& whileHeld = {}) {
        const std::size_t expected = service.requests().size() + messages.size();
        const std::size_t count = messages.size();
        auto ended = std::make_shared<std::atomic<std::size_t>>(0);
        startReports(loop.io, reporter, std::move(messages), ended);
        TestService::waitUntil([&] { return service.requests().size() == expected; });
        if (whileHeld) whileHeld();
        service.answerHeld(kOk);
        TestService::waitUntil([&] { return *ended == count; }, std::chrono::seconds(10));
        return *ended;
    }

    TestService service;
    EventLoop loop;
    report::HttpActivityReporter reporter;

private:
    static report::ReporterSettings settings(const TestService& service, void (*adjust)(report::ReporterSettings&)) {
        auto result = settingsFor(service.url());
        if (adjust) adjust(result);
        return result;
    }
};

}  // namespace kestrum::test_support
