// Activity reports per second through one reporter against a keep-alive
// management-service stand-in (nginx on loopback, started here), from 1 and
// from 16 callers reporting back to back.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "report/http_activity_reporter.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrum;

// Measures how fast one HttpActivityReporter delivers reports to a local nginx, and how many
// connections it needs for them. NginxService writes a configuration, starts nginx and waits until
// its port accepts; runReports then drives the callers as coroutines on one thread, all taking
// from a shared count of reports left. The connection count comes from nginx's access log, which
// is read only after nginx has exited.
constexpr int kReportsPerIteration = 1000;

std::uint16_t freeLoopbackPort() {
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

// A completed connect shows that the port is being listened on. No request is sent, so these
// probes do not count among the connections in the log.
bool accepting(std::uint16_t port) {
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool connected = ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return connected;
}

// nginx answering every report with an empty 200 and logging each request's
// connection serial, so the benchmark can tell how many connections it used.
class NginxService {
public:
    NginxService() : port_(freeLoopbackPort()) {
        // mkdtemp replaces the six X in place, so it needs a writable string.
        std::string pattern = (fs::temp_directory_path() / "kestrum-bench-report-XXXXXX").string();
        // An early return leaves pid_ at -1, so running() is false and the benchmark is skipped.
        if (::mkdtemp(pattern.data()) == nullptr) return;
        directory_ = pattern;
        // The temporary stream closes at the end of this statement, so the file is complete before
        // nginx reads it. With the daemon and master process off, the forked child is itself the
        // server, and stop() signals and waits for the right process. The high request limit keeps
        // nginx from ending connections by itself, which would raise the count.
        std::ofstream(directory_ / "nginx.conf")
            << "worker_processes 1;\nmaster_process off;\ndaemon off;\n"
            << "pid " << (directory_ / "nginx.pid").string() << ";\n"
            << "error_log " << (directory_ / "error.log").string() << ";\n"
            << "events { worker_connections 1024; }\n"
            << "http {\n  client_body_temp_path " << (directory_ / "body").string() << ";\n"
            << "  log_format conn '$connection';\n"
            << "  access_log " << (directory_ / "access.log").string() << " conn buffer=64k;\n"
            << "  keepalive_requests 100000000;\n  keepalive_timeout 300s;\n"
            << "  server {\n    listen 127.0.0.1:" << port_ << ";\n"
            << "    location = /api/internal/log/add { return 200; }\n  }\n}\n";
        pid_ = ::fork();
        // execl returns only when it fails; _exit then ends the child without running the exit
        // handlers it inherited from the benchmark.
        if (pid_ == 0) {
            ::execl("/usr/sbin/nginx", "nginx", "-q", "-p", directory_.c_str(), "-c",
                    (directory_ / "nginx.conf").c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Up to 500 tries with 10 ms between them, so about five seconds at most.
        for (int attempt = 0; attempt < 500 && pid_ > 0 && !accepting(port_); ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~NginxService() {
        // nginx must be gone before its directory is removed. After stopAndCountConnections this
        // call does nothing.
        stop();
        std::error_code ignored;
        if (!directory_.empty()) fs::remove_all(directory_, ignored);
    }

    bool running() const { return pid_ > 0 && accepting(port_); }
    std::string url() const { return "http://localhost:" + std::to_string(port_) + "/api/internal/log/add"; }

    // Stops nginx (its log is written out on the way) and counts the
    // connections that carried at least one request.
    std::size_t stopAndCountConnections() {
        stop();
        std::ifstream log(directory_ / "access.log");
        // Each request logs one line, so 1000 requests over one connection give 1000 equal lines
        // and one entry here.
        std::set<std::string> serials;
        for (std::string line; std::getline(log, line);) serials.insert(line);
        return serials.size();
    }

private:
    void stop() {
        // This test also protects other processes: kill with -1, the value of pid_ when nothing
        // runs, would signal every process the user may signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGQUIT);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::uint16_t port_;
    fs::path directory_;
    pid_t pid_ = -1;
};

// A caller takes its report from the count before it suspends, so no other caller can send the
// same one. Plain integers are enough because one thread runs all callers.
asio::awaitable<void> reportBackToBack(report::HttpActivityReporter& reporter, int& remaining, int& callersDone) {
    while (remaining > 0) {
        --remaining;
        co_await reporter.reportActivityLog("DNS", "Query for host54321.zone21.tld. (A) answered locally");
    }
    ++callersDone;
}

// Runs until every caller is done: the idle connections keep the loop busy.
void runReports(asio::io_context& io, report::HttpActivityReporter& reporter, int callers, int reports) {
    // The coroutines hold references to these two locals, so the function may return only when
    // every caller has finished.
    int remaining = reports;
    int callersDone = 0;
    for (int i = 0; i < callers; ++i) {
        asio::co_spawn(io, reportBackToBack(reporter, remaining, callersDone), asio::detached);
    }
    while (callersDone < callers) io.run_one();
}

void BM_ReportsPerSecond(benchmark::State& state) {
    NginxService service;
    if (!service.running()) {
        state.SkipWithError("nginx did not start");
        return;
    }
    const int callers = static_cast<int>(state.range(0));
    std::int64_t reports = 0;
    {
        // The inner scope destroys the reporter and then the loop before nginx is stopped and its
        // log read.
        asio::io_context io;
        report::HttpActivityReporter reporter(io.get_executor(), {.endpoint = service.url()});
        runReports(io, reporter, callers, callers);  // open the connections first
        // The opening reports are in the log too, so they belong in the divisor, though not in the
        // timed items.
        reports += callers;
        for (auto _ : state) {
            runReports(io, reporter, callers, kReportsPerIteration);
            reports += kReportsPerIteration;
        }
    }
    state.SetItemsProcessed(state.iterations() * kReportsPerIteration);
    // For example, 16 connections over 16 + 10 * 1000 = 10,016 reports give about 1.6.
    state.counters["connections_per_1k_reports"] =
        1000.0 * static_cast<double>(service.stopAndCountConnections()) / static_cast<double>(reports);
}

BENCHMARK(BM_ReportsPerSecond)->Arg(1)->Arg(16)->ArgName("callers")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
