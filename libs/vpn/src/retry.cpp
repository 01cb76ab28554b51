/*
 * Maps an attempt number to a pause of 5, 10, 30, then 60 seconds; 0 counts as 1.
 */
#include "qv/vpn/retry.hpp"

namespace qv::vpn {

std::chrono::seconds retry_pause(std::uint32_t attempt) {
  using namespace std::chrono_literals;
  switch (attempt) {
    case 0:
    case 1:
      return 5s;
    case 2:
      return 10s;
    case 3:
      return 30s;
    default:
      return 60s;
  }
}

}  // namespace qv::vpn
