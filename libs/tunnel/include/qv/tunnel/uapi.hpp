#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "qv/base/secure_buffer.hpp"
#include "qv/tunnel/config.hpp"
#include "qv/tunnel/error.hpp"
#include "qv/tunnel/key.hpp"

// The WireGuard cross-platform UAPI texts: "key=value" lines, each ended by a line feed.
namespace qv::tunnel {

// The interface half of the "set" text: "private_key" (hex), then "fwmark" when a socket
// mark is given (it keeps the device's own UDP socket out of the tunnel), then
// "replace_peers=true".
base::SecureString interface_settings(const TunnelConfig& config,
                                      std::optional<std::uint32_t> fwmark);

// The peer half of the "set" text: "public_key", "preshared_key" (when present), "endpoint",
// "persistent_keepalive_interval", "replace_allowed_ips=true", then one "allowed_ip" per
// prefix, in order.
base::SecureString peer_settings(const TunnelConfig& config);

// The whole "set" text: the interface half, then the peer half.
base::SecureString settings(const TunnelConfig& config, std::optional<std::uint32_t> fwmark);

// What the "get" text tells about one peer.
struct PeerStats {
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  // Absent while no handshake has completed (the device reports 0 s and 0 ns).
  std::optional<std::chrono::system_clock::time_point> last_handshake;

  friend bool operator==(const PeerStats&, const PeerStats&) = default;
};

// The counters and handshake time of `peer` in a UAPI "get" text, or Malformed when the
// peer is not listed or one of its values does not read. The text holds the device's
// private key: the caller keeps it in a SecureString.
Result<PeerStats> peer_stats(std::string_view get_text, const Key& peer);

}  // namespace qv::tunnel
