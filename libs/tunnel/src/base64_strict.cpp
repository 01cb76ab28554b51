/*
 * Decodes Base64 by mapping each byte to its 6-bit value through a table built at compile time,
 * then shifting those values through a small accumulator that gives up a byte whenever it holds
 * eight bits.
 */
#include "base64_strict.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace qv::tunnel {
namespace {

constexpr std::uint8_t kNotBase64 = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotBase64);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto kTable = make_table();

}  // namespace

qv::Result<base::SecureBuffer, std::string> decode_base64_strict(std::string_view text) {
  // Empty text passes this check and decodes to no bytes, so callers that need a fixed size must
  // check it.
  if (text.size() % 4 != 0) return qv::unexpected(fmt::format("invalid length {}", text.size()));
  std::size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with("=")) {
    padding = 1;
  }
  // At most two "=" are cut off, so a third stays among the symbols and is refused: "A===" fails
  // at offset 1.
  const std::size_t symbols = text.size() - padding;

  base::SecureBuffer bytes;
  bytes.reserve(symbols * 3 / 4);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    const auto value = kTable[static_cast<unsigned char>(text[i])];
    if (value == kNotBase64) return qv::unexpected(fmt::format("invalid symbol at offset {}", i));
    bits = (bits << 6) | value;
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      bytes.push_back(static_cast<std::uint8_t>(bits >> bit_count));
      // Keeps only the bits not yet written: "QQ" gives byte 65 and leaves 0, while "QR" gives 65
      // and leaves 1, which is refused below.
      bits &= (1u << bit_count) - 1;
    }
  }
  // Leftover bits of the last symbol must be zero, or two texts would decode alike.
  if (bits != 0) {
    return qv::unexpected(fmt::format("invalid last symbol at offset {}", symbols - 1));
  }
  return bytes;
}

}  // namespace qv::tunnel
