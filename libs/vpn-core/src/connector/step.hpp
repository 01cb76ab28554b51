#pragma once

// What a failed connector step gives back, shared by the step runner and the steps.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/base/blocking.hpp"
#include "qv/vpn/protocol_descriptor.hpp"
#include "qv/vpn_core/host_descriptor.hpp"
#include "qv/vpn_core/tun_connector.hpp"

namespace qv::vpn_core {

inline constexpr std::string_view kConnectorLogTarget = "qv_vpn_core::connector";

// What a failed WireGuard or Tessline step leaves: its tunnel (if it started) and the host's
// descriptor. Kept until the next failed step or the end of the attempt, so the previous tunnel
// goes away only after the next settings are in place. Dropping it turns the tunnel off, then
// closes the descriptor.
struct TunConnector::Leftover {
  std::unique_ptr<EngineTunnel> tunnel;
  host::Descriptor descriptor;

  Leftover(std::unique_ptr<EngineTunnel> t, host::Descriptor d)
      : tunnel(std::move(t)), descriptor(std::move(d)) {}
  Leftover(Leftover&&) noexcept = default;
  Leftover& operator=(Leftover&& other) noexcept {
    tunnel.reset();
    tunnel = std::move(other.tunnel);
    descriptor = std::move(other.descriptor);
    return *this;
  }
  ~Leftover() { tunnel.reset(); }
};

// "address:port" of the first server an engine step contacts; empty when it has no port.
std::string protocol_server_text(const std::vector<vpn::ProtocolServer>& servers);

struct TunConnector::StepFailure {
  vpn::Error error;
  std::optional<Leftover> leftover;
};

// Runs a blocking host call on `pool`. Should the wait itself fail, the attempt is being dropped
// (asio's cancellation) or the call broke its no-exception contract.
template <class T, class Work>
asio::awaitable<vpn::Result<T>> host_call(asio::thread_pool& pool, Work work) {
  auto running = base::run_blocking(pool, std::move(work));
  auto ran = co_await std::move(running);
  if (!ran) {
    if (ran.error() == base::BlockingError::cancelled) {
      co_return unexpected(vpn::Error(vpn::Error::Cancelled{}));
    }
    co_return unexpected(vpn::Error(vpn::Error::Platform{"the host call failed"}));
  }
  co_return std::move(*ran);
}

}  // namespace qv::vpn_core
