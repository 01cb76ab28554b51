/*
 * Converts bytes to and from base64, URL-safe base64 and hex, and words the reason when a text is
 * refused. OpenSSL writes the standard base64, and the URL-safe form is derived from that text;
 * decoding is done here with lookup tables. The decoders check the whole text before they write a
 * byte, so a refused text gives no partial output. The public functions pick the output type of
 * shared templates, which lets the secret variants write straight into their secure containers.
 */
#include "qv/base/encoding.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>

namespace qv::base {
namespace {

constexpr std::string_view standard_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view hex_digits = "0123456789abcdef";
constexpr std::int8_t not_in_alphabet = -1;

using DecodeTable = std::array<std::int8_t, 256>;

// Maps each character to its position in the alphabet. The fill is needed because 0 is a real
// value, that of 'A'. The cast to unsigned char keeps bytes from 0x80 up from becoming negative
// indexes.
constexpr DecodeTable decode_table(std::string_view alphabet) {
  DecodeTable table{};
  table.fill(not_in_alphabet);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr DecodeTable standard_table = decode_table(standard_alphabet);
constexpr DecodeTable url_table = decode_table(url_alphabet);

// Rounds up to whole groups of three bytes: 0 bytes give 0 characters, 1 to 3 give 4, and 4 give
// 8.
std::size_t base64_length(std::size_t byte_count) {
  return (byte_count + 2) / 3 * 4;
}

// Standard base64 with padding into `out`, which has room for base64_length(bytes) characters and
// one more for the NUL that OpenSSL writes.
void encode_standard(std::span<const std::uint8_t> bytes, char* out) {
  // EVP_EncodeBlock takes an int length: feed whole groups of three bytes at most 3 MiB at a time.
  constexpr std::size_t chunk = 3 * 1024 * 1024;
  // The chunk size is a multiple of three, so only the last chunk can end in padding and the
  // pieces join into one valid text.
  while (!bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), chunk);
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), bytes.data(),
                                        static_cast<int>(take));
    // The count returned leaves out the NUL, so the next chunk overwrites it.
    out += written;
    bytes = bytes.subspan(take);
  }
}

DecodeError error(DecodeError::Kind kind, std::size_t offset) {
  return DecodeError{kind, offset};
}

// The bytes of a base64 text whose characters have been checked; `symbols` excludes padding.
template <class Out>
Out decode_checked(std::string_view symbols, const DecodeTable& table) {
  // A remainder of 2 symbols adds one byte and 3 add two: 6 symbols give 3 + 1 = 4 bytes. A
  // remainder of 1 cannot encode a byte; both callers rule it out beforehand.
  Out out(symbols.size() / 4 * 3 + (symbols.size() % 4 == 0 ? 0 : symbols.size() % 4 - 1));
  std::size_t written = 0;
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (const char c : symbols) {
    // The table value must not be -1 here, or its sign bits would spoil the pending ones; hence
    // the callers' check of every character.
    bits = (bits << 6) | static_cast<std::uint32_t>(table[static_cast<unsigned char>(c)]);
    bit_count += 6;
    // At most 12 bits are pending. For "TWE" (19, 22, 4) the second symbol completes 0x4d and
    // leaves 4 bits, and the third completes 0x61 and leaves 2.
    if (bit_count >= 8) {
      bit_count -= 8;
      out[written++] = static_cast<std::uint8_t>((bits >> bit_count) & 0xff);
    }
  }
  // Up to 4 leftover bits are dropped here; check_trailing_bits has already made sure they are
  // zero.
  return out;
}

// The unused low bits of the last symbol must be zero: a text per byte string.
Result<void, DecodeError> check_trailing_bits(std::string_view symbols, const DecodeTable& table) {
  const std::size_t remainder = symbols.size() % 4;
  if (remainder == 0) return {};
  const auto last = table[static_cast<unsigned char>(symbols.back())];
  // Two symbols carry 12 bits for one byte, so 4 are unused; three carry 18 for two bytes, so 2
  // are. "QQ" passes as 16 & 0x0f is 0, while "QR" is refused as 17 & 0x0f is 1.
  const int unused_mask = remainder == 2 ? 0x0f : 0x03;
  if ((last & unused_mask) != 0) {
    return unexpected(error(DecodeError::Kind::trailing_bits, symbols.size() - 1));
  }
  return {};
}

template <class Out>
Result<Out, DecodeError> decode_standard(std::string_view text) {
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      // Only the last one or two characters, and nothing but "=" after the first.
      const bool in_tail = i + 2 >= text.size();
      // "QQ==" passes. "Q=QQ" is refused at offset 1 for being too early, and "QQ=A" at offset 2
      // because the last character is not "=".
      if (!in_tail || (i + 2 == text.size() && text.back() != '=')) {
        return unexpected(error(DecodeError::Kind::invalid_padding, i));
      }
      ++padding;
    } else if (standard_table[static_cast<unsigned char>(c)] == not_in_alphabet) {
      return unexpected(error(DecodeError::Kind::invalid_character, i));
    } else if (padding > 0) {
      return unexpected(error(DecodeError::Kind::invalid_padding, i));
    }
  }
  // Checked after the characters, so a text with both faults reports the bad character. For this
  // kind the offset field carries the whole length, which describe() prints as such.
  if (text.size() % 4 != 0) {
    return unexpected(error(DecodeError::Kind::invalid_length, text.size()));
  }
  const std::string_view symbols = text.substr(0, text.size() - padding);
  if (auto checked = check_trailing_bits(symbols, standard_table); !checked) {
    return unexpected(checked.error());
  }
  return decode_checked<Out>(symbols, standard_table);
}

