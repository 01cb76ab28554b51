/*
 * Steps through bytes one UTF-8 sequence at a time, and checks a whole text by taking sequences
 * until one is ill formed or the text is used up.
 */
#include "qv/base/utf8.hpp"

#include <cstdint>

namespace qv::base {

// Needs at least one byte. An ill-formed result covers only the bytes that fitted: E2 82 41 gives
// length 2, so a caller can go on at 41.
Utf8Sequence next_utf8_sequence(std::string_view bytes) {
  const auto lead = static_cast<std::uint8_t>(bytes[0]);
  if (lead < 0x80) return {1, true};
  std::size_t continuation = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation = 2;
    // The narrowed ranges refuse overlong forms (E0, F0), surrogates (ED) and values above
    // U+10FFFF (F4).
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i <= continuation; ++i) {
    if (i == bytes.size()) return {i, false};
    const auto byte = static_cast<std::uint8_t>(bytes[i]);
    if (byte < low || byte > high) return {i, false};
    // Only the second byte has a narrowed range.
    low = 0x80;
    high = 0xBF;
  }
  return {continuation + 1, true};
}

bool is_utf8(std::string_view text) {
  while (!text.empty()) {
    const auto sequence = next_utf8_sequence(text);
    if (!sequence.well_formed) return false;
    text.remove_prefix(sequence.length);
  }
  return true;
}

}  // namespace qv::base
