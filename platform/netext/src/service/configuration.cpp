/*
 * Turns a tunnel configuration into JSON and back. Writing puts out each section in full; reading
 * starts from a default configuration and overwrites only the members present, so older or shorter
 * texts keep the defaults. A member of the wrong type stops the reading with an error that names
 * its path, and the half-filled result is dropped. Unknown members are ignored.
 */
#include "qv/netext/configuration.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace qv::netext {
namespace {

using nlohmann::json;

// The position is the enum's numeric value, used for both writing and reading. The order must
// match OnDemandAction, and a new action needs its name here.
constexpr std::array<std::string_view, 3> kActionNames = {"connect", "disconnect", "ignore"};
// Same rule as above, for InterfaceTypeMatch.
constexpr std::array<std::string_view, 3> kInterfaceNames = {"any", "ethernet", "wifi"};

std::string_view action_name(OnDemandAction action) {
  // Indexes without a bounds check, so the value must be one of the three named actions.
  return kActionNames[static_cast<std::size_t>(action)];
}

std::string_view interface_name(InterfaceTypeMatch match) {
  return kInterfaceNames[static_cast<std::size_t>(match)];
}

// Builds the shared wording of type errors, such as "enabled" is not a boolean, with the path in
// quotes.
std::string not_a(std::string_view path, std::string_view what) {
  return fmt::format("\"{}\" is not {}", path, what);
}

// Reads the member `key` of `object` when present; a missing member leaves `out` alone.
Result<void, std::string> read_bool(const json& object, std::string_view key, std::string_view path,
                                    bool& out) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  if (!it->is_boolean()) return unexpected(not_a(path, "a boolean"));
  out = it->get<bool>();
  return {};
}

// Has three outcomes: a null pointer when the member is missing, an error when it is not an
// object, or a pointer to it. A JSON null counts as a wrong type, not as missing.
Result<const json*, std::string> member_object(const json& object, std::string_view key,
                                               std::string_view path) {
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  if (!it->is_object()) return unexpected(not_a(path, "an object"));
  // Points into `object`, so it is valid only while that document lives unchanged.
  return &*it;
}

// Gives the position of the text in `names`, which callers cast to the enum: "wifi" in
// kInterfaceNames gives 2. The match is exact, so "WiFi" is refused with the list of accepted
// names.
template <std::size_t N>
Result<std::size_t, std::string> read_name(const json& value, std::string_view path,
                                           const std::array<std::string_view, N>& names) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == text) return i;
    }
  }
  return unexpected(not_a(path, fmt::format("one of {}", fmt::join(names, ", "))));
}

// Only "action" is required; a missing interface or ssid_match keeps the rule's default. `path` is
// the rule's place in the document and serves only the error texts.
Result<OnDemandRule, std::string> read_rule(const json& value, const std::string& path) {
  if (!value.is_object()) return unexpected(not_a(path, "an object"));
  OnDemandRule rule;
  auto action = value.find("action");
  if (action == value.end()) return unexpected(fmt::format("\"{}.action\" is missing", path));
  auto action_index = read_name(*action, path + ".action", kActionNames);
  if (!action_index) return unexpected(std::move(action_index.error()));
  rule.action = static_cast<OnDemandAction>(*action_index);
  if (auto it = value.find("interface"); it != value.end()) {
    auto index = read_name(*it, path + ".interface", kInterfaceNames);
    if (!index) return unexpected(std::move(index.error()));
    rule.interface_type_match = static_cast<InterfaceTypeMatch>(*index);
  }
  if (auto it = value.find("ssid_match"); it != value.end()) {
    const std::string ssid_path = path + ".ssid_match";
    if (!it->is_array()) return unexpected(not_a(ssid_path, "an array of texts"));
    for (const auto& ssid : *it) {
      // A single element that is not a text refuses the whole rule instead of being skipped.
      if (!ssid.is_string()) return unexpected(not_a(ssid_path, "an array of texts"));
      rule.ssid_match.push_back(ssid.get<std::string>());
    }
  }
  return rule;
}

