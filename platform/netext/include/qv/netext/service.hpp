#pragma once

// The system VPN service: the root service in which the tunnel extension runs. Over a Unix
// socket in a root-owned folder a client (the desktop app, or the command-line client)
// saves and loads the packet tunnel's configuration, starts the tunnel with start options,
// stops it, sends provider messages and gets their replies, and follows the status. The
// service makes a provider for every start and calls it as the system would; the tunnel's
// network settings become a TunnelNetwork.
//
// Every caller is checked (SO_PEERCRED: root, the allowed user or group; the allowed
// executable when one is set) before anything it sends is read.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qv/base/result.hpp"
#include "qv/netext/provider.hpp"
#include "qv/netext/proxy_provider.hpp"
#include "qv/netext/tunnel_network.hpp"

namespace qv::netext {

struct ServiceOptions {
  std::filesystem::path socket_path = "/run/quorvel/vpn-service.sock";
  // Root-only folder of the service's own files (the stored configuration). Made 0700 at
  // start, as the socket's folder is made 0755; the service does not start when either
  // belongs to another user or has a symbolic link on its path.
  std::filesystem::path state_dir = "/var/lib/quorvel/service";
  // Further folders of secrets (the System keychain), made 0700 the same way before the
  // socket is bound.
  std::vector<std::filesystem::path> private_folders;
  std::optional<uid_t> allowed_uid;
  std::optional<gid_t> allowed_gid;
  std::optional<std::filesystem::path> allowed_executable;
  TunnelNetworkOptions network;
  // A start that the provider neither completes nor fails within this bound fails.
  std::chrono::seconds start_timeout{60};
  ProviderFactory provider;
  // The split proxy's provider, made for every start of the split-proxy configuration (the
  // requests that carry "target": "split_proxy"). Empty: the split proxy cannot start.
  ProxyProviderFactory split_proxy;
};

class SystemVpnService {
 public:
  // Binds the socket and loads the stored configuration; the service then runs on threads
  // of its own. The error is the system's text.
  static Result<std::unique_ptr<SystemVpnService>, std::string> start(ServiceOptions options);

  // Without starting the service: clears what an earlier run left for the next start (a
  // kill-switch block, a block held between sessions, the split proxy's interception, the
  // state records and the mark that resumes the tunnel), restoring the system as restore at
  // start does. Refused while a service answers on the socket. The error says what could not
  // be cleared; the rest is.
  static Result<void, std::string> clear(const ServiceOptions& options);

  virtual ~SystemVpnService() = default;  // stops: ends a running tunnel, removes the socket

  // Blocks until `stop` is called (from any thread, also a signal-handling thread).
  virtual void wait() = 0;
  virtual void stop() = 0;
};

}  // namespace qv::netext
