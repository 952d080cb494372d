#include "transport/loop_helper.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "common/read_file.hpp"

namespace kestrum::transport {
namespace {

using Clock = std::chrono::steady_clock;

thread_local bool runningAsHelper = false;

// How often it looks: at threads that were working, and, fewer wakes for an
// idle server, at idle ones.
constexpr std::chrono::milliseconds kLook{5};
constexpr std::chrono::milliseconds kIdleLook{20};
constexpr int kLooks = 4;  // looks in a row, working, before it may join
constexpr std::chrono::milliseconds kHostReading{100};  // between two readings of the host's idle time
constexpr std::chrono::milliseconds kStay{100};  // joined, it looks again after this
// Shares of the wall-clock time used, on every loop thread: working enough
// to be worth a probe (held up, a thread may not get a whole core), and busy.
constexpr double kWorkingShare = 0.5;
constexpr double kBusyShare = 0.9;
constexpr double kIdleCores = 0.5;

std::vector<clockid_t> cpuClocksOf(const std::vector<std::thread::native_handle_type>& threads) {
    std::vector<clockid_t> clocks;
    for (const auto thread : threads) {
        clockid_t clock{};
        if (pthread_getcpuclockid(thread, &clock) == 0) clocks.push_back(clock);
    }
    return clocks;
}

// CPU time used by the given threads so far (a thread that has ended counts
// as idle).
std::chrono::nanoseconds cpuTimeOf(const std::vector<clockid_t>& clocks) {
    std::chrono::nanoseconds total{0};
    for (const clockid_t clock : clocks) {
        timespec used{};
        if (clock_gettime(clock, &used) == 0)
            total += std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
    }
    return total;
}

// The host's idle time so far (waiting for I/O included), summed over its
// cores, in clock ticks; from the first line of /proc/stat.
std::optional<double> hostIdleTicks() {
    const auto text = readWholeFile("/proc/stat");
    if (!text) return std::nullopt;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0;
    if (std::sscanf(text->c_str(), "cpu %llu %llu %llu %llu %llu", &user, &nice, &system, &idle, &iowait) != 5)
        return std::nullopt;
    return static_cast<double>(idle + iowait);
}

// The share of the wall-clock time a set of threads used since the last
// call, per thread.
class CpuShare {
public:
    explicit CpuShare(const std::vector<clockid_t>& clocks) : clocks_(clocks) {}

    double next() {
        if (clocks_.empty()) return 0;
        const auto cpu = cpuTimeOf(clocks_);
        const auto wall = Clock::now();
        const double share = static_cast<double>((cpu - cpu_).count()) /
                             (static_cast<double>((wall - wall_).count()) * static_cast<double>(clocks_.size()));
        cpu_ = cpu;
        wall_ = wall;
        return share;
    }

private:
    const std::vector<clockid_t>& clocks_;
    std::chrono::nanoseconds cpu_ = cpuTimeOf(clocks_);
    Clock::time_point wall_ = Clock::now();
};

// How many of the host's cores were idle, on average, between two readings.
class IdleCores {
public:
    void readEvery(Clock::duration period) {
        const auto wall = Clock::now();
        if (wall - wall_ < period) return;
        const auto ticks = hostIdleTicks();
        if (ticks && ticks_ >= 0) {
            const double seconds = std::chrono::duration<double>(wall - wall_).count();
            cores_ = (*ticks - ticks_) / (seconds * static_cast<double>(ticksPerSecond_));
        }
        ticks_ = ticks.value_or(-1);
        wall_ = wall;
    }
    double cores() const { return cores_; }

private:
    long ticksPerSecond_ = sysconf(_SC_CLK_TCK);
    double ticks_ = -1;  // none yet
    Clock::time_point wall_;
    double cores_ = 0;
};

}  // namespace

LoopHelper::LoopHelper(asio::io_context& context, const std::vector<std::thread::native_handle_type>& loopThreads)
    : context_(context), loopClocks_(cpuClocksOf(loopThreads)), thread_([this](std::stop_token stop) { run(stop); }) {}

LoopHelper::~LoopHelper() {
    thread_.request_stop();
    thread_.join();
}

bool onLoopHelper() { return runningAsHelper; }

void LoopHelper::run(std::stop_token stop) {
    runningAsHelper = true;
    std::mutex mutex;
    std::condition_variable_any stopped;
    CpuShare loop(loopClocks_);
    IdleCores host;
    // Posted on the first working look: still waiting at the last one, the
    // loop has taken no new work for that long.
    std::shared_ptr<std::atomic<bool>> probeRan;
    int workingLooks = 0;
    int busyLooks = 0;
    bool joined = false;
    while (!stop.stop_requested()) {
        if (joined) {
            context_.run_for(kStay);
        } else {
            std::unique_lock lock(mutex);
            stopped.wait_for(lock, stop, workingLooks > 0 ? kLook : kIdleLook, [] { return false; });
        }
        if (context_.stopped()) return;
        host.readEvery(kHostReading);
        const double share = loop.next();
        busyLooks = share >= kBusyShare ? busyLooks + 1 : 0;
        if (joined || share < kWorkingShare) {
            joined = joined && share >= kBusyShare;
            workingLooks = 0;
            continue;
        }
        if (++workingLooks == 1) {
            probeRan = std::make_shared<std::atomic<bool>>(false);
            asio::post(context_, [probeRan] { probeRan->store(true); });
        }
        if (workingLooks < kLooks) continue;
        const bool stalled = !probeRan->load();
        const bool saturated = busyLooks >= kLooks && host.cores() >= kIdleCores;
        joined = stalled || saturated;
        workingLooks = 0;
    }
}

}  // namespace kestrum::transport
