#pragma once

// What the system VPN service takes from its host besides its options: how a session's
// TunnelNetwork is made, the clock of its time limits and what tells it of the machine's
// sleep. `SystemVpnService::start` uses `TunnelNetwork::create`, the steady clock and
// logind's PrepareForSleep signal; tests hand in fakes.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qv/base/clock.hpp"
#include "qv/base/result.hpp"
#include "qv/netext/code_verifier.hpp"
#include "qv/netext/interception.hpp"
#include "qv/netext/path_monitor.hpp"
#include "qv/netext/service.hpp"
#include "qv/netext/tunnel_network.hpp"

namespace qv::netext {

using TunnelNetworkFactory = std::function<Result<std::unique_ptr<TunnelNetwork>, std::string>(
    const TunnelNetworkOptions& options)>;

// What a SleepWatcher calls, from any thread.
struct SleepHandlers {
  // The machine is about to sleep; calling `done` (once, from any thread) or dropping it lets
  // it go to sleep.
  std::function<void(std::function<void()> done)> will_sleep;
  std::function<void()> did_wake;
};

// Watches the machine's sleep while it lives.
class SleepWatcher {
 public:
  virtual ~SleepWatcher() = default;
};

// None when the machine does not tell about sleep; the service then never sends sleep or wake.
using SleepWatcherFactory = std::function<std::unique_ptr<SleepWatcher>(SleepHandlers handlers)>;

// Follows logind's PrepareForSleep signal on the system bus and holds a delay inhibitor so
// that the machine waits for `done`. None without a system bus or logind.
std::unique_ptr<SleepWatcher> watch_logind_sleep(SleepHandlers handlers);

// Starts following the machine's path for On-Demand; the handler runs on the monitor's thread.
using PathWatcherFactory =
    std::function<Result<std::unique_ptr<PathMonitor>, std::string>(PathMonitor::Handler handler)>;

// Arms the block held between sessions (the value says how) or, with none, disarms it
// (`arm_block`, `disarm_block`). Called on a thread that applies no settings meanwhile.
using BlockHolder = std::function<Result<void, std::string>(const TunnelNetworkOptions& network,
                                                            const std::optional<HeldBlock>& block)>;

struct ServiceHost {
  TunnelNetworkFactory make_network;
  // Outlives the service.
  base::Clock* clock = nullptr;
  // A stop that the provider does not complete within this bound ends the session anyway.
  std::chrono::seconds stop_timeout{30};
  SleepWatcherFactory watch_sleep;  // empty: sleep and wake are never sent
  // Run once at start, before listening: restores the system from the network state record
  // (`restore_tunnel_network`). Empty: nothing is restored.
  std::function<void(const TunnelNetworkOptions&)> restore_network;
  // The split proxy's interception of one session, and its code verifier. Empty: the split
  // proxy cannot start.
  InterceptionFactory make_interception;
  std::shared_ptr<CodeVerifier> code_verifier;
  // The path On-Demand follows. Empty: On-Demand never sees a path and so never acts.
  PathWatcherFactory watch_path;
  // The kill switch's block between sessions. Empty: no block is held.
  BlockHolder hold_block;
};

Result<std::unique_ptr<SystemVpnService>, std::string> start_system_vpn_service(
    ServiceOptions options, ServiceHost host);

}  // namespace qv::netext
