#pragma once

// The extension manager of this machine: system extensions are systemd units, driven over
// D-Bus. The identifier "<prefix>.<name>" of the app's own extensions names the unit
// "quorvel-<name>.service".
//
// Activation enables and starts the unit. Calls are first made without interactive
// authorization; a refusal that an administrator could lift is reported as "needs user
// approval" and the call is repeated with interactive authorization allowed (polkit asks);
// a refusal then fails the request with kAuthorizationRequired. A missing unit fails with
// kExtensionNotFound. A running unit is asked for its version ("hello" on its socket); a
// version other than the app's own is offered for replacement, and a replacement restarts
// the unit; declining cancels the request (kRequestCanceled).
//
// Properties: one copy when the unit is loaded: enabled while it runs and answers "hello",
// awaiting approval otherwise; its version is the running one, or the app's own while it
// does not run (the unit's files come with the app). Deactivation disables and stops the
// unit.
//
// Without a reachable service manager (a machine without systemd), an extension that runs
// and answers "hello" counts as activated and enabled; otherwise requests fail with kUnknown.
//
// Requests run one at a time on the manager's own thread; answers are posted to `main`.

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qv/sysext/extension_request.hpp"

namespace qv::sysext {

struct SystemdOptions {
  // A D-Bus address of a message bus ("unix:path=..."); empty: the system bus.
  std::string bus_address;
  // The socket on which a running extension answers "hello".
  std::filesystem::path service_socket;
  // The app's own version, which its extensions should run.
  std::string own_version;
  // How long a started unit may take to be active.
  std::chrono::milliseconds start_wait{10'000};
  // Asks a running extension its version; none when it does not answer. Empty: "hello" on
  // `service_socket`.
  std::function<std::optional<std::string>()> running_version{};
};

// The unit of an identifier, or none when it is not one of the app's extensions.
std::optional<std::string> unit_for(std::string_view identifier);

class SystemdExtensionManager final : public ExtensionManager {
 public:
  SystemdExtensionManager(asio::strand<asio::any_io_executor> main, SystemdOptions options);
  // Ends the request under way at once (a bus call waiting for polkit included); it and the
  // requests not yet started get no answer.
  ~SystemdExtensionManager() override;

  void submit(std::shared_ptr<const ExtensionRequest> request) override;

  struct Worker;

 private:
  std::unique_ptr<Worker> worker_;
};

}  // namespace qv::sysext
