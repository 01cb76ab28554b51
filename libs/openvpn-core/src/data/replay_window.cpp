/*
 * Tests ids against a sliding 64-bit map and, when one above the highest is accepted, shifts the
 * map so that bit 0 stands for it.
 */
#include "data/replay_window.hpp"

namespace qv::openvpn_core::data {

bool ReplayWindow::fresh(std::uint32_t id) const {
  if (id == 0) return false;
  if (id > highest_) return true;
  const std::uint32_t behind = highest_ - id;
  if (behind >= kBacktrack) return false;
  return (seen_ & (std::uint64_t{1} << behind)) == 0;
}

bool ReplayWindow::accept(std::uint32_t id) {
  if (!fresh(id)) return false;
  if (id > highest_) {
    const std::uint32_t ahead = id - highest_;
    // Shifting a 64-bit value by 64 or more is undefined, so a long jump clears the map.
    seen_ = ahead >= kBacktrack ? 0 : seen_ << ahead;
    seen_ |= 1;
    highest_ = id;
  } else {
    seen_ |= std::uint64_t{1} << (highest_ - id);
  }
  return true;
}

}  // namespace qv::openvpn_core::data
