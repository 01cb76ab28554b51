/*
 * Holds the state of the VPN core and reports its changes. The constructor loads settings, wish
 * and history from the store. Setters go through change_settings, which checks, saves and
 * announces, and tunnel states go through set_state, which tells the platform and the event
 * channel. The life cycle works on the same owner: it moves connections in and out of it and must
 * count their traffic before closing them, so that end_session stores full totals.
 */
#include "qv/vpn_core/owner.hpp"

#include <algorithm>
#include <utility>

#include "qv/base/log.hpp"
#include "qv/base/text.hpp"
#include "qv/base/timer.hpp"
#include "qv/json/codec.hpp"
#include "qv/vpn_core/closing.hpp"
#include "qv/vpn_core/settings_bounds.hpp"

namespace qv::vpn_core {

namespace {
constexpr std::string_view kOwnerLog = "owner";

asio::awaitable<ipc::Response> unchanged(ipc::Response answer) {
  co_return answer;
}

}  // namespace

api::ConnectRequest Intent::request(const ipc::Filters& filters) const {
  return {location, filters.ad_block, filters.anti_malware, filters.family_safe_mode};
}

// Split tunnelling that is enabled without a single rule shows as Off.
ipc::SplitStatus split_status(const ipc::SplitTunnel& rules) {
  const bool any_rule = !rules.apps.empty() || !rules.domains.empty() || !rules.ip_ranges.empty();
  if (rules.enabled && any_rule) return ipc::split_status::Active{};
  return ipc::split_status::Off{};
}

ipc::ConnectionInfo connection_info(const Connection& connection, const ipc::SplitTunnel& rules,
                                    std::uint64_t now) {
  ipc::ConnectionInfo info;
  info.location = connection.location();
  const auto& endpoints = connection.issued().offer.endpoints;
  // An index past the endpoints leaves the server fields at their defaults, while location, split
  // status, transport and time are still filled in.
  if (connection.endpoint_index() < endpoints.size()) {
    const auto& endpoint = endpoints[connection.endpoint_index()].endpoint;
    info.server = endpoint.server;
    // The address the connection reports itself wins over the one in the offer.
    info.server_endpoint = connection.server_endpoint().value_or(endpoint.server_endpoint);
    info.internal_ipv4 = endpoint.internal_ip;
    base::for_each_piece(endpoint.dns, ',', [&](std::string_view piece) {
      info.dns_servers.emplace_back(base::trim_white_space(piece));
      return true;
    });
  }
  info.split = split_status(rules);
  info.transport = connection.transport();
  info.connected_at = now;
  return info;
}

// The split rules and the platform get the loaded settings here, without a SettingsChanged event,
// as nothing has changed yet.
Owner::Owner(OwnerServices services, Store store_in, base::BroadcastSender<ipc::Event> events)
    : store(std::move(store_in)), services_(services), events_(std::move(events)) {
  settings = store.settings();
  services_.split.set_rules(settings.split_tunnel);
  services_.platform.settings_changed(settings);
  stored = store.state();
  history = store.history();
}

void Owner::notify(ipc::Notice notice) {
  // Giving up is also told to the platform, and this must happen before the notice is moved into
  // the event.
  if (const auto* gave_up = std::get_if<ipc::notice::GaveUp>(&notice)) {
    services_.platform.gave_up(gave_up->detail, gave_up->problem);
  }
  events_.send(ipc::event::Notice{std::move(notice)});
}

// The single place that changes the shown state and keeps `connected` in step with it. An equal
// state is dropped without a log line or event, so callers may set it again freely.
void Owner::set_state(ipc::TunnelState next) {
  if (next == state) return;
  base::log::info(kOwnerLog, "state: {}", json::to_compact(next));
  state = std::move(next);
  connected = std::holds_alternative<ipc::tunnel_state::Connected>(state);
  // Disconnected is not shown through the platform; it goes out only as an event.
  if (!std::holds_alternative<ipc::tunnel_state::Disconnected>(state)) {
    services_.platform.show(state);
  }
  events_.send(ipc::event::StateChanged{state});
}

ipc::Response Owner::state_response() const {
  return ipc::response::State{state};
}

ipc::Response Owner::settings_response() const {
  return ipc::response::Settings{settings};
}

ipc::Response Owner::analyzer_response() {
  return ipc::response::Error{"the DI Didede Zoroduva did not answer", std::nullopt};
}

ipc::Response Owner::change_settings(ipc::Settings changed) {
  // Refused before anything changes, so the old settings stay in force.
  if (auto refused = settings_refusal(changed)) {
    base::log::warn(kOwnerLog, "settings refused: {}", *refused);
    return ipc::response::Error{std::move(*refused), std::nullopt};
  }
  settings = std::move(changed);
  auto saved = store.save_settings(settings);
  if (!saved) {
    std::string text = fmt::format("saving the settings: {}", saved.error());
    base::log::error(kOwnerLog, "{}", text);
    return ipc::response::Error{std::move(text), std::nullopt};
  }
  services_.platform.settings_changed(settings);
  events_.send(ipc::event::SettingsChanged{settings});
  return settings_response();
}

// An unchanged value is answered without saving or announcing anything. The comparison is made at
// the call itself, the rest only when the result is awaited.
asio::awaitable<ipc::Response> Owner::set_kill_switch(bool enabled) {
  if (enabled == settings.kill_switch) return unchanged(settings_response());
  return apply_kill_switch(enabled);
}

asio::awaitable<ipc::Response> Owner::apply_kill_switch(bool enabled) {
  ipc::Settings changed = settings;
  changed.kill_switch = enabled;
  ipc::Response answer = change_settings(std::move(changed));
  // With a connection, attempt or retry under way only the setting changes here; reconnect_failed
  // reads it when it next decides whether to give up. When idle, turning it off ends a Blocked
  // state and the wish with it, and turning it on blocks only if the VPN is still wanted.
  if (!active && !attempt && !retry) {
    if (!enabled && std::holds_alternative<ipc::tunnel_state::Blocked>(state)) {
      ipc::TunnelState final_state = ipc::tunnel_state::Disconnected{};
      co_await services_.life_cycle.not_wanted(*this, std::move(final_state));
    } else if (enabled && stored.wanted) {
      const bool blocked = co_await services_.life_cycle.block(*this, "kill switch turned on");
      if (blocked) set_state(ipc::tunnel_state::Blocked{std::string(kEndedWithoutDisconnect)});
    }
  }
  co_return answer;
}

asio::awaitable<ipc::Response> Owner::set_filters(ipc::Filters filters) {
  if (filters == settings.filters) return unchanged(settings_response());
  return apply_filters(filters);
}

asio::awaitable<ipc::Response> Owner::apply_filters(ipc::Filters filters) {
  ipc::Settings changed = settings;
  changed.filters = filters;
  ipc::Response answer = change_settings(std::move(changed));
  // The filters are part of the connect request built by Intent::request, so saving them is not
  // enough and the life cycle has to act on the change.
  co_await services_.life_cycle.redo(*this, false);
  co_return answer;
}

// New rules are handed to the split service directly, without a redo of the connection as for
// filters. A refusal comes before the comparison and leaves the rules in use alone.
ipc::Response Owner::set_split_tunnel(ipc::SplitTunnel rules) {
  if (auto refused = services_.split.split_refused(rules)) {
    return ipc::response::Error{std::move(*refused), std::nullopt};
  }
  if (rules == settings.split_tunnel) return settings_response();
  services_.split.set_rules(rules);
  ipc::Settings changed = settings;
  changed.split_tunnel = std::move(rules);
  ipc::Response answer = change_settings(std::move(changed));
  split_shown_again();
  return answer;
}

// The session's own totals cover only connections already counted by count_traffic, so the live
// counters are added to a copy. With 100 bytes counted and 40 on the live connection it reports
// 140, and the session itself stays at 100.
ipc::Statistics Owner::statistics() const {
  ipc::Statistics statistics;
  statistics.history = history;
  if (!session) return statistics;
  ipc::LiveSession live;
  live.started_at = session->started_at;
  live.locations = session->locations;
  live.rx_bytes = session->rx_bytes;
  live.tx_bytes = session->tx_bytes;
  if (active) {
    if (auto traffic = active->connection->peer_stats()) {
      live.rx_bytes += traffic->rx_bytes;
      live.tx_bytes += traffic->tx_bytes;
      live.tunnels.push_back(
          {active->connection->location(), traffic->rx_bytes, traffic->tx_bytes});
    }
  }
  statistics.session = std::move(live);
  return statistics;
}

// Adds a connection's full totals, so it must run just once for each, right before the close. A
// second call would count the same bytes again.
void Owner::count_traffic(Connection& connection) {
  if (!session) return;
  auto traffic = connection.peer_stats();
  if (!traffic) return;
  session->rx_bytes += traffic->rx_bytes;
  session->tx_bytes += traffic->tx_bytes;
}

// The first connection starts the session, and later ones join it. Each location is listed once,
// in the order of first use.
void Owner::session_uses(const std::string& location) {
  if (!session) session = Session{{}, now(), 0, 0};
  if (std::ranges::find(session->locations, location) == session->locations.end()) {
    session->locations.push_back(location);
  }
}

// Taking the session out first makes a second call harmless. The newest session goes to the front,
// so cutting to the limit drops the oldest ones.
void Owner::end_session() {
  if (!session) return;
  Session ended = std::move(*session);
  session.reset();
  history.insert(history.begin(), ipc::PastSession{std::move(ended.locations), ended.started_at,
                                                   now(), ended.rx_bytes, ended.tx_bytes});
  if (history.size() > kHistoryLimit) history.resize(kHistoryLimit);
  auto saved = store.save_history(history);
  if (!saved) base::log::error(kOwnerLog, "saving the sessions: {}", saved.error());
}

void Owner::save_state() {
  auto saved = store.save_state(stored);
  if (!saved) base::log::error(kOwnerLog, "saving the state: {}", saved.error());
}

// Sends the Connected state again with the new split status; if that status is the same, set_state
// drops it.
void Owner::split_shown_again() {
  const auto* shown = std::get_if<ipc::tunnel_state::Connected>(&state);
  if (!shown) return;
  ipc::tunnel_state::Connected again = *shown;
  again.info.split = split_status(settings.split_tunnel);
  set_state(std::move(again));
}

// A stop by the user is a full disconnect and ends the wish to be connected. Any other stop leaves
// stored.wanted alone, so resume can bring the VPN back later. It waits for the closes without a
// limit, but for the releases only within a bound.
asio::awaitable<void> Owner::system_stop(bool by_user) {
  if (by_user) {
    co_await services_.life_cycle.disconnect(*this);
    co_return;
  }
  const base::Clock::Instant began = services_.clock.now();
  auto& life = services_.life_cycle;
  co_await life.stop_attempt(*this);
  if (auto previous = std::exchange(replaced, std::nullopt)) {
    life.close(*this, std::move(*previous), std::nullopt);
  }
  if (auto live = std::exchange(active, std::nullopt)) {
    count_traffic(*live->connection);
    life.close(*this, std::move(*live), std::nullopt);
  }
  // The system makes the next session's TUN device only once this one's is let go.
  co_await closes_done(*this);
  // The process may end once the stop is answered, cutting a release short.
  const auto left = began + kStopReleaseBound - services_.clock.now();
  // The bound runs from the start of the stop: if stopping the attempt and closing took 2 s, 2 s
  // less are left here. Running out ends only the wait, as the release runs in a task of its own.
  auto op = base::within(services_.clock, left, releases_done(*this));
  auto released = co_await std::move(op);
  if (!released) {
    base::log::warn(kOwnerLog, "the stop goes on without the peer's release: not done in {} s",
                    kStopReleaseBound.count());
  }
  end_session();
  set_state(ipc::tunnel_state::Disconnected{});
}

asio::awaitable<void> Owner::woke() {
  base::log::info(kOwnerLog, "the device woke up");
  // Without a live connection only the health check runs.
  if (active) active->connection->bump_sockets();
  co_await services_.life_cycle.check_health(*this);
}

}  // namespace qv::vpn_core
