/*
 * Translates the settings OpenVPN negotiated into the host's network settings and gives the host's
 * TUN descriptor back to OpenVPN. `establish` does the translation, applies it and stores the
 * descriptor in a slot shared with whoever made the platform. The factory at the end makes a
 * platform per slot, all over one host.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "qv/base/socket_mark.hpp"
#include "qv/vpn_core/openvpn_platform.hpp"

namespace qv::vpn_core::openvpn {
namespace {

constexpr const char* kPlaceholderIpv6 = "fd00:7176:726c::1/128";
constexpr const char* kAllIpv4 = "0.0.0.0/0";
constexpr const char* kAllIpv6 = "::/0";

std::string prefix_text(const asio::ip::address& address, std::uint8_t length) {
  return fmt::format("{}/{}", address.to_string(), length);
}

}  // namespace

Result<host::NetworkSettings, IoError> network_settings(const TunnelSettings& settings,
                                                        bool kill_switch) {
  host::NetworkSettings result;
  for (const auto& address : settings.addresses) {
    if (address.address.is_v4()) {
      result.addresses.push_back(prefix_text(address.address, address.prefix_length));
    }
  }
  // Checked before the placeholder is added; afterwards the list could never be empty.
  if (result.addresses.empty()) return unexpected(IoError{"OpenVPN gave no IPv4 address"});
  // IPv6 addresses from the server are dropped, so this one gives the interface an IPv6 address to
  // go with the ::/0 route below.
  result.addresses.emplace_back(kPlaceholderIpv6);

  for (const auto& route : settings.routes) {
    if (!route.address.is_v4()) continue;
    auto text = prefix_text(route.address, route.prefix_length);
    (route.excluded ? result.excluded_routes : result.included_routes).push_back(std::move(text));
  }
  if (std::ranges::find(result.included_routes, kAllIpv4) == result.included_routes.end()) {
    result.included_routes.emplace_back(kAllIpv4);
  }
  result.included_routes.emplace_back(kAllIpv6);

  for (const auto& server : settings.dns_servers) {
    if (server.is_v4()) result.dns_servers.push_back(server.to_string());
  }
  result.mode = host::Mode::Tunnel;
  result.remote_address = settings.remote_address.to_string();
  result.mtu = settings.mtu;
  result.kill_switch = kill_switch;
  return result;
}

Result<int, IoError> OpenVpnPlatform::establish(const TunnelSettings& settings) {
  auto wanted = network_settings(settings, host_->kill_switch());
  if (!wanted) return unexpected(std::move(wanted.error()));
  auto applied = host_->apply_tunnel(*wanted);
  if (!applied) return unexpected(IoError{applied.error().text()});
  // Ownership moves to the slot, and the returned number only refers to the same descriptor. A
  // descriptor already in the slot is closed after the new tunnel has been applied; a negative
  // value means the slot was empty.
  const int descriptor = applied->release();
  if (const int replaced = slot_->exchange(descriptor); replaced >= 0) ::close(replaced);
  return descriptor;
}

bool OpenVpnPlatform::protect(int socket) {
  // The mark lets the policy rule send OpenVPN's own socket around the tunnel.
  return base::mark_socket(socket).has_value();
}

std::string OpenVpnPlatform::tun_name(int descriptor) {
  return host_->tun_name(descriptor).value_or("");
}

PlatformFactory engine(std::shared_ptr<host::Host> host) {
  return [host = std::move(host)](DescriptorSlot slot) -> std::shared_ptr<Platform> {
    return std::make_shared<OpenVpnPlatform>(host, std::move(slot));
  };
}

}  // namespace qv::vpn_core::openvpn
