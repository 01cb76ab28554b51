#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "qv/world/command.hpp"
#include "qv/world/world.hpp"

namespace qv::world {

struct WireGuardPeerOptions {
  std::string address;            // of its interface, with prefix length: "10.66.0.1/24"
  std::uint16_t listen_port = 0;  // 0: the port wireguard-go picks
  std::uint32_t mtu = 1420;
};

// Debian's wireguard-go on an interface of its own in one namespace, configured with `wg`,
// with a new key pair. Its process belongs to the world.
class WireGuardPeer {
 public:
  static Result<std::unique_ptr<WireGuardPeer>> start(const Namespace& ns,
                                                      const WireGuardPeerOptions& options);

  const std::string& interface() const { return interface_; }
  // Base64, as `wg` writes it.
  const std::string& public_key() const { return public_key_; }
  const Namespace& ns() const { return *ns_; }

  // Admits a peer by its public key (Base64) for the given allowed IPs ("10.66.0.2/32"),
  // optionally at an endpoint ("198.18.0.1:51820") with a persistent keepalive in seconds.
  Result<void> add_peer(std::string_view public_key, std::string_view allowed_ips,
                        std::string_view endpoint = {}, std::uint16_t keepalive = 0) const;

  // `wg show <interface> dump`.
  Result<std::string> dump() const;

 private:
  WireGuardPeer(const Namespace& ns, std::string interface, std::string public_key)
      : ns_(&ns), interface_(std::move(interface)), public_key_(std::move(public_key)) {}

  const Namespace* ns_;
  std::string interface_;
  std::string public_key_;
};

}  // namespace qv::world
