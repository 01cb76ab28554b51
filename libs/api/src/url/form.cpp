/*
 * Writes and reads key and value pairs in the form encoding of URLs. decode_pairs splits at & and
 * = before it decodes, so an escaped separator stays part of its key or value. Decoding reports no
 * error: bytes that are not UTF-8 become replacement characters.
 */
#include "qv/api/form.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "qv/api/percent_decoding.hpp"
#include "qv/api/utf8_lossy.hpp"

namespace qv::api::form {
namespace {

bool kept(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
         c == '-' || c == '.' || c == '_';
}

// '+' is a blank before the %XX decoding, so "%2B" stays a plus.
std::string decode(std::string_view text) {
  std::string blanks(text);
  std::ranges::replace(blanks, '+', ' ');
  return utf8_lossy(percent_decoded(blanks));
}

}  // namespace

std::string encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, so that a byte above 0x7F formats as two hex digits: 0xC3 becomes %C3.
    const auto c = static_cast<unsigned char>(ch);
    if (kept(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string encode_pairs(const Pairs& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    // Every pair writes at least its =, so an empty buffer can only mean that this is the first
    // pair.
    if (!out.empty()) out.push_back('&');
    out += encode(key);
    out.push_back('=');
    out += encode(value);
  }
  return out;
}

Pairs decode_pairs(std::string_view query) {
  Pairs pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // "a=1&&b" gives (a, 1) and (b, ""): the empty piece is dropped.
    if (piece.empty()) continue;
    // Only the first = splits, so "a=b=c" gives the value "b=c".
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(decode(piece), std::string());
    } else {
      pairs.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

}  // namespace qv::api::form
