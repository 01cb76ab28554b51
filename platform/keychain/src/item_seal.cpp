/*
 * Seals and opens the bytes of item files with AES-256-GCM through OpenSSL's EVP calls. seal_item
 * fills one buffer with header, nonce, body and tag, and open_item slices the same layout apart,
 * so both rest on the size constants below. Both call seal_key_id, one to write the identifier and
 * the other to compare it before decrypting. Nothing is kept between calls.
 */
#include "item_seal.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <string_view>

namespace qv::keychain {
namespace {

constexpr std::array<std::uint8_t, 5> kMagic{'Q', 'V', 'K', 'S', 1};
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kHeaderBytes = kMagic.size() + std::tuple_size_v<SealKeyId>;
// The header is 5 + 8 = 13 bytes and the whole overhead 13 + 12 + 16 = 41, so a 3-byte item seals
// to 44 bytes.
constexpr std::size_t kOverheadBytes = kHeaderBytes + kNonceBytes + kTagBytes;
static_assert(kOverheadBytes == kSealOverheadBytes);

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

int int_size(std::size_t size) {
  return static_cast<int>(size);
}

}  // namespace

// Hashes a fixed text ahead of the key, so the identifier is not a piece of the key's plain
// SHA-256. Changing the text would make open_item refuse the files sealed before.
SealKeyId seal_key_id(std::span<const std::uint8_t> key) {
  constexpr std::string_view kContext = "quorvel keychain seal key id";
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  EVP_DigestUpdate(context, kContext.data(), kContext.size());
  EVP_DigestUpdate(context, key.data(), key.size());
  EVP_DigestFinal_ex(context, digest.data(), &digest_size);
  EVP_MD_CTX_free(context);
  SealKeyId id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

std::optional<base::SecureBuffer> seal_item(std::span<const std::uint8_t> key,
                                            std::span<const std::uint8_t> plain) {
  if (key.size() != kSealKeyBytes) return std::nullopt;
  base::SecureBuffer sealed(kOverheadBytes + plain.size());
  std::uint8_t* out = sealed.data();
  std::copy(kMagic.begin(), kMagic.end(), out);
  const auto id = seal_key_id(key);
  std::copy(id.begin(), id.end(), out + kMagic.size());
  std::uint8_t* nonce = out + kHeaderBytes;
  // GCM loses its protection when a nonce repeats under one key, so each seal draws a new one.
  if (RAND_bytes(nonce, int_size(kNonceBytes)) != 1) return std::nullopt;

  Cipher cipher(EVP_CIPHER_CTX_new());
  int length = 0;
  std::uint8_t* body = nonce + kNonceBytes;
  // The null output feeds the header in as authenticated data only. GCM output is as long as its
  // input and the final call adds no bytes, so the tag goes at body + plain.size().
  if (!cipher ||
      EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_EncryptUpdate(cipher.get(), nullptr, &length, out, int_size(kHeaderBytes)) != 1 ||
      EVP_EncryptUpdate(cipher.get(), body, &length, plain.data(), int_size(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(cipher.get(), body + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, int_size(kTagBytes),
                          body + plain.size()) != 1) {
    return std::nullopt;
  }
  return sealed;
}

std::optional<base::SecureBuffer> open_item(std::span<const std::uint8_t> key,
                                            std::span<const std::uint8_t> sealed) {
  // The length test must precede the rest: it keeps both comparisons inside the bytes and the
  // subtraction for the body from wrapping.
  if (key.size() != kSealKeyBytes || sealed.size() < kOverheadBytes ||
      !std::equal(kMagic.begin(), kMagic.end(), sealed.begin())) {
    return std::nullopt;
  }
  const auto id = seal_key_id(key);
  if (!std::equal(id.begin(), id.end(), sealed.begin() + kMagic.size())) return std::nullopt;
  const std::uint8_t* nonce = sealed.data() + kHeaderBytes;
  const auto body = sealed.subspan(kHeaderBytes + kNonceBytes, sealed.size() - kOverheadBytes);
  // EVP_CTRL_GCM_SET_TAG takes a writable pointer; the tag is copied first.
  std::array<std::uint8_t, kTagBytes> tag{};
  std::copy_n(sealed.end() - kTagBytes, kTagBytes, tag.begin());

  base::SecureBuffer plain(body.size());
  Cipher cipher(EVP_CIPHER_CTX_new());
  int length = 0;
  // The body is decrypted before EVP_DecryptFinal_ex compares the tag; until that succeeds, plain
  // holds unauthenticated bytes and must not be returned.
  if (!cipher ||
      EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(cipher.get(), nullptr, &length, sealed.data(), int_size(kHeaderBytes)) !=
          1 ||
      EVP_DecryptUpdate(cipher.get(), plain.data(), &length, body.data(), int_size(body.size())) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, int_size(kTagBytes), tag.data()) !=
          1 ||
      EVP_DecryptFinal_ex(cipher.get(), plain.data() + length, &length) != 1) {
    return std::nullopt;
  }
  return plain;
}

}  // namespace qv::keychain
