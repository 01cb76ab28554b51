/*
 * Encodes and decodes text and key-value pairs in the application/x-www-form-urlencoded format.
 * Encoding works byte by byte; decoding gathers the raw bytes first and passes them through
 * utf8_lossy at the end. Malformed escapes are not refused but taken literally.
 */
#include "qv/api/form.hpp"

#include <fmt/format.h>

#include "qv/api/utf8_lossy.hpp"

namespace qv::api::form {
namespace {

bool kept(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
         c == '-' || c == '.' || c == '_';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A '%' without two hex digits after it stays as it is: "%4" gives "%4", while "%2B" gives
    // "+".
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Converted once all bytes are there, since a character such as "%C3%A9" spans several escapes.
  return utf8_lossy(bytes);
}

}  // namespace

std::string encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The cast makes bytes above 0x7F count as 128 to 255, so 0xE9 becomes "%E9".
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
    // This test works because each pair adds at least "=", even with an empty key and value.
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
    if (piece.empty()) continue;
    // Only the first '=' splits: "a=b=c" gives "a" and "b=c".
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
