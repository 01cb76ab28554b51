#pragma once

// The packet tunnel's configuration as the system VPN service stores it: the provider
// configuration handed to the provider at every start, the description, the enabled flag,
// the kill-switch flags and the On-Demand rules. The service only stores the kill-switch
// flags and On-Demand; acting on them is not its job.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "qv/base/result.hpp"

namespace qv::netext {

enum class OnDemandAction { Connect, Disconnect, Ignore };

// The numbers are those of the interface type a rule matches.
enum class InterfaceTypeMatch : int { Any = 0, Ethernet = 1, WiFi = 2 };

struct OnDemandRule {
  OnDemandAction action = OnDemandAction::Connect;
  InterfaceTypeMatch interface_type_match = InterfaceTypeMatch::Any;
  std::vector<std::string> ssid_match;  // empty: the rule matches every network
  friend bool operator==(const OnDemandRule&, const OnDemandRule&) = default;
};

struct TunnelConfiguration {
  // A JSON object: "settings" (the app's settings JSON text) for the packet tunnel, or
  // "split" (the split rules JSON text); empty when neither was given.
  nlohmann::json provider_configuration = nlohmann::json::object();
  std::string description;
  bool enabled = false;
  bool include_all_networks = false;
  bool exclude_local_networks = false;
  bool enforce_routes = false;
  bool on_demand_enabled = false;
  std::vector<OnDemandRule> on_demand_rules;
  friend bool operator==(const TunnelConfiguration&, const TunnelConfiguration&) = default;
};

// The JSON form, used on the service's socket and in its stored file:
//   {"description": text, "enabled": bool, "provider_configuration": {...},
//    "kill_switch": {"include_all_networks": bool, "exclude_local_networks": bool,
//                    "enforce_routes": bool},
//    "on_demand": {"enabled": bool,
//                  "rules": [{"action": "connect" | "disconnect" | "ignore",
//                             "interface": "any" | "ethernet" | "wifi",
//                             "ssid_match": [text, ...]}, ...]}}
// Reading is strict about types; a missing member takes the default above, unknown members
// are ignored. The error names the member, e.g. "\"on_demand.rules[0].action\" is not one of
// connect, disconnect, ignore".
nlohmann::json configuration_to_json(const TunnelConfiguration& configuration);
Result<TunnelConfiguration, std::string> configuration_from_json(const nlohmann::json& json);

}  // namespace qv::netext
