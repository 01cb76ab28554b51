#pragma once

#include <chrono>
#include <cstdint>

#include "qv/base/clock.hpp"

namespace qv::vpn {

// Notices when a counter of a live connection (its received bytes) stops moving. One per
// connection, owned by it and used from the connection owner's task only.
struct HealthMonitor {
  // How long the value must stand still before observe() reports it.
  static constexpr std::chrono::seconds kStandstill{10};

  std::uint64_t value = 0;       // the last value observed
  base::Clock::Instant since{};  // when that value was first observed
  std::uint32_t misses = 0;      // the owner's probes without reply since the value moved

  // True when `current` equals the stored value and at least 10 whole seconds have passed
  // since it was first observed. A different value is stored with `now` as `since`, resets
  // `misses` and gives false.
  bool observe(std::uint64_t current, base::Clock::Instant now);
};

}  // namespace qv::vpn
