#pragma once

// The tunnel's sessions as the system runs them: a start makes the session's TunnelNetwork,
// its TunnelSystem and its provider, and calls the provider; the provider's completions,
// cancels and the time limits move the status on; the end of a session destroys all three.
//
// On-Demand: at each save, path change, session end and service start, the stored
// configuration's first rule that matches the path may start the tunnel (a system start, no
// options), stop it, or do nothing; its starts keep the pause of StartPacing. While On-Demand
// is armed with "include all networks", the block between sessions is held.
//
// Threads: every public operation runs on the service's thread (the executor given), and so
// does every call into the provider. Callbacks from other threads come back through the gate.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "configuration_store.hpp"
#include "gate.hpp"
#include "on_demand.hpp"
#include "qv/base/clock.hpp"
#include "qv/netext/provider.hpp"
#include "qv/netext/service_host.hpp"
#include "qv/netext/vpn_status.hpp"
#include "running_marker.hpp"
#include "session_controller.hpp"
#include "session_system.hpp"
#include "settings_worker.hpp"

namespace qv::netext {

class TunnelController final : public SessionController {
 public:
  struct Setup {
    asio::any_io_executor executor;
    std::shared_ptr<Gate> gate;
    base::Clock* clock = nullptr;
    ConfigurationStore* store = nullptr;
    ProviderFactory make_provider;
    TunnelNetworkFactory make_network;
    TunnelNetworkOptions network;
    std::chrono::seconds start_timeout{60};
    std::chrono::seconds stop_timeout{30};
    // Exists while a session runs ("" marks nothing).
    std::filesystem::path running_marker;
    // On-Demand's path, and the block between sessions (either may be empty).
    PathWatcherFactory watch_path;
    BlockHolder hold_block;
  };

  explicit TunnelController(Setup setup);
  ~TunnelController() override;

  // Starts a session, or starts the running session's provider again.
  Result<void, std::string> start(std::optional<nlohmann::json> options) override;

  // The machine is about to sleep: a running session's provider is told, and `done` is its
  // completion; otherwise `done` runs at once.
  void will_sleep(std::function<void()> done);
  // Wakes the provider that was told of the sleep.
  void did_wake();

  // Starts the tunnel again as a system start (no options) when a session was running as
  // the last process ended.
  void resume_after_restart();

  // Starts following the path; On-Demand decides with its first report. At service start,
  // after resume_after_restart.
  void start_on_demand();

  // Stops a running session with `None`; `done` runs once no session is left. On-Demand acts
  // no more. With the kill switch on, the session's block stays and the next start resumes
  // the tunnel; otherwise everything is restored.
  void shut_down(std::function<void()> done);

 private:
  struct TunnelSession;

  // The running session, while there is one.
  TunnelSession& current() const;
  Result<void, std::string> begin_session(std::optional<nlohmann::json> options,
                                          const TunnelConfiguration& configuration);
  void call_start(std::optional<nlohmann::json> options);
  void on_started(std::uint64_t id, std::optional<ProviderError> error);
  void on_start_timeout(std::uint64_t id);
  void on_cancel(std::uint64_t id, std::optional<ProviderError> error);
  void on_reasserting(std::uint64_t id, bool reasserting);
  void end_session(std::optional<ProviderError> error) override;
  void configuration_changed() override { follow_on_demand(); }
  void on_path(const Path& path);
  // Holds or releases the block, then takes On-Demand's step.
  void follow_on_demand();
  void update_block(const std::optional<TunnelConfiguration>& configuration);
  void set_block(const std::optional<HeldBlock>& block);

  Setup setup_;
  RunningMarker running_;
  bool shutting_down_ = false;

  std::unique_ptr<PathMonitor> path_monitor_;
  std::optional<Path> path_;
  StartPacing pacing_;
  base::Alarm pacing_alarm_;
  // What was last asked of the block holder; none: the block as the last process left it.
  std::optional<std::optional<HeldBlock>> block_;
};

}  // namespace qv::netext
