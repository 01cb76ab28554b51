/*
 * Turns the settings into the on-demand and kill-switch profiles of the packet tunnel and of
 * IKEv2, and hands them over for installing. system_profile decides the rules, profile_document
 * renders them as JSON, and profile_kinds picks which of the two connections may be armed. The
 * public apply functions first acquire profile_serial and keep it until they finish, so two
 * applications never interleave; the _in_turn helpers expect their caller to hold that turn.
 * Failures are logged, not returned.
 */
#include "qv/desktop_vpn/profile.hpp"

#include "qv/base/log.hpp"
#include "qv/desktop_vpn/handles.hpp"
#include "qv/desktop_vpn/statistics.hpp"
#include "qv/json/codec.hpp"

namespace qv::desktop_vpn::link {
namespace {

using desktop_link::is_active;
using desktop_link::kLinkLog;
using Action = OnDemandRule::Action;
using Interface = OnDemandRule::Interface;

// Any auto-connect target other than a fixed location gives nullopt, which leaves the choice to
// the fallback location.
std::optional<std::string> target_of(const ipc::Settings& settings) {
  if (const auto* target =
          std::get_if<ipc::auto_connect_target::Location>(&settings.auto_connect_target)) {
    return target->location;
  }
  return std::nullopt;
}

std::string_view action_name(Action action) {
  switch (action) {
    case Action::Connect:
      return "connect";
    case Action::Ignore:
      return "ignore";
    case Action::Disconnect:
      // There is no default label, so the compiler can warn when a new action is added; until it
      // is handled, it would be named "disconnect".
      break;
  }
  return "disconnect";
}

std::string_view interface_name(Interface interface) {
  switch (interface) {
    case Interface::Wifi:
      return "wifi";
    case Interface::Cellular:
      return "cellular";
    case Interface::Ethernet:
      return "ethernet";
    case Interface::Any:
      break;
  }
  return "any";
}

json::Json profile_object(const VpnProfile& profile) {
  json::Json kill_switch = json::Json::object();
  kill_switch["include_all_networks"] = profile.include_all_networks;
  kill_switch["enforce_routes"] = profile.enforce_routes;
  kill_switch["exclude_local_networks"] = profile.exclude_local_networks;
  kill_switch["exclude_apns"] = profile.exclude_apns;
  kill_switch["exclude_cellular_services"] = profile.exclude_cellular_services;
  kill_switch["exclude_device_communication"] = profile.exclude_device_communication;
  json::Json rules = json::Json::array();
  for (const auto& rule : profile.rules) {
    json::Json item = json::Json::object();
    item["action"] = action_name(rule.action);
    item["interface"] = interface_name(rule.interface);
    // The key is left out for an empty list, so the rule is not tied to particular networks.
    if (!rule.networks.empty()) item["ssid_match"] = rule.networks;
    rules.push_back(std::move(item));
  }
  json::Json on_demand = json::Json::object();
  on_demand["enabled"] = profile.enabled;
  on_demand["rules"] = std::move(rules);
  json::Json out = json::Json::object();
  out["kill_switch"] = std::move(kill_switch);
  out["on_demand"] = std::move(on_demand);
  // Written as null, not omitted, when there is no target.
  out["target_location"] =
      profile.target_location ? json::Json(*profile.target_location) : json::Json();
  return out;
}

json::Json profile_document(Link& link, const ipc::Settings& settings,
                            const std::optional<std::string>& fallback_location) {
  json::Json out = profile_object(system_profile(settings, fallback_location));
  // The passed settings travel as a JSON string inside the document, but only once the link file
  // holds settings. Plain defaults are therefore not embedded.
  if (link.lock_state()->file.settings) out["settings"] = json::to_compact(settings);
  return out;
}

void log_outcome(std::string_view what, const Result<std::string, native_vpn::NativeError>& done) {
  if (done) {
    // An error saying there is no configuration is passed over in silence; other errors are logged
    // as warnings.
    base::log::info(kLinkLog, "{} profile applied: {}", what, *done);
  } else if (!done.error().no_configuration()) {
    base::log::warn(kLinkLog, "applying the {} profile: {}", what, done.error().text());
  }
}

asio::awaitable<void> apply_vpn_profile_in_turn(Link& link, const ipc::Settings& settings,
                                                bool armed) {
  // Cleared before the await, so a mark set while the bridge is still working is kept for a later
  // application.
  link.lock_state()->profile_stale = false;
  const ProfileKinds kinds = profile_kinds(link, settings.transport_mode);
  std::string text = profile_json(link, settings, kinds.packet_tunnel);
  // Whatever the caller asks for, the packet tunnel is not armed while IKEv2 is the selected kind.
  const bool arm = kinds.packet_tunnel && armed;
  auto done = co_await link.bridge().apply_profile(std::move(text), arm);
  log_outcome("VPN", done);
}

asio::awaitable<void> apply_ikev2_profile_in_turn(Link& link, const ipc::Settings& settings,
                                                  bool auto_connect) {
  auto handle = ikev2(link);
  if (!handle) co_return;
  bool ikev2_active = false;
  {
    auto state = link.lock_state();
    // While an IKEv2 connect is running its profile is left alone.
    if (state->ikev2_connect_running) co_return;
    ikev2_active = is_active(state->ikev2_status);
  }
  const ProfileKinds kinds = profile_kinds(link, settings.transport_mode);
  const bool token = link.bridge().token().has_value();
  // An active IKEv2 connection stays armed even without auto-connect. An idle one needs both the
  // caller's auto_connect and the setting, and in either case there must be a token.
  const bool arm =
      kinds.arm_ikev2 && token && (ikev2_active || (auto_connect && settings.auto_connect));
  std::string text = profile_json(link, settings, kinds.arm_ikev2);
  auto done = co_await handle->profile(std::move(text), arm);
  log_outcome("IKEv2", done);
}

}  // namespace

VpnProfile system_profile(const ipc::Settings& settings,
                          const std::optional<std::string>& fallback_location) {
  VpnProfile profile;
  profile.include_all_networks = settings.kill_switch;
  profile.enforce_routes = settings.kill_switch;
  const OnDemandRule connect_anywhere{{}, Action::Connect, Interface::Any};
  if (settings.kill_switch) {
    profile.rules = {connect_anywhere};
    profile.enabled = true;
    // With the kill switch on, the fallback location wins over the auto-connect target; below it
    // is the other way round. With fallback "se" and target "de", this gives "se", and without the
    // kill switch "de".
    profile.target_location = fallback_location ? fallback_location : target_of(settings);
    return profile;
  }
  if (settings.auto_connect) {
    profile.enabled = true;
    if (settings.auto_connect_networks == ipc::AutoConnectNetworks::AnyNetwork) {
      profile.rules = {connect_anywhere};
    } else {
      // The order matters because the first matching rule decides: Wi-Fi connects, and the second
      // rule leaves other interfaces alone. Swapped, the Any rule would match first and Wi-Fi
      // would never connect.
      profile.rules = {{{}, Action::Connect, Interface::Wifi},
                       {{}, Action::Ignore, Interface::Any}};
    }
  }
  auto target = target_of(settings);
  profile.target_location = target ? target : fallback_location;
  return profile;
}

std::string profile_text(Link& link, const ipc::Settings& settings,
                         const std::optional<std::string>& fallback_location) {
  return json::compact(profile_document(link, settings, fallback_location));
}

std::string profile_json(Link& link, const ipc::Settings& settings, bool may_enable) {
  const auto last_location = link.lock_state()->file.location;
  json::Json out = profile_document(link, settings, last_location);
  // The rules stay in the document and only the switch is turned off, so a kind that may not be
  // armed does not start on demand.
  if (!may_enable) out["on_demand"]["enabled"] = false;
  return json::compact(out);
}

bool uses_ikev2(Link& link, ipc::TransportMode mode) {
  return mode == ipc::TransportMode::Ikev2 && ikev2(link) != nullptr;
}

// A running connection outranks the setting: with the packet tunnel active and the mode set to
// Ikev2, the result is {true, false}. When both are idle the mode decides, and IKEv2 also needs a
// stored lease to be armed; without one the result is {false, false} and neither kind is armed.
ProfileKinds profile_kinds(Link& link, ipc::TransportMode mode) {
  bool tunnel_active = false;
  bool ikev2_active = false;
  bool leased = false;
  {
    auto state = link.lock_state();
    tunnel_active = is_active(state->tunnel_status);
    ikev2_active = is_active(state->ikev2_status);
    leased = state->file.ikev2.has_value();
  }
  bool ikev2_selected = false;
  bool arm_ikev2 = false;
  if (tunnel_active || ikev2_active) {
    ikev2_selected = ikev2_active;
    arm_ikev2 = ikev2_active;
  } else {
    ikev2_selected = uses_ikev2(link, mode);
    arm_ikev2 = ikev2_selected && leased;
  }
  return {!ikev2_selected, arm_ikev2};
}

// The settings are taken by value because the coroutine may wait for its turn and must not depend
// on the caller's copy. State is read after the turn is acquired, so it reflects what an earlier
// application left behind.
asio::awaitable<void> apply_profiles(Link& link, ipc::Settings settings, bool auto_connect) {
  auto turn = co_await link.profile_serial().acquire();
  bool extension_token = false;
  bool active = false;
  {
    auto state = link.lock_state();
    extension_token = state->file.extension_token;
    active = is_active(state->tunnel_status);
  }
  const bool token = link.bridge().token().has_value();
  // The packet tunnel is armed only if the extension already has a token of its own, since
  // on-demand starts happen without connect() passing one.
  const bool armed =
      token && extension_token && (active || (auto_connect && settings.auto_connect));
  co_await apply_vpn_profile_in_turn(link, settings, armed);
  co_await apply_ikev2_profile_in_turn(link, settings, auto_connect);
}

// Here the caller decides about arming, as connect() does to keep blocking after a failure; the
// conditions in apply_profiles are skipped.
asio::awaitable<void> apply_vpn_profile(Link& link, ipc::Settings settings, bool armed) {
  auto turn = co_await link.profile_serial().acquire();
  co_await apply_vpn_profile_in_turn(link, settings, armed);
}

asio::awaitable<void> apply_ikev2_profile(Link& link, ipc::Settings settings, bool auto_connect) {
  auto turn = co_await link.profile_serial().acquire();
  co_await apply_ikev2_profile_in_turn(link, settings, auto_connect);
}

}  // namespace qv::desktop_vpn::link
