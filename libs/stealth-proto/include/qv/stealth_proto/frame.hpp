#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qv/stealth_proto/error.hpp"

// Datagram frames: every WireGuard datagram that crosses a Tessline connection travels in one
// frame, padded with zero bytes to one of six fixed sizes, as the whole payload of one binary
// WebSocket message. Layout (big-endian): type (0 datagram, 1 padding), the datagram's length
// in two bytes (0 in a padding frame), the datagram, zero bytes up to the frame's size.
// Pure functions; nothing is allocated beyond the buffer they fill.
namespace qv::stealth_proto::frame {

// The frame sizes, ascending. Every frame sent or accepted has one of them.
inline constexpr std::array<std::size_t, 6> BUCKETS{128, 256, 512, 1024, 1536, 2048};
// The largest datagram a frame carries: the largest size minus the 3-byte header.
inline constexpr std::size_t MAX_DATAGRAM = 2045;

inline constexpr std::uint8_t kDatagramType = 0;
inline constexpr std::uint8_t kPaddingType = 1;

// Writes the frame of `datagram` into `out`, replacing its contents, in the smallest size that
// holds the datagram and its header. `TooLong` "datagram" above MAX_DATAGRAM, and then `out`
// is left as it was. Once `out` has grown to 2048 bytes this allocates nothing.
Result<void> seal_into(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> datagram);

// seal_into a new buffer.
Result<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> datagram);

// A padding frame of the size BUCKETS[r mod 6], `r` being the caller's random number.
std::vector<std::uint8_t> padding(std::uint32_t r);

// The datagram of one received binary message (a view into `message`, possibly empty), or
// nothing for a padding frame. `Malformed` "message" unless the message is a frame of one of
// the sizes, a datagram frame of its canonical size or a padding frame with length 0, with
// zero bytes after its content.
Result<std::optional<std::span<const std::uint8_t>>> open(std::span<const std::uint8_t> message);

}  // namespace qv::stealth_proto::frame
