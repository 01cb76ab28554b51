#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string_view>

#include "qv/base/secure_buffer.hpp"
#include "qv/tunnel/error.hpp"

namespace qv::tunnel {

struct KeyPair;

// A 32-byte WireGuard key (private, public or preshared). The bytes are wiped when the key
// dies; its diagnostic text is "Key(..)" and never shows them.
class Key {
 public:
  static constexpr std::size_t kSize = 32;

  explicit Key(std::span<const std::uint8_t, kSize> bytes);
  Key(const Key& other) = default;
  Key& operator=(const Key& other) = default;
  ~Key();

  // The key of a standard Base64 text with its closing "=" (44 characters; white space
  // around it is ignored), or InvalidKey with the decoder's reason or "N bytes, expected 32".
  static Result<Key> from_base64(std::string_view text);

  // A new X25519 private key from the system's secure random source and its public key, or
  // InvalidKey with the system's error text.
  static Result<KeyPair> generate_pair();

  // The standard Base64 text with padding (44 characters).
  base::SecureString to_base64() const;

  std::span<const std::uint8_t, kSize> bytes() const { return bytes_; }

  // Compares in constant time.
  friend bool operator==(const Key& a, const Key& b);

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

struct KeyPair {
  Key private_key;
  Key public_key;
};

// Writes "Key(..)".
std::ostream& operator<<(std::ostream& out, const Key& key);

}  // namespace qv::tunnel

template <>
struct fmt::formatter<qv::tunnel::Key> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qv::tunnel::Key&, FormatContext& context) const {
    return fmt::formatter<std::string_view>::format("Key(..)", context);
  }
};
