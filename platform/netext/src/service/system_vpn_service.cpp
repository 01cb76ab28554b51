/*
 * Wires the VPN service to the real system. start() fills the host's hooks with the platform's
 * network, interception, sleep watch, path monitor and code verification, and hands them to
 * start_system_vpn_service. clear() undoes what a service left behind, without starting one. Both
 * take the interception options from the same helper, so they name the same mark and state file.
 */
#include <errno.h>
#include <fmt/core.h>
#include <string.h>
#include <unistd.h>

#include "line_socket.hpp"
#include "qv/base/clock.hpp"
#include "qv/netext/path_monitor.hpp"
#include "qv/netext/service.hpp"
#include "qv/netext/service_host.hpp"
#include "state_files.hpp"

namespace qv::netext {
namespace {

InterceptionOptions interception_options(const ServiceOptions& options) {
  InterceptionOptions interception;
  interception.extension_mark = options.network.socket_mark;
  interception.state_file = interception_state_file(options.state_dir);
  return interception;
}

// Whether something accepts connections on the Unix socket at `path`.
bool socket_answers(const std::filesystem::path& path) {
  // A socket file left behind with no listener refuses the connection, so it counts as no answer.
  auto connected = wire::connect_unix(path);
  if (!connected) return false;
  ::close(*connected);
  return true;
}

}  // namespace

Result<std::unique_ptr<SystemVpnService>, std::string> SystemVpnService::start(
    ServiceOptions options) {
  // Static, since the host is given a bare pointer that must stay valid after start() returns.
  static base::SteadyClock clock;
  const InterceptionOptions interception = interception_options(options);
  ServiceHost host{
      .make_network =
          [](const TunnelNetworkOptions& network) { return TunnelNetwork::create(network); },
      .clock = &clock,
      .watch_sleep = watch_logind_sleep,
      .restore_network =
          [interception](const TunnelNetworkOptions& network) {
            // Interception is restored before the tunnel network, the order clear() keeps too.
            restore_interception(interception);
            restore_tunnel_network(network);
          },
      .make_interception =
          [interception](FlowHandler handler) {
            return make_tproxy_interception(interception, std::move(handler));
          },
      .code_verifier = system_code_verifier(),
      .watch_path =
          [ignored = options.network.interface_name](PathMonitor::Handler handler) {
            return PathMonitor::start(std::move(handler), ignored);
          },
      .hold_block =
          [](const TunnelNetworkOptions& network, const std::optional<HeldBlock>& block) {
            return block ? arm_block(network, *block) : disarm_block(network);
          },
  };
  return start_system_vpn_service(std::move(options), std::move(host));
}

Result<void, std::string> SystemVpnService::clear(const ServiceOptions& options) {
  // Asked first, since the steps below would pull the marker and the network state from under a
  // live service.
  if (socket_answers(options.socket_path)) {
    return unexpected(
        fmt::format("the service is running on {}; stop it first", options.socket_path.string()));
  }
  // Not to be resumed: the next start begins disconnected.
  const auto marker = running_marker_file(options.state_dir);
  // A marker that is already gone is no error, so clear() can be repeated.
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    return unexpected(fmt::format("removing {}: {}", marker.string(), ::strerror(errno)));
  }
  restore_interception(interception_options(options));
  TunnelNetworkOptions network = options.network;
  // Options that name no state file mean the default record in the state folder.
  if (network.state_file.empty()) network.state_file = network_state_file(options.state_dir);
  return clear_tunnel_network(network);
}

}  // namespace qv::netext
