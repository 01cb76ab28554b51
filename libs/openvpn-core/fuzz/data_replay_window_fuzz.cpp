// Feeds a list of packet ids (4 bytes each) to the replay window and checks each answer
// against a plain model: every id seen, the highest one, and the backtrack limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>

#include "data/replay_window.hpp"

using qv::openvpn_core::data::ReplayWindow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ReplayWindow window;
  std::set<std::uint32_t> seen;
  std::uint32_t highest = 0;
  for (std::size_t at = 0; at + 4 <= size; at += 4) {
    const std::uint32_t id = std::uint32_t(data[at]) << 24 | std::uint32_t(data[at + 1]) << 16 |
                             std::uint32_t(data[at + 2]) << 8 | data[at + 3];
    const bool expected =
        id != 0 && !seen.contains(id) && (id > highest || highest - id < ReplayWindow::kBacktrack);
    if (window.fresh(id) != expected) std::abort();
    if (window.accept(id) != expected) std::abort();
    if (expected) {
      seen.insert(id);
      if (id > highest) highest = id;
    }
    if (window.highest() != highest) std::abort();
  }
  return 0;
}
