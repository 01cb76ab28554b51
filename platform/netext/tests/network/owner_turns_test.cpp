/*
 * Pins the order in which a queue shared by several owners hands out its items: first in, first
 * out within one owner, and turn by turn between owners. The table test pushes a whole list and
 * then pops until nothing comes. The second test mixes pushes with pops, to show where an owner
 * rejoins the round after running dry.
 */
#include "owner_turns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::netext::network {
namespace {

struct Push {
  uid_t owner;
  std::string item;
};

struct Case {
  const char* name;
  std::vector<Push> pushes;
  std::vector<std::string> taken;
};

TEST(OwnerTurnsTest, EachOwnerWithItemsWaitingGetsOneTurnInTheOrderTheOwnersCame) {
  const Case cases[] = {
      {"one owner keeps its order", {{1, "a1"}, {1, "a2"}}, {"a1", "a2"}},
      {"a flood holds up no later owner",
       {{1, "a1"}, {1, "a2"}, {1, "a3"}, {2, "b1"}, {3, "c1"}},
       {"a1", "b1", "c1", "a2", "a3"}},
      {"owners alternate while both wait",
       {{1, "a1"}, {2, "b1"}, {1, "a2"}, {2, "b2"}},
       {"a1", "b1", "a2", "b2"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    OwnerTurns<std::string> turns;
    // The pushes all come before the first pop, so the turn rule alone decides the result: in the
    // flood case a2 waits until owners 2 and 3 have each had a turn.
    for (const auto& push : test.pushes) turns.push(push.owner, push.item);
    std::vector<std::string> taken;
    while (auto item = turns.pop()) taken.push_back(*item);
    EXPECT_EQ(taken, test.taken);
    EXPECT_TRUE(turns.empty());
  }
}

TEST(OwnerTurnsTest, AnOwnerWhoseItemsRanOutComesBackBehindTheOthers) {
  OwnerTurns<std::string> turns;
  turns.push(1, "a1");
  turns.push(2, "b1");
  turns.push(2, "b2");
  EXPECT_EQ(turns.pop(), "a1");
  turns.push(1, "a2");  // owner 1 had nothing waiting: its turn is after owner 2's
  EXPECT_EQ(turns.pop(), "b1");
  EXPECT_EQ(turns.pop(), "a2");
  EXPECT_EQ(turns.pop(), "b2");
  EXPECT_EQ(turns.pop(), std::nullopt);
}

}  // namespace
}  // namespace qv::netext::network
