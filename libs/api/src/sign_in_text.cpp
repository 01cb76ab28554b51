#include "sign_in_text.hpp"

#include <array>

namespace qv::api::ios_auth::detail {
namespace {

// UTF-8 forms of the White_Space characters outside ASCII.
constexpr std::array<std::string_view, 19> kWideWhiteSpace{
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

bool ascii_white_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Byte length of the white space character that `text` starts with (front) or ends with
// (back); 0 when there is none.
std::size_t white_space_at(std::string_view text, bool front) {
  if (text.empty()) return 0;
  if (ascii_white_space(front ? text.front() : text.back())) return 1;
  auto matches = [&](std::string_view w) {
    return front ? text.starts_with(w) : text.ends_with(w);
  };
  for (auto w : kWideWhiteSpace) {
    if (matches(w)) return w.size();
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (auto n = white_space_at(text, true)) text.remove_prefix(n);
  while (auto n = white_space_at(text, false)) text.remove_suffix(n);
  return text;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace qv::api::ios_auth::detail
