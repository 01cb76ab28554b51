#pragma once

// Sealing of item files with AES-256-GCM: the magic "QVKS", the format number 1, the sealing
// key's 8-byte identifier, a random 12-byte nonce, the sealed bytes and the 16-byte tag. The
// header (magic, format, key identifier) is authenticated with the bytes, so one changed byte
// anywhere makes the file fail to open.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "qv/base/secure_buffer.hpp"

namespace qv::keychain {

inline constexpr std::size_t kSealKeyBytes = 32;

// What sealing adds to an item's bytes.
inline constexpr std::size_t kSealOverheadBytes = 5 + 8 + 12 + 16;

using SealKeyId = std::array<std::uint8_t, 8>;

// The identifier of a sealing key: the first bytes of a hash of it; it tells which key sealed a
// file without revealing the key.
SealKeyId seal_key_id(std::span<const std::uint8_t> key);

// Seals `plain` under the 32-byte `key`. Nothing only when the crypto library fails.
std::optional<base::SecureBuffer> seal_item(std::span<const std::uint8_t> key,
                                            std::span<const std::uint8_t> plain);

// The plain bytes of sealed bytes under `key`; nothing when they are not a sealed item, name
// another key or fail authentication.
std::optional<base::SecureBuffer> open_item(std::span<const std::uint8_t> key,
                                            std::span<const std::uint8_t> sealed);

}  // namespace qv::keychain
