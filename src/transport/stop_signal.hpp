// A request to stop serving, shared by the listeners: each says what
// stopping means for it, and one request runs all of that once.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace kestrum::transport {

class StopSignal {
public:
    bool requested() const { return requested_.load(); }

    // Runs every registered action once; later requests do nothing.
    void request() {
        std::vector<std::function<void()>> actions;
        {
            std::lock_guard lock(mutex_);
            if (requested_.exchange(true)) return;
            actions.swap(actions_);
        }
        for (auto& action : actions) action();
    }

    // Runs `action` on the request, or at once when it came already.
    void onRequest(std::function<void()> action) {
        {
            std::lock_guard lock(mutex_);
            if (!requested_) {
                actions_.push_back(std::move(action));
                return;
            }
        }
        action();
    }

private:
    std::mutex mutex_;
    std::atomic<bool> requested_{false};
    std::vector<std::function<void()>> actions_;
};

}  // namespace kestrum::transport
