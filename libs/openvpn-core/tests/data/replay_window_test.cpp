/*
 * Feeds sequences of packet ids to a replay window and checks which it takes. The window reaches
 * 63 ids behind the highest accepted one; older ids are refused even if they never arrived.
 */
#include "data/replay_window.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace qv::openvpn_core::data {
namespace {

struct Sequence {
  const char* name;
  // Each id in arrival order, with whether the window accepts it.
  std::vector<std::pair<std::uint32_t, bool>> arrivals;
};

class ReplayWindowSequences : public testing::TestWithParam<Sequence> {};

TEST_P(ReplayWindowSequences, AcceptsOnlyFreshIds) {
  ReplayWindow window;
  for (const auto& [id, accepted] : GetParam().arrivals) {
    // Asking fresh first also shows that it records nothing: if it did, the accept that follows
    // would refuse the id.
    EXPECT_EQ(window.fresh(id), accepted) << "id " << id;
    EXPECT_EQ(window.accept(id), accepted) << "id " << id;
    EXPECT_FALSE(window.fresh(id)) << "id " << id << " must not be accepted twice";
  }
}

// With 65 as the highest, id 1 is 64 behind and refused, while 2 is 63 behind and taken. After 100
// the oldest usable id is 37. A far jump must drop old marks, or 999999 could look seen.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplayWindowSequences,
    testing::Values(
        Sequence{"InOrder", {{1, true}, {2, true}, {3, true}}},
        Sequence{"ZeroNeverSent", {{0, false}, {1, true}, {0, false}}},
        Sequence{"Duplicate", {{1, true}, {2, true}, {2, false}, {1, false}}},
        Sequence{"ReorderedInsideWindow", {{5, true}, {3, true}, {4, true}, {1, true}, {2, true}}},
        Sequence{"OldestInsideWindow", {{64, true}, {1, true}}},
        Sequence{"TooOld", {{65, true}, {1, false}, {2, true}}},
        Sequence{"WindowSlidesPastSeen",
                 {{10, true},
                  {9, true},
                  {100, true},
                  {9, false},
                  {37, true},
                  {36, false},
                  {99, true},
                  {10, false}}},
        Sequence{"JumpFarAheadForgetsBitmap",
                 {{3, true}, {1000000, true}, {999999, true}, {1000000, false}, {3, false}}},
        Sequence{
            "HighestIds",
            {{0xFFFFFFFE, true}, {0xFFFFFFFF, true}, {0xFFFFFFFD, true}, {0xFFFFFFFF, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::openvpn_core::data
