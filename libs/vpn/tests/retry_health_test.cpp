/*
 * Checks the pause between retries and the detection of a counter that stands still. Times are
 * passed in as arguments, so nothing sleeps.
 */
#include <gtest/gtest.h>

#include "qv/vpn/health.hpp"
#include "qv/vpn/retry.hpp"

namespace qv::vpn {
namespace {

using namespace std::chrono_literals;

TEST(RetryPause, GrowsToOneMinuteAndStaysThere) {
  // Attempts 0 and 1 share the shortest pause, and the largest attempt number must not overflow or
  // run past the last step.
  const std::pair<std::uint32_t, std::chrono::seconds> table[] = {
      {0, 5s}, {1, 5s}, {2, 10s}, {3, 30s}, {4, 60s}, {5, 60s}, {1000, 60s}, {UINT32_MAX, 60s}};
  for (const auto& [attempt, pause] : table) {
    EXPECT_EQ(retry_pause(attempt), pause) << "attempt " << attempt;
  }
}

class HealthMonitorTest : public ::testing::Test {
 protected:
  // One hour after the clock's zero, which leaves room for readings before `since`.
  const base::Clock::Instant t0 = base::Clock::Instant{} + 1h;
  HealthMonitor monitor{.value = 1000, .since = t0, .misses = 2};
};

TEST_F(HealthMonitorTest, StandstillCountsInWholeSeconds) {
  const std::pair<base::Clock::Duration, bool> table[] = {
      {0s, false}, {9s, false}, {9900ms, false}, {9999ms, false}, {10s, true}, {3600s, true}};
  for (const auto& [after, stalled] : table) {
    EXPECT_EQ(monitor.observe(1000, t0 + after), stalled) << after.count();
  }
  // Unchanged values keep the first moment and the owner's probe count.
  EXPECT_EQ(monitor.since, t0);
  EXPECT_EQ(monitor.misses, 2u);
}

TEST_F(HealthMonitorTest, AMovedValueRestartsTheClockEvenWhenLate) {
  // The value has moved, so 30 s without a reading is no standstill. The count restarts at this
  // reading: t0 + 39s is 9 s later, t0 + 40s the full 10 s.
  EXPECT_FALSE(monitor.observe(1001, t0 + 30s));
  EXPECT_EQ(monitor.value, 1001u);
  EXPECT_EQ(monitor.since, t0 + 30s);
  EXPECT_EQ(monitor.misses, 0u);

  EXPECT_FALSE(monitor.observe(1001, t0 + 39s));
  EXPECT_TRUE(monitor.observe(1001, t0 + 40s));
  // A counter that goes backwards (a new tunnel) has moved as well.
  EXPECT_FALSE(monitor.observe(0, t0 + 50s));
}

TEST_F(HealthMonitorTest, AClockReadingBeforeSinceIsNoStandstill) {
  EXPECT_FALSE(monitor.observe(1000, t0 - 20s));
}

}  // namespace
}  // namespace qv::vpn
