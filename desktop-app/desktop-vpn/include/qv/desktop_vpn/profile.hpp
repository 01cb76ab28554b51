#pragma once

// The VPN profiles: how the packet-tunnel configuration's (and, with an IKEv2 handle, the
// shared IKEv2 configuration's) kill switch and On-Demand rules are set, and which settings
// the core starts with. A configuration is armed (On-Demand may switch on) only while the
// app holds a sign-in token and the tunnel extension holds its own sign-in.
//
// Applications never fail towards their caller; failures are logged. They take turns in call
// order, so a stale profile never lands after a newer one.

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "qv/desktop_link/link.hpp"
#include "qv/ipc/settings.hpp"

namespace qv::desktop_vpn::link {

using desktop_link::Link;

struct OnDemandRule {
  enum class Action { Connect, Ignore, Disconnect };
  enum class Interface { Any, Wifi, Cellular, Ethernet };
  std::vector<std::string> networks;
  Action action = Action::Connect;
  Interface interface = Interface::Any;
  friend bool operator==(const OnDemandRule&, const OnDemandRule&) = default;
};

struct VpnProfile {
  std::vector<OnDemandRule> rules;
  bool enabled = false;
  std::optional<std::string> target_location;
  bool include_all_networks = false;
  bool enforce_routes = false;
  bool exclude_local_networks = true;
  bool exclude_apns = true;
  bool exclude_cellular_services = true;
  bool exclude_device_communication = true;
  friend bool operator==(const VpnProfile&, const VpnProfile&) = default;
};

// Which configuration is selected, and whether IKEv2 is to be armed.
struct ProfileKinds {
  bool packet_tunnel = true;
  bool arm_ikev2 = false;
  friend bool operator==(ProfileKinds, ProfileKinds) = default;
};

VpnProfile system_profile(const ipc::Settings& settings,
                          const std::optional<std::string>& fallback_location);
// The profile JSON, with "settings" when the link state holds known settings.
std::string profile_text(Link& link, const ipc::Settings& settings,
                         const std::optional<std::string>& fallback_location);
// profile_text with the last location; "on_demand"."enabled" false unless `may_enable`.
std::string profile_json(Link& link, const ipc::Settings& settings, bool may_enable);

bool uses_ikev2(Link& link, ipc::TransportMode mode);
ProfileKinds profile_kinds(Link& link, ipc::TransportMode mode);

// Decides arming and applies both profiles. `auto_connect` lets the settings' auto_connect
// take part in the decision.
asio::awaitable<void> apply_profiles(Link& link, ipc::Settings settings, bool auto_connect);
asio::awaitable<void> apply_vpn_profile(Link& link, ipc::Settings settings, bool armed);
asio::awaitable<void> apply_ikev2_profile(Link& link, ipc::Settings settings, bool auto_connect);

}  // namespace qv::desktop_vpn::link
