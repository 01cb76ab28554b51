/*
 * Hashes a text with SHA-256 and writes the 32 bytes as text; both public functions share
 * digest_of and differ in the encoding alone.
 */
#include "digest_text.hpp"

#include <openssl/sha.h>

#include <array>
#include <cstdint>

#include "qv/base/encoding.hpp"

namespace qv::local_service {
namespace {

std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest_of(std::string_view text) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

}  // namespace

std::string sha256_base64url(std::string_view text) {
  return base::base64url_encode(digest_of(text));
}

std::string sha256_hex(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const std::uint8_t byte : digest_of(text)) {
    // The high half comes first: 0xa7 gives "a", then "7", and the whole digest gives 64
    // characters.
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0f];
  }
  return hex;
}

}  // namespace qv::local_service
