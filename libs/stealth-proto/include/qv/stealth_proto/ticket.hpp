#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv/stealth_proto/error.hpp"

// The signed ticket a client presents in its "sid" cookie. Its text is the URL-safe base64,
// without padding, of (integers big-endian): version 1 (1 byte), expiry in seconds since 1970
// (8), a value of the issuer's (32), the node name's length n (1), the node name (n), and the
// Ed25519 signature (64) of the context followed by the bytes before it (the body).
// Times are always passed in, as whole seconds since 1970.
namespace qv::stealth_proto::ticket {

// The signing context: 29 ASCII characters and a zero byte, ahead of the body.
inline constexpr std::string_view kContextText = "quorvel-vpn tessline ticket 1";
static_assert(kContextText.size() == 29);
inline constexpr std::size_t kContextSize = 30;

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kSignatureSize = 64;
// A ticket without a node name: version, expiry, value, length and signature.
inline constexpr std::size_t kMinSize = 106;
inline constexpr std::size_t kMaxNode = 255;
// Longer texts are refused before they are decoded (the longest ticket has 482 characters).
inline constexpr std::size_t kMaxText = 512;

// An Ed25519 public key, or the private seed it is derived from.
using Key = std::array<std::uint8_t, 32>;
using Value = std::array<std::uint8_t, 32>;

// What a verified ticket admits.
struct Ticket {
  std::string node;
  std::uint64_t expires = 0;
  Value value{};
  friend bool operator==(const Ticket&, const Ticket&) = default;
};

// The ticket text for node, expiry and value, signed with the Ed25519 seed. `TooLong` "node
// name" for a name of 256 bytes or more; `Malformed` "signing key" when the seed is unusable.
Result<std::string> sign(std::string_view node, std::uint64_t expires, const Value& value,
                         const Key& seed);

// The ticket of `text` when a key of `keys` signed it (the first key whose signature checks
// decides, and no later key is tried), it names exactly `node` and `now` is before its expiry.
// Nothing otherwise, without a reason.
std::optional<Ticket> verify(std::string_view text, std::span<const Key> keys,
                             std::string_view node, std::uint64_t now);

// The signed bytes of a ticket body: the context, its zero byte, then the body.
std::vector<std::uint8_t> message(std::span<const std::uint8_t> body);

// A 32-byte key written as text: 43 characters of URL-safe base64 without padding, white
// space around them ignored. `Malformed` "key" otherwise.
Result<Key> key_from_text(std::string_view text);

// The public key of an Ed25519 seed; `Malformed` "signing key" when the seed is unusable.
Result<Key> public_key(const Key& seed);

}  // namespace qv::stealth_proto::ticket
