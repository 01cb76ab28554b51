#pragma once

// The connection life cycle: attempts and their end, closing connections and handing their
// peers back, the user's disconnect, another VPN app, the restore at start, reconnect series,
// network loss, the health check, the kill-switch block, auto-connect and the DNS warm-up.
//
// Threads: every operation runs on the owner's task and touches the owner's fields through
// the `Owner&` it is given. The attempt's task, the close of a connection, the release of a
// peer and the DNS warm-up run as tasks of their own on `executor`; they share only the
// connector, the host's interfaces, the blocking runner and the clock, which outlive them.
// Work that blocks (host calls, closing, the probe, name lookups) goes to the blocking runner.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qv/base/clock.hpp"
#include "qv/base/result.hpp"
#include "qv/base/secure_buffer.hpp"
#include "qv/brand/brand.hpp"
#include "qv/ipc/problem.hpp"
#include "qv/ipc/settings.hpp"
#include "qv/vpn/error.hpp"
#include "qv/vpn/policy.hpp"
#include "qv/vpn_core/binding.hpp"
#include "qv/vpn_core/connector.hpp"
#include "qv/vpn_core/connector_interface.hpp"
#include "qv/vpn_core/host_platform.hpp"

namespace qv::vpn_core {

inline constexpr std::chrono::seconds kNetworkRecheck{3};
inline constexpr std::chrono::seconds kGiveUpLimit{120};
inline constexpr std::chrono::seconds kProbeTimeout{2};
inline constexpr std::uint32_t kProbeMisses = 3;
inline constexpr std::chrono::seconds kAutoConnectPause{30};
inline constexpr std::chrono::seconds kWarmUpSpacing{240};
inline constexpr std::uint16_t kWarmUpPort = 443;

// Runs work that may block away from the core's workers.
class BlockingRunner {
 public:
  virtual ~BlockingRunner() = default;

  // Runs `work` and resumes the caller on its own executor once it returned. False when the
  // work ended abnormally, or when the wait was cancelled (the work then runs on).
  virtual asio::awaitable<bool> run(std::move_only_function<void()> work) = 0;
};

// A runner over the run time's blocking pool, which outlives it.
std::shared_ptr<BlockingRunner> pool_runner(asio::thread_pool& pool);

// A blocking look-up of (host name, port) with the system's resolver; the failure's text.
using NameLookup =
    std::function<Result<void, std::string>(std::string_view host, std::uint16_t port)>;

// The system's resolver (getaddrinfo), for the DNS warm-up.
Result<void, std::string> system_name_lookup(std::string_view host, std::uint16_t port);

// What the life cycle is built over. Every part outlives the tasks it starts.
struct LifeCycleServices {
  std::shared_ptr<PhaseConnector> connector;
  std::shared_ptr<host::Interfaces> interfaces;
  asio::any_io_executor executor;
  std::shared_ptr<BlockingRunner> blocking;
  base::Clock& clock;
  NameLookup lookup = system_name_lookup;
  // The VPN API's base URL; its host name is warmed up.
  std::string api_url = std::string(brand::kBrand.vpn_api_url);
};

// The problem code that the app shows for `error`; `online` tells a missing network from an
// unreachable service.
ipc::Problem problem_of(const vpn::Error& error, bool online);

// The code's text as the protocol writes it, e.g. "server_not_responding".
std::string_view problem_name(ipc::Problem problem);

// Permanent errors end the VPN at once: `RequiresV2`, and `Middleware` of an `Http` answer
// with status 400, 401 or 403.
bool is_permanent(const vpn::Error& error);

// Whether auto-connect may start on a network of `kind`.
bool auto_connect_allowed(ipc::AutoConnectNetworks networks, network::Kind kind);

// The transport policy of an attempt under `settings`.
vpn::TransportPolicy attempt_policy(const ipc::Settings& settings);

// Hands `issued` back at most three times, pausing 2 and then 5 seconds after a failure.
asio::awaitable<void> release_peer(std::shared_ptr<PhaseConnector> connector, base::Clock& clock,
                                   base::SecureString token, vpn::Issued issued);

class LifeCycle final : public ConnectorInterface {
 public:
  explicit LifeCycle(LifeCycleServices services);

  // Restore and start.
  asio::awaitable<void> resume(Owner& owner) override;
  asio::awaitable<void> system_start(Owner& owner) override;
  asio::awaitable<void> adopt(Owner& owner, ipc::Settings settings) override;

  // Attempts.
  void start_attempt(Owner& owner, Intent intent, Reconnect reconnect, Origin origin,
                     std::optional<Reply> reply) override;
  asio::awaitable<void> attempt_ended(Owner& owner, AttemptResult result) override;
  asio::awaitable<void> stop_attempt(Owner& owner) override;
  asio::awaitable<void> redo(Owner& owner, bool keep_issued) override;
  // The end of a failed first connect; `problem` names its cause.
  asio::awaitable<void> connect_failed(Owner& owner, vpn::Error error, ipc::Problem problem);

  // Teardown.
  vpn::Issued close(Owner& owner, Active active, std::optional<std::string> keep) override;
  asio::awaitable<void> close_replaced(Owner& owner, const AttemptResult& result);
  void keep_until_replaced(Owner& owner, Active active) override;
  void release_issued(Owner& owner) override;
  void forget_issued(Owner& owner, const std::string& key) override;
  asio::awaitable<void> disconnect(Owner& owner) override;
  asio::awaitable<void> not_wanted(Owner& owner, ipc::TunnelState final_state) override;
  asio::awaitable<void> another_vpn(Owner& owner);

  // Reconnects.
  asio::awaitable<void> connection_lost(Owner& owner, bool network_gone);
  void wait_for_network(Owner& owner, Intent intent, std::uint64_t attempt);
  asio::awaitable<void> retry_now(Owner& owner) override;
  asio::awaitable<void> reconnect_failed(Owner& owner, Intent intent, base::Clock::Instant since,
                                         std::uint64_t attempt, vpn::Error error);
  asio::awaitable<void> reconnect_kept(Owner& owner, std::string_view why);

  // The network, auto-connect and DNS.
  asio::awaitable<void> network_changed(Owner& owner, Job::Network change) override;
  asio::awaitable<void> network_gone(Owner& owner) override;
  asio::awaitable<void> auto_connect(Owner& owner, std::string_view why);
  void warm_up_dns(Owner& owner, bool force) override;

  // The kill-switch block and the binding.
  asio::awaitable<bool> block(Owner& owner, std::string_view why) override;
  void bind_underlying(Owner& owner) override;
  network::Binding& binding() { return binding_; }

  // The health of the live connection.
  asio::awaitable<void> check_health(Owner& owner) override;

 private:
  bool online() const { return binding_.underlying().online(); }
  // The sign-in token from the host, read on the blocking runner.
  asio::awaitable<std::optional<base::SecureString>> token(Owner& owner);
  // Closes the replaced connection, if any, releasing its peer.
  void close_replaced_quietly(Owner& owner);

  LifeCycleServices services_;
  network::Binding binding_;
};

// The real life cycle, for the start-up.
std::unique_ptr<ConnectorInterface> make_life_cycle(LifeCycleServices services);

}  // namespace qv::vpn_core
