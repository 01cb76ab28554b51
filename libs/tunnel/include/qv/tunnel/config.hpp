#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "qv/tunnel/address.hpp"
#include "qv/tunnel/ip_prefix.hpp"
#include "qv/tunnel/key.hpp"

namespace qv::tunnel {

// Seconds between keepalives to the peer; fixed for every tunnel.
inline constexpr std::uint16_t kPersistentKeepalive = 25;
// The largest MTU a tunnel gets, whatever the service offers.
inline constexpr std::uint32_t kMaxMtu = 1380;

// The configuration of one WireGuard tunnel: the keys and peer go into the UAPI text
// (uapi.hpp); addresses, DNS and MTU are applied by the platform host.
struct TunnelConfig {
  Key private_key;
  // One host prefix of the client's address inside the tunnel.
  std::vector<IpPrefix> addresses;
  std::vector<asio::ip::address> dns;
  // The peer's (server's) key.
  Key public_key;
  std::optional<Key> preshared_key;
  SocketAddress endpoint;
  std::vector<IpPrefix> allowed_ips;
  std::uint16_t persistent_keepalive = kPersistentKeepalive;
  std::uint32_t mtu = kMaxMtu;
};

}  // namespace qv::tunnel
