// Memory held by work taken in but not finished, counted in bytes against
// one bound, so a stall (a log nobody reads, a slow link, a silent service)
// cannot grow the server without end.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

namespace kestrum {

class WorkBudget {
public:
    explicit WorkBudget(std::size_t bound) : bound_(bound) {}
    WorkBudget(const WorkBudget&) = delete;
    WorkBudget& operator=(const WorkBudget&) = delete;

    // Bytes held until it is destroyed.
    class Charge {
    public:
        Charge() = default;
        Charge(Charge&& other) noexcept
            : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
        Charge& operator=(Charge&& other) noexcept {
            if (this != &other) {
                release();
                budget_ = std::exchange(other.budget_, nullptr);
                bytes_ = std::exchange(other.bytes_, 0);
            }
            return *this;
        }
        ~Charge() { release(); }

    private:
        friend class WorkBudget;
        Charge(WorkBudget& budget, std::size_t bytes) : budget_(&budget), bytes_(bytes) {}
        void release() {
            if (budget_ != nullptr) budget_->held_.fetch_sub(bytes_, std::memory_order_relaxed);
            budget_ = nullptr;
        }

        WorkBudget* budget_ = nullptr;
        std::size_t bytes_ = 0;
    };

    // Never refused: work already taken is finished. Whoever feeds the work
    // looks at full() and stops taking more.
    Charge charge(std::size_t bytes) {
        held_.fetch_add(bytes, std::memory_order_relaxed);
        return Charge(*this, bytes);
    }

    // Refused when the bytes would not fit: for work that can be left undone.
    std::optional<Charge> tryCharge(std::size_t bytes) {
        std::size_t held = held_.load(std::memory_order_relaxed);
        do {
            if (held + bytes > bound_) return std::nullopt;
        } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
        return Charge(*this, bytes);
    }

    bool full() const { return held_.load(std::memory_order_relaxed) >= bound_; }
    std::size_t held() const { return held_.load(std::memory_order_relaxed); }
    std::size_t bound() const { return bound_; }

private:
    const std::size_t bound_;
    std::atomic<std::size_t> held_{0};
};

}  // namespace kestrum
