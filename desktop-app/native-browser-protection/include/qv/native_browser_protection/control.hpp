#pragma once

// The browser protection's native control behind the flat functions of
// qv/native_browser_protection/browser_protection.h: the browser proxy's activation through the
// extension manager, its configuration in the daemon's store, the state folder's settings, the
// runtime notification and the sync. Every wait is bounded on the system's clock. One control may
// be called from any number of threads at once.

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "qv/base/clock.hpp"
#include "qv/native_browser_protection/configurations.hpp"
#include "qv/sysext/extension_request.hpp"

namespace qv::native_browser_protection {

inline constexpr const char* kNoAnswer = "the system did not answer";

struct Waits {
  std::chrono::seconds properties{10};
  std::chrono::seconds activation{20};
  std::chrono::seconds load{20};
  std::chrono::seconds save{120};
  std::chrono::seconds reload{20};
  std::chrono::seconds remove{20};
};

// What the control works with; the machine's in safari_machine.hpp, fakes in tests.
struct SafariSystem {
  std::shared_ptr<sysext::ExtensionManager> extensions;
  std::shared_ptr<ProxyConfigurations> configurations;
  // The CFBundleVersion of the browser proxy inside the app's bundle; none when the bundle
  // lacks it.
  std::function<std::optional<std::string>()> in_app_version;
  // The state folder, resolved afresh; none without one.
  std::function<std::optional<std::filesystem::path>()> state_folder;
  // qv_safari_sync's work.
  std::function<bool()> sync;
  // Registers `handler` for the browser proxy's runtime notification, run on `executor`; the
  // result keeps the registration.
  std::function<std::shared_ptr<void>(asio::any_io_executor executor,
                                      std::function<void()> handler)>
      observe_runtime;
  // Starts the user's default web browser.
  std::function<void()> open_browser;
  base::Clock* clock = nullptr;
  const base::WallClock* wall = nullptr;
  // The alarms of the waits, the queued work and the notification's serial queue run here.
  asio::any_io_executor executor{};
  Waits waits{};
};

class SafariControl {
 public:
  struct Enabled {
    std::int32_t result = -1;  // 0 on, 1 on but awaiting approval, -1 failed
    std::optional<std::string> message;
    friend bool operator==(const Enabled&, const Enabled&) = default;
  };

  explicit SafariControl(SafariSystem system);
  ~SafariControl();
  SafariControl(const SafariControl&) = delete;
  SafariControl& operator=(const SafariControl&) = delete;

  std::int32_t extension_state();
  bool extension_seen();
  bool awaiting_approval();
  std::int32_t last_failure_code() const { return last_failure_code_; }
  std::int32_t status();
  Enabled enable();
  void start_if_ready();
  void resume();
  void disable();
  bool sync();
  // Queue their work and return.
  void open_browser();
  void open_approval();

  class Activation;

 private:
  struct Activated {
    std::int32_t result = -1;
    std::optional<std::string> message;
  };
  Activated activate();
  std::shared_ptr<Activation> submit_activation();
  std::optional<netext::TunnelConfiguration> load(std::chrono::seconds limit);
  std::optional<netext::VpnStatus> connection_status();
  // The connection is invalid or disconnected (an unanswered status counts as invalid).
  bool idle();
  void start_if_idle();
  void observe_once();
  void mark_not_desired();

  SafariSystem system_;
  std::mutex mutex_;
  std::shared_ptr<Activation> current_;     // under mutex_
  std::shared_ptr<void> runtime_observer_;  // under mutex_
  std::atomic<bool> awaiting_approval_{false};
  std::atomic<std::int32_t> last_failure_code_{-1};
};

// The process's control, used by the flat functions: the installed one, else the machine's,
// made at first use.
std::shared_ptr<SafariControl> safari_control();
// Makes `control` the process's control (the app's start, or a test's fakes).
void install_safari_control(std::shared_ptr<SafariControl> control);

}  // namespace qv::native_browser_protection
