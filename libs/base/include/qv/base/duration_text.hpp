#pragma once

#include <chrono>
#include <string>

namespace qv::base {

// The short text of a duration used in messages: below one second whole milliseconds followed by
// "ms" ("500ms", "0ms"); from one second on, seconds followed by "s", whole ("15s") or with up to
// three decimals and no trailing zeros ("1.5s", "1.234s"). Finer parts are cut off, not rounded,
// so a text never claims more time than passed. Negative durations read as "0ms".
std::string duration_text(std::chrono::nanoseconds duration);

}  // namespace qv::base
