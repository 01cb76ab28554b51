#include "qv/base/clock.hpp"
#include "qv/netext/service.hpp"
#include "qv/netext/service_host.hpp"

namespace qv::netext {

Result<std::unique_ptr<SystemVpnService>, std::string> SystemVpnService::start(
    ServiceOptions options) {
  static base::SteadyClock clock;
  ServiceHost host{
      .make_network =
          [](const TunnelNetworkOptions& network) { return TunnelNetwork::create(network); },
      .clock = &clock,
      .watch_sleep = watch_logind_sleep,
      .restore_network = restore_tunnel_network,
  };
  return start_system_vpn_service(std::move(options), std::move(host));
}

}  // namespace qv::netext
