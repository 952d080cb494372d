// handleDNSQuery on a record database of 100,000 names: a local hit (with a
// report that completes at once, and with the real HTTP reporter against a
// keep-alive service on loopback), a name error, and refusals of names of
// 3, 5 and 127 labels; with the connections' read caches (the same query
// again: hits) and without them (every key read from the file), and a flood
// of names each asked once.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "query/handler.hpp"
#include "report/http_activity_reporter.hpp"
#include "common/log.hpp"
#include "store/database.hpp"
#include "support/record_file.hpp"

namespace {

using namespace kestrum;

constexpr int kNames = 100'000;
constexpr int kZones = 100;

// kNames host names spread over kZones zones, each zone held itself too;
// made once for the whole run.
test_support::RecordFile& recordFile() {
    static test_support::RecordFile instance([](const test_support::RecordFile::Put& put) {
        for (int z = 0; z < kZones; ++z) {
            const std::string zone = "zone" + std::to_string(z) + ".tld.";
            put(zone, R"([{"name":")" + zone + R"(","type":"NS","value":"ns1.)" + zone + R"(","ttl":3600}])");
        }
        for (int i = kZones; i < kNames; ++i) {
            const std::string name = "host" + std::to_string(i) + ".zone" + std::to_string(i % kZones) + ".tld.";
            put(name, R"([{"name":")" + name + R"(","type":"A","value":"192.0.2.1","ttl":300},)" +
                          R"({"name":")" + name + R"(","type":"MX","value":"mail.)" + name +
                          R"(","ttl":300,"priority":10}])");
        }
    });
    return instance;
}

class ImmediateReporter final : public report::ActivityReporter {
public:
    asio::awaitable<void> reportActivityLog(std::string, std::string) override { co_return; }
};

class DiscardingWriter final : public query::ReplyWriter {
public:
    asio::awaitable<MaybeError> write(const dns::Message& reply) override {
        benchmark::DoNotOptimize(reply.answers.size());
        co_return std::nullopt;
    }
};

// A keep-alive HTTP/1.1 service on loopback that answers every request with
// an empty 200, one thread per connection; stops when destroyed.
class KeepAliveService {
public:
    KeepAliveService() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::abort();
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~KeepAliveService() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
        for (auto& thread : servers_) thread.join();
        for (int fd : connections_) ::close(fd);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/internal/log/add"; }

private:
    void acceptLoop() {
        while (!stopping_) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            connections_.push_back(fd);
            servers_.emplace_back([fd] { serve(fd); });
        }
    }

    static void serve(int fd) {
        static constexpr std::string_view kResponse = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        std::string pending;
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) return;
            pending.append(buffer, static_cast<std::size_t>(n));
            for (;;) {
                const std::size_t end = pending.find("\r\n\r\n");
                if (end == std::string::npos) break;
                std::size_t body = 0;
                if (const std::size_t at = pending.find("Content-Length: "); at != std::string::npos && at < end) {
                    body = std::stoul(pending.substr(at + 16));
                }
                if (pending.size() < end + 4 + body) break;
                pending.erase(0, end + 4 + body);
                if (::write(fd, kResponse.data(), kResponse.size()) < 0) return;
            }
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<int> connections_;  // touched by the acceptor only until it is joined
    std::vector<std::thread> servers_;
};

dns::Message question(std::string name) {
    dns::Message query;
    query.header.id = 7;
    query.header.rd = true;
    query.questions.push_back({std::move(name), 1, 1});
    return query;
}

// The same file through connections that cache nothing.
store::Database& uncachedDatabase() {
    static store::Database instance(recordFile().file().string(), store::defaultIdleLimit(),
                                    store::kFileCheckInterval, 0);
    return instance;
}

enum class Cache { On, Off };

// A benchmark's argument "cache": 1 on, 0 off.
Cache cacheOf(const benchmark::State& state) { return state.range(0) != 0 ? Cache::On : Cache::Off; }

store::Database* databaseWith(Cache cache) {
    return cache == Cache::On ? recordFile().handle() : &uncachedDatabase();
}

// Runs each query to its end on `io` (a reporter's idle connections keep
// the loop busy, so it runs only until the query is done); `nameAt` gives
// the name asked in each iteration.
void runHandler(benchmark::State& state, asio::io_context& io, report::ActivityReporter& reporter,
                const std::function<std::string(std::uint64_t)>& nameAt, Cache cache = Cache::On) {
    const int nullFd = ::open("/dev/null", O_WRONLY);
    {
        Logger log(nullFd);
        query::DatabaseRecordSource source(databaseWith(cache));
        query::QueryHandler handler(source, reporter, log);
        DiscardingWriter writer;
        // A query may wait for the log's writer thread (when lines pile up):
        // the loop must then wait for it, not run out of work and stop.
        const auto keepRunning = asio::make_work_guard(io);
        std::uint64_t iteration = 0;
        for (auto _ : state) {
            const dns::Message query = question(nameAt(iteration++));
            bool done = false;
            asio::co_spawn(io, handler.handleDNSQuery(writer, query), [&done](std::exception_ptr) { done = true; });
            while (!done) io.run_one();
        }
    }
    ::close(nullFd);
}

void runHandler(benchmark::State& state, report::ActivityReporter& reporter, const std::string& name,
                Cache cache = Cache::On) {
    asio::io_context io;
    runHandler(state, io, reporter, [&name](std::uint64_t) { return name; }, cache);
}

// Under the unheld top label "x"; 127 labels fill the 255 octets of a name.
std::string labels(int count) {
    std::string name;
    for (int i = 1; i < count; ++i) name += "a.";
    return name + "x.";
}

void BM_LocalHit(benchmark::State& state) {
    ImmediateReporter reporter;
    runHandler(state, reporter, "host54321.zone21.tld.", cacheOf(state));
}

void BM_LocalHitReportedOverHTTP(benchmark::State& state) {
    KeepAliveService service;
    asio::io_context io;
    report::HttpActivityReporter reporter(io.get_executor(), {.endpoint = service.url()});
    runHandler(state, io, reporter, [](std::uint64_t) { return std::string("host54321.zone21.tld."); });
}

void BM_NameError(benchmark::State& state) {
    ImmediateReporter reporter;
    runHandler(state, reporter, "absent.zone21.tld.", cacheOf(state));
}

// Every name new: the cache can only cost here (its zones' keys repeat).
void BM_NameErrorFlood(benchmark::State& state) {
    ImmediateReporter reporter;
    asio::io_context io;
    static std::uint64_t asked = 0;  // never the same name twice in a run
    runHandler(state, io, reporter, [](std::uint64_t) {
        const std::uint64_t n = asked++;
        return "r" + std::to_string(n) + ".zone" + std::to_string(n % kZones) + ".tld.";
    }, cacheOf(state));
}

void BM_Refused(benchmark::State& state) {
    ImmediateReporter reporter;
    runHandler(state, reporter, labels(static_cast<int>(state.range(0))));
}

BENCHMARK(BM_LocalHit)->ArgName("cache")->Arg(1)->Arg(0);
BENCHMARK(BM_LocalHitReportedOverHTTP)->UseRealTime();
BENCHMARK(BM_NameError)->ArgName("cache")->Arg(1)->Arg(0);
BENCHMARK(BM_NameErrorFlood)->ArgName("cache")->Arg(1)->Arg(0);
BENCHMARK(BM_Refused)->Arg(3)->Arg(5)->Arg(127);

}  // namespace
