#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

// Small text readers shared by the key, prefix, endpoint and UAPI parsers.
namespace qv::tunnel::text {

// `text` without the Unicode white-space characters (in UTF-8) at either end.
std::string_view trim(std::string_view text);

// An unsigned decimal number: an optional "+", then at least one digit and nothing else;
// nothing when the text does not read or the value does not fit in T.
template <std::unsigned_integral T>
std::optional<T> unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

// Calls `each` with every piece of `text` between the separators, empty pieces included;
// stops at the first call that returns false and reports whether all returned true.
template <class Each>
bool for_each_piece(std::string_view text, char separator, Each&& each) {
  while (true) {
    const auto end = text.find(separator);
    if (!each(text.substr(0, end))) return false;
    if (end == std::string_view::npos) return true;
    text.remove_prefix(end + 1);
  }
}

}  // namespace qv::tunnel::text
