#pragma once

#include <cstdint>

namespace qv::openvpn_core::data {

// The receive side's packet-id replay check: the highest id seen and a bitmap of the
// `kBacktrack` ids below it. An id is fresh when it is above the highest, or inside the window
// and not yet seen. Id 0 is never sent, so it is never fresh.
class ReplayWindow {
 public:
  static constexpr std::uint32_t kBacktrack = 64;

  // Whether `id` would be accepted; changes nothing (checked before the packet is decrypted).
  bool fresh(std::uint32_t id) const;
  // Records `id` as seen (after the packet authenticated). Returns false, changing nothing,
  // when it is not fresh.
  bool accept(std::uint32_t id);

  std::uint32_t highest() const { return highest_; }

 private:
  std::uint32_t highest_ = 0;
  // Bit i: id `highest_ - i` was seen.
  std::uint64_t seen_ = 0;
};

}  // namespace qv::openvpn_core::data
