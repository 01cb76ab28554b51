#pragma once

// Checks on records that arrive from outside, and the values several parts derive from the
// records. All pure: results depend only on the arguments (the clock is one), and every
// function may run on any thread at once.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qv/browser_core/error.hpp"
#include "qv/browser_core/records.hpp"

namespace qv::browser_core {

// The DNS filter mode number (1 to 8) of the three filter switches.
std::int64_t filterMode(bool ads, bool malware, bool family);

}  // namespace qv::browser_core
