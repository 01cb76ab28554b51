#pragma once

// What the tunnel's and the split proxy's controllers share: one session at a time over the
// stored configuration, its status and the last error told to the listeners, the session's
// alarms, and the steps of a stop. Each controller starts and ends its own sessions.
//
// Threads: every operation runs on the service's thread, and so do the calls into the
// provider. Callbacks from other threads come back through the gate.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "configuration_controller.hpp"
#include "configuration_store.hpp"
#include "gate.hpp"
#include "qv/base/clock.hpp"
#include "qv/netext/provider.hpp"
#include "status_publisher.hpp"

namespace qv::netext {

class SessionController : public ConfigurationController {
 public:
  // What the shared steps use of a controller's setup, and the words of its texts.
  struct Shared {
    asio::any_io_executor executor;
    std::shared_ptr<Gate> gate;
    base::Clock* clock = nullptr;
    ConfigurationStore* store = nullptr;
    std::chrono::seconds stop_timeout{30};
    std::string_view log;          // the log's name
    std::string_view what;         // "the tunnel": "stopping the tunnel (reason 1)"
    std::string_view status_what;  // names the configuration in the status log line
    std::string_view not_running;  // send_message's error while no session runs
  };

  Result<void, std::string> save_configuration(const TunnelConfiguration& configuration) override;
  Result<void, std::string> remove_configuration() override;
  Result<std::optional<TunnelConfiguration>, std::string> load_configuration() const override {
    return shared_.store->load();
  }
  void stop() override;
  void send_message(std::vector<std::uint8_t> data, MessageReply reply) override;
  StatusReport status() const override;
  std::uint64_t subscribe(Listener listener) override;
  void unsubscribe(std::uint64_t id) override;

 protected:
  // A running session as the shared steps see it; each controller's session adds its system
  // and provider.
  struct Session {
    virtual ~Session() = default;
    // The provider's part of the shared steps.
    virtual void set_provider_configuration(nlohmann::json configuration) = 0;
    virtual void stop_provider(StopReason reason, StopCompletion completion) = 0;
    virtual void handle_app_message(std::vector<std::uint8_t> data, MessageReply reply) = 0;

    std::uint64_t id = 0;
    VpnStatus status = VpnStatus::Connecting;
    base::Alarm deadline;
    // Kept as the last disconnect error when the stop under way completes.
    std::optional<ProviderError> stop_error;
  };

  explicit SessionController(Shared shared) : shared_(std::move(shared)) {}

  // Ends the session: its deadline, system and provider go, `error` becomes the last error.
  virtual void end_session(std::optional<ProviderError> error) = 0;
  // After a save or a removal has been published.
  virtual void configuration_changed() {}

  void begin_stop(StopReason reason, std::optional<ProviderError> error);
  void on_stopped(std::uint64_t id);
  // Stops a running session with `None`; `done` runs once no session is left.
  void stop_for_shut_down(std::function<void()> done);
  bool is_current(std::uint64_t id) const;
  void set_status(VpnStatus status);
  void publish();
  base::Alarm alarm_in(std::chrono::seconds delay, std::function<void(std::uint64_t)> fn);

  const Shared shared_;
  std::unique_ptr<Session> session_;
  std::uint64_t next_session_id_ = 1;
  std::optional<ProviderError> last_error_;
  StatusPublisher publisher_;
  std::function<void()> on_idle_;
};

}  // namespace qv::netext
