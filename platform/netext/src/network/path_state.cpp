/*
 * Derives the state of the network path from lists of links and routes handed in by the caller.
 * compute_path walks the default routes and judges each outgoing interface, while path_interface
 * turns one index into a name and type. vpn_active then reads such a pair from a finished Path.
 */
#include "path_state.hpp"

#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace qv::netext::network {

bool has_wireless_folder(const std::string& name) {
  std::error_code error;
  // With the error_code overload a failed check reads as false instead of throwing.
  return std::filesystem::exists(std::filesystem::path("/sys/class/net") / name / "wireless",
                                 error);
}

Path compute_path(const std::vector<LinkEntry>& links, const std::vector<RouteEntry>& routes,
                  std::string_view ignored, const WirelessTest& is_wireless) {
  Path path;
  for (const auto& route : routes) {
    if (route.table != RT_TABLE_MAIN || route.type != RTN_UNICAST ||
        route.destination.length() != 0) {
      continue;
    }
    for (const int index : route.interfaces) {
      const auto link = std::ranges::find(links, index, &LinkEntry::index);
      if (link == links.end() || link->name == ignored) continue;
      if ((link->flags & IFF_UP) == 0 || (link->flags & IFF_RUNNING) == 0) continue;
      path.satisfied = true;
      // Asked before the ARP type, since Wi-Fi devices report ARPHRD_ETHER too and would count as
      // wired.
      if (is_wireless(link->name)) {
        path.uses_wifi = true;
      } else if (link->arp_type == ARPHRD_ETHER) {
        path.uses_wired = true;
      }
    }
  }
  return path;
}

std::optional<PathInterface> path_interface(const std::vector<LinkEntry>& links,
                                            std::optional<int> index) {
  if (!index) return std::nullopt;
  const auto link = std::ranges::find(links, *index, &LinkEntry::index);
  if (link == links.end()) return std::nullopt;
  return PathInterface{.name = link->name, .type = link->arp_type};
}

}  // namespace qv::netext::network

namespace qv::netext {

bool vpn_active(const Path& path) {
  if (!path.satisfied || !path.first_interface) return false;
  const auto& [name, type] = *path.first_interface;
  // A TUN device has no link-layer type, hence ARPHRD_NONE; the name then tells these tunnels from
  // others.
  return type == ARPHRD_NONE && (name.starts_with("utun") || name.starts_with("qvtun"));
}

}  // namespace qv::netext
