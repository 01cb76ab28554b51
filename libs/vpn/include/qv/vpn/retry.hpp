#pragma once

#include <chrono>
#include <cstdint>

namespace qv::vpn {

// The pause before reconnect attempt `attempt`: 5 s for 0 and 1, 10 s for 2, 30 s for 3 and
// 60 s from 4 on. Fixed whole seconds without random spread.
std::chrono::seconds retry_pause(std::uint32_t attempt);

}  // namespace qv::vpn
