#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qv/stealth_proto/error.hpp"

// The subset of RFC 6455 frames a Tessline connection carries: whole binary messages, close
// frames, pings and pongs; never fragmented, no extensions, payloads of at most 65,535 bytes
// (the 64-bit length form is refused both ways). Client frames are masked, server frames not.
namespace qv::stealth_proto::ws {

inline constexpr std::uint8_t kBinary = 2;
inline constexpr std::uint8_t kClose = 8;
inline constexpr std::uint8_t kPing = 9;
inline constexpr std::uint8_t kPong = 10;

// The largest payload `encode` writes, and the largest of a control frame.
inline constexpr std::size_t kMaxPayload = 65535;
inline constexpr std::size_t kMaxControlPayload = 125;

using MaskingKey = std::array<std::uint8_t, 4>;

// One decoded frame. `payload` is unmasked; `consumed` counts the input bytes the frame took
// (header, masking key and payload).
struct Frame {
  std::uint8_t opcode = 0;
  std::vector<std::uint8_t> payload;
  std::size_t consumed = 0;
  friend bool operator==(const Frame&, const Frame&) = default;
};

// Reads the frame at the front of `input`, expecting the MASK bit to equal `masked` (false on
// the client). Nothing ("not yet") while `input` holds only the beginning of a frame. Errors,
// checked in this order: `Malformed` "frame" (FIN clear, an RSV bit, an opcode other than
// binary, close, ping, pong), "frame mask", `TooLong` "frame" (the 64-bit length form),
// `Malformed` "frame length" (the 16-bit form for a length below 126), "control frame" (a
// control frame in the 16-bit form), "close frame" (a close payload `valid_close` refuses).
// Consumes nothing itself: the caller drops `consumed` bytes.
Result<std::optional<Frame>> decode(std::span<const std::uint8_t> input, bool masked);

// Appends one frame (FIN set) to `out`, masked with `mask` when given. `TooLong` "frame", with
// nothing appended, for a payload above kMaxPayload or a control payload above 125 bytes.
Result<void> encode(std::vector<std::uint8_t>& out, std::uint8_t opcode,
                    std::span<const std::uint8_t> payload, std::optional<MaskingKey> mask);

// Whether a close payload is acceptable: empty, or a status code of 1000-1003, 1007-1014 or
// 3000-4999 followed by a UTF-8 reason.
bool valid_close(std::span<const std::uint8_t> payload);

}  // namespace qv::stealth_proto::ws
