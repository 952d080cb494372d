// State shared between threads, bundled with its mutex: the only way to the
// state is through an Access, which holds the lock for as long as it lives.
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

namespace kestrum {

template <class State>
class Locked {
public:
    class Access {
    public:
        explicit Access(Locked& owner) : lock_(owner.mutex_), state_(owner.state_) {}
        State* operator->() { return &state_; }
        State& operator*() { return state_; }

        // Lets the lock go while waiting for `wakeUp`, until `ready(state)` holds.
        template <class Ready>
        void wait(std::condition_variable& wakeUp, Ready ready) {
            wakeUp.wait(lock_, [&] { return ready(state_); });
        }

    private:
        std::unique_lock<std::mutex> lock_;
        State& state_;
    };

    template <class... Args>
    explicit Locked(Args&&... args) : state_(std::forward<Args>(args)...) {}

    Access lock() { return Access(*this); }

private:
    std::mutex mutex_;
    State state_;
};

}  // namespace kestrum
