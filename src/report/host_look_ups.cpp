#include "report/host_look_ups.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/completion.hpp"
#include "common/locked.hpp"

namespace kestrum::report {
namespace {

// A coroutine waiting for a look-up, resumed by whichever comes first: the
// helper thread with the answer, or the coroutine's own deadline.
class FirstWakeUp {
public:
    void park(Completion resume) {
        std::lock_guard lock(mutex_);
        resume_.emplace(std::move(resume));
    }
    void resume() {
        std::optional<Completion> resume;
        {
            std::lock_guard lock(mutex_);
            resume.swap(resume_);
        }
        if (resume) resume->post();
    }
    // Resumed already (by its deadline, most likely).
    bool over() {
        std::lock_guard lock(mutex_);
        return !resume_;
    }

private:
    std::mutex mutex_;
    std::optional<Completion> resume_;
};

struct Name {
    bool found = false;  // the look-up ended, with addresses or without
    Addresses addresses;
    Clock::time_point forgetAt{};
    std::vector<std::shared_ptr<FirstWakeUp>> waiting;
};

using Key = std::pair<std::string, std::uint16_t>;

struct Names {
    bool stopping = false;
    bool helperRunning = false;
    std::map<Key, Name> byOrigin;
    std::deque<Origin> toLookUp;  // in the order asked
};

}  // namespace

struct HostLookUps::Shared : std::enable_shared_from_this<Shared> {
    Shared(LookUp l, Clock::duration r) : lookUp(std::move(l)), remembered(r) {}

    // Puts `waiting` in line for `origin`'s answer, starting its look-up
    // unless one is under way; false when the answer is known (or the look-ups
    // stopped) and there is nothing to wait for.
    bool awaitAnswer(const Origin& origin, const std::shared_ptr<FirstWakeUp>& waiting) {
        auto state = names.lock();
        if (state->stopping) return false;
        const auto now = Clock::now();
        std::erase_if(state->byOrigin, [now](const auto& entry) {
            return entry.second.found && entry.second.forgetAt <= now;
        });
        auto [at, added] = state->byOrigin.try_emplace({origin.host, origin.port});
        if (at->second.found) return false;
        // While a look-up hangs, reports that gave up on it must not pile up.
        std::erase_if(at->second.waiting, [](const auto& report) { return report->over(); });
        at->second.waiting.push_back(waiting);
        if (added) {
            state->toLookUp.push_back(origin);
            if (!std::exchange(state->helperRunning, true)) startHelper();
            work.notify_one();
        }
        return true;
    }

    // The answer for `origin` if its look-up has ended.
    Addresses answer(const Origin& origin) {
        auto state = names.lock();
        auto at = state->byOrigin.find({origin.host, origin.port});
        return at != state->byOrigin.end() && at->second.found ? at->second.addresses : Addresses();
    }

    // The helper is detached: it cannot be joined while the system resolver
    // holds it, and the process must be able to end meanwhile. It holds
    // nothing but this shared state.
    void startHelper() {
        std::thread helper([owner = shared_from_this()] { owner->run(); });
        pthread_setname_np(helper.native_handle(), "kestrum-names");
        helper.detach();
    }

    void run() {
        for (;;) {
            Origin origin;
            {
                auto state = names.lock();
                state.wait(work, [](const Names& s) { return s.stopping || !s.toLookUp.empty(); });
                if (state->stopping) return;
                origin = std::move(state->toLookUp.front());
                state->toLookUp.pop_front();
            }
            Addresses addresses = lookUp(origin);
            std::vector<std::shared_ptr<FirstWakeUp>> waiting;
            {
                auto state = names.lock();
                if (state->stopping) return;
                Name& name = state->byOrigin[{origin.host, origin.port}];
                name.found = true;
                name.addresses = std::move(addresses);
                name.forgetAt = Clock::now() + remembered;
                waiting.swap(name.waiting);
            }
            for (auto& report : waiting) report->resume();
        }
    }

    void stop() {
        std::vector<std::shared_ptr<FirstWakeUp>> waiting;
        {
            auto state = names.lock();
            state->stopping = true;
            for (auto& [key, name] : state->byOrigin) {
                waiting.insert(waiting.end(), name.waiting.begin(), name.waiting.end());
            }
            state->byOrigin.clear();
            state->toLookUp.clear();
        }
        work.notify_one();
        for (auto& report : waiting) report->resume();
    }

    const LookUp lookUp;
    const Clock::duration remembered;
    Locked<Names> names;
    std::condition_variable work;  // the helper sleeps on it while nothing is to be looked up
};

HostLookUps::HostLookUps(LookUp lookUp, Clock::duration remembered)
    : shared_(std::make_shared<Shared>(std::move(lookUp), remembered)) {}

HostLookUps::~HostLookUps() { stop(); }

void HostLookUps::stop() { shared_->stop(); }

asio::awaitable<Addresses> HostLookUps::addressesOf(const Origin& origin, Clock::time_point deadline) {
    auto waiting = std::make_shared<FirstWakeUp>();
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await suspendUntilPosted([&](Completion resume) {
        // Copies: once parked, the report may resume and end on another
        // thread (the answer came, or the deadline), and its frame with it.
        const auto shared = shared_;
        const auto wake = waiting;
        const Origin asked = origin;
        wake->park(std::move(resume));
        timer.async_wait([wake](boost::system::error_code) { wake->resume(); });
        if (!shared->awaitAnswer(asked, wake)) wake->resume();
    });
    timer.cancel();
    co_return shared_->answer(origin);
}

}  // namespace kestrum::report
