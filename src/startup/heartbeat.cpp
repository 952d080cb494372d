#include "startup/heartbeat.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace kestrum {
namespace {

struct Meeting {
    std::mutex mutex;
    std::condition_variable arrived;
    std::size_t count = 0;
};

}  // namespace

bool everyThreadTurns(asio::io_context& context, std::size_t threads, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Shared: heartbeats not yet run when this gives up still find it.
    const auto meeting = std::make_shared<Meeting>();
    for (std::size_t i = 0; i < threads; ++i) {
        asio::post(context, [meeting, threads, deadline] {
            std::unique_lock lock(meeting->mutex);
            // Late, it may come from a thread that already took one.
            if (std::chrono::steady_clock::now() >= deadline) return;
            if (++meeting->count == threads) meeting->arrived.notify_all();
            meeting->arrived.wait_until(lock, deadline, [&] { return meeting->count >= threads; });
        });
    }
    std::unique_lock lock(meeting->mutex);
    return meeting->arrived.wait_until(lock, deadline, [&] { return meeting->count >= threads; });
}

}  // namespace kestrum
