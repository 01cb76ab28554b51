#pragma once

// IP addresses with a prefix length, as the tunnel's settings give them and as rtnetlink
// takes them. Pure values; parsing is strict (inet_pton forms only).

#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qv/base/result.hpp"

namespace qv::netext::network {

struct IpPrefix {
  int family = AF_INET;                  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> bytes{};  // an IPv4 address uses the first four
  int length = 0;                        // 0..32 or 0..128

  std::size_t size() const { return family == AF_INET ? 4 : 16; }
  int max_length() const { return family == AF_INET ? 32 : 128; }
  // "10.2.0.0/16", "fd00::/8".
  std::string text() const;
  // The address alone: "10.2.0.0", "fd00::".
  std::string address_text() const;
  // The same prefix with the bits after the prefix length cleared.
  IpPrefix network() const;

  friend auto operator<=>(const IpPrefix&, const IpPrefix&) = default;
};

// The prefix length of a contiguous dotted-decimal mask ("255.255.255.0" gives 24); nothing for
// a text that is not an IPv4 address or a mask with holes.
std::optional<int> prefix_length_of_mask(std::string_view mask);

// "10.2.0.5" with "255.255.255.0" gives 10.2.0.5/24.
Result<IpPrefix, std::string> ipv4_prefix(std::string_view address, std::string_view mask);
// "fd00::1" with 64 gives fd00::1/64.
Result<IpPrefix, std::string> ipv6_prefix(std::string_view address, int length);

// fe80::/10, which the kernel gives a device by itself.
bool is_ipv6_link_local(const IpPrefix& prefix);

// Whether a text is an IPv4 or IPv6 address, the IPv6 one optionally with a "%<interface>"
// zone, as a resolver file's "nameserver" line takes it.
bool is_name_server_address(std::string_view text);

}  // namespace qv::netext::network
