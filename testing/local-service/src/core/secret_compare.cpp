/*
 * Compares two texts through their SHA-256 digests.
 */
#include "secret_compare.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>

namespace qv::local_service {
namespace {

std::array<unsigned char, SHA256_DIGEST_LENGTH> digest(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> hash{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), hash.data());
  return hash;
}

}  // namespace

bool same_secret(std::string_view given, std::string_view expected) {
  const auto left = digest(given);
  const auto right = digest(expected);
  // CRYPTO_memcmp needs equal lengths, which the digests have whatever the inputs' sizes. It
  // doesn't stop at the first difference, as an ordinary comparison may.
  return CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0;
}

}  // namespace qv::local_service
