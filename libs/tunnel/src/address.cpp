#include "qv/tunnel/address.hpp"

#include <fmt/format.h>

#include <ostream>

#include "text.hpp"

namespace qv::tunnel {
namespace {

// Decimal digits only (no sign), leading zeros allowed, at most 65535.
std::optional<std::uint16_t> port_number(std::string_view text) {
  if (text.starts_with('+')) return std::nullopt;
  return text::unsigned_decimal<std::uint16_t>(text);
}

}  // namespace

std::optional<asio::ip::address> parse_ip_address(std::string_view text) {
  // The system parser would stop at a NUL, and asio reads "%" as the start of a scope.
  if (text.empty() || text.find_first_of(std::string_view("%\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  asio::error_code error;
  const auto address = asio::ip::make_address(std::string(text), error);
  if (error) return std::nullopt;
  return address;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const auto address = parse_ip_address(host);
  if (!address) return std::nullopt;
  // IPv6 only inside brackets, IPv4 only without them.
  if (address->is_v6() != text.starts_with('[')) return std::nullopt;
  const auto number = port_number(port);
  if (!number) return std::nullopt;
  return SocketAddress{*address, *number};
}

std::string SocketAddress::to_string() const {
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

std::ostream& operator<<(std::ostream& out, const SocketAddress& address) {
  return out << address.to_string();
}

}  // namespace qv::tunnel
