/*
 * Makes raw bytes printable in two steps: repair_utf8 copies them sequence by sequence into
 * well-formed UTF-8, and trim_end then strips white space by comparing byte suffixes. The repair
 * has to come first, because a suffix match is sure to be a whole character only in well-formed
 * text.
 */
#include "bridge_text.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

#include "qv/base/utf8.hpp"

namespace qv::tunnel::bridge_text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The Unicode White_Space characters beyond ASCII, in UTF-8.
constexpr std::array<std::string_view, 19> kWideWhiteSpace = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool is_ascii_white_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The length of the white-space character that ends `text`, or 0.
std::size_t trailing_white_space(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_white_space(text.back())) return 1;
  for (const auto& space : kWideWhiteSpace) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

}  // namespace

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto sequence = base::next_utf8_sequence(bytes);
    out.append(sequence.well_formed ? bytes.substr(0, sequence.length) : kReplacement);
    // The loop ends only if the reported length is at least 1, for ill-formed sequences too.
    bytes.remove_prefix(sequence.length);
  }
  return out;
}

// The result is a view into the caller's storage and must not outlive it. One character goes per
// round, so mixed ASCII and wide white space is removed in any order.
std::string_view trim_end(std::string_view text) {
  while (const auto length = trailing_white_space(text)) text.remove_suffix(length);
  return text;
}

}  // namespace qv::tunnel::bridge_text
