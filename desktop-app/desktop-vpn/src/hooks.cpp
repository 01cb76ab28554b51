/*
 * Fills a Vpn record with callbacks that forward to the link functions. Each call runs the lookup
 * afresh, so the hooks can be built before a link exists and follow whatever the lookup returns
 * later. Without a link they give a neutral answer, such as false, Disconnected or the default
 * kill switch, instead of failing.
 */
#include "qv/desktop_vpn/hooks.hpp"

#include "qv/desktop_vpn/connect.hpp"
#include "qv/desktop_vpn/settings.hpp"
#include "qv/desktop_vpn/sign_out.hpp"
#include "qv/desktop_vpn/tunnel_state.hpp"

namespace qv::desktop_vpn {
namespace {

// Each hook is a coroutine of its own with its arguments by value, so nothing it uses lives in
// the caller's closure.

std::optional<std::string> hook_last_location(const LinkLookup& lookup) {
  auto link = lookup();
  if (!link) return std::nullopt;
  return link->lock_state()->file.location;
}

// A missing location is answered with false, which covers a reconnect before any location was
// stored. The error's details are dropped; the caller learns only whether it worked.
asio::awaitable<bool> hook_connect(LinkLookup lookup, std::optional<std::string> location) {
  auto link = lookup();
  if (!link || !location) co_return false;
  auto connected = co_await link::connect(*link, std::move(*location));
  co_return connected.has_value();
}

asio::awaitable<void> hook_disconnect(LinkLookup lookup) {
  auto link = lookup();
  if (!link) co_return;
  // The hook returns nothing, so a failed disconnect is not passed on.
  auto ended = co_await link::disconnect(*link);
  (void)ended;
}

asio::awaitable<void> hook_sign_out(LinkLookup lookup) {
  auto link = lookup();
  if (!link) co_return;
  co_await desktop_vpn::sign_out(*link);
}

asio::awaitable<ipc::TunnelState> hook_state(LinkLookup lookup) {
  auto link = lookup();
  if (!link) co_return ipc::tunnel_state::Disconnected{};
  auto current = co_await link::current_state(*link);
  co_return current;
}

asio::awaitable<bool> hook_kill_switch(LinkLookup lookup) {
  auto link = lookup();
  // With no link to ask, the default settings answer, and they have the kill switch on.
  if (!link) co_return link::default_settings().kill_switch;
  auto settings = co_await link::fetch_settings(*link);
  co_return settings.kill_switch;
}

asio::awaitable<bool> hook_set_kill_switch(LinkLookup lookup, bool enabled) {
  auto link = lookup();
  if (!link) co_return false;
  auto changed = co_await link::set_kill_switch(*link, enabled);
  co_return changed.has_value();
}

}  // namespace

Vpn vpn_hooks(LinkLookup lookup) {
  Vpn vpn;
  vpn.last_location = [lookup] { return hook_last_location(lookup); };
  vpn.connect = [lookup](std::string location) {
    return hook_connect(lookup, std::move(location));
  };
  // The last location is read when the hook is called, not when the coroutine first runs.
  vpn.reconnect = [lookup] { return hook_connect(lookup, hook_last_location(lookup)); };
  vpn.disconnect = [lookup] { return hook_disconnect(lookup); };
  vpn.sign_out = [lookup] { return hook_sign_out(lookup); };
  vpn.state = [lookup] { return hook_state(lookup); };
  vpn.kill_switch = [lookup] { return hook_kill_switch(lookup); };
  vpn.set_kill_switch = [lookup](bool enabled) { return hook_set_kill_switch(lookup, enabled); };
  return vpn;
}

}  // namespace qv::desktop_vpn
