// State shared between threads, bundled with its mutex: the only way to the
// state is through an Access, which holds the lock for as long as it lives.
#pragma once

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

    private:
        std::lock_guard<std::mutex> lock_;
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
