#pragma once

// The health probe of a live tunnel: one ICMP echo request sent through the tunnel's interface
// and the wait for its reply.

#include <array>
#include <asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdint>
#include <span>

#include "qv/vpn_core/host_platform.hpp"

namespace qv::vpn_core::probe {

// The largest receive time-out the probe sets, in milliseconds.
inline constexpr std::int64_t kMaxReceiveTimeoutMs = 2147483647;

// The Internet checksum (RFC 1071) of `bytes`: the ones' complement of the ones' complement sum
// of its big-endian 16-bit words, an odd last byte padded with zero.
std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes);

// The 16-byte echo request: type 8, code 0, checksum, `identifier`, sequence 1, eight zero
// bytes; multi-byte fields in network byte order.
std::array<std::uint8_t, 16> echo_request(std::uint16_t identifier);

// Whether a datagram read from a raw ICMP socket (IPv4 header first) is an echo reply: version
// 4, at least the header (its length field in 4-byte words) and 8 more bytes, and type 0 right
// after the header.
bool is_echo_reply(std::span<const std::uint8_t> datagram);

// `timeout` in whole milliseconds for the receive time-out, capped at kMaxReceiveTimeoutMs and
// at least 1 (a zero time-out would make the receive wait forever).
std::int64_t receive_timeout_ms(std::chrono::nanoseconds timeout);

// Blocking, up to `timeout`. Sends the echo request from `source` to `destination` through the
// TUN interface of `descriptor` (which stays the caller's), named and bound through `tun`, and
// waits for an echo reply. False only when none came in time; when the probe cannot be made
// (not a TUN descriptor, no such interface, a socket call failing) it logs "probing the
// tunnel: {}" at warning level and gives true. Needs the right to open raw sockets.
bool ping(host::Tun& tun, int descriptor, asio::ip::address_v4 source,
          asio::ip::address_v4 destination, std::chrono::nanoseconds timeout);

}  // namespace qv::vpn_core::probe
