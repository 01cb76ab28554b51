#pragma once

// The split proxy's sessions as the system runs them: a start makes the session's
// Interception, its ProxySystem and its provider and calls `start_proxy`; intercepted flows go
// to the provider; the provider's completions, its cancel and the time limits move the status
// on; the end of a session removes the interception.
//
// Threads: every public operation runs on the service's thread, and so do the calls of start,
// stop and messages into the provider. Callbacks from other threads come back through the
// gate.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

#include "configuration_store.hpp"
#include "gate.hpp"
#include "qv/base/clock.hpp"
#include "qv/netext/interception.hpp"
#include "qv/netext/proxy_provider.hpp"
#include "session_controller.hpp"

namespace qv::netext {

class ProxyController final : public SessionController {
 public:
  struct Setup {
    asio::any_io_executor executor;
    std::shared_ptr<Gate> gate;
    base::Clock* clock = nullptr;
    ConfigurationStore* store = nullptr;
    ProxyProviderFactory make_provider;
    InterceptionFactory make_interception;
    std::shared_ptr<CodeVerifier> verifier;
    std::uint32_t socket_mark = base::kSocketMark;
    std::chrono::seconds start_timeout{60};
    std::chrono::seconds stop_timeout{30};
  };

  explicit ProxyController(Setup setup);
  ~ProxyController() override;

  Result<void, std::string> start(std::optional<nlohmann::json> options) override;

  // Stops a running session with `None`; `done` runs once no session is left.
  void shut_down(std::function<void()> done) { stop_for_shut_down(std::move(done)); }

 private:
  struct ProxySession;
  class SessionSystem;

  // The running session, while there is one.
  ProxySession& current() const;
  void on_started(std::uint64_t id, std::optional<ProviderError> error);
  void on_cancel(std::uint64_t id, std::optional<ProviderError> error);
  void end_session(std::optional<ProviderError> error) override;

  Setup setup_;
};

}  // namespace qv::netext
