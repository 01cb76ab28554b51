/*
 * Checks a budget that grants slots under a cap per uid and a cap on the total. A slot owns its
 * place: it counts against its uid while it lives and gives the place back when it ends. The first
 * test fills the budget and tries one more take; the second follows slots through moves, a reset
 * and the end of the budget.
 */
#include "qv/netext/relay_budget.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qv::netext {
namespace {

constexpr uid_t kAlice = 1000;
constexpr uid_t kBob = 1001;

struct Case {
  const char* name;
  std::size_t alice_held;  // slots Alice holds before the take
  std::size_t bob_held;    // and Bob
  uid_t taker;
  bool granted;
};

// A budget of 3 per uid and 5 in all.
TEST(RelayBudgetTest, AUidPastItsCapOrAFullTotalIsRefusedAndOthersAreNot) {
  const Case cases[] = {
      {"under the uid's cap", 2, 0, kAlice, true},
      {"at the uid's cap", 3, 0, kAlice, false},
      {"another uid beside one at its cap", 3, 0, kBob, true},
      {"another uid when the total is full", 3, 2, kBob, false},
      {"the unknown owner counts as a uid of its own", 3, 0, RelayBudget::kUnknownOwner, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    RelayBudget budget(3, 5);
    std::vector<RelayBudget::Slot> held;
    // These takes are dereferenced unchecked, so a row must not hold more than 3 slots per uid or
    // 5 in all.
    for (std::size_t i = 0; i < test.alice_held; ++i) held.push_back(*budget.take(kAlice));
    for (std::size_t i = 0; i < test.bob_held; ++i) held.push_back(*budget.take(kBob));
    const auto slot = budget.take(test.taker);
    EXPECT_EQ(slot.has_value(), test.granted);
    EXPECT_EQ(budget.in_use(), held.size() + (test.granted ? 1 : 0));
  }
}

TEST(RelayBudgetTest, AnEndedSlotGivesItsPlaceBackOnceEvenWhenMovedOrOutlivingTheBudget) {
  std::optional<RelayBudget::Slot> outliving;
  {
    RelayBudget budget(2, 10);
    auto first = budget.take(kAlice);
    auto second = budget.take(kAlice);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(budget.take(kAlice));
    RelayBudget::Slot moved = std::move(*first);
    first.reset();  // the moved-from slot gives nothing back
    EXPECT_FALSE(budget.take(kAlice));
    // Both places are in use before this. The assignment ends the slot `moved` held and carries
    // the second one over, which leaves one.
    moved = std::move(*second);  // the slot moved over ends
    EXPECT_EQ(budget.in_use(kAlice), 1u);
    outliving = budget.take(kAlice);
    ASSERT_TRUE(outliving);
    EXPECT_EQ(budget.in_use(kAlice), 2u);
  }
  outliving.reset();  // the counts outlive the budget
}

}  // namespace
}  // namespace qv::netext
