/*
 * Turns the stored configuration and the current path into a decision to connect, to disconnect or
 * to do nothing, and works out when the next start may come; nothing here has side effects.
 */
#include "on_demand.hpp"

namespace qv::netext {
namespace {

bool matches(const OnDemandRule& rule, const Path& path) {
  if (!rule.ssid_match.empty()) return false;
  switch (rule.interface_type_match) {
    case InterfaceTypeMatch::Any:
      return true;
    case InterfaceTypeMatch::WiFi:
      return path.uses_wifi;
    case InterfaceTypeMatch::Ethernet:
      return path.uses_wired;
  }
  return false;
}

}  // namespace

OnDemandStep on_demand_step(const TunnelConfiguration& configuration,
                            const std::optional<Path>& path) {
  if (!configuration.enabled || !configuration.on_demand_enabled) return OnDemandStep::Nothing;
  if (!path || !path->satisfied) return OnDemandStep::Nothing;
  for (const auto& rule : configuration.on_demand_rules) {
    // The first match ends the search, so rule order matters: with Disconnect on Ethernet before
    // Connect on Any, a wired path disconnects and a Wi-Fi-only path connects.
    if (!matches(rule, *path)) continue;
    switch (rule.action) {
      case OnDemandAction::Connect:
        return OnDemandStep::Connect;
      case OnDemandAction::Disconnect:
        return OnDemandStep::Disconnect;
      case OnDemandAction::Ignore:
        return OnDemandStep::Nothing;
    }
  }
  return OnDemandStep::Nothing;
}

bool on_demand_armed(const TunnelConfiguration& configuration, const std::optional<Path>& path) {
  return on_demand_step(configuration, path) == OnDemandStep::Connect;
}

bool local_networks_outside(const TunnelConfiguration& configuration) {
  return configuration.include_all_networks ? configuration.exclude_local_networks
                                            : !configuration.enforce_routes;
}

std::optional<base::Clock::Instant> StartPacing::earliest() const {
  if (!last_start_) return std::nullopt;
  // The pause is read at the time of the call: a start at 100 s gives 105 s at first, and 110 s
  // once that session has ended unconnected.
  return *last_start_ + pause_;
}

}  // namespace qv::netext
