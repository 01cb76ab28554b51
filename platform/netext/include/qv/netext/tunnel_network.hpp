#pragma once

// The system side of a packet tunnel's network settings on Linux: a TUN device
// (IFF_TUN | IFF_NO_PI) kept for the whole session, its addresses and MTU, the included
// routes in a routing table of our own, the excluded routes as throw routes in that table
// (what they match goes on to the main table), a rule that sends every packet without the
// extension's socket mark into our table, and the tunnel's DNS servers (resolv.conf, or
// systemd-resolved where it runs), restored when the session ends. A tunnel address equal to
// the gateway of the machine's default route is refused. All over rtnetlink (libnl-route-3).
//
// Threads: one TunnelNetwork per session; apply and clear are called one at a time (the
// service serialises them). Destroying it clears everything it set up.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "qv/base/result.hpp"
#include "qv/base/socket_mark.hpp"
#include "qv/netext/network_settings.hpp"

namespace qv::netext {

struct TunnelNetworkOptions {
  std::string interface_name = "qvtun0";
  // How long a device of that name still held (the last session's engine ending late) is
  // waited for.
  std::chrono::milliseconds busy_wait{5000};
  std::uint32_t table = 0x5156;          // our routing table
  std::uint32_t rule_priority = 0x5150;  // first of the few priorities our rules use
  std::uint32_t socket_mark = base::kSocketMark;
  // The resolver file written while the tunnel has DNS servers ("" leaves DNS alone).
  std::filesystem::path resolv_conf = "/etc/resolv.conf";
  // The root-only record of what the tunnel network changed, written before each change
  // ("" records nothing). The service puts it in its state folder.
  std::filesystem::path state_file;
};

// Start-up: restores what the record says a process that ended without clearing left
// behind (resolv.conf only while it still holds our text), except a kill-switch block, which
// stays until the next session applies its first settings or the held block is disarmed.
// Without a record, clears our rules and routes. Failures are logged.
void restore_tunnel_network(const TunnelNetworkOptions& options);

// As restore_tunnel_network, but no block stays: a kill-switch block and a held block go too,
// and the record with them. The error names what could not be restored (each failure is also
// logged); what could be restored is.
Result<void, std::string> clear_tunnel_network(const TunnelNetworkOptions& options);

// How a block held between sessions treats local networks. With them outside, a rule ahead of
// ours looks up the main table without its default routes, so what the machine's own subnets
// and other non-default routes reach stays reachable; DNS (port 53) never takes that rule and
// stays blocked or in the tunnel, and the extension's marked sockets pass as ever.
struct HeldBlock {
  bool local_networks_outside = false;
  friend bool operator==(const HeldBlock&, const HeldBlock&) = default;
};

// A block held between sessions: our catch-all rules and refusing routes stay (recorded,
// kept across restarts) until disarmed, whether or not a session runs. Arming again changes
// how local networks are treated. Safe while a session applies settings.
Result<void, std::string> arm_block(const TunnelNetworkOptions& options,
                                    const HeldBlock& block = {});
Result<void, std::string> disarm_block(const TunnelNetworkOptions& options);

class TunnelNetwork {
 public:
  // Opens the TUN device (not yet up, nothing routed). The error is the system's text.
  static Result<std::unique_ptr<TunnelNetwork>, std::string> create(TunnelNetworkOptions options);

  virtual ~TunnelNetwork() = default;

  // Brings the settings into effect, replacing the previous ones (the TUN stays the same
  // device and descriptor). On failure the error text says what the system refused; what
  // was in effect before may be partly replaced.
  virtual Result<void, std::string> apply(const NetworkSettings& settings) = 0;

  // Removes routes, rules and addresses and restores DNS; the TUN stays open. A held block
  // (arm_block) stays.
  virtual void clear() = 0;

  // The service stops while the session runs: as `clear`, except that the kill switch's
  // fail-closed block of the settings in effect stays, recorded, as a process that died leaves
  // it, until the next start's session applies its settings. True when a block was left; the
  // network is then only destroyed, not cleared again.
  virtual bool leave_block() {
    clear();
    return false;
  }

  // The TUN's descriptor, owned by this object; valid until it is destroyed.
  virtual int tun_fd() const = 0;
  virtual const std::string& interface_name() const = 0;
};

}  // namespace qv::netext
