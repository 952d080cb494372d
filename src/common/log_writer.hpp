// Finished log lines on their way to a descriptor: any thread hands a line
// over, and one thread of the writer's own writes every line that is waiting
// in one write, so no thread that serves queries ever blocks on the log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/asio.hpp"
#include "common/work_budget.hpp"

namespace kestrum {

class LogWriter {
public:
    // Lines handed over and not yet written are held up to about `bound`
    // bytes; beyond it, whoever hands a line over waits for room, and a
    // coroutine that waits charges its lines and itself to `waitingWork`
    // (if given) until its lines are taken.
    LogWriter(int fd, std::size_t bound, WorkBudget* waitingWork = nullptr);
    // Writes every line handed over, then stops the writer thread.
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Blocks the calling thread while there is no room: for threads outside
    // the event loop.
    void handOver(std::string line);
    // The same, giving up at `deadline` (if any): false when the line was not taken.
    bool handOver(std::string line, std::optional<std::chrono::steady_clock::time_point> deadline);

    // Suspends the calling coroutine, never its thread, while there is no room.
    asio::awaitable<void> asyncHandOver(std::string line);

    // Returns once every line handed over before the call has been written
    // (or its write has failed).
    void waitUntilWritten();
    // The same, giving up after `limit`; false when lines were still waiting.
    bool waitUntilWritten(std::chrono::steady_clock::time_point deadline);

    // Lines and bytes handed over and not yet written, for the counters.
    struct Backlog {
        std::uint64_t lines = 0;
        std::uint64_t bytes = 0;
    };
    Backlog backlog();

    // A line that found no room, and the one who handed it over.
    class Waiter {
    public:
        explicit Waiter(std::string line) : line_(std::move(line)) {}
        virtual ~Waiter() = default;
        std::string& line() { return line_; }
        // Called under the writer's lock once the line has been queued.
        virtual void resume() = 0;

    private:
        std::string line_;
    };

private:
    // Under the lock: whether a new line must wait behind others or for room.
    bool mustWait() const { return !waiters_.empty() || held_ >= bound_; }
    // Under the lock: queues the line; true when the writer thread sleeps
    // and must be woken (only then does a hand-over cost a system call).
    bool queue(const std::string& line);
    // Under the lock: queues waiting lines, oldest first, while there is
    // room, and resumes their waiters; true when the writer must be woken.
    bool admitWaiters();
    enum class Queued { no, yes, wakeWriter };
    // Takes the lock and queues the line unless it must wait; the caller
    // wakes the writer when told to.
    Queued tryQueue(const std::string& line);
    // Under the lock: puts the waiter in line and admits it at once if there
    // is room by now.
    void enqueueWaiter(std::unique_ptr<Waiter> waiter);
    void run();

    const int fd_;
    const std::size_t bound_;
    WorkBudget* const waitingWork_;
    std::mutex mutex_;
    std::condition_variable work_;      // the writer thread sleeps on it while nothing waits
    std::condition_variable progress_;  // threads waiting for room or for a write sleep on it
    std::string waiting_;               // whole lines, in the order they were handed over
    std::deque<std::unique_ptr<Waiter>> waiters_;
    std::size_t held_ = 0;  // bytes waiting plus bytes being written
    std::uint64_t waitingLines_ = 0;
    std::uint64_t writingLines_ = 0;
    std::uint64_t handedOver_ = 0;
    std::uint64_t written_ = 0;
    bool sleeping_ = false;
    bool stopping_ = false;
    std::thread thread_;  // last: starts once everything above exists
};

}  // namespace kestrum
