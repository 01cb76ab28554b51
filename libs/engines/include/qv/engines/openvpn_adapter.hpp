#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "qv/openvpn/events.hpp"
#include "qv/openvpn/platform.hpp"
#include "qv/openvpn/session.hpp"
#include "qv/vpn/deferred_cleanup.hpp"
#include "qv/vpn/protocol_engine.hpp"

namespace qv::engines {

// A session whose stop and thread joins run on a "protocol-cleanup" thread when it is dropped.
using SessionGuard = vpn::DeferredCleanup<std::unique_ptr<openvpn::Session>>;

// The OpenVPN protocol engine: builds the profile of a step, starts a session and waits until
// it connects or gives up. Created once at start-up with the platform factory.
class OpenVpnAdapter final : public vpn::ProtocolEngine {
 public:
  explicit OpenVpnAdapter(openvpn::PlatformFactory platform) : platform_(std::move(platform)) {}

  // Setup errors: "invalid OpenVPN MTU" (the endpoint's MTU above 65535), the profile's own,
  // "OpenVPN could not start", "OpenVPN connected without a tunnel interface", "the OpenVPN
  // connection was lost", "OpenVPN disconnected", "OpenVPN could not connect", "OpenVPN
  // authentication failed", "the OpenVPN server certificate was rejected", "OpenVPN ended", or
  // the tunnel hook's error. Every failure, and a dropped start, releases the session in the
  // background.
  asio::awaitable<vpn::ProtocolStart> start(vpn::ProtocolDescriptor target,
                                            vpn::TunnelContext context) override;

 private:
  openvpn::PlatformFactory platform_;
};

// A connected OpenVPN tunnel. Its state follows the session's events after the start: 1 while
// connected, 3 after a lost connection or a refusal, 2 after a clean end or stop(). Every
// operation may run on any thread; stop() hands the blocking work to a cleanup thread.
class Running final : public vpn::ProtocolTunnel {
 public:
  Running(std::string interface, std::shared_ptr<openvpn::ConnectionState> state,
          SessionGuard session, asio::ip::address_v4 vpn_ipv4)
      : interface_(std::move(interface)),
        state_(std::move(state)),
        session_(std::move(session)),
        vpn_ipv4_(vpn_ipv4) {}
  ~Running() override { (void)stop(); }

  std::uint8_t state() const override { return state_->get(); }
  // Bytes received and sent, never a handshake time; "the OpenVPN tunnel is stopped" after
  // stop().
  vpn::Result<tunnel::PeerStats> counters() const override;
  // The name of the tunnel's TUN device.
  std::string interface() const override { return interface_; }
  vpn::Result<asio::ip::address_v4> ipv4_address() const override { return vpn_ipv4_; }
  vpn::Result<void> stop() override;

 private:
  const std::string interface_;
  const std::shared_ptr<openvpn::ConnectionState> state_;
  mutable std::mutex mutex_;
  SessionGuard session_;
  const asio::ip::address_v4 vpn_ipv4_;
};

}  // namespace qv::engines
