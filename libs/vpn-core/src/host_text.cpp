/*
 * Copies C strings after checking that they are well-formed UTF-8. valid_utf8() steps from
 * sequence to sequence by the length that sequence_length() reports, and a length of 0 ends the
 * walk as invalid. Empty text is valid, while a null pointer gives none.
 */
#include "qv/vpn_core/host_text.hpp"

#include <cstddef>

namespace qv::vpn_core::host {
namespace {

bool continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// The length of the well-formed sequence starting at `at`, or 0 when it is not one.
std::size_t sequence_length(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
  const std::size_t left = bytes.size() - at;
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && continuation(byte(1)) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    // The remaining length is tested first, so byte() cannot read past the end. E2 82 AC gives 3,
    // but E2 82 at the end of the text gives 0.
    if (left < 3 || !continuation(byte(1)) || !continuation(byte(2))) return 0;
    if (lead == 0xE0 && byte(1) < 0xA0) return 0;  // overlong
    if (lead == 0xED && byte(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4 || !continuation(byte(1)) || !continuation(byte(2)) || !continuation(byte(3))) {
      return 0;
    }
    if (lead == 0xF0 && byte(1) < 0x90) return 0;  // overlong
    if (lead == 0xF4 && byte(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  // Reached by stray continuation bytes (0x80 to 0xBF), by 0xC0 and 0xC1, and by leads from 0xF5
  // up.
  return 0;
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = sequence_length(bytes, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::optional<std::string> string(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string copy(text);
  if (!valid_utf8(copy)) return std::nullopt;
  return copy;
}

}  // namespace qv::vpn_core::host
