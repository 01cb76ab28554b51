/*
 * Trims Unicode white space and shortens UTF-8 text without splitting a character. Trimming peels
 * one character at a time from either end, and a helper's 0 ends that loop.
 */
#include "qv/base/text.hpp"

#include <fmt/format.h>

#include <array>

namespace qv::base {
namespace {

// The UTF-8 forms of the characters with the Unicode White_Space property.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::size_t leading_space(std::string_view text) {
  for (const auto space : kWhiteSpace) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t trailing_space(std::string_view text) {
  for (const auto space : kWhiteSpace) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

// The result views the caller's bytes, so it must not outlive them; text of white space alone
// becomes empty.
std::string_view trim_white_space(std::string_view text) {
  while (const auto n = leading_space(text)) text.remove_prefix(n);
  while (const auto n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

// The limit covers the kept prefix, not the appended note. For the bytes 61 C3 A9 62 and a limit
// of 2, index 2 holds a continuation byte, so kept drops to 1 and the note counts 4 - 1 = 3 bytes
// cut.
std::string cut_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t kept = max_bytes;
  // Back off continuation bytes so the prefix ends on a whole character.
  while (kept > 0 && (static_cast<unsigned char>(text[kept]) & 0xC0) == 0x80) --kept;
  return fmt::format("{}\u2026 [{} bytes cut]", text.substr(0, kept), text.size() - kept);
}

}  // namespace qv::base
