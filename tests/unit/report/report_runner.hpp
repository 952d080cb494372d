// Runs activity reports on an event loop of the test's own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <thread>
#include <string>
#include <vector>

#include "common/asio.hpp"
#include "report/activity_body.hpp"
#include "report/http_activity_reporter.hpp"
#include "test_service.hpp"

namespace kestrum::report::testing {

inline std::vector<std::string> bodiesOf(std::initializer_list<const char*> messages) {
    std::vector<std::string> bodies;
    for (const char* message : messages) bodies.push_back(activityBody("DNS", message));
    return bodies;
}

// Settings for a reporter posting to a test service. The bound only matters
// when a test fails, so it is short.
inline ReporterSettings settingsFor(std::string endpoint) {
    return {.endpoint = std::move(endpoint), .exchangeBound = std::chrono::seconds(2)};
}

// Starts one report of type "DNS"; `ended` is incremented when it ends.
inline void startReport(asio::io_context& io, HttpActivityReporter& reporter, std::string message,
                        std::size_t& ended) {
    asio::co_spawn(
        io,
        [](HttpActivityReporter& r, std::string m, std::size_t& count) -> asio::awaitable<void> {
            co_await r.reportActivityLog("DNS", std::move(m));
            ++count;
        }(reporter, std::move(message), ended),
        asio::detached);
}

// Runs the reports concurrently on `io` and returns how many ended within
// the limit. Declare `io` before the reporter, so the reporter goes first.
inline std::size_t reportAll(asio::io_context& io, HttpActivityReporter& reporter, std::vector<std::string> messages,
                             std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::size_t ended = 0;
    for (auto& message : messages) startReport(io, reporter, std::move(message), ended);
    io.restart();
    io.run_for(limit);
    return ended;
}

// A test service, an event loop and a reporter posting to the service (the
// loop is declared first, so the reporter goes away before it).
struct ReportingSetup {
    explicit ReportingSetup(TestService::Behaviour behaviour = answerAll(kOk),
                            void (*adjust)(ReporterSettings&) = nullptr)
        : service(std::move(behaviour)), reporter(settings(service, adjust)) {}

    std::size_t report(std::vector<std::string> messages) { return reportAll(io, reporter, std::move(messages)); }

    // Runs the reports at once against a service that holds its answers:
    // once all of them have arrived (or a few seconds passed), calls
    // `whileHeld`, then answers them all. Returns how many reports ended.
    std::size_t reportHeld(std::vector<std::string> messages, const std::function<void()>& whileHeld = {}) {
        std::size_t expected = service.requests().size() + messages.size();
        std::size_t ended = 0;
        for (auto& message : messages) startReport(io, reporter, std::move(message), ended);
        io.restart();
        std::thread loop([this] { io.run_for(std::chrono::seconds(10)); });
        TestService::waitUntil([&] { return service.requests().size() == expected; });
        if (whileHeld) whileHeld();
        service.answerHeld(kOk);
        loop.join();
        return ended;
    }

    TestService service;
    asio::io_context io;
    HttpActivityReporter reporter;

private:
    static ReporterSettings settings(const TestService& service, void (*adjust)(ReporterSettings&)) {
        auto result = settingsFor(service.url());
        if (adjust) adjust(result);
        return result;
    }
};

}  // namespace kestrum::report::testing
