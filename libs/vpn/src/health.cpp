#include "qv/vpn/health.hpp"

namespace qv::vpn {

bool HealthMonitor::observe(std::uint64_t current, base::Clock::Instant now) {
  if (current != value) {
    value = current;
    since = now;
    misses = 0;
    return false;
  }
  // Whole seconds only: 9.9 s of standstill is still 9.
  return std::chrono::duration_cast<std::chrono::seconds>(now - since) >= kStandstill;
}

}  // namespace qv::vpn
