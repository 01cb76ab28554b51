#include "ip_prefix.hpp"

#include <arpa/inet.h>
#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace qv::netext::network {
namespace {

// inet_pton needs a NUL-terminated text; longer texts are no address anyway.
bool parse_address(int family, std::string_view text, std::uint8_t* out) {
  if (text.size() >= INET6_ADDRSTRLEN) return false;
  char buffer[INET6_ADDRSTRLEN] = {};
  std::memcpy(buffer, text.data(), text.size());
  return ::inet_pton(family, buffer, out) == 1;
}

}  // namespace

std::string IpPrefix::text() const {
  return fmt::format("{}/{}", address_text(), length);
}

std::string IpPrefix::address_text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, bytes.data(), buffer, sizeof buffer);
  return buffer;
}

IpPrefix IpPrefix::network() const {
  IpPrefix result = *this;
  for (std::size_t i = 0; i < size(); ++i) {
    const int bits_kept = std::clamp(length - static_cast<int>(i) * 8, 0, 8);
    const auto mask = static_cast<std::uint8_t>(0xff00u >> bits_kept);
    result.bytes[i] = bytes[i] & mask;
  }
  return result;
}

std::optional<int> prefix_length_of_mask(std::string_view mask) {
  std::uint8_t bytes[4];
  if (!parse_address(AF_INET, mask, bytes)) return std::nullopt;
  const std::uint32_t value = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                              (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  const std::uint32_t inverted = ~value;
  // A contiguous mask is ones then zeroes: its inverse plus one is a power of two (or zero).
  if ((inverted & (inverted + 1)) != 0) return std::nullopt;
  int length = 0;
  for (std::uint32_t bit = 0x80000000u; bit != 0 && (value & bit) != 0; bit >>= 1) ++length;
  return length;
}

Result<IpPrefix, std::string> ipv4_prefix(std::string_view address, std::string_view mask) {
  IpPrefix prefix;
  prefix.family = AF_INET;
  if (!parse_address(AF_INET, address, prefix.bytes.data())) {
    return qv::unexpected(fmt::format("not an IPv4 address: \"{}\"", address));
  }
  const auto length = prefix_length_of_mask(mask);
  if (!length) return qv::unexpected(fmt::format("not a subnet mask: \"{}\"", mask));
  prefix.length = *length;
  return prefix;
}

Result<IpPrefix, std::string> ipv6_prefix(std::string_view address, int length) {
  IpPrefix prefix;
  prefix.family = AF_INET6;
  if (!parse_address(AF_INET6, address, prefix.bytes.data())) {
    return qv::unexpected(fmt::format("not an IPv6 address: \"{}\"", address));
  }
  if (length < 0 || length > 128) {
    return qv::unexpected(fmt::format("not an IPv6 prefix length: {}", length));
  }
  prefix.length = length;
  return prefix;
}

bool is_ipv6_link_local(const IpPrefix& prefix) {
  return prefix.family == AF_INET6 && prefix.bytes[0] == 0xfe && (prefix.bytes[1] & 0xc0) == 0x80;
}

bool is_name_server_address(std::string_view text) {
  std::uint8_t bytes[16];
  if (parse_address(AF_INET, text, bytes)) return true;
  const auto percent = text.find('%');
  if (percent != std::string_view::npos) {
    const auto zone = text.substr(percent + 1);
    const bool zone_ok = !zone.empty() && std::all_of(zone.begin(), zone.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    });
    if (!zone_ok) return false;
    text = text.substr(0, percent);
  }
  return parse_address(AF_INET6, text, bytes);
}

}  // namespace qv::netext::network
