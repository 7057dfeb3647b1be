#include "server/http/buffer_budget.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace korvel::server {
namespace {

TEST(BufferBudget, WaitersAreGrantedInTurnAsRoomComesBack) {
  BufferBudget budget(100);
  std::vector<int> granted;
  EXPECT_TRUE(budget.Take(60, [] {}));
  EXPECT_FALSE(budget.Take(50, [&] { granted.push_back(1); }));
  // Would fit, but waits behind the larger request that asked first.
  EXPECT_FALSE(budget.Take(10, [&] { granted.push_back(2); }));
  EXPECT_TRUE(granted.empty());

  budget.Give(60);
  EXPECT_EQ(granted, (std::vector<int>{1, 2}));
  EXPECT_EQ(budget.Held(), 60u);
  budget.Give(50);
  budget.Give(10);
  EXPECT_EQ(budget.Held(), 0u);
}

TEST(BufferBudget, ARequestLargerThanTheWholeIsGrantedAlone) {
  BufferBudget budget(100);
  bool granted = false;
  EXPECT_TRUE(budget.Take(10, [] {}));
  EXPECT_FALSE(budget.Take(500, [&] { granted = true; }));
  budget.Give(10);
  EXPECT_TRUE(granted);
  EXPECT_FALSE(budget.Take(1, [] {}));  // nothing fits beside it
  budget.Give(500);
  EXPECT_EQ(budget.Held(), 1u);
}

// A waiter's callback may own a connection whose going gives room back: dropping the line
// destroys the callbacks uncalled and outside the lock, so that costs no deadlock.
TEST(BufferBudget, DroppedWaitersAreDestroyedUncalledAndMayGiveRoomBack) {
  BufferBudget budget(100);
  ASSERT_TRUE(budget.Take(100, [] {}));
  struct GivesBack {
    BufferBudget& budget;
    ~GivesBack() { budget.Give(100); }
  };
  bool called = false;
  auto owner = std::make_shared<GivesBack>(budget);
  std::weak_ptr<GivesBack> watch = owner;
  EXPECT_FALSE(budget.Take(10, [&called, owner = std::move(owner)] { called = true; }));

  budget.DropWaiters();
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(called);
  EXPECT_EQ(budget.Held(), 0u);
}

}  // namespace
}  // namespace korvel::server
