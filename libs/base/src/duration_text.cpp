/*
 * Writes a duration as short text: milliseconds below one second, otherwise seconds with up to
 * three decimals. Anything finer than a millisecond is dropped.
 */
#include "qv/base/duration_text.hpp"

#include <fmt/format.h>

namespace qv::base {

std::string duration_text(std::chrono::nanoseconds duration) {
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  if (milliseconds <= 0) return "0ms";
  if (milliseconds < 1000) return fmt::format("{}ms", milliseconds);
  const auto seconds = milliseconds / 1000;
  const auto fraction = milliseconds % 1000;
  if (fraction == 0) return fmt::format("{}s", seconds);
  // 1050 ms leaves 50, padded to "050" and trimmed to "05": "1.05s".
  std::string decimals = fmt::format("{:03}", fraction);
  decimals.erase(decimals.find_last_not_of('0') + 1);
  return fmt::format("{}.{}s", seconds, decimals);
}

}  // namespace qv::base
