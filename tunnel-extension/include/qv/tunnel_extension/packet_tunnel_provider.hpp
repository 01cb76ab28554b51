#pragma once

// The packet tunnel provider: the system-facing host of the VPN core in the tunnel
// extension. It starts the core once per process with the app group's folder and the five
// host callbacks; forwards every start, stop, app message, sleep, wake and network path
// change to the core; turns the core's tunnel settings into the system's network settings
// and answers with the TUN descriptor; keeps the system's start completion pending until the
// core applied its first settings (success) or ended the VPN (failure); keeps the sign-in
// token from the start options in the System keychain; and tells the split-proxy link when
// settings were applied and when the tunnel ended.
//
// Threads and locks:
// - the system calls a provider's operations one at a time on its own thread;
// - the core's blocking stop runs on the provider's stop queue, never on the system's thread;
// - path updates come on the path monitor's thread;
// - the core's callbacks come on core threads; applying settings blocks its caller until the
//   system applied them, at most `settingsTimeout`.
// `startLock` is held for the whole core start and is the only lock taken before another
// (`processLock`). `processLock` guards `coreRunning`, `currentProvider` and `pathMonitor`;
// a provider's `lock` guards its `pendingStart`. No lock is held while calling the core, the
// system, the split-proxy link or a completion.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qv/base/log.hpp"
#include "qv/base/result.hpp"
#include "qv/netext/path_monitor.hpp"
#include "qv/netext/provider.hpp"
#include "qv/tunnel_extension/core_functions.hpp"
#include "qv/tunnel_extension/serial_queue.hpp"
#include "qv/tunnel_extension/split_proxy_link.hpp"
#include "qv/tunnel_extension/system_keychain_token.hpp"
#include "qv/tunnel_extension/tun_fd.h"

namespace qv::tunnel_extension {

// The log target of the provider and its host.
inline constexpr std::string_view kProviderLog = "provider";

// Starts watching the network path with the handler (the process entry passes
// PathMonitor::start).
using PathMonitorFactory = std::function<Result<std::unique_ptr<netext::PathMonitor>, std::string>(
    netext::PathMonitor::Handler)>;

struct ProviderHostOptions {
  // The app group; its container is the folder of that name under `app_groups_root`, made
  // root-only on first use.
  std::string appGroup = "group.com.bransk.quorvel.direct.vpn";
  std::filesystem::path app_groups_root = "/var/lib/quorvel/service/app-groups";
  // The error domain of the errors handed to the system.
  std::string identifier = "Quorvel.PacketTunnel";
  // The System keychain's folder.
  std::filesystem::path keychain_folder = "/var/lib/quorvel/service/keychain";
  CoreFunctions core;
  PathMonitorFactory path_monitor;  // empty: the path is not watched
  std::function<std::int32_t()> find_tun = &qv_tun_fd;
  std::shared_ptr<SplitProxyLink> split_link = std::make_shared<SplitProxyLink>();
  std::chrono::milliseconds settingsTimeout = std::chrono::seconds(30);
  // The process's own log sink. When given, it is put back beside the core's sink once the
  // core has taken the process-wide sink at its first start (see shared_log.hpp).
  std::optional<base::log::Sink> host_log;
};

class PacketTunnelProvider;

// The state every provider of the process shares: the core (started once, never stopped),
// the provider of the latest start, the path monitor and the token store. It is the context
// of the core's callbacks, so once the core has started it must live as long as the process.
class ProviderHost {
 public:
  explicit ProviderHost(ProviderHostOptions options);
  ~ProviderHost();
  ProviderHost(const ProviderHost&) = delete;
  ProviderHost& operator=(const ProviderHost&) = delete;

  // The factory the system VPN service makes its providers with.
  static netext::ProviderFactory factory(std::shared_ptr<ProviderHost> host);

 private:
  friend class PacketTunnelProvider;

  bool startCore();
  std::optional<std::filesystem::path> app_group_container() const;
  bool core_running();
  std::shared_ptr<PacketTunnelProvider> current();
  void startPathMonitor();
  void cancel_path_monitor();

  // The seven host callbacks; `context` is this host.
  static std::int32_t apply_settings_callback(void* context, const char* settings);
  static void stopped_callback(void* context, const char* reason);
  static std::intptr_t read_token_callback(void* context, std::uint8_t* buffer,
                                           std::intptr_t capacity);
  static void event_callback(void* context, const char* name, const char* payload);
  static void log_callback(void* context, std::int32_t level, const char* line);
  static std::int32_t tun_name_callback(void* context, std::int32_t descriptor, char* text,
                                        std::size_t capacity);
  static std::int32_t bind_to_device_callback(void* context, std::int32_t socket, const char* name,
                                              char* text, std::size_t capacity);

  const ProviderHostOptions options_;
  const SystemKeychainToken token_;
  const qv_callbacks callbacks;

  std::mutex startLock;
  std::mutex processLock;
  bool coreRunning = false;
  bool core_asked = false;  // under startLock: qv_core_start was called once
  std::weak_ptr<PacketTunnelProvider> currentProvider;
  std::unique_ptr<netext::PathMonitor> pathMonitor;
};

class PacketTunnelProvider : public netext::PacketTunnelProvider,
                             public std::enable_shared_from_this<PacketTunnelProvider> {
 public:
  PacketTunnelProvider(std::shared_ptr<ProviderHost> host,
                       std::shared_ptr<netext::TunnelSystem> system);

  void start_tunnel(std::optional<nlohmann::json> options,
                    netext::StartCompletion completion) override;
  void stop_tunnel(netext::StopReason reason, netext::StopCompletion completion) override;
  void handle_app_message(std::vector<std::uint8_t> data,
                          std::optional<netext::MessageCompletion> completion) override;
  void sleep(std::function<void()> completion) override;
  void wake() override;

 private:
  friend class ProviderHost;

  bool isAppStart(const std::optional<nlohmann::json>& options) const;
  std::optional<std::string> appSettings() const;
  static std::string json(const nlohmann::json& dictionary);
  std::int32_t applySettings(const std::string& text);
  void coreStopped(std::optional<std::string> reason);
  void coreStateChanged(const std::string& payload);
  netext::ProviderError error(std::string message) const;
  std::optional<netext::StartCompletion> take_pending_start();

  const std::shared_ptr<ProviderHost> host_;
  const std::shared_ptr<netext::TunnelSystem> system_;
  SerialQueue stopQueue;
  std::mutex lock;
  std::optional<netext::StartCompletion> pendingStart;
};

}  // namespace qv::tunnel_extension
