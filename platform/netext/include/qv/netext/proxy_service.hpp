#pragma once

// The system proxy service: the system that the browser proxy's daemon plays for its own
// provider, as the system VPN service does for the tunnel. It stores the proxy's configuration
// (one root-only file in the identity folder), makes a provider for every start and calls it as
// the system would (start, app messages, sleep and wake, stop), and serves its callers on one
// local socket where every caller is checked before anything it sends is read.
//
// Calls on the socket (qv/xpc/call.hpp's framing): a kind byte and a body.
//   kind 1 (sync)          handed to the sync handler of the options
//   kind 2 (message)       the body goes to the running provider; its reply, or null when no
//                          proxy runs or it answers nothing
//   kind 3..8              {"ok": true, "value": ...} or {"ok": false, "error": text}:
//     3 save               body: the configuration's JSON (configuration.hpp); value null
//     4 load               value: the stored configuration, or null when none is stored
//     5 remove             value null; a running proxy stops
//     6 start              value null; fails without an enabled configuration
//     7 stop               value null
//     8 status             value: {"status", "last_error", "version"} (vpn_status.hpp)

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv/base/result.hpp"
#include "qv/netext/configuration.hpp"
#include "qv/netext/provider.hpp"
#include "qv/netext/service_host.hpp"
#include "qv/xpc/listener.hpp"
#include "qv/xpc/peer_policy.hpp"

namespace qv::netext {

namespace proxy_call {
inline constexpr std::uint8_t kSync = 1;
inline constexpr std::uint8_t kMessage = 2;
inline constexpr std::uint8_t kSaveConfiguration = 3;
inline constexpr std::uint8_t kLoadConfiguration = 4;
inline constexpr std::uint8_t kRemoveConfiguration = 5;
inline constexpr std::uint8_t kStart = 6;
inline constexpr std::uint8_t kStop = 7;
inline constexpr std::uint8_t kStatus = 8;
}  // namespace proxy_call

// The proxy's provider as the service calls it: `start_proxy`, then any number of
// `handle_app_message`, `sleep` and `wake`, then `stop_proxy`, one at a time on the service's
// thread. Completions may be called from any thread, at most once.
class HostedProxyProvider {
 public:
  virtual ~HostedProxyProvider() = default;

  virtual void start_proxy(StartCompletion completion) = 0;
  virtual void stop_proxy(StopReason reason, StopCompletion completion) = 0;
  virtual void handle_app_message(std::vector<std::uint8_t> data,
                                  std::optional<MessageCompletion> completion) = 0;
  virtual void sleep(std::function<void()> completion) = 0;
  virtual void wake() = 0;
};

// Makes the provider of one start.
using HostedProxyFactory = std::function<std::shared_ptr<HostedProxyProvider>()>;

struct ProxyServiceOptions {
  std::filesystem::path socket_path = "/run/quorvel/browser-proxy.sock";
  // Root-only folder (made 0700; the service does not start when it belongs to another user or
  // has a symbolic link on its path) that holds the configuration file.
  std::filesystem::path identity_dir = "/var/lib/quorvel/browser-proxy";
  // Whom the socket serves; none: every caller is refused.
  std::optional<xpc::PeerPolicy> callers;
  // The service's version, answered with the status.
  std::string version;
  // Serves the sync call on the listener's thread; empty: a null reply.
  std::function<void(std::string body, xpc::Listener::Reply reply)> sync;
  HostedProxyFactory provider;
};

// What the service takes from its host besides its options; tests hand in fakes.
struct ProxyServiceHost {
  SleepWatcherFactory watch_sleep;  // empty: sleep and wake are never sent
};

class SystemProxyService {
 public:
  static constexpr const char* kConfigurationFile = "browser-proxy-configuration.json";

  // Loads the stored configuration, binds the socket and starts an enabled configuration; the
  // service then runs on a thread of its own. Uses logind's sleep signal. The error is the
  // system's text.
  static Result<std::unique_ptr<SystemProxyService>, std::string> start(
      ProxyServiceOptions options);

  // Stops as `stop` does (when not stopped yet) and removes the socket.
  virtual ~SystemProxyService() = default;

  // Blocks until the service has stopped.
  virtual void wait() = 0;
  // Stops a running proxy (its provider's stop completes or is dropped), then ends `wait`.
  // From any thread, also a signal-handling thread; a second call does nothing more.
  virtual void stop() = 0;
};

Result<std::unique_ptr<SystemProxyService>, std::string> start_system_proxy_service(
    ProxyServiceOptions options, ProxyServiceHost host);

// Whether the configuration asks to be running: enabled, On-Demand on and its first rule a
// connect rule that matches every path (any interface, no network names).
bool proxy_on_demand_armed(const TunnelConfiguration& configuration);

}  // namespace qv::netext
