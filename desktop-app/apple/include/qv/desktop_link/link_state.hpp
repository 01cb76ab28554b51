#pragma once

// The app's VPN state behind the link lock.

#include <cstdint>
#include <optional>
#include <string>

#include "qv/desktop_link/link_file.hpp"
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
  // The core reported settings that differ from the stored ones.
  bool profile_stale = false;
  std::optional<GaveUp> last_gave_up;
  bool connect_pressed = false;
  bool vpn_permission_refused = false;
};

}  // namespace qv::desktop_link
