#pragma once

// The native VPN layer over the system VPN service: the packet tunnel's one configuration,
// its start and stop, provider messages and the status.
//
// Runs on the app's asio run time; `main` (a strand of it) is the layer's main queue: every
// operation, answer and status report happens there. The status follows the service and
// reads Invalid while the service is gone. No shared IKEv2 configuration exists here, so
// the IKEv2 status is reported once as 0.
//
// A waiter that gives up on an operation (a time-out) closes that operation's connection.

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qv/base/clock.hpp"
#include "qv/native_vpn/extension_activation.hpp"
#include "qv/native_vpn/native_vpn.hpp"

namespace qv::native_vpn {

// Reads the user's sign-in token from the user's keychain; none when there is none.
using TokenReader = std::function<std::optional<std::string>()>;

class ServiceNativeVpn final : public NativeVpn {
 public:
  // The tunnel extension's configuration's description.
  static constexpr std::string_view kDescription = "Quorvel VPN";
  // The split-tunnel proxy's configuration's description.
  static constexpr std::string_view kSplitDescription = "Quorvel Split Tunnel";

  // `clock` outlives the layer.
  ServiceNativeVpn(asio::strand<asio::any_io_executor> main, base::Clock& clock,
                   std::filesystem::path socket_path, TokenReader read_token);
  // Stops following the status; operations under way still answer.
  ~ServiceNativeVpn() override;

  void init(StatusCallback on_status) override;
  void apply_profile(std::optional<std::string> profile, bool arm, Completion done) override;
  void start(std::string options, std::optional<std::string> profile, Completion done) override;
  void stop(Completion done) override;
  void send(std::string message, Completion done) override;
  void last_error(Completion done) override;
  void forget_token(Completion done) override;
  std::optional<std::string> token() override;
  void apply_split_proxy(std::optional<std::string> rules, bool start_now,
                         Completion done) override;
  // The service keeps no 1.x configuration; the 1.x extension's deactivation goes to the
  // activation's manager (without one it counts as not found).
  void cleanup_1x(Completion done) override;
  void extension_retry() override;
  void became_active() override;

  // The tunnel extension's activation, started by `init` after the configuration is loaded;
  // set before `init`. Without one the extension is taken as there.
  void set_activation(std::shared_ptr<ExtensionActivation> activation);

  struct State;

 private:
  std::shared_ptr<State> state_;
  TokenReader read_token_;
  std::shared_ptr<ExtensionActivation> activation_;
};

}  // namespace qv::native_vpn
