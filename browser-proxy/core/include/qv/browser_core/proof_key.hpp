#pragma once

// P-256 proof keys and the signed request proofs made with them (a compact ES256 JWS shaped
// like an RFC 9449 proof, typ "qv-proof+jwt"). Keys live in software: the private scalar is
// kept in a wiping buffer and the signing key is rebuilt from it for every signature.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "qv/base/secure_buffer.hpp"
#include "qv/browser_core/error.hpp"

namespace qv::browser_core {

// Immutable; safe to share between threads.
class ProofKey {
 public:
  enum class Kind { enclave, software };

  // Rebuilds a key from stored bytes: a `software` key from its 32-byte big-endian scalar.
  // This system has no secure enclave, so an `enclave` blob never opens. Fails when the
  // bytes are not a valid key.
  static Expected<ProofKey> make(Kind kind, std::span<const std::uint8_t> data);
  // A new software key whose public y is the smaller of the two that share its x (the
  // compact representation): when y > p - y the scalar d is replaced by n - d. There is no
  // enclave here, so `preferEnclave` changes nothing. Fails only when OpenSSL does.
  static Expected<ProofKey> generate(bool preferEnclave);

  Kind kind() const { return kind_; }
  // The private scalar; never logged.
  const base::SecureBuffer& data() const { return data_; }
  // The 65-byte uncompressed public point (0x04, X, Y).
  const std::array<std::uint8_t, 65>& publicKey() const { return public_; }

  // "kty" "EC", "crv" "P-256", "x" and "y" in base64url.
  std::map<std::string, std::string> jwk() const;
  // The RFC 7638 thumbprint: 43 characters of base64url.
  std::string thumbprint() const;
  // ECDSA P-256 over SHA-256 of `bytes`: r then s, 32 bytes each, big-endian.
  Expected<std::array<std::uint8_t, 64>> sign(std::span<const std::uint8_t> bytes) const;
  // The proof for one request: "htm" the upper-case method, "htu" the proofTarget of `url`,
  // "iat" whole seconds of `now` cut toward zero, "jti" as given, "ath" the base64url
  // SHA-256 of `bearer`.
  Expected<std::string> proof(std::string_view method, std::string_view url,
                              std::string_view bearer, std::chrono::system_clock::time_point now,
                              std::string_view jti) const;

 private:
  ProofKey(Kind kind, base::SecureBuffer data, const std::array<std::uint8_t, 65>& point)
      : kind_(kind), data_(std::move(data)), public_(point) {}

  Kind kind_;
  base::SecureBuffer data_;
  std::array<std::uint8_t, 65> public_{};
};

std::string_view to_text(ProofKey::Kind kind);
std::optional<ProofKey::Kind> proof_key_kind_from_text(std::string_view text);

// Standard base64 with "+" as "-", "/" as "_" and no "=".
std::string base64URL(std::span<const std::uint8_t> bytes);
// The normalised target of a proof's "htu": scheme and host in lower case, the default port
// of the scheme dropped, no query, fragment or user information, "/" for an empty path. A
// text that does not parse as a URL is returned unchanged.
std::string proofTarget(std::string_view url);

}  // namespace qv::browser_core
