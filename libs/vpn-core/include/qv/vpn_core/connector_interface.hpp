#pragma once

// What the connection owner asks of the connection life cycle: starting, ending and
// restoring attempts, the kill-switch block, reconnects, the network and the health check.
// The owner keeps all connection state; these operations run inside the owner's task and
// read and write the owner's fields through the `Owner&` they are given. Tests put a fake
// in place of the real life cycle.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qv/api/connect_request.hpp"
#include "qv/base/cancel.hpp"
#include "qv/base/clock.hpp"
#include "qv/base/one_shot.hpp"
#include "qv/ipc/connection_state.hpp"
#include "qv/ipc/settings.hpp"
#include "qv/ipc/split_tunnel.hpp"
#include "qv/vpn/error.hpp"
#include "qv/vpn_core/connection.hpp"
#include "qv/vpn_core/job.hpp"

namespace qv::vpn_core {

class Owner;

// The wish to be connected that a connect request or a reconnect carries.
struct Intent {
  std::string token;  // the sign-in token; never logged
  std::string location;

  // The connect request for the service, with the filters of the settings.
  api::ConnectRequest request(const ipc::Filters& filters) const;
};

// How an attempt ended: the new connection, or the failure.
struct AttemptEnd {
  std::shared_ptr<Connection> connection;
  std::optional<vpn::Error> error;
};

// A running attempt: its task's result, and the signal that stops it.
struct Attempt {
  base::OneShotReceiver<AttemptEnd> result;
  base::CancelSource cancel;
};

// A scheduled reconnect.
struct Retry {
  base::Clock::Instant due;
  Intent intent;
};

// The host's split-tunnel rules.
class SplitRules {
 public:
  virtual ~SplitRules() = default;

  // The host's text when it refuses these rules; none when it accepts them.
  virtual std::optional<std::string> split_refused(const ipc::SplitTunnel& rules) = 0;
  virtual void set_rules(const ipc::SplitTunnel& rules) = 0;
};

class ConnectorInterface {
 public:
  virtual ~ConnectorInterface() = default;

  // Restores what the last process left; the serve loop's first step.
  virtual asio::awaitable<void> resume(Owner& owner) = 0;
  // Warms up DNS; without `force` only when the last warm-up is old enough.
  virtual void warm_up_dns(Owner& owner, bool force) = 0;

  // Stops the running attempt, if any, and waits for its end.
  virtual asio::awaitable<void> stop_attempt(Owner& owner) = 0;
  // Starts an attempt for `intent`, setting the owner's `attempt`. A reply, when given, is
  // answered when the attempt ends.
  virtual void start_attempt(Owner& owner, Intent intent, bool reconnect,
                             std::optional<Reply> reply) = 0;
  virtual asio::awaitable<void> attempt_ended(Owner& owner, AttemptEnd end) = 0;

  // The user's disconnect.
  virtual asio::awaitable<void> disconnect(Owner& owner) = 0;
  // Closes a connection and hands its issued peer back.
  virtual asio::awaitable<void> close(Owner& owner, std::shared_ptr<Connection> connection) = 0;
  // Forgets the remembered issued peer when it is that of `active` (else of `replaced`),
  // then hands any still remembered one back.
  virtual void release_issued(Owner& owner) = 0;
  // Keeps a connection carrying traffic until the running attempt ends.
  virtual void keep_until_replaced(Owner& owner, std::shared_ptr<Connection> connection) = 0;
  // Makes the VPN not wanted and publishes `final_state`.
  virtual asio::awaitable<void> not_wanted(Owner& owner, ipc::TunnelState final_state) = 0;
  // Makes the connection again, with the settings as they are now.
  virtual asio::awaitable<void> redo(Owner& owner, bool keep_issued) = 0;
  // Binds the core's sockets to the underlying interface.
  virtual void bind_underlying(Owner& owner) = 0;

  // The kill-switch block; false only when another VPN app holds the system's VPN.
  virtual asio::awaitable<bool> block(Owner& owner, std::string_view why) = 0;

  virtual asio::awaitable<void> system_start(Owner& owner) = 0;
  virtual asio::awaitable<void> adopt(Owner& owner, ipc::Settings settings) = 0;
  virtual asio::awaitable<void> network_changed(Owner& owner, Job::Network change) = 0;
  virtual asio::awaitable<void> network_gone(Owner& owner) = 0;
  virtual asio::awaitable<void> retry_now(Owner& owner) = 0;
  virtual asio::awaitable<void> check_health(Owner& owner) = 0;
};

}  // namespace qv::vpn_core
