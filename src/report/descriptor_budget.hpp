// The connections the pool holds (open, or being opened) against the most it
// may hold at once.
#pragma once

#include <cstddef>

namespace kestrum::report {

class DescriptorBudget {
public:
    explicit DescriptorBudget(std::size_t max) : max_(max) {}

    // Counts one more connection; false when the budget is spent.
    bool take() {
        if (held_ >= max_) return false;
        ++held_;
        return true;
    }
    void giveBack(std::size_t count = 1) { held_ -= count; }

private:
    const std::size_t max_;
    std::size_t held_ = 0;
};

}  // namespace kestrum::report
