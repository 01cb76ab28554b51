#pragma once

// The tunnel extension's activation: asks the extension manager to activate the extension at
// start, follows the user's approval and keeps reporting the extension's state as status
// reports of kind 1 (0 ready, 1 awaiting approval, 3 active after a restart, 100 + n failed
// with the manager's error code n, or 0 for any other failure).
//
// Everything runs on the main strand. The public operations may be called from any thread;
// they post their work there.

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qv/base/clock.hpp"
#include "qv/native_vpn/native_vpn.hpp"
#include "qv/sysext/extension_request.hpp"

namespace qv::native_vpn {

class ExtensionActivation {
 public:
  static constexpr std::string_view kIdentifier = "com.bransk.quorvel.direct.tunnel-extension";
  static constexpr std::string_view kNoAnswer =
      "The system did not answer the request to turn on the VPN service.";
  static constexpr int kMaxTries = 3;
  static constexpr std::chrono::seconds kUnanswered{20};
  static constexpr std::chrono::seconds kPropertiesBlock{10};
  static constexpr std::chrono::seconds kRecheck{3};

  // The version of the extension that this app carries; none when unknown.
  using EmbeddedVersion = std::function<std::optional<std::string>()>;

  // `clock` outlives the activation.
  ExtensionActivation(asio::strand<asio::any_io_executor> main, base::Clock& clock,
                      std::shared_ptr<sysext::ExtensionManager> manager,
                      EmbeddedVersion embedded_version);
  // Stops the re-check timer; answers still under way are ignored.
  ~ExtensionActivation();
  ExtensionActivation(const ExtensionActivation&) = delete;
  ExtensionActivation& operator=(const ExtensionActivation&) = delete;

  // Once: submits the activation and starts the re-check timer. Reports go to `report`.
  void start(StatusCallback report);
  // Starts over with no tries and no pending failure, unless the state is final (3).
  void retry();
  // The app's window became active: checks the properties again, unless the state is final.
  void became_active();
  // The manager the requests go to.
  const std::shared_ptr<sysext::ExtensionManager>& manager() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qv::native_vpn
