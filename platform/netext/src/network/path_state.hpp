#pragma once

// The network path from the interfaces and routes of the moment. Pure.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/netext/path_monitor.hpp"
#include "route_netlink.hpp"

namespace qv::netext::network {

// Whether the named interface is a wireless one.
using WirelessTest = std::function<bool(const std::string& name)>;

// /sys/class/net/<name>/wireless exists.
bool has_wireless_folder(const std::string& name);

// Satisfied when a unicast default route of the main table leads out through an interface
// that is up and running and is not `ignored`; the kinds are those of all such interfaces.
Path compute_path(const std::vector<LinkEntry>& links, const std::vector<RouteEntry>& routes,
                  std::string_view ignored, const WirelessTest& is_wireless);

// The interface of that index among the links, none when it is not there.
std::optional<PathInterface> path_interface(const std::vector<LinkEntry>& links,
                                            std::optional<int> index);

}  // namespace qv::netext::network
