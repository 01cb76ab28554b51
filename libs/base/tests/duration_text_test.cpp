/*
 * Checks the short text form of durations against a table: zero and negative values give "0ms",
 * values below a second are whole milliseconds, and longer ones are seconds with up to three
 * decimals and no trailing zeros, never turned into minutes.
 */
#include "qv/base/duration_text.hpp"

#include <gtest/gtest.h>

namespace qv::base {
namespace {

using namespace std::chrono_literals;

TEST(DurationText, ShortForms) {
  const struct {
    std::chrono::nanoseconds duration;
    std::string_view text;
  } cases[] = {
      {0ns, "0ms"},
      {-5s, "0ms"},
      {999us, "0ms"},
      {1ms, "1ms"},
      {500ms, "500ms"},
      {999'999'999ns, "999ms"},  // cut, never rounded up to "1000ms"
      {1s, "1s"},
      {2s, "2s"},
      {15s, "15s"},
      {1500ms, "1.5s"},
      {1050ms, "1.05s"},
      {1001ms, "1.001s"},
      {1'234'567'891ns, "1.234s"},
      {1'999'999'999ns, "1.999s"},
      {120s, "120s"},
      {3600s, "3600s"},
  };
  for (const auto& c : cases) {
    // Adds the nanoseconds to a failure, since the table gives no other name to a case.
    EXPECT_EQ(duration_text(c.duration), c.text) << c.duration.count() << "ns";
  }
}

}  // namespace
}  // namespace qv::base
