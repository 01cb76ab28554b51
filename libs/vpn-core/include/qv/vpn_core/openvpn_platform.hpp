#pragma once

#include <memory>

#include "qv/openvpn/platform.hpp"
#include "qv/vpn_core/host.hpp"
#include "qv/vpn_core/network_settings.hpp"

namespace qv::vpn_core::openvpn {

using qv::openvpn::DescriptorSlot;
using qv::openvpn::IoError;
using qv::openvpn::Platform;
using qv::openvpn::PlatformFactory;
using qv::openvpn::TunnelAddress;
using qv::openvpn::TunnelRoute;
using qv::openvpn::TunnelSettings;

// The tunnel settings JSON of an OpenVPN session: its IPv4 addresses, included and excluded
// IPv4 routes and IPv4 DNS servers in its order, all IPv4 and IPv6 traffic routed into the
// tunnel (IPv6 meets only a unique-local placeholder address there). "OpenVPN gave no IPv4
// address" when the session has none.
Result<host::NetworkSettings, IoError> network_settings(const TunnelSettings& settings,
                                                        bool kill_switch);

// The core's platform for one OpenVPN session: the host applies its tunnel and the descriptor
// goes into the session's slot. Shared by the session and the adapter.
class OpenVpnPlatform final : public Platform {
 public:
  OpenVpnPlatform(std::shared_ptr<host::Host> host, DescriptorSlot slot)
      : host_(std::move(host)), slot_(std::move(slot)) {}

  // Blocking: takes the host's "tunnel lock" while the host applies the settings. The
  // descriptor (the core's duplicate) is stored in the slot and given back; the one it
  // replaces (an earlier establish of the session) is closed. Whoever empties the slot owns
  // what it takes out.
  Result<int, IoError> establish(const TunnelSettings& settings) override;

  // Marks the socket with base::kSocketMark, which the policy rule sends around the tunnel;
  // false when the mark cannot be set.
  bool protect(int socket) override;

  // Named by the host; empty when the host cannot name it.
  std::string tun_name(int descriptor) override;

 private:
  std::shared_ptr<host::Host> host_;
  DescriptorSlot slot_;
};

// The factory the OpenVPN adapter calls for each session: a new OpenVpnPlatform over `host`.
PlatformFactory engine(std::shared_ptr<host::Host> host);

}  // namespace qv::vpn_core::openvpn
