/*
 * Reads, generates, compares and prints 32-byte keys, using OpenSSL for X25519 and for Base64
 * output. Input goes through the strict decoder and a size check before a Key exists. Working
 * copies of secret bytes sit in local arrays guarded by WipeOnExit, and each Key wipes its own
 * bytes when it is destroyed.
 */
#include "qv/tunnel/key.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <ostream>
#include <system_error>

#include "base64_strict.hpp"
#include "qv/base/text.hpp"
#include "text.hpp"

namespace qv::tunnel {
namespace {

// getentropy hands out at most this many bytes per call.
constexpr std::size_t kRandomPiece = 256;

// Fills `out` from the operating system's secure random source; the error text on failure.
std::optional<std::string> fill_system_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const auto piece = std::min(out.size(), kRandomPiece);
    if (getentropy(out.data(), piece) != 0) {
      // errno is read at once, before another call can overwrite it.
      return std::error_code(errno, std::system_category()).message();
    }
    out = out.subspan(piece);
  }
  return std::nullopt;
}

// Reports the oldest queued OpenSSL error and clears the rest, so that a later failure does not
// pick up a stale one. With an empty queue the text is just the name of the step.
std::string openssl_failure(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  return fmt::format("{}: {}", what, reason);
}

// Lets unique_ptr free the OpenSSL key on every return from generate_pair.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

}  // namespace

Key::Key(std::span<const std::uint8_t, kSize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

Key::~Key() {
  base::wipe(bytes_.data(), bytes_.size());
}

bool operator==(const Key& a, const Key& b) {
  return CRYPTO_memcmp(a.bytes_.data(), b.bytes_.data(), Key::kSize) == 0;
}

Result<Key> Key::from_base64(std::string_view text) {
  auto bytes = decode_base64_strict(base::trim_white_space(text));
  if (!bytes) return qv::unexpected(Error::InvalidKey{std::move(bytes.error())});
  // The decoder accepts any length, so "AAAA" gets this far and gives "3 bytes, expected 32". The
  // fixed-size span below relies on this check.
  if (bytes->size() != kSize) {
    return qv::unexpected(Error::InvalidKey{fmt::format("{} bytes, expected 32", bytes->size())});
  }
  return Key(std::span<const std::uint8_t, kSize>(bytes->data(), kSize));
}

Result<KeyPair> Key::generate_pair() {
  std::array<std::uint8_t, kSize> scalar{};
  // The private scalar's working copy is wiped on every path out.
  const base::WipeOnExit wipe_scalar(scalar);

  if (auto failure = fill_system_random(scalar)) {
    return qv::unexpected(Error::InvalidKey{std::move(*failure)});
  }
  const std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
  if (!pkey) return qv::unexpected(Error::InvalidKey{openssl_failure("X25519 key import")});

  std::array<std::uint8_t, kSize> public_bytes{};
  std::size_t public_size = public_bytes.size();
  // The size goes in as the buffer's capacity and comes back as the number of bytes written.
  if (EVP_PKEY_get_raw_public_key(pkey.get(), public_bytes.data(), &public_size) != 1 ||
      public_size != kSize) {
    return qv::unexpected(Error::InvalidKey{openssl_failure("X25519 public key")});
  }
  // The scalar is stored as drawn, without clamping; X25519 clamps it each time it is used.
  return KeyPair{Key(scalar), Key(public_bytes)};
}

base::SecureString Key::to_base64() const {
  // 32 bytes make 44 symbols plus the NUL that EVP_EncodeBlock writes.
  std::array<char, 45> encoded{};
  const base::WipeOnExit wipe_encoded(encoded);
  // The returned size leaves out the NUL: 32 bytes make 11 groups of 4 symbols, so 44.
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), bytes_.data(),
                                   static_cast<int>(bytes_.size()));
  return base::SecureString(std::string_view(encoded.data(), static_cast<std::size_t>(size)));
}

std::ostream& operator<<(std::ostream& out, const Key&) {
  return out << "Key(..)";
}

}  // namespace qv::tunnel
