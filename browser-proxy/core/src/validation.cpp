#include "qv/browser_core/validation.hpp"

#include <array>

namespace qv::browser_core {

std::int64_t filterMode(bool ads, bool malware, bool family) {
  // Indexed by the key "ads malware family" read as three bits, ads the highest:
  // "000" 1, "001" 5, "010" 3, "011" 8, "100" 2, "101" 7, "110" 6, "111" 4.
  static constexpr std::array<std::int64_t, 8> kModes = {1, 5, 3, 8, 2, 7, 6, 4};
  return kModes[(ads ? 4 : 0) | (malware ? 2 : 0) | (family ? 1 : 0)];
}

std::int64_t Preferences::mode() const {
  return filterMode(ads, malware, family);
}

}  // namespace qv::browser_core
