#pragma once

// The proxy engine: on every trigger it reads the shared settings and brings the proxy in
// line with them (sign-out and device-code sign-in on request, session and catalogue, the
// exit and its credential, the connection check), keeps the runtime record and answers how
// the browser's flows are to be treated.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qv/base/clock.hpp"
#include "qv/browser_core/browser_identity.hpp"
#include "qv/browser_core/pairing_api.hpp"
#include "qv/browser_core/random_source.hpp"
#include "qv/browser_core/shared_store.hpp"
#include "qv/browser_core/state_records.hpp"
#include "qv/browser_provider/engine_clients.hpp"
#include "qv/browser_proxy_core/flow_decision.hpp"

namespace qv::browser_provider {

// Why the controller wakes the engine.
enum class Trigger { settings, health, renew, network, verify, pairPoll };

std::string_view to_text(Trigger trigger);

// The engine's answer to one trigger.
struct EngineResult {
  browser_proxy_core::ProxyPolicy policy;
  // Present only when connected.
  std::optional<browser_core::Credential> credential;
  // When to wake the engine with `renew`, in milliseconds since 1970 on the engine's wall
  // clock; none: no wake-up needed.
  std::optional<browser_core::Millis> renewAt;
};

struct EngineSetup {
  browser_core::SharedStore store;
  std::shared_ptr<browser_core::BrowserIdentity> identity;
  // The provider's version text, sent with the device-code sign-in.
  std::string version;
  // Delivers `trigger` to the controller after `seconds` (any value; the controller bounds it).
  std::function<void(Trigger trigger, double seconds)> schedule;
  EngineClients clients;
  // Outlives the engine.
  const base::WallClock* wall = nullptr;
  std::shared_ptr<browser_core::RandomSource> random = browser_core::system_random();
  // Where the runtime notification is posted; none posts nothing.
  std::optional<std::filesystem::path> notify_folder{};
  // The machine id behind the device facts of the sign-in.
  std::filesystem::path machine_id_file = "/etc/machine-id";
};

// Single owner: `apply` is awaited by one caller at a time, and `runtime()` is read only
// between its steps from the same strand.
class Engine {
 public:
  static constexpr std::string_view kDeviceName = "Quorvel VPN \u2014 Safari on macOS";

  // Drops every stored lease key: no lease survives a restart of the provider.
  explicit Engine(EngineSetup setup);

  // Never fails: whatever goes wrong ends in the runtime record and the result.
  asio::awaitable<EngineResult> apply(Trigger trigger, bool vpnActive);

  // The runtime record as kept in memory.
  const browser_core::RuntimeState& runtime() const { return runtime_; }

 private:
  asio::awaitable<EngineResult> run(Trigger trigger, bool vpnActive,
                                    const browser_core::SharedSettings& settings);
  // Session and catalogue from the service into the store.
  asio::awaitable<BrowserResult<void>> refresh(base::SecureString token);
  asio::awaitable<void> signOut();
  asio::awaitable<void> startPairing();
  asio::awaitable<void> pollPairing();
  EngineResult failed(const browser_core::BrowserFailure& error,
                      const browser_core::SharedSettings& settings);

  // Milliseconds since 1970 on the wall clock.
  browser_core::Millis now() const;
  void writeRuntime();
  // Asks the controller for the next poll of the pending code.
  void schedulePoll(std::int64_t interval);

  EngineSetup setup_;
  browser_core::Prover prover_;
  browser_core::SharedSettings applied_{};
  bool appliedOnce_ = false;
  browser_core::RuntimeState runtime_{};
  bool healthy_ = false;
  std::optional<browser_core::Millis> lastProbe_{};  // none: the distant past
  std::optional<browser_core::PairingStart> pairing_{};
  browser_core::Millis pairingExpires_ = 0;
};

}  // namespace qv::browser_provider
