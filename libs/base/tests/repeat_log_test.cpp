#include "qv/base/repeat_log.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv::base {
namespace {

using namespace std::chrono_literals;

TEST(RepeatLogTest, WritesItsLinesPerIntervalAndCountsTheRest) {
  RepeatLog log(10s, 2);
  const RepeatLog::Clock::time_point start{};
  struct Case {
    RepeatLog::Clock::duration at;
    std::optional<std::string> line;
  };
  const std::vector<Case> cases = {
      {0s, "a"},
      {1s, "a"},
      {2s, std::nullopt},
      {9s, std::nullopt},
      // The next interval starts at its first event, which tells of the two left out.
      {12s, "a (2 more since the last line)"},
      {13s, "a"},
      {14s, std::nullopt},
      {40s, "a (1 more since the last line)"},
  };
  for (const auto& c : cases) EXPECT_EQ(log.line("a", start + c.at), c.line) << c.at / 1s;
}

}  // namespace
}  // namespace qv::base
