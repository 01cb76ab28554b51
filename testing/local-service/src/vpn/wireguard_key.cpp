/*
 * Makes X25519 key pairs as Base64 text and checks key text that comes from outside. Both
 * directions go through the same base64 helper: generation encodes the raw bytes with it, and the
 * check encodes the decoded bytes again and compares the texts.
 */
#include "wireguard_key.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "../core/openssl_handles.hpp"

namespace qv::local_service {
namespace {

constexpr std::size_t kKeyBytes = 32;
// 32 bytes make 11 groups of three, the last one short, and each group takes four characters: 44
// with one "=".
constexpr std::size_t kKeyTextLength = 44;

std::string base64(const std::array<unsigned char, kKeyBytes>& bytes) {
  // The extra byte is for the NUL that EVP_EncodeBlock writes after the text; the returned length
  // does not count it.
  std::array<unsigned char, kKeyTextLength + 1> text{};
  const int length = EVP_EncodeBlock(text.data(), bytes.data(), static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(length));
}

}  // namespace

Result<WireGuardKeyPair, std::string> make_wireguard_key_pair() {
  ssl::Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  std::array<unsigned char, kKeyBytes> private_key{};
  std::array<unsigned char, kKeyBytes> public_key{};
  std::size_t private_length = private_key.size();
  std::size_t public_length = public_key.size();
  if (!key || EVP_PKEY_get_raw_private_key(key.get(), private_key.data(), &private_length) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &public_length) != 1 ||
      private_length != kKeyBytes || public_length != kKeyBytes) {
    return unexpected(ssl::last_error("cannot make an X25519 key pair"));
  }
  WireGuardKeyPair pair{base64(private_key), base64(public_key)};
  // Wipes the raw private key from the stack; the caller still gets it as text in the pair.
  OPENSSL_cleanse(private_key.data(), private_key.size());
  return pair;
}

bool is_wireguard_key(const std::string& text) {
  // 32 bytes leave two in the last group, hence exactly one "=" at the end.
  if (text.size() != kKeyTextLength || text.back() != '=' || text[kKeyTextLength - 2] == '=') {
    return false;
  }
  // EVP_DecodeBlock counts the padding as zero bytes: 44 characters give 33.
  std::array<unsigned char, kKeyBytes + 1> decoded{};
  const int length =
      EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (length != static_cast<int>(kKeyBytes) + 1) return false;
  std::array<unsigned char, kKeyBytes> key{};
  std::copy_n(decoded.begin(), kKeyBytes, key.begin());
  return base64(key) == text;  // refuses non-zero trailing bits
}

}  // namespace qv::local_service
