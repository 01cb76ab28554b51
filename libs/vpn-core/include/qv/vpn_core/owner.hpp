#pragma once

// The connection owner: the one task of the core that holds all connection state. Jobs
// reach it on the job queue and are handled one at a time; between jobs the serve loop
// waits on the queue, the running attempt, the reconnect deadline, the 5-second health tick
// (only while a connection is live) and the deadline 5 seconds after the network went away.
// What it learns it publishes on the core's event broadcast.
//
// Threads: every member is touched only from the owner's task (`serve`), including by the
// life-cycle operations it calls; nothing here takes a lock. Publishing and answering never
// wait.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv/base/broadcast.hpp"
#include "qv/base/clock.hpp"
#include "qv/ipc/connection_state.hpp"
#include "qv/ipc/event.hpp"
#include "qv/ipc/response.hpp"
#include "qv/ipc/settings.hpp"
#include "qv/ipc/split_tunnel.hpp"
#include "qv/ipc/statistics.hpp"
#include "qv/vpn_core/connector_interface.hpp"
#include "qv/vpn_core/host_platform.hpp"
#include "qv/vpn_core/job.hpp"
#include "qv/vpn_core/store.hpp"

namespace qv::vpn_core {

inline constexpr std::size_t kEventCapacity = 64;
inline constexpr std::size_t kHistoryLimit = 20;
inline constexpr std::chrono::seconds kTickPeriod{5};
inline constexpr std::chrono::seconds kNetworkLossGrace{5};

// The live session: the connections since the first success after none was live.
struct Session {
  std::vector<std::string> locations;  // each once, in the order of first use
  std::uint64_t started_at = 0;
  std::uint64_t rx_bytes = 0;  // of the session's connections closed or set aside
  std::uint64_t tx_bytes = 0;
};

// The host's parts that the owner calls, and the clocks it reads.
struct OwnerServices {
  ConnectorInterface& life_cycle;
  host::Platform& platform;
  SplitRules& split;
  base::Clock& clock;
  base::WallClock& wall_clock;
};

class Owner {
 public:
  // Loads the settings, hands the split rules and then the settings to the host, and loads
  // the stored state and the history (uncut).
  Owner(OwnerServices services, Store store, base::BroadcastSender<ipc::Event> events);

  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // The loop; completes when every sender of the queue is gone.
  static asio::awaitable<void> serve(std::unique_ptr<Owner> owner, JobReceiver jobs);

  // Handles one job to its end (the stop's done signal and the request's answer included).
  asio::awaitable<void> handle_job(Job job);
  // Carries out an app request and answers it (a connect that starts an attempt hands the
  // reply to the attempt).
  asio::awaitable<void> handle(ipc::Request request, Reply reply);

  // Seconds since 1970 from the wall clock.
  std::uint64_t now() const { return services_.wall_clock.unix_seconds(); }
  base::Clock& clock() const { return services_.clock; }
  host::Platform& platform() const { return services_.platform; }

  void notify(ipc::Notice notice);
  // Publishes a state that differs from the current one (shown to the host unless
  // disconnected); an equal state is dropped.
  void set_state(ipc::TunnelState next);

  ipc::Response state_response() const;
  ipc::Response settings_response() const;
  static ipc::Response analyzer_response();

  // Replaces the settings with `changed`, saves them, and on success tells the host and
  // announces them; the answer.
  ipc::Response change_settings(ipc::Settings changed);
  asio::awaitable<ipc::Response> set_kill_switch(bool enabled);
  asio::awaitable<ipc::Response> set_filters(ipc::Filters filters);
  ipc::Response set_split_tunnel(ipc::SplitTunnel rules);

  ipc::Statistics statistics() const;
  void count_traffic(Connection& connection);
  void session_uses(const std::string& location);
  void end_session();
  void save_state();
  void split_shown_again();

  // The system stops the tunnel; the wish to be connected survives unless `by_user`. A stop
  // not by the user also waits for the peers' releases, up to kStopReleaseBound from its start.
  asio::awaitable<void> system_stop(bool by_user);
  asio::awaitable<void> woke();

  // Connection state; see the class comment for who may touch it.
  std::optional<Attempt> attempt;
  std::optional<Active> active;
  std::optional<Active> replaced;  // kept up until the running attempt ends
  std::optional<IssuedPeer> issued;
  Store store;
  ipc::Settings settings;
  std::vector<ipc::PastSession> history;  // the most recent first
  State stored;
  std::optional<Retry> retry;
  std::optional<Session> session;
  ipc::TunnelState state = ipc::tunnel_state::Disconnected{};
  std::optional<base::Clock::Instant> last_disconnect;
  std::optional<base::Clock::Instant> offline_since;
  std::optional<base::Clock::Instant> last_warm_up;
  bool connected = false;

 private:
  // The answer of a request that needs no waiting; none for those that `handle` awaits.
  std::optional<ipc::Response> answer_at_once(ipc::Request& request);
  asio::awaitable<void> connect(ipc::request::Connect request, Reply reply);
  asio::awaitable<void> sign_out();
  asio::awaitable<ipc::Response> apply_kill_switch(bool enabled);
  asio::awaitable<ipc::Response> apply_filters(ipc::Filters filters);

  OwnerServices services_;
  base::BroadcastSender<ipc::Event> events_;
};

// The reason of the blocked state while the VPN is wanted and nothing connects.
inline constexpr std::string_view kEndedWithoutDisconnect =
    "The VPN connection ended without being disconnected";

ipc::SplitStatus split_status(const ipc::SplitTunnel& rules);

// The connected state's details of a new connection, connected at `now` (seconds since 1970).
ipc::ConnectionInfo connection_info(const Connection& connection, const ipc::SplitTunnel& rules,
                                    std::uint64_t now);

}  // namespace qv::vpn_core
