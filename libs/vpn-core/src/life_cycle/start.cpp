// Restoring the VPN: the first step of the serve loop, the system's own start of the tunnel
// and the settings adopted at the start.

#include <variant>

#include "life_cycle/detail.hpp"
#include "qv/base/log.hpp"
#include "qv/vpn_core/owner.hpp"

namespace qv::vpn_core {

using life_detail::kTarget;

// Picks up only a VPN that was still wanted. With the kill switch on, the block comes before the
// token is read, and Blocked stays as the state if reconnect_kept cannot start.
asio::awaitable<void> LifeCycle::resume(Owner& owner) {
  if (!owner.stored.wanted) co_return;
  base::log::info(kTarget, "the VPN was wanted when the last process ended");
  if (owner.settings.kill_switch) {
    const bool blocked = co_await block(owner, "restore after the process ended");
    if (blocked) owner.set_state(ipc::tunnel_state::Blocked{std::string(kEndedWithoutDisconnect)});
  }
  co_await reconnect_kept(owner, "resuming");
}

asio::awaitable<void> LifeCycle::system_start(Owner& owner) {
  // A connection, attempt or scheduled retry already serves the wish, so a second start changes
  // nothing.
  if (owner.active || owner.attempt || owner.retry) co_return;
  const auto* target =
      std::get_if<ipc::auto_connect_target::Location>(&owner.settings.auto_connect_target);
  // The configured location applies only to a fresh start; a VPN that was still wanted keeps its
  // previous location.
  if (!owner.stored.wanted && target) owner.stored.location = target->location;
  owner.stored.wanted = true;
  owner.save_state();
  if (owner.settings.kill_switch) {
    const bool blocked = co_await block(owner, "started by the system");
    if (!blocked) {
      co_await another_vpn(owner);
      co_return;
    }
  }
  co_await reconnect_kept(owner, "started by the system");
  // Reached without an attempt when the token or location was missing. The wish saved above is
  // then taken back, unless a Blocked state is to stay.
  if (!owner.attempt && !std::holds_alternative<ipc::tunnel_state::Blocked>(owner.state)) {
    co_await not_wanted(owner, ipc::tunnel_state::Disconnected{});
  }
}

asio::awaitable<void> LifeCycle::adopt(Owner& owner, ipc::Settings settings) {
  if (settings == owner.settings) co_return;
  base::log::info(kTarget, "the app's settings adopted at the start");
  owner.change_settings(std::move(settings));  // the answer goes nowhere
}

}  // namespace qv::vpn_core
