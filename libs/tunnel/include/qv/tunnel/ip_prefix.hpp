#pragma once

#include <asio/ip/address.hpp>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "qv/tunnel/error.hpp"

namespace qv::tunnel {

// An IP address and a prefix length (at most 32 for IPv4, 128 for IPv6). The address is
// kept as given: bits beyond the prefix are not cleared.
class IpPrefix {
 public:
  // The prefix, or InvalidPrefix with its text form when the length is too long.
  static Result<IpPrefix> make(asio::ip::address address, std::uint8_t length);
  // The prefix of full length: /32 or /128.
  static IpPrefix host(asio::ip::address address);
  // "address/length" or a bare address (its host prefix), white space around it ignored;
  // the length is an optional "+" and decimal digits. InvalidPrefix with the trimmed text.
  static Result<IpPrefix> from_str(std::string_view text);

  const asio::ip::address& address() const { return address_; }
  std::uint8_t length() const { return length_; }

  // The same length with the address's bits beyond it cleared (and no IPv6 scope):
  // "10.1.2.3/8" gives "10.0.0.0/8".
  IpPrefix network() const;

  // "10.0.0.0/8", "2001:db8::/32".
  std::string to_string() const;

  friend bool operator==(const IpPrefix&, const IpPrefix&) = default;
  // IPv4 before IPv6, then by address, then by length.
  friend std::strong_ordering operator<=>(const IpPrefix& a, const IpPrefix& b);

 private:
  IpPrefix(asio::ip::address address, std::uint8_t length) : address_(address), length_(length) {}

  asio::ip::address address_;
  std::uint8_t length_;
};

std::ostream& operator<<(std::ostream& out, const IpPrefix& prefix);

}  // namespace qv::tunnel

template <>
struct fmt::formatter<qv::tunnel::IpPrefix> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qv::tunnel::IpPrefix& prefix, FormatContext& context) const {
    return fmt::formatter<std::string_view>::format(prefix.to_string(), context);
  }
};
