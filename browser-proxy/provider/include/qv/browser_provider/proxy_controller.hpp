#pragma once

// The running browser proxy: feeds the engine its triggers one at a time, publishes the
// engine's answer to the flow side as a snapshot (policy, credential, relay hop), keeps the
// runtime heartbeat, the health and renewal timers, follows the network path and serves the
// sync's wait for applied settings.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "qv/base/clock.hpp"
#include "qv/base/queue.hpp"
#include "qv/browser_core/browser_identity.hpp"
#include "qv/browser_core/shared_store.hpp"
#include "qv/browser_core/signal.hpp"
#include "qv/browser_core/state_records.hpp"
#include "qv/browser_provider/engine.hpp"
#include "qv/browser_provider/exit_relay.hpp"
#include "qv/browser_provider/tcp_session.hpp"
#include "qv/browser_proxy_core/tunnel_scheduler.hpp"
#include "qv/netext/app_proxy.hpp"
#include "qv/netext/path_monitor.hpp"

namespace qv::browser_provider {

struct ControllerSetup {
  // Where the controller's strand, its timers and the engine run.
  asio::any_io_executor executor;
  browser_core::SharedStore store;
  std::shared_ptr<browser_core::BrowserIdentity> identity;
  std::string version;
  EngineClients clients;
  // The continuous clock of timers and waits (the boot clock in the daemon); outlives the
  // controller.
  base::Clock* clock = nullptr;
  // The wall clock of the runtime record and of renewal dates; outlives the controller.
  const base::WallClock* wall = nullptr;
  std::shared_ptr<browser_core::RandomSource> random = browser_core::system_random();
  // The group's notify folder: the settings notification is observed there and the runtime
  // notification posted there; none: neither.
  std::optional<std::filesystem::path> notify_folder{};
  std::filesystem::path machine_id_file = "/etc/machine-id";
};

// What the flow side reads, copied whole.
struct ControllerSnapshot {
  browser_proxy_core::ProxyPolicy policy;
  std::optional<browser_core::Credential> credential;
  std::shared_ptr<ExitRelay> relay;
  // Rises by one at every change of exit.
  std::uint64_t generation = 0;
};

// Every public member is safe from any thread.
class ProxyController final : public SessionController,
                              public std::enable_shared_from_this<ProxyController> {
 public:
  static constexpr auto kHealthEvery = std::chrono::seconds(60);
  static constexpr auto kHeartbeatEvery = std::chrono::seconds(30);
  static constexpr auto kSweepEvery = std::chrono::seconds(2);
  static constexpr auto kRenewNoSooner = std::chrono::seconds(5);
  static constexpr auto kVerifyNoMoreThanEvery = std::chrono::seconds(10);
  static constexpr auto kSyncWait = std::chrono::seconds(12);

  static std::shared_ptr<ProxyController> create(ControllerSetup setup);
  ~ProxyController() override;

  // Starts the trigger loop, the settings observer and the timers, then feeds `settings`.
  void start();
  // Stops everything in order and closes every session; waits for the controller's strand
  // unless called on it (so never from a thread its executor needs to get there). Triggers
  // fed afterwards are dropped. A second call does nothing.
  void stop();
  // The same without waiting: `done`, when given, runs on the strand once stopped.
  void requestStop(std::function<void()> done = {});

  // Feeds one trigger (the provider's wake feeds `renew`).
  void feed(Trigger trigger);
  // A path update of the host's monitor: refreshes `vpnActive`, then feeds `network`.
  void pathChanged(const netext::Path& path);
  // Whether a path runs first through a VPN tunnel interface.
  static bool vpnActive(const netext::Path& path);

  // Stores the request's settings when they differ from the stored ones and waits (at most
  // `timeout`) until the engine has applied them; then the store's snapshot.
  asio::awaitable<browser_core::ProviderSnapshot> sync(browser_core::ProviderSyncRequest request,
                                                       base::Clock::Duration timeout);
  // The same for callers without a coroutine: `done` runs once, on the controller's strand.
  void sync(browser_core::ProviderSyncRequest request, base::Clock::Duration timeout,
            std::function<void(browser_core::ProviderSnapshot)> done);

  // Decides one new flow of the browser: a TCP flow (udpIP none, udpPort 0) whose remote endpoint
  // is its destination, or a UDP flow with its first destination. True: the proxy took the flow
  // (relayed, held, connected straight or refused); false: it goes its own way. A taken TCP
  // flow is carried over a duplicate of its socket; a flow without one is declined.
  bool handle(std::shared_ptr<netext::AppProxyFlow> flow, std::optional<std::string> udpIP,
              std::uint16_t udpPort);

  // Called with the current policy at once, then on the strand after every engine pass; empty:
  // no more calls. Any thread.
  using PolicyListener = std::function<void(const browser_proxy_core::ProxyPolicy&)>;
  void setPolicyListener(PolicyListener listener);

  // The app-message answer: the stored runtime record's JSON, "null" without one.
  std::optional<std::string> diagnostics() const;

  ControllerSnapshot state() const;

  // SessionController
  asio::awaitable<bool> waitUntilHealthy(base::Clock::Duration timeout) override;
  std::shared_ptr<browser_proxy_core::TunnelScheduler> scheduler() override;
  SessionController::Snapshot snapshot() override;
  std::optional<base::Clock::Instant> lastRelaySuccess() override;
  void setLastRelaySuccess(base::Clock::Instant when) override;
  void relayFailed() override;
  SessionRegistry& sessions() override;
  base::Clock& clock() override;

  explicit ProxyController(ControllerSetup setup);

 private:
  struct Timers;

  static asio::awaitable<void> loop(std::weak_ptr<ProxyController> weak,
                                    base::QueueReceiver<Trigger> triggers);
  asio::awaitable<void> apply(Trigger trigger);
  // Takes the engine's answer into the snapshot; true when the exit changed.
  bool adopt(const EngineResult& result, Trigger trigger);
  // The strand-side members below run on the controller's strand only.
  void arm(base::Alarm& slot, base::Clock::Instant deadline, std::function<void()> onStrand);
  void repeat(base::Alarm Timers::*slot, base::Clock::Duration period,
              base::Clock::Instant deadline, void (ProxyController::*tick)());
  void startTimers();
  void healthTick();
  void heartbeat();
  void markIdleTunnels();
  void scheduleRenewal(std::optional<browser_core::Millis> at);
  void stopHere();
  // Tells the policy listener the current policy.
  void announcePolicy();
  // Any thread: delivers `trigger` after `seconds` (bounded to 0 s ... one day).
  void schedule(Trigger trigger, double seconds);

  ControllerSetup setup_;
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<browser_proxy_core::TunnelScheduler> scheduler_;
  SessionRegistry sessions_;
  std::unique_ptr<Engine> engine_;

  mutable std::mutex snapshotLock_;
  ControllerSnapshot snapshot_;

  // On the strand only.
  std::unique_ptr<browser_core::SignalObserver> observer_;
  std::unique_ptr<Timers> timers_;
  bool stopped_ = false;

  mutable std::mutex flagsLock_;
  std::optional<base::QueueSender<Trigger>> triggers_;
  std::optional<base::QueueReceiver<Trigger>> receiver_;
  bool stopping_ = false;
  bool vpnActive_ = false;
  PolicyListener policyListener_;
  std::optional<base::Clock::Instant> lastRelayFailure_;
  std::optional<base::Clock::Instant> lastRelaySuccess_;
};

}  // namespace qv::browser_provider
