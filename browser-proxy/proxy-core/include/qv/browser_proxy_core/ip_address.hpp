#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace qv::browser_proxy_core {

// An IPv4 (4 bytes) or IPv6 (16 bytes) address in network order.
class IPAddress {
 public:
  using V4 = std::array<std::uint8_t, 4>;
  using V6 = std::array<std::uint8_t, 16>;

  explicit IPAddress(V4 bytes) : bytes_(bytes) {}
  explicit IPAddress(V6 bytes) : bytes_(bytes) {}

  // Surrounding "[" "]" and a "%" zone suffix are dropped; then inet_pton's strict dotted IPv4,
  // else its IPv6 form. Anything else is no address.
  static std::optional<IPAddress> parse(std::string_view text);

  const V4* v4() const { return std::get_if<V4>(&bytes_); }
  const V6* v6() const { return std::get_if<V6>(&bytes_); }

  friend bool operator==(const IPAddress&, const IPAddress&) = default;

 private:
  std::variant<V4, V6> bytes_;
};

}  // namespace qv::browser_proxy_core
