#pragma once

// The app's VPN state behind the link lock.

#include <cstdint>
#include <optional>
#include <string>

#include "qv/desktop_link/link_file.hpp"
#include "qv/desktop_link/setup_status.hpp"
#include "qv/ipc/connection_state.hpp"
#include "qv/ipc/problem.hpp"
#include "qv/netext/vpn_status.hpp"

namespace qv::desktop_link {

using netext::VpnStatus;

// Connecting, Connected and Reasserting.
bool is_active(VpnStatus status);

// The latest gave_up notice of the core.
struct GaveUp {
  std::optional<ipc::Problem> problem;
  std::string detail;
  friend bool operator==(const GaveUp&, const GaveUp&) = default;
};

// Folds the raw readings of a byte counter that may be 32 bits wide into a total.
struct TrafficCounter {
  bool has_previous = false;
  std::uint64_t previous = 0;
  std::uint64_t total = 0;

  // Adds the increment since the last reading: a 32-bit wrap is recognised, a reading that went
  // back otherwise counts as a restart; the total saturates at 2^64 - 1.
  void update(std::uint64_t reading);
  friend bool operator==(const TrafficCounter&, const TrafficCounter&) = default;
};

struct LinkState {
  // The packet tunnel's status as the system last reported it; Invalid until the first report.
  VpnStatus tunnel_status = VpnStatus::Invalid;
  // A status report of the packet tunnel arrived during this run.
  bool tunnel_status_seen = false;
  // The shared IKEv2 configuration's last status.
  VpnStatus ikev2_status = VpnStatus::Invalid;
  // The core's last reported state.
  std::optional<ipc::TunnelState> tunnel_state;
  // The persisted part: settings, last location, statistics, transports, extension token,
  // IKEv2 lease.
  LinkFile file;
  // The stored statistics' session is one the core reported during this run of the app and
  // has not yet been moved to the history.
  bool statistics_live = false;
  // The core reported settings that differ from the stored ones.
  bool profile_stale = false;
  std::optional<GaveUp> last_gave_up;
  bool connect_pressed = false;
  bool vpn_permission_refused = false;
  // The start options of the connect under way carried the sign-in token.
  bool token_sent = false;
  // A connect or disconnect of the IKEv2 configuration is under way.
  bool ikev2_connect_running = false;
  bool vpn_op_running = false;
  // When the IKEv2 connection was seen to come up, whole seconds since 1970.
  std::optional<std::uint64_t> ikev2_up_since;
  // The IKEv2 connection's byte counters.
  TrafficCounter rx_counter;
  TrafficCounter tx_counter;
  // The tunnel extension's own pending setup step, from its activation reports.
  std::optional<SetupStep> extension_step;
  // The setup status the window was last told; at first not connected, with nothing else.
  SetupStatus setup_status;
  // The start-up watchers' flags: a packet-tunnel status report arrived before the start-up
  // task looked (it was active then), and the start-up task has looked.
  bool tunnel_was_active = false;
  bool start_checked = false;
  // IKEv2 attempts in a row that ended without reaching Connected, and whether the current
  // attempt reached it.
  std::uint32_t ikev2_failures = 0;
  bool ikev2_connected = false;
};

}  // namespace qv::desktop_link
