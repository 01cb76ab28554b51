/*
 * Small helpers that give the tests byte buffers, from text or as a counting pattern.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qv::stealth_proto::testing {

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// Unlike bytes_of this copies nothing, so the text must outlive the span.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// `size` bytes counting up from `first`.
inline std::vector<std::uint8_t> counting(std::size_t size, std::uint8_t first = 1) {
  std::vector<std::uint8_t> out(size);
  // The cast wraps after 255: with `first` 1, the byte at index 255 is 0.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

}  // namespace qv::stealth_proto::testing
