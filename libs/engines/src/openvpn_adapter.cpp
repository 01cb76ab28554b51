#include "qv/engines/openvpn_adapter.hpp"

#include <unistd.h>

#include <chrono>

#include "qv/openvpn/profile.hpp"

namespace qv::engines {
namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr std::uint32_t kMaxMtu = 65535;

vpn::Error setup(const char* text) {
  return vpn::Error::Setup{text};
}

// The session's platform as the adapter hands it over: the factory's, and the owner of the
// slot's descriptor. The session's glue holds the only reference and lets go of it once its
// core thread has ended, so the descriptor it closes is no longer in use.
class SlotOwner final : public openvpn::Platform {
 public:
  SlotOwner(std::shared_ptr<openvpn::Platform> platform, openvpn::DescriptorSlot slot)
      : platform_(std::move(platform)), slot_(std::move(slot)) {}
  ~SlotOwner() override {
    if (const int descriptor = slot_->exchange(-1); descriptor >= 0) ::close(descriptor);
  }
  Result<int, openvpn::IoError> establish(const openvpn::TunnelSettings& settings) override {
    return platform_->establish(settings);
  }
  bool protect(int socket) override { return platform_->protect(socket); }
  std::string tun_name(int descriptor) override { return platform_->tun_name(descriptor); }

 private:
  std::shared_ptr<openvpn::Platform> platform_;
  openvpn::DescriptorSlot slot_;
};

SessionGuard guard(std::unique_ptr<openvpn::Session> session) {
  return SessionGuard(std::move(session), [](std::unique_ptr<openvpn::Session> held) {
    held.reset();  // stops and joins, at most 2 s per thread
  });
}

// What a session's event means to a start still waiting: nothing (keep waiting) or its error.
std::optional<vpn::Error> failure_of(const openvpn::Event& event) {
  using namespace openvpn;
  if (std::holds_alternative<Connecting>(event)) return std::nullopt;
  if (std::holds_alternative<Reconnecting>(event)) {
    return setup("the OpenVPN connection was lost");
  }
  if (const auto* ended = std::get_if<Disconnected>(&event)) {
    return setup(ended->text ? "OpenVPN could not connect" : "OpenVPN disconnected");
  }
  if (std::holds_alternative<AuthFailed>(event)) return setup("OpenVPN authentication failed");
  if (std::holds_alternative<CertificateRejected>(event)) {
    return setup("the OpenVPN server certificate was rejected");
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<vpn::ProtocolStart> OpenVpnAdapter::start(vpn::ProtocolDescriptor target,
                                                          vpn::TunnelContext context) {
  if (context.endpoint.mtu > kMaxMtu) co_return unexpected(setup("invalid OpenVPN MTU"));
  auto config = openvpn::build_config(target, static_cast<std::uint16_t>(context.endpoint.mtu),
                                      kConnectTimeout);
  if (!config) co_return unexpected(std::move(config.error()));

  auto state = std::make_shared<openvpn::ConnectionState>();
  auto slot = std::make_shared<std::atomic<int>>(-1);
  auto [sender, receiver] = openvpn::make_event_channel();
  auto platform = platform_(slot);
  auto started = openvpn::Session::start(
      std::move(*config), std::make_shared<SlotOwner>(platform, slot), state, std::move(sender));
  if (!started) co_return unexpected(setup("OpenVPN could not start"));
  SessionGuard session = guard(std::move(*started));

  for (;;) {
    auto received = co_await receiver.receive();
    if (!received || !*received) co_return unexpected(setup("OpenVPN ended"));
    const openvpn::Event& event = **received;
    if (auto failed = failure_of(event)) co_return unexpected(std::move(*failed));
    const auto* connected = std::get_if<openvpn::Connected>(&event);
    if (connected == nullptr) continue;
    const int descriptor = slot->load();
    if (descriptor < 0) {
      co_return unexpected(setup("OpenVPN connected without a tunnel interface"));
    }
    if (auto hooked = context.on_tunnel(descriptor); !hooked) {
      co_return unexpected(std::move(hooked.error()));
    }
    co_return std::make_unique<Running>(platform->tun_name(descriptor), std::move(state),
                                        std::move(session), connected->vpn_ipv4);
  }
}

vpn::Result<tunnel::PeerStats> Running::counters() const {
  std::lock_guard lock(mutex_);
  if (!session_.has_value()) return unexpected(setup("the OpenVPN tunnel is stopped"));
  const auto stats = (*session_)->stats();
  return tunnel::PeerStats{stats.bytes_in, stats.bytes_out, std::nullopt};
}

vpn::Result<void> Running::stop() {
  SessionGuard taken;
  {
    std::lock_guard lock(mutex_);
    taken = std::move(session_);
  }
  state_->set(vpn::kTunnelEnded);
  return {};
}

}  // namespace qv::engines
