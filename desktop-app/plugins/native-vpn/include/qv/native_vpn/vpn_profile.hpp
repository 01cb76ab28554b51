#pragma once

// The VPN profile: one JSON document with the core's settings text, the kill-switch flags
// and the On-Demand rules, read into the packet tunnel's configuration.
//
//   {"settings": text,
//    "kill_switch": {"include_all_networks": b, "exclude_local_networks": b,
//                    "enforce_routes": b, ...},
//    "on_demand": {"enabled": b, "rules": [{"action": a, "interface": i,
//                                           "ssid_match": [text, ...]}, ...]}}
//
// Values of the wrong type count as absent; rules that cannot be expressed are left out.
// The system's configuration has no APN, cellular or device-communication flags, so those
// keys are read past.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "qv/base/result.hpp"
#include "qv/netext/configuration.hpp"

namespace qv::native_vpn {

// Parses `profile` and applies it: the provider configuration becomes {"settings": ...}
// when "settings" is a string, else empty; then the kill switch and On-Demand. Fails with
// "the VPN profile is not a JSON object", leaving the configuration as it was.
Result<void, std::string> apply_vpn_profile(netext::TunnelConfiguration& configuration,
                                            std::string_view profile, bool arm);

// The kill-switch flags and On-Demand alone. `arm` lets enabled rules switch On-Demand on;
// without it On-Demand keeps its state (and is off when no rule is left).
void apply_system_profile(netext::TunnelConfiguration& configuration, const nlohmann::json& profile,
                          bool arm);

// "includeAllNetworks=0 excludeLocalNetworks=0 enforceRoutes=0 onDemand=1
//  rules=[connect/wifi, disconnect/any]", one line, for the log.
std::string describe_vpn_profile(const netext::TunnelConfiguration& configuration);

}  // namespace qv::native_vpn