template <class Out>
Result<Out, DecodeError> decode_url(std::string_view text) {
  // "=" is not in this alphabet, so a padded text is refused at its first "=".
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (url_table[static_cast<unsigned char>(text[i])] == not_in_alphabet) {
      return unexpected(error(DecodeError::Kind::invalid_character, i));
    }
  }
  // A single symbol left over holds 6 bits, less than a byte. Remainders of 2 and 3 are normal,
  // since this form has no padding.
  if (text.size() % 4 == 1) {
    return unexpected(error(DecodeError::Kind::invalid_length, text.size()));
  }
  if (auto checked = check_trailing_bits(text, url_table); !checked) {
    return unexpected(checked.error());
  }
  return decode_checked<Out>(text, url_table);
}

// Accepts both cases, though the encoder writes lower case only; -1 marks any other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <class Out>
Result<Out, DecodeError> decode_hex(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hex_value(text[i]) < 0) return unexpected(error(DecodeError::Kind::invalid_character, i));
  }
  if (text.size() % 2 != 0) {
    return unexpected(error(DecodeError::Kind::invalid_length, text.size()));
  }
  Out out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // "4d" gives 4 << 4 | 13 = 0x4d. Both digits are known to be valid by now, so no -1 gets mixed
    // in.
    out[i] = static_cast<std::uint8_t>(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
  }
  return out;
}

template <class Out>
Out encode_hex(std::span<const std::uint8_t> bytes) {
  // std::string has no constructor that takes just a size, so it needs a fill character; the other
  // output type is made from the size alone.
  Out out = [size = bytes.size() * 2] {
    if constexpr (std::is_same_v<Out, std::string>) {
      return std::string(size, '\0');
    } else {
      return Out(size);
    }
  }();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = hex_digits[bytes[i] >> 4];
    out[2 * i + 1] = hex_digits[bytes[i] & 0x0f];
  }
  return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string describe(const DecodeError& decode_error) {
  switch (decode_error.kind) {
    case DecodeError::Kind::invalid_length:
      return fmt::format("invalid length {}", decode_error.offset);
    case DecodeError::Kind::invalid_character:
      return fmt::format("invalid character at offset {}", decode_error.offset);
    case DecodeError::Kind::invalid_padding:
      return fmt::format("invalid padding at offset {}", decode_error.offset);
    case DecodeError::Kind::trailing_bits:
      return fmt::format("non-zero trailing bits at offset {}", decode_error.offset);
  }
  return "invalid encoding";
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out(base64_length(bytes.size()), '\0');
  encode_standard(bytes, out.data());  // the NUL lands on out's own terminator
  return out;
}

std::string base64_encode(std::string_view text) {
  return base64_encode(as_bytes(text));
}

// Encodes directly into the SecureString, so no plain std::string holds the secret on the way.
// encode_standard writes a NUL just past the size asked for, so SecureString must keep room for
// it.
SecureString base64_encode_secret(std::span<const std::uint8_t> bytes) {
  SecureString out(base64_length(bytes.size()));
  encode_standard(bytes, out.data());
  return out;
}

Result<Bytes, DecodeError> base64_decode(std::string_view text) {
  return decode_standard<Bytes>(text);
}

Result<SecureBuffer, DecodeError> base64_decode_secret(std::string_view text) {
  return decode_standard<SecureBuffer>(text);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string out = base64_encode(bytes);
  // The byte 0xff encodes as "/w==" and ends up as "_w". For empty input the search gives npos,
  // and adding 1 wraps to 0, so nothing is erased.
  out.erase(out.find_last_not_of('=') + 1);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string base64url_encode(std::string_view text) {
  return base64url_encode(as_bytes(text));
}

Result<Bytes, DecodeError> base64url_decode(std::string_view text) {
  return decode_url<Bytes>(text);
}

Result<SecureBuffer, DecodeError> base64url_decode_secret(std::string_view text) {
  return decode_url<SecureBuffer>(text);
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  return encode_hex<std::string>(bytes);
}

SecureString hex_encode_secret(std::span<const std::uint8_t> bytes) {
  return encode_hex<SecureString>(bytes);
}

Result<Bytes, DecodeError> hex_decode(std::string_view text) {
  return decode_hex<Bytes>(text);
}

Result<SecureBuffer, DecodeError> hex_decode_secret(std::string_view text) {
  return decode_hex<SecureBuffer>(text);
}

}  // namespace qv::base
