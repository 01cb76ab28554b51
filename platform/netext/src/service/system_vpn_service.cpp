#include "qv/base/clock.hpp"
#include "qv/netext/path_monitor.hpp"
#include "qv/netext/service.hpp"
#include "qv/netext/service_host.hpp"

namespace qv::netext {

Result<std::unique_ptr<SystemVpnService>, std::string> SystemVpnService::start(
    ServiceOptions options) {
  static base::SteadyClock clock;
  InterceptionOptions interception;
  interception.extension_mark = options.network.socket_mark;
  interception.state_file = options.state_dir / "split-interception.json";
  ServiceHost host{
      .make_network =
          [](const TunnelNetworkOptions& network) { return TunnelNetwork::create(network); },
      .clock = &clock,
      .watch_sleep = watch_logind_sleep,
      .restore_network =
          [interception](const TunnelNetworkOptions& network) {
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

}  // namespace qv::netext
