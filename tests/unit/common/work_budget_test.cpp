/*
 * Follows one budget of 100 bytes through charges that are granted, refused, moved and released,
 * checking the total after the steps that change it.
 */
#include "common/work_budget.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace kestrum {
namespace {

TEST(WorkBudget, ChargesHoldBytesUntilTheyEndAndOnlyTryChargeIsRefused) {
    WorkBudget budget(100);
    std::vector<WorkBudget::Charge> held;
    held.push_back(budget.charge(60));
    EXPECT_FALSE(budget.full());
    // 60 + 41 would pass 100 and is refused; 40 fits exactly and fills the budget.
    auto refused = budget.tryCharge(41);
    EXPECT_FALSE(refused.has_value());
    auto fits = budget.tryCharge(40);
    ASSERT_TRUE(fits.has_value());
    EXPECT_TRUE(budget.full());
    held.push_back(budget.charge(500));  // work already taken is never refused
    EXPECT_EQ(budget.held(), 600u);

    WorkBudget::Charge moved = std::move(held.back());
    held.pop_back();
    EXPECT_EQ(budget.held(), 600u);  // a moved charge is not released twice
    // Assigning an empty charge gives back the 500, and the reset below the 40, which leaves 60.
    moved = {};
    fits.reset();
    EXPECT_EQ(budget.held(), 60u);
    EXPECT_FALSE(budget.full());
    held.clear();
    EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace kestrum
