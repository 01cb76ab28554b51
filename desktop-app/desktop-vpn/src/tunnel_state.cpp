/*
 * Merges two VPN paths, IKEv2 and the extension's tunnel, into one visible state and stops them in
 * order. IKEv2 is asked first; only when it has nothing to report does the tunnel decide. Stopping
 * ends the IKEv2 connection and its lease, then the tunnel, then closes the stored session and
 * publishes the new state. Status changes are awaited by polling the shared link state, whose lock
 * is taken briefly for each read.
 */
#include "qv/desktop_vpn/tunnel_state.hpp"

#include "qv/base/log.hpp"
#include "qv/base/text.hpp"
#include "qv/base/timer.hpp"
#include "qv/desktop_vpn/handles.hpp"
#include "qv/desktop_vpn/settings.hpp"
#include "qv/desktop_vpn/statistics.hpp"
#include "qv/ipc/messages.hpp"

namespace qv::desktop_vpn {
namespace {

using desktop_link::is_active;
using desktop_link::kLinkLog;
using desktop_link::Link;
using desktop_link::VpnStatus;

constexpr std::chrono::milliseconds kStatusPoll{200};
constexpr std::chrono::seconds kStopWait{10};

bool down(VpnStatus status) {
  return status == VpnStatus::Invalid || status == VpnStatus::Disconnected;
}

// Reads a status with `read` every 200 ms until `done` holds for it or 10 s have passed.
template <class Read, class Done>
asio::awaitable<void> wait_for_status(Link& link, Read read, Done done) {
  const auto deadline = link.clock().now() + kStopWait;
  const base::Clock::Duration pause = kStatusPoll;
  // The status is tested before the first pause, so one already reached costs no wait. At the
  // limit, after about 50 pauses, the loop ends without an error, so a caller that depends on the
  // result must read the status again.
  while (!done(read()) && link.clock().now() < deadline) {
    co_await base::sleep_for(link.clock(), pause);
  }
}

bool split_listed(const ipc::SplitTunnel& split) {
  return split.enabled &&
         (!split.apps.empty() || !split.domains.empty() || !split.ip_ranges.empty());
}

}  // namespace

namespace ikev2 {

// No value means that IKEv2 is invalid or disconnected and the caller should look at the tunnel
// instead.
std::optional<ipc::TunnelState> view(Link& link) {
  const ipc::Settings settings = link::settings(link);
  const std::uint64_t now = link::unix_now(link);
  auto state = link.lock_state();
  const auto& held = state->file.ikev2;
  // The held lease names the location first; the saved choice stands in when there is no lease.
  const std::string location = held ? held->location : state->file.location.value_or("");
  switch (state->ikev2_status) {
    case VpnStatus::Connected:
      if (held) {
        ipc::ConnectionInfo info;
        info.location = held->location;
        info.server = held->endpoint.server;
        info.server_endpoint = held->endpoint.address;
        info.internal_ipv4 = held->endpoint.internal_ip;
        base::for_each_piece(held->endpoint.dns, ',', [&](std::string_view piece) {
          info.dns_servers.emplace_back(piece);
          return true;
        });
        info.transport = ipc::transport_info::Ikev2{};
        info.connected_at = state->ikev2_up_since.value_or(now);
        if (split_listed(settings.split_tunnel)) {
          info.split = ipc::split_status::Failed{
              "Split tunnelling does not apply to IKEv2: every app uses the VPN"};
        }
        return ipc::tunnel_state::Connected{std::move(info)};
      }
      // Connected without a held lease has no endpoint to describe, so it is shown as Connecting.
      [[fallthrough]];
    case VpnStatus::Connecting:
    case VpnStatus::Reasserting:
      return ipc::tunnel_state::Connecting{location};
    case VpnStatus::Disconnecting:
      return ipc::tunnel_state::Disconnecting{};
    case VpnStatus::Invalid:
    case VpnStatus::Disconnected:
      break;
  }
  return std::nullopt;
}

asio::awaitable<void> stop(Link& link) {
  auto handle = link::ikev2(link);
  if (!handle) co_return;
  // Stays set through the stop request and the wait after it, and is cleared even if the stop
  // failed or the wait ran out.
  link.lock_state()->vpn_op_running = true;
  auto stopped = co_await handle->stop();
  if (!stopped) base::log::warn(kLinkLog, "stopping IKEv2: {}", stopped.error());
  co_await wait_for_status(
      link, [&] { return link.lock_state()->ikev2_status; },
      [](VpnStatus status) { return !is_active(status); });
  link.lock_state()->vpn_op_running = false;
}

asio::awaitable<void> release_lease(Link& link, std::string token) {
  auto handle = link::ikev2(link);
  std::optional<desktop_link::Ikev2Held> lease;
  {
    auto state = link.lock_state();
    // Takes the lease out in one step under the lock, so two concurrent calls cannot both release
    // it. The file is saved before the release is awaited.
    lease = std::exchange(state->file.ikev2, std::nullopt);
  }
  if (!lease) co_return;
  link.save_link_file();
  if (handle) co_await handle->release(std::move(*lease), std::move(token));
}

asio::awaitable<void> disconnect(Link& link) {
  if (!link::ikev2(link)) co_return;
  bool in_use = false;
  {
    auto state = link.lock_state();
    in_use = is_active(state->ikev2_status) || state->file.ikev2.has_value();
  }
  // The connection is stopped before its lease is given back.
  if (in_use) co_await stop(link);
  if (auto token = link.bridge().token()) {
    co_await release_lease(link, std::move(*token));
    co_return;
  }
  // Without a token the lease cannot be handed back through release_lease, so it is only forgotten
  // locally.
  link.lock_state()->file.ikev2.reset();
  link.save_link_file();
}

}  // namespace ikev2

namespace link {

ipc::TunnelState visible_state(Link& link) {
  if (auto ikev2_state = ikev2::view(link)) return std::move(*ikev2_state);
  auto state = link.lock_state();
  if (is_active(state->tunnel_status)) {
    // The status alone carries no connection details, so an active tunnel is shown as Connecting
    // with the saved location.
    return ipc::tunnel_state::Connecting{state->file.location.value_or("")};
  }
  if (state->tunnel_status == VpnStatus::Disconnecting) return ipc::tunnel_state::Disconnecting{};
  return ipc::tunnel_state::Disconnected{};
}

void set_tunnel_state(Link& link, ipc::TunnelState new_state) {
  auto order = link.hold_emit_order();
  {
    auto state = link.lock_state();
    if (state->tunnel_state == new_state) return;
    // Copied here because the emit below still needs the value and moves it.
    state->tunnel_state = new_state;
  }
  link.window().emit(desktop_link::kServiceEvent,
                     json::write(ipc::Event(ipc::event::StateChanged{std::move(new_state)})));
}

LinkError link_error_of(const native_vpn::NativeError& error) {
  if (error.denied()) return LinkError::PermissionDenied{};
  return LinkError::Failed{error.text()};
}

asio::awaitable<Result<ipc::TunnelState, LinkError>> disconnect(Link& link) {
  co_await ikev2::disconnect(link);
  auto stopped = co_await link.bridge().stop();
  // A failed stop returns before the wait, so neither the stored session nor the published state
  // changes here.
  if (!stopped) co_return unexpected(link_error_of(stopped.error()));
  co_await wait_for_status(
      link, [&] { return link.lock_state()->tunnel_status; }, down);
  // Read again because the wait may have run out; a tunnel that is not down keeps its session
  // open.
  if (down(link.lock_state()->tunnel_status)) end_stored_session(link);
  auto state = visible_state(link);
  set_tunnel_state(link, state);
  co_return state;
}

asio::awaitable<ipc::TunnelState> current_state(Link& link) {
  if (auto ikev2_state = ikev2::view(link)) co_return std::move(*ikev2_state);
  ipc::Request request = ipc::request::GetState{};
  auto answer = co_await link.request(std::move(request));
  if (answer) {
    if (auto* state = std::get_if<ipc::response::State>(&*answer))
      co_return std::move(state->state);
  }
  // Reached when the request fails or the answer is of another kind.
  co_return visible_state(link);
}

}  // namespace link
}  // namespace qv::desktop_vpn
