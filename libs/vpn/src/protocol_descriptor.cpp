/*
 * Describes one connection step over OpenVPN or IKEv2 and works out which server addresses, ports
 * and kinds it uses. The transport held in the descriptor decides the list, and an address that
 * does not parse ends in an error that carries its text.
 */
#include "qv/vpn/protocol_descriptor.hpp"

#include "qv/tunnel/address.hpp"

namespace qv::vpn {
namespace {

Result<asio::ip::address> server_address(const std::string& text) {
  const auto address = tunnel::parse_ip_address(text);
  if (!address) return unexpected(Error::InvalidField{"protocol address", text});
  return *address;
}

}  // namespace

ProtocolDescriptor ProtocolDescriptor::for_step(api::Transport transport,
                                                std::string_view private_key,
                                                std::optional<std::uint16_t> port, bool tcp) {
  ProtocolDescriptor descriptor{std::move(transport), std::nullopt, port, tcp};
  // An empty key leaves client_key unset instead of storing an empty one.
  if (!private_key.empty()) descriptor.client_key.emplace(private_key);
  return descriptor;
}

Result<std::vector<ProtocolServer>> ProtocolDescriptor::servers() const {
  if (const auto* openvpn = std::get_if<api::Transport::OpenVpn>(&transport.value)) {
    auto address = server_address(openvpn->address);
    if (!address) return unexpected(std::move(address.error()));
    // The port is optional in the descriptor, so it is checked before it is read; zero is refused
    // too.
    if (!port || *port == 0) return unexpected(Error::Setup{"invalid OpenVPN port"});
    return std::vector<ProtocolServer>{{*address, *port, tcp ? ServerKind::Tcp : ServerKind::Udp}};
  }
  if (const auto* ikev2 = std::get_if<api::Transport::Ikev2>(&transport.value)) {
    auto address = server_address(ikev2->address);
    if (!address) return unexpected(std::move(address.error()));
    // IKEv2 ignores port and tcp: IKE has the fixed UDP ports 500 and 4500, and the two portless
    // entries carry nullopt.
    return std::vector<ProtocolServer>{{*address, 500, ServerKind::Udp},
                                       {*address, 4500, ServerKind::Udp},
                                       {*address, std::nullopt, ServerKind::PortlessA},
                                       {*address, std::nullopt, ServerKind::PortlessB}};
  }
  return unexpected(Error::Setup{"invalid engine descriptor"});
}

}  // namespace qv::vpn
