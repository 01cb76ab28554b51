/*
 * Hashes first_, a newline and second_ with SHA-256 and returns the digest as 64 lower-case hex
 * digits.
 */
#include "qv/api/app_auth_prepared.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <memory>

namespace qv::api::app_auth {

std::string Prepared::request_hash() const {
  // Freed on return by the unique_ptr; a null context is caught before the first digest call. The
  // newline fed between the two parts keeps "ab", "c" apart from "a", "bc".
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // Hashing memory fails only when memory runs out.
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), first_.data(), first_.size()) != 1 ||
      EVP_DigestUpdate(context.get(), "\n", 1) != 1 ||
      EVP_DigestUpdate(context.get(), second_.data(), second_.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, two digits per byte: 0x0A gives "0a".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

}  // namespace qv::api::app_auth
