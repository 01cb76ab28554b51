#pragma once

#include <optional>
#include <string>
#include <utility>

#include "qv/base/result.hpp"
#include "qv/base/secure_buffer.hpp"
#include "qv/ipc/connection_state.hpp"
#include "qv/ipc/problem.hpp"
#include "qv/ipc/settings.hpp"
#include "qv/tunnel/config.hpp"
#include "qv/vpn/error.hpp"
#include "qv/vpn_core/host_descriptor.hpp"

// The three interfaces through which the core reaches the packet-tunnel host. `Host` implements
// all three; tests of their callers put a fake in its place.
//
// Calls marked "blocking" wait for the host (up to its 30 seconds for applying settings) and
// belong on the core's blocking pool (base::run_blocking), never on one of the core's two
// workers. The others return at once and may be called from any thread.
namespace qv::vpn_core::host {

// Tunnel settings, called by the connector and the connection owner.
class Interfaces {
 public:
  virtual ~Interfaces() = default;

  // Blocking. Has the host apply the settings of a WireGuard tunnel (also one carried over
  // Tessline) and returns a duplicate of the tunnel's descriptor, which the caller owns.
  // `AnotherVpn` when another VPN app holds the system's tunnel, else `Platform` with the text.
  virtual vpn::Result<Descriptor> establish(const tunnel::TunnelConfig& config) = 0;

  // Blocking. Puts up the kill switch's block: all traffic routed into a tunnel that nothing
  // reads. No tunnel counts as applied afterwards, whatever the outcome.
  virtual vpn::Result<void> block() = 0;
};

// The hooks that the connection owner calls.
class Platform {
 public:
  virtual ~Platform() = default;

  // Two constant flags: the first true, the second false.
  virtual std::pair<bool, bool> capabilities() const = 0;

  // Tells the host the new tunnel state (the event "state").
  virtual void show(const ipc::TunnelState& state) = 0;

  // Blocking (the keychain). The sign-in token; none when there is none, when the host fails
  // to read it or when it is not UTF-8.
  virtual std::optional<base::SecureString> token() = 0;

  // Blocking (waits for an apply in progress). Ends the VPN through the host's `stopped`, with
  // the refusal remembered less than 30 seconds ago as the reason; does nothing while the
  // system itself stops the tunnel.
  virtual void stop_vpn() = 0;

  // Remembers why the user's connect was refused, replacing an earlier refusal.
  virtual void connect_refused(const std::string& message, std::optional<ipc::Problem> problem) = 0;

  // Remembers the gave_up notice as the reason of the stop that follows it (the app hears no
  // event once the tunnel is down), replacing an earlier refusal.
  virtual void gave_up(const std::string& detail, std::optional<ipc::Problem> problem) = 0;

  // Follows the user's kill switch.
  virtual void settings_changed(const ipc::Settings& settings) = 0;
};

// The tunnel's TUN interface, for the health probe and the OpenVPN engine.
class Tun {
 public:
  virtual ~Tun() = default;

  // The name of the TUN interface behind `descriptor` (which stays the caller's); the error is
  // the host's text.
  virtual Result<std::string, std::string> tun_name(int descriptor) = 0;

  // Binds `socket` (which stays the caller's) to the interface `name`; the error is the host's
  // text.
  virtual Result<void, std::string> bind_to_device(int socket, const std::string& name) = 0;
};

}  // namespace qv::vpn_core::host
