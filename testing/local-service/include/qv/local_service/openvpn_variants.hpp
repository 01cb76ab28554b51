#pragma once

#include <cstdint>
#include <vector>

namespace qv::local_service {

// Servers for the refusal and fault cases of OpenVPN, each started on demand by
// LocalService::start_openvpn_variant next to the service's OpenVPN servers: on their address,
// on a port of its own, with their tls-crypt-v2 server key (so the offers' client keys fit)
// and their CA for client certificates.
enum class OpenVpnVariant {
  OtherCa,      // UDP 1195: its certificate comes from a CA the offers do not name
  NoServerEku,  // UDP 1196: its certificate has the TLS client EKU instead of the server's
  RenegSec10,   // UDP 1197: new data keys every 10 seconds
  DropsAll,     // UDP and TCP 1198: nftables drops everything sent there
  Ipv6Push,     // UDP 1199: pushes ifconfig-ipv6 besides the IPv4 settings
  Relay,        // UDP 1200: a relay in front of the UDP 1194 server (OpenVpnRelay)
  FloodsTcp,    // TCP 1201: endless frames no key opens, from the client's connect on
};

constexpr std::uint16_t openvpn_variant_port(OpenVpnVariant variant) {
  return static_cast<std::uint16_t>(1195 + static_cast<int>(variant));
}

// What the relay does to the data packets (P_DATA_V1/V2) the server sends to the client;
// control packets and the client's packets always pass unchanged.
enum class RelayMode {
  Pass,
  // Each data packet is sent twice, and every 16th also brings back the one sent 80 data
  // packets earlier (outside a 64-packet replay window).
  Replay,
  // Data packets are swapped in pairs (a held packet goes after the next one, or after 20 ms).
  Reorder,
  // Each data packet is followed by a forgery: its packet id 100 ahead and a tag byte changed.
  Forge,
};

struct RelayCounts {
  std::uint64_t to_client = 0;  // datagrams sent to the client, extras included
  std::uint64_t to_server = 0;
  std::uint64_t replayed = 0;   // duplicates and stale packets sent
  std::uint64_t reordered = 0;  // packets sent after their successor
  std::uint64_t forged = 0;
};

// A UDP relay between one client at a time and the server. Thread-safe.
class OpenVpnRelay {
 public:
  virtual ~OpenVpnRelay() = default;
  virtual void set_mode(RelayMode mode) = 0;
  virtual RelayCounts counts() const = 0;
  // The latest data packets (at most 256) that reached the relay from the server
  // (`from_server`) or from the client, in order, before any meddling.
  virtual std::vector<std::vector<std::uint8_t>> recorded(bool from_server) const = 0;
};

}  // namespace qv::local_service
