#include "qv/tunnel/ip_prefix.hpp"

#include <ostream>

#include "qv/tunnel/address.hpp"
#include "qv/base/text.hpp"
#include "text.hpp"

namespace qv::tunnel {
namespace {

std::uint8_t full_length(const asio::ip::address& address) {
  return address.is_v4() ? 32 : 128;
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
  const auto address = parse_ip_address(trimmed.substr(0, slash));
  if (!address) return refused();
  if (slash == std::string_view::npos) return host(*address);
  const auto length = text::unsigned_decimal<std::uint8_t>(trimmed.substr(slash + 1));
  if (!length) return refused();
  auto prefix = make(*address, *length);
  if (!prefix) return refused();
  return prefix;
}

std::string IpPrefix::to_string() const {
  return fmt::format("{}/{}", address_.to_string(), length_);
}

std::ostream& operator<<(std::ostream& out, const IpPrefix& prefix) {
  return out << prefix.to_string();
}

}  // namespace qv::tunnel