// Appends the rules to `out` in the order of the array. Missing rules are no error, and "enabled"
// is read even then.
Result<void, std::string> read_on_demand(const json& on_demand, TunnelConfiguration& out) {
  auto enabled = read_bool(on_demand, "enabled", "on_demand.enabled", out.on_demand_enabled);
  if (!enabled) return enabled;
  auto rules = on_demand.find("rules");
  if (rules == on_demand.end()) return {};
  if (!rules->is_array()) return unexpected(not_a("on_demand.rules", "an array"));
  for (std::size_t i = 0; i < rules->size(); ++i) {
    // The index makes the error exact: a second rule without an action reports
    // "on_demand.rules[1].action" is missing.
    auto rule = read_rule((*rules)[i], fmt::format("on_demand.rules[{}]", i));
    if (!rule) return unexpected(std::move(rule.error()));
    out.on_demand_rules.push_back(std::move(*rule));
  }
  return {};
}

// Reads three independent flags and stops at the first of the wrong type, by which time earlier
// ones may already be set in `out`.
Result<void, std::string> read_kill_switch(const json& kill_switch, TunnelConfiguration& out) {
  auto all = read_bool(kill_switch, "include_all_networks", "kill_switch.include_all_networks",
                       out.include_all_networks);
  if (!all) return all;
  auto local = read_bool(kill_switch, "exclude_local_networks",
                         "kill_switch.exclude_local_networks", out.exclude_local_networks);
  if (!local) return local;
  return read_bool(kill_switch, "enforce_routes", "kill_switch.enforce_routes", out.enforce_routes);
}

}  // namespace

json configuration_to_json(const TunnelConfiguration& configuration) {
  // Made an array explicitly: a default json is null, so an empty rule list would be written as
  // null, which read_on_demand refuses.
  json rules = json::array();
  for (const auto& rule : configuration.on_demand_rules) {
    rules.push_back({{"action", action_name(rule.action)},
                     {"interface", interface_name(rule.interface_type_match)},
                     {"ssid_match", rule.ssid_match}});
  }
  return {
      {"description", configuration.description},
      {"enabled", configuration.enabled},
      {"provider_configuration", configuration.provider_configuration},
      {"kill_switch",
       {{"include_all_networks", configuration.include_all_networks},
        {"exclude_local_networks", configuration.exclude_local_networks},
        {"enforce_routes", configuration.enforce_routes}}},
      {"on_demand", {{"enabled", configuration.on_demand_enabled}, {"rules", std::move(rules)}}},
  };
}

// The counterpart of configuration_to_json: member names and nesting must stay the same in both,
// since a renamed member would be taken as missing and silently fall back to its default.
Result<TunnelConfiguration, std::string> configuration_from_json(const json& value) {
  if (!value.is_object()) return unexpected(std::string("the VPN configuration is not an object"));
  TunnelConfiguration out;
  if (auto it = value.find("description"); it != value.end()) {
    if (!it->is_string()) return unexpected(not_a("description", "a text"));
    out.description = it->get<std::string>();
  }
  auto enabled = read_bool(value, "enabled", "enabled", out.enabled);
  if (!enabled) return unexpected(std::move(enabled.error()));
  if (auto it = value.find("provider_configuration"); it != value.end()) {
    if (!it->is_object()) return unexpected(not_a("provider_configuration", "an object"));
    // Only checked to be an object; its content is kept as it is, without looking at the members.
    out.provider_configuration = *it;
  }
  auto kill_switch = member_object(value, "kill_switch", "kill_switch");
  if (!kill_switch) return unexpected(std::move(kill_switch.error()));
  // The Result holds a pointer: the first star gives the pointer, null when the section is
  // missing, and the second gives the object.
  if (*kill_switch) {
    auto read = read_kill_switch(**kill_switch, out);
    if (!read) return unexpected(std::move(read.error()));
  }
  auto on_demand = member_object(value, "on_demand", "on_demand");
  if (!on_demand) return unexpected(std::move(on_demand.error()));
  if (*on_demand) {
    auto read = read_on_demand(**on_demand, out);
    if (!read) return unexpected(std::move(read.error()));
  }
  return out;
}

}  // namespace qv::netext
