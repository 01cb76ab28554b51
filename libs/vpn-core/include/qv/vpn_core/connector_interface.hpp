#pragma once

// What the connection owner asks of the connection life cycle: starting, ending and
// restoring attempts, closing connections and handing their peers back, the kill-switch
// block, reconnects, the network and the health check. The owner keeps all connection
// state; these operations run inside the owner's task and read and write the owner's fields
// through the `Owner&` they are given. Tests put a fake in place of the real life cycle.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qv/api/connect_request.hpp"
#include "qv/base/cancel.hpp"
#include "qv/base/clock.hpp"
#include "qv/base/one_shot.hpp"
#include "qv/base/secure_buffer.hpp"
#include "qv/ipc/connection_state.hpp"
#include "qv/ipc/settings.hpp"
#include "qv/ipc/split_tunnel.hpp"
#include "qv/vpn/error.hpp"
#include "qv/vpn/issued.hpp"
#include "qv/vpn_core/connection.hpp"
#include "qv/vpn_core/job.hpp"

namespace qv::vpn_core {

class Owner;

// The wish to be connected that a connect request or a reconnect carries.
struct Intent {
  base::SecureString token;  // the sign-in token; never logged
  std::string location;

  // The connect request for the service, with the filters of the settings.
  api::ConnectRequest request(const ipc::Filters& filters) const;

  friend bool operator==(const Intent&, const Intent&) = default;
};

// Who started an attempt: the core itself (reconnect, retry, restart, auto-connect, resume),
// or an app's connect request that waits for its answer.
enum class Origin { Internal, Request };

// What an attempt is to the reconnect rules.
namespace reconnect {
// A first connect: its failure is final.
struct None {
  friend bool operator==(const None&, const None&) = default;
};
// One attempt of a reconnect series: its number and the instant the series began.
struct Series {
  std::uint64_t attempt = 1;
  base::Clock::Instant since{};
  friend bool operator==(const Series&, const Series&) = default;
};
// A restart of a live connection with changed settings; its failure begins a series.
struct Restart {
  friend bool operator==(const Restart&, const Restart&) = default;
};
}  // namespace reconnect

using Reconnect = std::variant<reconnect::None, reconnect::Series, reconnect::Restart>;

// What an attempt's task hands back: the live connection, or the error that ended it.
using AttemptResult = vpn::Result<std::shared_ptr<Connection>>;

// The running attempt. Its task shares only the connector, the host and the cancel signal
// with the owner; everything else here is the owner's.
struct Attempt {
  Origin origin = Origin::Internal;
  std::optional<Reply> reply;  // present for Origin::Request until answered
  Intent intent;
  Reconnect reconnect;
  base::CancelSource cancel;
  // Settles when the task ends; dropped without a value only when the task failed abnormally.
  base::OneShotReceiver<AttemptResult> result;
};

// A live connection and the intent that made it.
struct Active {
  std::shared_ptr<Connection> connection;
  Intent intent;
};

// The last issued peer, remembered for reuse and release, with the token that obtained it.
struct IssuedPeer {
  vpn::Issued issued;
  base::SecureString token;
};

// The scheduled next attempt of a reconnect series.
struct Retry {
  Intent intent;
  base::Clock::Instant due{};
  base::Clock::Instant since{};  // the series' beginning, handed to the next attempt
  std::uint64_t attempt = 0;     // the attempt that failed last; the next one is one more
  bool waiting_for_network = false;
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
  // Warms up the system's DNS answer for the VPN API; without `force` only when the last
  // warm-up is old enough. Not waited for.
  virtual void warm_up_dns(Owner& owner, bool force) = 0;

  // Stops the running attempt, if any, and waits for its end.
  virtual asio::awaitable<void> stop_attempt(Owner& owner) = 0;
  // Starts an attempt for `intent`, setting the owner's `attempt`; only when none runs. With
  // Origin::Request, `reply` is answered when the attempt ends or is stopped.
  virtual void start_attempt(Owner& owner, Intent intent, Reconnect reconnect, Origin origin,
                             std::optional<Reply> reply) = 0;
  // The running attempt's task ended with `result`; the serve loop has taken `attempt`'s
  // receiver but left the record in place.
  virtual asio::awaitable<void> attempt_ended(Owner& owner, AttemptResult result) = 0;

  // The user's disconnect.
  virtual asio::awaitable<void> disconnect(Owner& owner) = 0;
  // Closes `active` in the background and gives its issued peer. `keep`: none releases the
  // peer, an empty text keeps it, a public key releases it unless it names the same peer.
  virtual vpn::Issued close(Owner& owner, Active active, std::optional<std::string> keep) = 0;
  // Hands the remembered issued peer back, if any.
  virtual void release_issued(Owner& owner) = 0;
  // Forgets the remembered issued peer (without release) when its public key is `key`.
  virtual void forget_issued(Owner& owner, const std::string& key) = 0;
  // Keeps a connection carrying traffic until the running attempt ends.
  virtual void keep_until_replaced(Owner& owner, Active active) = 0;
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
