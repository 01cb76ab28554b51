#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv/base/result.hpp"
#include "qv/base/secure_buffer.hpp"

// Base64 (RFC 4648 section 4: "+/" and "=" padding), base64url (section 5: "-_", no padding) and
// hexadecimal. Decoding is strict and accepts exactly one text per byte string: no white space,
// no other alphabet, padding exactly as the standard form has it (never for base64url), and zero
// in the unused bits of the last character. The *_secret variants keep their result in a
// SecureBuffer or SecureString, for keys and tokens.

namespace qv::base {

using Bytes = std::vector<std::uint8_t>;

struct DecodeError {
  enum class Kind {
    invalid_length,     // a length no encoding produces
    invalid_character,  // outside the alphabet, or "=" where it may not stand
    invalid_padding,    // missing or misplaced "="
    trailing_bits,      // the last character carries bits beyond the data
  };
  Kind kind;
  std::size_t offset = 0;  // of the offending character; the text's length for invalid_length

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// e.g. "invalid character at offset 3". Never quotes the input, which may be a secret.
std::string describe(const DecodeError& error);

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view text);
SecureString base64_encode_secret(std::span<const std::uint8_t> bytes);
Result<Bytes, DecodeError> base64_decode(std::string_view text);
Result<SecureBuffer, DecodeError> base64_decode_secret(std::string_view text);

std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view text);
Result<Bytes, DecodeError> base64url_decode(std::string_view text);
Result<SecureBuffer, DecodeError> base64url_decode_secret(std::string_view text);

// Lower-case digits, two per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
SecureString hex_encode_secret(std::span<const std::uint8_t> bytes);
// Either case; an even number of digits.
Result<Bytes, DecodeError> hex_decode(std::string_view text);
Result<SecureBuffer, DecodeError> hex_decode_secret(std::string_view text);

}  // namespace qv::base
