// The count of tasks a listener started that are still running, so that a
// failing listener can wait for them before it ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <utility>

#include "common/asio.hpp"

namespace kestrum::transport {

class TaskCounter {
public:
    // Counts a task from its creation to its end; move it into the task.
    class Guard {
    public:
        explicit Guard(TaskCounter& counter) : counter_(&counter) { counter_->running_.fetch_add(1); }
        Guard(Guard&& other) noexcept : counter_(std::exchange(other.counter_, nullptr)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (counter_) counter_->running_.fetch_sub(1);
        }

    private:
        TaskCounter* counter_;
    };

    std::size_t running() const { return running_.load(); }

    // Completes once no task is running, or once `limit` has passed. Draining
    // happens only on the way to a fatal exit, so a short poll is simpler than
    // a wake-up per finished task.
    asio::awaitable<void> drained(
        std::chrono::steady_clock::duration limit = std::chrono::steady_clock::duration::max());

private:
    std::atomic<std::size_t> running_{0};
};

}  // namespace kestrum::transport
