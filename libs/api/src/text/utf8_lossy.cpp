/*
 * Copies bytes into valid UTF-8 and puts one U+FFFD in place of each stretch that is not well
 * formed. lead_of tells how long a sequence should be and which second bytes it allows; utf8_lossy
 * then takes bytes for as long as they fit.
 */
#include "qv/api/utf8_lossy.hpp"

#include <cstddef>
#include <cstdint>

namespace qv::api {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Lead {
  std::size_t length = 0;  // 0: not a lead byte
  std::uint8_t second_low = 0x80;
  std::uint8_t second_high = 0xBF;
};

// The shape of a well-formed sequence that starts with `b` (Unicode table 3-7).
Lead lead_of(std::uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return {2};
  // The narrowed second byte keeps out overlong forms (after E0 and F0), surrogates (ED) and code
  // points above U+10FFFF (F4).
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {};
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const Lead lead = lead_of(b);
    std::size_t end = i + 1;  // one past the bytes that still fit the sequence
    if (lead.length != 0) {
      while (end < bytes.size() && end < i + lead.length) {
        const auto c = static_cast<std::uint8_t>(bytes[end]);
        const bool second = end == i + 1;
        const std::uint8_t low = second ? lead.second_low : 0x80;
        const std::uint8_t high = second ? lead.second_high : 0xBF;
        if (c < low || c > high) break;
        ++end;
      }
    }
    if (lead.length != 0 && end == i + lead.length) {
      out.append(bytes.substr(i, lead.length));
    } else {
      out.append(kReplacement);
    }
    // The byte that broke a sequence is read afresh: E2 82 41 gives one replacement, then "A". As
    // end is at least i + 1, the loop moves on even after a byte that cannot lead.
    i = end;
  }
  return out;
}

}  // namespace qv::api
