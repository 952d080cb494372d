#include "startup/heartbeat.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "transport/loop_helper.hpp"

namespace kestrum {
namespace {

struct Meeting {
    std::mutex mutex;
    std::condition_variable arrived;
    std::size_t count = 0;
};

struct Heartbeat {
    asio::io_context& context;
    std::shared_ptr<Meeting> meeting;  // shared: heartbeats run after a give-up still find it
    std::size_t threads;
    std::chrono::steady_clock::time_point deadline;

    void operator()() const {
        // The loop's helper may stand in for a stuck thread's work, not for
        // its heartbeat: it hands the heartbeat on to the loop's own threads.
        if (transport::onLoopHelper()) {
            if (std::chrono::steady_clock::now() < deadline) asio::post(context, *this);
            return;
        }
        std::unique_lock lock(meeting->mutex);
        // Late, it may come from a thread that already took one.
        if (std::chrono::steady_clock::now() >= deadline) return;
        if (++meeting->count == threads) meeting->arrived.notify_all();
        meeting->arrived.wait_until(lock, deadline, [&] { return meeting->count >= threads; });
    }
};

}  // namespace

bool everyThreadTurns(asio::io_context& context, std::size_t threads, std::chrono::milliseconds limit) {
    const Heartbeat heartbeat{context, std::make_shared<Meeting>(), threads, std::chrono::steady_clock::now() + limit};
    for (std::size_t i = 0; i < threads; ++i) asio::post(context, heartbeat);
    const auto& meeting = heartbeat.meeting;
    std::unique_lock lock(meeting->mutex);
    return meeting->arrived.wait_until(lock, heartbeat.deadline, [&] { return meeting->count >= threads; });
}

}  // namespace kestrum
