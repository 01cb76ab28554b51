/*
 * Checks text for valid UTF-8 in a single pass that decodes each character and then tests its code
 * point.
 */
#pragma once

#include <cstdint>
#include <string_view>

namespace qv::stealth_proto {

// Whether `text` is UTF-8 as RFC 3629 has it: shortest forms only, no surrogate halves,
// nothing above U+10FFFF.
inline bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    int continuation = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      continuation = 1;
      code = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
      continuation = 2;
      code = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
      continuation = 3;
      code = lead & 0x07u;
    } else {
      return false;
    }
    // All continuation bytes must be present: a lead that needs two with only one after it has 2
    // <= 2 and fails, before the loop could read past the end.
    if (text.size() - i <= static_cast<std::size_t>(continuation)) return false;
    for (int k = 1; k <= continuation; ++k) {
      const auto byte = static_cast<std::uint8_t>(text[i + static_cast<std::size_t>(k)]);
      if ((byte & 0xC0) != 0x80) return false;
      // Each byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      code = code << 6 | (byte & 0x3Fu);
    }
    // Indexed by the number of continuation bytes. C0 80 decodes to 0, below the 0x80 that two
    // bytes must reach, and is refused.
    constexpr std::uint32_t shortest[] = {0, 0x80, 0x800, 0x10000};
    if (code < shortest[continuation] || code > 0x10FFFF) return false;
    if (code >= 0xD800 && code <= 0xDFFF) return false;
    i += static_cast<std::size_t>(continuation) + 1;
  }
  return true;
}

}  // namespace qv::stealth_proto
