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

#include "configuration_controller.hpp"
#include "configuration_store.hpp"
#include "gate.hpp"
#include "qv/base/clock.hpp"
#include "qv/netext/interception.hpp"
#include "qv/netext/proxy_provider.hpp"
#include "status_publisher.hpp"

namespace qv::netext {

class ProxyController final : public ConfigurationController {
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

  Result<void, std::string> save_configuration(const TunnelConfiguration& configuration) override;
  Result<void, std::string> remove_configuration() override;
  Result<std::optional<TunnelConfiguration>, std::string> load_configuration() const override {
    return setup_.store->load();
  }
  Result<void, std::string> start(std::optional<nlohmann::json> options) override;
  void stop() override;
  void send_message(std::vector<std::uint8_t> data, MessageReply reply) override;
  StatusReport status() const override;
  std::uint64_t subscribe(Listener listener) override;
  void unsubscribe(std::uint64_t id) override;

  // Stops a running session with `None`; `done` runs once no session is left.
  void shut_down(std::function<void()> done);

 private:
  struct Session;
  class SessionSystem;

  void on_started(std::uint64_t id, std::optional<ProviderError> error);
  void on_cancel(std::uint64_t id, std::optional<ProviderError> error);
  void begin_stop(StopReason reason, std::optional<ProviderError> error);
  void on_stopped(std::uint64_t id);
  void end_session(std::optional<ProviderError> error);
  bool is_current(std::uint64_t id) const;
  void set_status(VpnStatus status);
  void publish();
  base::Alarm alarm_in(std::chrono::seconds delay, std::function<void(std::uint64_t)> fn);

  Setup setup_;
  std::unique_ptr<Session> session_;
  std::uint64_t next_session_id_ = 1;
  std::optional<ProviderError> last_error_;
  StatusPublisher publisher_;
  std::function<void()> on_idle_;
};

}  // namespace qv::netext
