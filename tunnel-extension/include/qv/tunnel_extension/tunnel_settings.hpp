#pragma once

// The tunnel-settings JSON that the VPN core hands to the apply-settings callback, its
// address ranges, and the system's network settings built from it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/base/result.hpp"
#include "qv/netext/network_settings.hpp"

namespace qv::tunnel_extension {

// One decoded settings text. "tunnel" settings describe a connected tunnel, "block" settings
// the kill switch; any other mode text is kept as it came.
struct TunnelSettings {
  std::string mode = "tunnel";
  std::string remoteAddress;
  std::vector<std::string> addresses;       // "address/prefix"
  std::vector<std::string> includedRoutes;  // "address/prefix"
  std::vector<std::string> excludedRoutes;  // "address/prefix"
  std::vector<std::string> dnsServers;      // plain addresses, never parsed
  std::optional<std::int64_t> mtu;
  bool killSwitch = false;  // the system fails closed while these settings are in effect
  friend bool operator==(const TunnelSettings&, const TunnelSettings&) = default;
};

// Decodes the JSON object strictly: "remote_address" is required, a value of the wrong type
// fails, absent or null keys take their defaults, unknown keys are ignored. The error is the
// decoder's description of what failed, with its place in the text.
Result<TunnelSettings, std::string> decodeTunnelSettings(std::string_view text);

// An address range "address/prefix". The address is kept as written, not validated.
struct Cidr {
  std::string address;
  int prefix = 0;  // 0..32 for IPv4, 0..128 for IPv6
  bool isV6 = false;

  // Nothing for an empty text, a prefix that is not a decimal number, a negative prefix or
  // one beyond the family's width. A text without a prefix is a single address.
  static std::optional<Cidr> from(std::string_view text);

  // The dotted-decimal IPv4 mask of the prefix: 24 gives "255.255.255.0".
  std::string subnetMask() const;

  // Whether the address text falls into the range: both parse as addresses of the range's
  // family and their first `prefix` bits are equal. A prefix of 0 holds every address of
  // that family.
  bool contains(std::string_view text) const;

  friend bool operator==(const Cidr&, const Cidr&) = default;
};

// The system's network settings for the decoded settings; entries that do not parse as
// ranges are left out. Never fails.
netext::NetworkSettings networkSettings(const TunnelSettings& settings);

}  // namespace qv::tunnel_extension
