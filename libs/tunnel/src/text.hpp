#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

// Small text readers shared by the key, prefix and UAPI parsers.
namespace qv::tunnel::text {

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

}  // namespace qv::tunnel::text
