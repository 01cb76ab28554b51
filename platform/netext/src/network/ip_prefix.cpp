/*
 * Parses addresses, masks and lengths from text and pairs them into prefixes. Each text address
 * goes through parse_address, so inet_pton decides which forms count. The length is settled before
 * a prefix is made, which is why the results of make are dereferenced without a test.
 */
#include "ip_prefix.hpp"

#include <arpa/inet.h>
#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

namespace qv::netext::network {

int family_of(const IpPrefix& prefix) {
  return prefix.address().is_v4() ? AF_INET : AF_INET6;
}

IpPrefix any_prefix(int family) {
  const asio::ip::address zero = family == AF_INET ? asio::ip::address(asio::ip::address_v4::any())
                                                   : asio::ip::address(asio::ip::address_v6::any());
  return *IpPrefix::make(zero, 0);
}

std::optional<asio::ip::address> parse_address(int family, std::string_view text) {
  // inet_pton needs a NUL-terminated text; longer texts are no address anyway.
  if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // Zeroed, and at least one byte longer than the text, so a NUL follows the copy.
  char buffer[INET6_ADDRSTRLEN] = {};
  std::memcpy(buffer, text.data(), text.size());
  if (family == AF_INET) {
    asio::ip::address_v4::bytes_type bytes{};
    if (::inet_pton(AF_INET, buffer, bytes.data()) != 1) return std::nullopt;
    return asio::ip::address_v4(bytes);
  }
  asio::ip::address_v6::bytes_type bytes{};
  if (::inet_pton(AF_INET6, buffer, bytes.data()) != 1) return std::nullopt;
  return asio::ip::address_v6(bytes);
}

std::optional<int> prefix_length_of_mask(std::string_view mask) {
  const auto address = parse_address(AF_INET, mask);
  if (!address) return std::nullopt;
  const std::uint32_t value = address->to_v4().to_uint();
  const std::uint32_t inverted = ~value;
  // A contiguous mask is ones then zeroes: its inverse plus one is a power of two (or zero).
  if ((inverted & (inverted + 1)) != 0) return std::nullopt;
  int length = 0;
  for (std::uint32_t bit = 0x80000000u; bit != 0 && (value & bit) != 0; bit >>= 1) ++length;
  return length;
}

Result<IpPrefix, std::string> ipv4_prefix(std::string_view address, std::string_view mask) {
  const auto parsed = parse_address(AF_INET, address);
  if (!parsed) return qv::unexpected(fmt::format("not an IPv4 address: \"{}\"", address));
  const auto length = prefix_length_of_mask(mask);
  if (!length) return qv::unexpected(fmt::format("not a subnet mask: \"{}\"", mask));
  return *IpPrefix::make(*parsed, static_cast<std::uint8_t>(*length));
}

Result<IpPrefix, std::string> ipv6_prefix(std::string_view address, int length) {
  const auto parsed = parse_address(AF_INET6, address);
  if (!parsed) return qv::unexpected(fmt::format("not an IPv6 address: \"{}\"", address));
  // Tested while still an int: the cast would make 256 a plausible 0.
  if (length < 0 || length > 128) {
    return qv::unexpected(fmt::format("not an IPv6 prefix length: {}", length));
  }
  return *IpPrefix::make(*parsed, static_cast<std::uint8_t>(length));
}

bool is_ipv6_link_local(const IpPrefix& prefix) {
  return prefix.address().is_v6() && prefix.address().to_v6().is_link_local();
}

bool is_name_server_address(std::string_view text) {
  if (parse_address(AF_INET, text)) return true;
  const auto percent = text.find('%');
  if (percent != std::string_view::npos) {
    const auto zone = text.substr(percent + 1);
    // An empty zone is refused, as is one with a blank or a second "%".
    const bool zone_ok = !zone.empty() && std::all_of(zone.begin(), zone.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    });
    if (!zone_ok) return false;
    text = text.substr(0, percent);
  }
  return parse_address(AF_INET6, text).has_value();
}

}  // namespace qv::netext::network
