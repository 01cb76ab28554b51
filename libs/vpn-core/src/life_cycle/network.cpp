// The network: reports of the host, the loss of the network under a live connection,
// auto-connect and the DNS warm-up.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <variant>

#include "life_cycle/detail.hpp"
#include "qv/base/duration_text.hpp"
#include "qv/base/log.hpp"
#include "qv/vpn_core/owner.hpp"

namespace qv::vpn_core {

using life_detail::kTarget;

namespace {

// Compares whole seconds, rounded down: 9.9 s elapsed does not reach a limit of 10 s.
bool at_least(base::Clock::Duration elapsed, std::chrono::seconds limit) {
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed) >= limit;
}

// Removes nothing but the scheme, so the URL must end with the host name.
std::string_view host_of(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.starts_with(kScheme)) url.remove_prefix(kScheme.size());
  return url;
}

// Logs how the look-up went and returns nothing, as it is run for its effect on later look-ups. It
// runs detached, so it owns its arguments, apart from the clock, which must outlive it.
asio::awaitable<void> look_up(std::shared_ptr<BlockingRunner> blocking, NameLookup lookup,
                              base::Clock& clock, std::string host) {
  const auto started = clock.now();
  auto op = life_detail::on_blocking(
      *blocking, [lookup = std::move(lookup), host] { return lookup(host, kWarmUpPort); });
  auto found = co_await std::move(op);
  if (!found) co_return;
  if (!*found) {
    base::log::info(kTarget, "looking {} up: {}", host, found->error());
    co_return;
  }
  base::log::info(kTarget, "looked {} up in {}", host, base::duration_text(clock.now() - started));
}

}  // namespace

// Being offline does not qualify under any choice. An open Wi-Fi network qualifies under all
// three, a secured one under AnyWifi and AnyNetwork.
bool auto_connect_allowed(ipc::AutoConnectNetworks networks, network::Kind kind) {
  using K = network::Kind;
  switch (networks) {
    case ipc::AutoConnectNetworks::UnsecuredWifi:
      return kind == K::OpenWifi;
    case ipc::AutoConnectNetworks::AnyWifi:
      return kind == K::SecuredWifi || kind == K::OpenWifi;
    case ipc::AutoConnectNetworks::AnyNetwork:
      return kind != K::None;
  }
  return false;
}

asio::awaitable<void> LifeCycle::network_changed(Owner& owner, Job::Network change) {
  base::log::info(kTarget, "network: {}", network::name(change.kind));
  // Updated first, so that the sockets renewed below and later attempts find the new network.
  binding_.set_underlying(network::Underlying{change.interface, change.kind});
  if (owner.active && owner.active->connection->wireguard()) {
    owner.active->connection->bump_sockets();
  }
  // Forced past the usual spacing, since a look-up made on the previous network may be of no use
  // on this one.
  warm_up_dns(owner, true);
  const auto now = services_.clock.now();
  if (owner.active && change.kind == network::Kind::None) {
    // Keeps the time of the first report, so repeated offline reports do not restart the count.
    if (!owner.offline_since) owner.offline_since = now;
  } else {
    owner.offline_since.reset();
  }
  if (change.kind != network::Kind::None && owner.retry && owner.retry->waiting_for_network) {
    // A retry that was waiting for the network becomes due at once instead of sitting out its
    // delay.
    owner.retry->due = now;
  }
  const bool idle = !owner.stored.wanted && !owner.active && !owner.attempt && !owner.retry;
  // Holds auto-connect back for a while after a disconnect, so that a network change does not undo
  // it straight away.
  const bool paused =
      owner.last_disconnect && !at_least(now - *owner.last_disconnect, kAutoConnectPause);
  if (idle && !paused && owner.settings.auto_connect &&
      auto_connect_allowed(owner.settings.auto_connect_networks, change.kind)) {
    co_await auto_connect(owner, "auto-connect");
  }
}

asio::awaitable<void> LifeCycle::network_gone(Owner& owner) {
  // Cleared even when the network has come back, in which case the connection is left alone.
  owner.offline_since.reset();
  if (!owner.active || online()) co_return;
  base::log::warn(kTarget, "the network is gone");
  co_await connection_lost(owner, true);
}

asio::awaitable<void> LifeCycle::auto_connect(Owner& owner, std::string_view why) {
  std::optional<std::string> location = owner.stored.location;
  if (const auto* target =
          std::get_if<ipc::auto_connect_target::Location>(&owner.settings.auto_connect_target)) {
    // A fixed target overrides the location used last.
    location = target->location;
  }
  std::optional<base::SecureString> token_read = co_await token(owner);
  if (!location || !token_read) {
    base::log::info(kTarget, "{}: no sign-in or no location to connect to", why);
    co_return;
  }
  // Saved before connecting. Once wanted is set, network_changed() no longer sees the owner as
  // idle and does not auto-connect again.
  owner.stored.wanted = true;
  owner.stored.location = location;
  owner.save_state();
  // Blocking comes before the attempt, so that traffic does not bypass the tunnel while it is
  // being made. A failed block is handled as another VPN holding the system.
  if (owner.settings.kill_switch) {
    const bool blocked = co_await block(owner, why);
    if (!blocked) {
      co_await another_vpn(owner);
      co_return;
    }
  }
  binding_.bind_underlying();
  base::log::info(kTarget, "{}: connecting to {}", why, *location);
  owner.set_state(ipc::tunnel_state::Connecting{*location});
  // Starting as attempt 1 of a series sends a temporary failure to reconnect_failed() rather than
  // connect_failed(). There is no reply because nobody asked for this connection.
  start_attempt(owner, Intent{std::move(*token_read), *location},
                reconnect::Series{1, services_.clock.now()}, Origin::Internal, std::nullopt);
}

void LifeCycle::warm_up_dns(Owner& owner, bool force) {
  if (owner.active || !online()) return;
  const auto now = services_.clock.now();
  if (!force && owner.last_warm_up && !at_least(now - *owner.last_warm_up, kWarmUpSpacing)) {
    return;
  }
  // Set before the look-up runs, so failed look-ups are spaced out like successful ones.
  owner.last_warm_up = now;
  asio::co_spawn(services_.executor,
                 look_up(services_.blocking, services_.lookup, services_.clock,
                         std::string(host_of(services_.api_url))),
                 asio::detached);
}

}  // namespace qv::vpn_core
