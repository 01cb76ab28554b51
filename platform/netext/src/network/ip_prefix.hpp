#pragma once

// The tunnel settings' addresses as prefixes, as rtnetlink takes them, and the addresses a
// resolver file takes. Parsing is strict (inet_pton forms only).

#include <sys/socket.h>

#include <asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "qv/base/result.hpp"
#include "qv/tunnel/ip_prefix.hpp"

namespace qv::netext::network {

using tunnel::IpPrefix;

// AF_INET or AF_INET6.
int family_of(const IpPrefix& prefix);
// The family's zero address with length 0: 0.0.0.0/0 or ::/0.
IpPrefix any_prefix(int family);

// The address of `family` (AF_INET or AF_INET6) that the text holds in an inet_pton form.
std::optional<asio::ip::address> parse_address(int family, std::string_view text);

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
