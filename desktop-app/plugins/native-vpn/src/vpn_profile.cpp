/*
 * Turns the app's JSON profile into tunnel configuration fields and describes the result as one
 * line of text. Applying a whole profile replaces the provider settings, then hands the parsed
 * object on for the kill switch and on-demand parts, which can also be applied alone. Wrongly
 * typed members count as absent and unusable rules are skipped; only text that is not a JSON
 * object is an error.
 */
#include "qv/native_vpn/vpn_profile.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

namespace qv::native_vpn {
namespace {

using netext::InterfaceTypeMatch;
using netext::OnDemandAction;
using netext::OnDemandRule;
using nlohmann::json;

// A boolean or a number as a truth value; anything else is absent.
std::optional<bool> truth(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0.0;
  return std::nullopt;
}

// Returns a reference into the given object, which must outlive it, or to a shared empty object.
// Callers can then look up keys without checking that the section exists.
const json& member_object(const json& object, std::string_view key) {
  static const json empty = json::object();
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? *it : empty;
}

// An unknown or missing action gives no value, which makes the caller drop the rule.
std::optional<OnDemandAction> rule_action(const json& rule) {
  auto it = rule.find("action");
  if (it == rule.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text == "connect") return OnDemandAction::Connect;
  if (text == "disconnect") return OnDemandAction::Disconnect;
  if (text == "ignore") return OnDemandAction::Ignore;
  return std::nullopt;
}

// Only a missing interface means any. One that is present but unknown gives no value, so the rule
// is dropped instead of being widened to every network.
std::optional<InterfaceTypeMatch> rule_interface(const json& rule) {
  auto it = rule.find("interface");
  if (it == rule.end()) return InterfaceTypeMatch::Any;
  if (!it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text == "wifi") return InterfaceTypeMatch::WiFi;
  if (text == "ethernet") return InterfaceTypeMatch::Ethernet;
  if (text == "any") return InterfaceTypeMatch::Any;
  return std::nullopt;
}

std::vector<std::string> rule_ssids(const json& rule) {
  std::vector<std::string> ssids;
  auto it = rule.find("ssid_match");
  if (it == rule.end() || !it->is_array()) return ssids;
  for (const auto& ssid : *it) {
    if (ssid.is_string()) ssids.push_back(ssid.get<std::string>());
  }
  return ssids;
}

// Rules keep their order. {"action":"connect"} becomes connect on any interface without SSIDs,
// while {"action":"connect","interface":"cellular"} is left out.
std::vector<OnDemandRule> read_rules(const json& on_demand) {
  std::vector<OnDemandRule> rules;
  auto it = on_demand.find("rules");
  if (it == on_demand.end() || !it->is_array()) return rules;
  for (const auto& rule : *it) {
    if (!rule.is_object()) continue;
    auto action = rule_action(rule);
    auto interface = rule_interface(rule);
    if (!action || !interface) continue;
    rules.push_back(
        {.action = *action, .interface_type_match = *interface, .ssid_match = rule_ssids(rule)});
  }
  return rules;
}

std::string_view action_text(OnDemandAction action) {
  switch (action) {
    case OnDemandAction::Connect:
      return "connect";
    case OnDemandAction::Disconnect:
      return "disconnect";
    case OnDemandAction::Ignore:
      break;
  }
  return "ignore";
}

std::string_view interface_text(InterfaceTypeMatch match) {
  switch (match) {
    case InterfaceTypeMatch::WiFi:
      return "wifi";
    case InterfaceTypeMatch::Any:
      return "any";
    case InterfaceTypeMatch::Ethernet:
      break;
  }
  return "ethernet";
}

}  // namespace

Result<void, std::string> apply_vpn_profile(netext::TunnelConfiguration& configuration,
                                            std::string_view profile, bool arm) {
  // With exceptions off, malformed text parses to a discarded value, which is not an object. It
  // therefore fails the next check, before the configuration has been touched.
  const json parsed = json::parse(profile, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return unexpected(std::string("the VPN profile is not a JSON object"));
  auto settings = parsed.find("settings");
  // The old provider settings are replaced, not merged: a profile without a settings string leaves
  // an empty object.
  configuration.provider_configuration = json::object();
  if (settings != parsed.end() && settings->is_string()) {
    configuration.provider_configuration["settings"] = *settings;
  }
  apply_system_profile(configuration, parsed, arm);
  return {};
}

void apply_system_profile(netext::TunnelConfiguration& configuration, const json& profile,
                          bool arm) {
  // The other two switches count only together with include_all_networks. A kill_switch of
  // {"enforce_routes":1} alone therefore sets all three to false.
  const json& kill_switch = member_object(profile, "kill_switch");
  const bool include_all = truth(kill_switch, "include_all_networks").value_or(false);
  configuration.include_all_networks = include_all;
  configuration.exclude_local_networks =
      include_all && truth(kill_switch, "exclude_local_networks").value_or(false);
  configuration.enforce_routes =
      include_all && truth(kill_switch, "enforce_routes").value_or(false);

  const json& on_demand = member_object(profile, "on_demand");
  if (truth(on_demand, "enabled").value_or(false)) {
    configuration.on_demand_rules = read_rules(on_demand);
    // Enabled without a usable rule counts as off. With rules, arm decides: true switches
    // on-demand on, false stores the new rules but leaves the enabled flag as it was.
    if (configuration.on_demand_rules.empty()) {
      configuration.on_demand_enabled = false;
    } else if (arm) {
      configuration.on_demand_enabled = true;
    }
    return;
  }
  configuration.on_demand_rules.clear();
  configuration.on_demand_enabled = false;
}

// A connect rule for wifi with the SSIDs home and work reads "connect/wifi (home, work)"; the
// flags print as 0 or 1.
std::string describe_vpn_profile(const netext::TunnelConfiguration& configuration) {
  std::vector<std::string> rules;
  for (const auto& rule : configuration.on_demand_rules) {
    std::string ssids;
    if (!rule.ssid_match.empty()) ssids = fmt::format(" ({})", fmt::join(rule.ssid_match, ", "));
    rules.push_back(fmt::format("{}/{}{}", action_text(rule.action),
                                interface_text(rule.interface_type_match), ssids));
  }
  return fmt::format(
      "includeAllNetworks={:d} excludeLocalNetworks={:d} enforceRoutes={:d} onDemand={:d} "
      "rules=[{}]",
      configuration.include_all_networks, configuration.exclude_local_networks,
      configuration.enforce_routes, configuration.on_demand_enabled, fmt::join(rules, ", "));
}

}  // namespace qv::native_vpn
