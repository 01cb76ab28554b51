#pragma once

// The network settings of a packet tunnel as a provider hands them to the system: the
// tunnel's remote address, its IPv4 and IPv6 addresses and routes, its DNS servers and its
// MTU. A plain value; the system side turns it into a TUN device, routes, rules and DNS.

#include <optional>
#include <string>
#include <vector>

namespace qv::netext {

struct IPv4Route {
  std::string destination;  // dotted decimal; "0.0.0.0" for the default route
  std::string subnet_mask;  // dotted decimal; "0.0.0.0" for the default route
  friend bool operator==(const IPv4Route&, const IPv4Route&) = default;
};

struct IPv4Settings {
  std::vector<std::string> addresses;
  std::vector<std::string> subnet_masks;  // one per address
  std::vector<IPv4Route> included_routes;
  std::vector<IPv4Route> excluded_routes;
  friend bool operator==(const IPv4Settings&, const IPv4Settings&) = default;
};

struct IPv6Route {
  std::string destination;  // "::" for the default route
  int prefix_length = 0;
  friend bool operator==(const IPv6Route&, const IPv6Route&) = default;
};

struct IPv6Settings {
  std::vector<std::string> addresses;
  std::vector<int> prefix_lengths;  // one per address
  std::vector<IPv6Route> included_routes;
  std::vector<IPv6Route> excluded_routes;
  friend bool operator==(const IPv6Settings&, const IPv6Settings&) = default;
};

struct DnsSettings {
  std::vector<std::string> servers;  // as given; not validated
  // One empty text: the servers answer for every domain.
  std::vector<std::string> match_domains;
  friend bool operator==(const DnsSettings&, const DnsSettings&) = default;
};

struct NetworkSettings {
  std::string tunnel_remote_address;
  std::optional<IPv4Settings> ipv4;
  std::optional<IPv6Settings> ipv6;
  std::optional<DnsSettings> dns;
  std::optional<int> mtu;
  // Fail closed: while these settings are in effect, what the tunnel's catch-all rule sends
  // to our table is refused even when the TUN is gone (the process died).
  bool kill_switch = false;
  friend bool operator==(const NetworkSettings&, const NetworkSettings&) = default;
};

}  // namespace qv::netext
