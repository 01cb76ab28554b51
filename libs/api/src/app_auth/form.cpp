/*
 * Writes key and value pairs as key=value&key=value, percent-encoding bytes outside A-Z, a-z, 0-9
 * and "-._~"; pairs keep their order, duplicates included.
 */
#include "qv/api/app_auth_form.hpp"

namespace qv::api::app_auth {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void append_encoded(std::string& out, const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    // Where char is signed, a byte from 0x80 up would be negative, and the shift below would index
    // outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else {
      // A space, 0x20, becomes %20, never '+'.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

}  // namespace

std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  bool first = true;
  for (const auto& [key, value] : pairs) {
    if (!first) out.push_back('&');
    first = false;
    append_encoded(out, key);
    out.push_back('=');
    append_encoded(out, value);
  }
  return out;
}

}  // namespace qv::api::app_auth
