// A redirect to a host name: its look-up never holds the event loop nor a
// report past its bound, and its answer, found or not, is looked up once for
// a while.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "report_runner.hpp"

namespace kestrum::report {
namespace {

using namespace std::chrono_literals;
using test_support::RecordedRequest;
using test_support::Reply;
using test_support::TestService;

// Names looked up by the reporter: "localhost" (the endpoint) the system's
// way, any other as the test says, held until released when `hang` is set.
struct FakeNames {
    std::mutex mutex;
    std::condition_variable released;
    bool hang = false;
    Addresses answer;
    std::map<std::string, int> asked;
    std::atomic<int> ended{0};

    Addresses lookUp(const Origin& origin) {
        if (origin.host == "localhost") return systemLookUp(origin);
        std::unique_lock lock(mutex);
        ++asked[origin.host];
        released.wait(lock, [this] { return !hang; });
        ++ended;
        return answer;
    }
    int timesAsked(const std::string& host) {
        std::lock_guard lock(mutex);
        return asked[host];
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            hang = false;
        }
        released.notify_all();
    }
};

// A service that sends every report whose message starts with "redirect"
// on to `host` (its own port, path /moved), and answers the rest.
TestService::Behaviour redirectingTo(std::string host, std::shared_ptr<std::atomic<std::uint16_t>> port) {
    return [host, port](const RecordedRequest& request, std::size_t) {
        const bool toRedirect = request.bytes.starts_with("POST /api/") &&
                                request.body().find("\"redirect") != std::string::npos;
        if (!toRedirect) return Reply::answer(test_support::kOk);
        return Reply::answer("HTTP/1.1 307 Moved\r\nLocation: http://" + host + ":" + std::to_string(*port) +
                             "/moved\r\nContent-Length: 0\r\n\r\n");
    };
}

struct RedirectSetup {
    RedirectSetup(const std::string& host, void (*adjust)(ReporterSettings&))
        : service(redirectingTo(host, port)), reporter(loop.io.get_executor(), settings(adjust)) {}
    ~RedirectSetup() {
        loop.stop();
        names->release();  // the helper thread ends with its look-up
    }

    ReporterSettings settings(void (*adjust)(ReporterSettings&)) {
        *port = service.port();
        auto result = test_support::settingsFor(service.url());
        result.lookUp = [names = names](const Origin& origin) { return names->lookUp(origin); };
        adjust(result);
        return result;
    }
    std::size_t movedRequests() const {
        std::size_t count = 0;
        for (const auto& request : service.requests()) count += request.bytes.starts_with("POST /moved ");
        return count;
    }

    std::shared_ptr<FakeNames> names = std::make_shared<FakeNames>();
    std::shared_ptr<std::atomic<std::uint16_t>> port = std::make_shared<std::atomic<std::uint16_t>>(0);
    TestService service;
    test_support::EventLoop loop;  // one thread: a look-up made on it would hold every report
    HttpActivityReporter reporter;
};

TEST(RedirectHost, AHangingLookUpHoldsNeitherTheEventLoopNorAReportPastItsBound) {
    RedirectSetup setup("hangs.test", [](ReporterSettings& settings) { settings.exchangeBound = 1s; });
    setup.names->hang = true;
    auto redirected = std::make_shared<std::atomic<std::size_t>>(0);
    for (const char* message : {"redirect 1", "redirect 2", "redirect 3"}) {
        test_support::startReport(setup.loop.io, setup.reporter, message, redirected);
    }
    ASSERT_TRUE(TestService::waitUntil([&] { return setup.service.requests().size() == 3; }));

    // A report that is not redirected goes through meanwhile.
    EXPECT_EQ(test_support::reportAll(setup.loop, setup.reporter, {"plain"}, 5s), 1u);
    EXPECT_EQ(*redirected, 0u) << "ended before their bound";
    // The redirected ones end at their bound, the look-up still hanging.
    EXPECT_TRUE(TestService::waitUntil([&] { return *redirected == 3; }, 5s));
    EXPECT_EQ(setup.names->ended, 0);
    EXPECT_EQ(setup.names->timesAsked("hangs.test"), 1);
    EXPECT_EQ(setup.movedRequests(), 0u);
}

TEST(RedirectHost, ItsAnswerFoundOrNotIsRememberedForAWhile) {
    for (const bool found : {true, false}) {
        SCOPED_TRACE(found ? "found" : "not found");
        RedirectSetup setup("named.test", [](ReporterSettings& settings) {
            settings.rememberedLookUps = 1s;
            settings.idleTimeout = 500ms;  // a kept connection would spare the next look-up
        });
        if (found) setup.names->answer = {{asio::ip::make_address("127.0.0.1"), setup.service.port()}};

        EXPECT_EQ(test_support::reportAll(setup.loop, setup.reporter, {"redirect a", "redirect b", "redirect c"}), 3u);
        EXPECT_EQ(test_support::reportAll(setup.loop, setup.reporter, {"redirect d"}), 1u);
        EXPECT_EQ(setup.names->timesAsked("named.test"), 1);
        EXPECT_EQ(setup.movedRequests(), found ? 4u : 0u);

        std::this_thread::sleep_for(1200ms);  // forgotten by now
        EXPECT_EQ(test_support::reportAll(setup.loop, setup.reporter, {"redirect e"}), 1u);
        EXPECT_EQ(setup.names->timesAsked("named.test"), 2);
        EXPECT_EQ(setup.movedRequests(), found ? 5u : 0u);
    }
}

// The reporter going away ends a report waiting for a look-up at once, not at its bound.
TEST(RedirectHost, StoppingEndsAReportWaitingForALookUp) {
    auto names = std::make_shared<FakeNames>();
    names->hang = true;
    auto port = std::make_shared<std::atomic<std::uint16_t>>(0);
    TestService service(redirectingTo("hangs.test", port));
    *port = service.port();
    test_support::EventLoop loop;
    auto settings = test_support::settingsFor(service.url());
    settings.exchangeBound = 60s;
    settings.lookUp = [names](const Origin& origin) { return names->lookUp(origin); };
    auto reporter = std::make_unique<HttpActivityReporter>(loop.io.get_executor(), settings);
    auto ended = std::make_shared<std::atomic<std::size_t>>(0);
    test_support::startReport(loop.io, *reporter, "redirect", ended);
    ASSERT_TRUE(TestService::waitUntil([&] { return names->timesAsked("hangs.test") == 1; }));

    reporter.reset();
    EXPECT_TRUE(TestService::waitUntil([&] { return *ended == 1; }, 5s));
    loop.stop();
    names->release();
}

}  // namespace
}  // namespace kestrum::report
