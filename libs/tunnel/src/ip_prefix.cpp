/*
 * Builds, normalises, orders and prints IP prefixes. The length limit is enforced in make, which
 * from_str calls after parsing; host and network skip it because their lengths already fit the
 * address family.
 */
#include "qv/tunnel/ip_prefix.hpp"

#include <array>
#include <cstddef>
#include <ostream>

#include "qv/base/text.hpp"
#include "qv/tunnel/address.hpp"
#include "text.hpp"

namespace qv::tunnel {
namespace {

std::uint8_t full_length(const asio::ip::address& address) {
  return address.is_v4() ? 32 : 128;
}

template <std::size_t N>
void clear_host_bits(std::array<unsigned char, N>& bytes, unsigned length) {
  for (std::size_t i = 0; i < N; ++i) {
    const unsigned first_bit = static_cast<unsigned>(i) * 8;
    if (length >= first_bit + 8) continue;
    const unsigned kept = length > first_bit ? length - first_bit : 0;
    bytes[i] &= static_cast<unsigned char>(0xFF00u >> kept);
  }
}

}  // namespace

Result<IpPrefix> IpPrefix::make(asio::ip::address address, std::uint8_t length) {
  if (length > full_length(address)) {
    return qv::unexpected(Error::InvalidPrefix{fmt::format("{}/{}", address.to_string(), length)});
  }
  return IpPrefix(address, length);
}

IpPrefix IpPrefix::host(asio::ip::address address) {
  return IpPrefix(address, full_length(address));
}

Result<IpPrefix> IpPrefix::from_str(std::string_view text) {
  const auto trimmed = base::trim_white_space(text);
  const auto refused = [&] { return qv::unexpected(Error::InvalidPrefix{std::string(trimmed)}); };
  const auto slash = trimmed.find('/');
  // Without a slash the position is npos, and substr then takes the whole text.
  const auto address = parse_ip_address(trimmed.substr(0, slash));
  if (!address) return refused();
  if (slash == std::string_view::npos) return host(*address);
  const auto length = text::unsigned_decimal<std::uint8_t>(trimmed.substr(slash + 1));
  if (!length) return refused();
  auto prefix = make(*address, *length);
  if (!prefix) return refused();
  return prefix;
}

IpPrefix IpPrefix::network() const {
  if (address_.is_v4()) {
    auto bytes = address_.to_v4().to_bytes();
    clear_host_bits(bytes, length_);
    return IpPrefix(asio::ip::address_v4(bytes), length_);
  }
  auto bytes = address_.to_v6().to_bytes();
  clear_host_bits(bytes, length_);
  // Building the address from its bytes alone is what drops the scope.
  return IpPrefix(asio::ip::address_v6(bytes), length_);
}

std::strong_ordering operator<=>(const IpPrefix& a, const IpPrefix& b) {
  if (a.address_ < b.address_) return std::strong_ordering::less;
  if (b.address_ < a.address_) return std::strong_ordering::greater;
  return a.length_ <=> b.length_;
}

std::string IpPrefix::to_string() const {
  return fmt::format("{}/{}", address_.to_string(), length_);
}

std::ostream& operator<<(std::ostream& out, const IpPrefix& prefix) {
  return out << prefix.to_string();
}

}  // namespace qv::tunnel
