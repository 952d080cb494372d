#include "common/log_writer.hpp"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/completion.hpp"

namespace kestrum {
namespace {

// A group that grew past this is freed after its write instead of kept for
// the next one, so a burst does not hold its memory for good.
constexpr std::size_t kKeptCapacity = 1 << 20;

// How long the writer stays awake after a write for more lines to come.
constexpr std::chrono::microseconds kLinger{1000};

// Writes all of `data`. A write that fails (a closed or broken descriptor)
// drops the rest: nobody looks at the log's errors, and the caller never
// waits for them.
void writeAll(int fd, const std::string& data) {
    const char* next = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, next, left);
        if (written > 0) {
            next += written;
            left -= static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno == EAGAIN) {  // a descriptor someone made non-blocking
            pollfd wait{fd, POLLOUT, 0};
            if (::poll(&wait, 1, -1) >= 0 || errno == EINTR) continue;
        }
        return;
    }
}

class ThreadWaiter final : public LogWriter::Waiter {
public:
    ThreadWaiter(std::string line, bool& resumed) : Waiter(std::move(line)), resumed_(resumed) {}
    void resume() override { resumed_ = true; }

private:
    bool& resumed_;
};

// What a coroutine waiting for room holds beside its lines: its own frame and
// those of the query or batch behind it (measured: about 4 KB a query).
constexpr std::size_t kWaitingQueryBytes = 4096;

std::size_t waitingBytes(const std::string& lines) {
    return lines.size() + kWaitingQueryBytes * static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
}

class CoroutineWaiter final : public LogWriter::Waiter {
public:
    CoroutineWaiter(std::string line, Completion done, WorkBudget::Charge charge)
        : Waiter(std::move(line)), done_(std::move(done)), charge_(std::move(charge)) {}
    void resume() override {
        charge_ = {};
        done_.post();
    }

private:
    Completion done_;
    WorkBudget::Charge charge_;  // while the line waits for room
};

}  // namespace

LogWriter::LogWriter(int fd, std::size_t bound, WorkBudget* waitingWork)
    : fd_(fd), bound_(bound), waitingWork_(waitingWork), thread_([this] { run(); }) {
    // Named before the constructor returns, so the thread is known by its
    // name from the start.
    pthread_setname_np(thread_.native_handle(), "kestrum-log");
}

LogWriter::~LogWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_one();
    thread_.join();
}

bool LogWriter::queue(const std::string& line) {
    waiting_.append(line);
    waitingLines_ += static_cast<std::uint64_t>(std::count(line.begin(), line.end(), '\n'));
    held_ += line.size();
    handedOver_ += line.size();
    const bool wake = sleeping_;
    sleeping_ = false;  // one wake-up is enough, however many lines follow it
    return wake;
}

bool LogWriter::admitWaiters() {
    bool wake = false;
    bool resumed = false;
    while (!waiters_.empty() && held_ < bound_) {
        wake = queue(waiters_.front()->line()) || wake;
        waiters_.front()->resume();
        waiters_.pop_front();
        resumed = true;
    }
    if (resumed) progress_.notify_all();
    return wake;
}

LogWriter::Queued LogWriter::tryQueue(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (mustWait()) return Queued::no;
    return queue(line) ? Queued::wakeWriter : Queued::yes;
}

void LogWriter::enqueueWaiter(std::unique_ptr<Waiter> waiter) {
    waiters_.push_back(std::move(waiter));
    if (admitWaiters()) work_.notify_one();  // room may have come back since the first try
}

void LogWriter::handOver(std::string line) { (void)handOver(std::move(line), std::nullopt); }

bool LogWriter::handOver(std::string line, std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (tryQueue(line) == Queued::no) {
        std::unique_lock lock(mutex_);
        bool resumed = false;
        auto waiter = std::make_unique<ThreadWaiter>(std::move(line), resumed);
        const Waiter* const mine = waiter.get();
        enqueueWaiter(std::move(waiter));
        if (!deadline) {
            progress_.wait(lock, [&] { return resumed; });
        } else if (!progress_.wait_until(lock, *deadline, [&] { return resumed; })) {
            std::erase_if(waiters_, [mine](const std::unique_ptr<Waiter>& w) { return w.get() == mine; });
            return false;
        }
    }
    // Always: a coroutine's wake-up may still sit in its event loop's queue.
    // Without waiters this costs no system call.
    work_.notify_one();
    return true;
}

asio::awaitable<void> LogWriter::asyncHandOver(std::string line) {
    switch (tryQueue(line)) {
        case Queued::yes:
            co_return;
        case Queued::wakeWriter:
            // Woken once the handlers already queued have run: the lines the
            // other tasks of this turn hand over then share the one write.
            asio::post(co_await asio::this_coro::executor, [this] { work_.notify_one(); });
            co_return;
        case Queued::no:
            break;
    }
    co_await suspendUntilPosted([this, &line](Completion done) {
        std::unique_lock lock(mutex_);
        auto charge = waitingWork_ != nullptr ? waitingWork_->charge(waitingBytes(line)) : WorkBudget::Charge();
        enqueueWaiter(std::make_unique<CoroutineWaiter>(std::move(line), std::move(done), std::move(charge)));
    });
}

void LogWriter::waitUntilWritten() {
    work_.notify_one();  // in case the wake-up of the last line is still queued
    std::unique_lock lock(mutex_);
    const std::uint64_t target = handedOver_;
    progress_.wait(lock, [&] { return written_ >= target; });
}

bool LogWriter::waitUntilWritten(std::chrono::steady_clock::time_point deadline) {
    work_.notify_one();
    std::unique_lock lock(mutex_);
    const std::uint64_t target = handedOver_;
    return progress_.wait_until(lock, deadline, [&] { return written_ >= target; });
}

LogWriter::Backlog LogWriter::backlog() {
    std::lock_guard lock(mutex_);
    return {waitingLines_ + writingLines_, held_};
}

void LogWriter::run() {
    std::string group;
    std::unique_lock lock(mutex_);
    bool lingered = false;
    for (;;) {
        if (waiting_.empty()) {
            if (stopping_) return;
            if (!lingered) {
                // Awake a little after a write: the lines handed over
                // meanwhile wake nobody and share the next write, so a
                // busy server pays one wake-up per interval, not per batch.
                lingered = true;
                work_.wait_for(lock, kLinger, [this] { return !waiting_.empty() || stopping_; });
                continue;
            }
            sleeping_ = true;
            work_.wait(lock, [this] { return !waiting_.empty() || stopping_; });
            sleeping_ = false;
            continue;
        }
        lingered = false;
        group.swap(waiting_);
        writingLines_ = std::exchange(waitingLines_, 0);
        lock.unlock();
        writeAll(fd_, group);
        lock.lock();
        held_ -= group.size();
        written_ += group.size();
        writingLines_ = 0;
        if (group.capacity() > kKeptCapacity) std::string().swap(group);
        group.clear();
        admitWaiters();
        progress_.notify_all();
    }
}

}  // namespace kestrum
