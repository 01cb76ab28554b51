#include "qv/vpn_core/start_connector.hpp"

#include <memory>

#include "qv/vpn_core/apple_connector.hpp"
#include "qv/vpn_core/life_cycle.hpp"
#include "qv/vpn_core/stealth_start.hpp"

namespace qv::vpn_core {

std::unique_ptr<ConnectorInterface> make_connector(const ConnectorServices& services) {
  // No OpenVPN engine in this build: its steps fail with their own texts, and automatic mode
  // goes on with its next phase.
  auto connector = std::make_shared<AppleConnector>(services.api, services.runtime.blocking(),
                                                    services.clock, 0, true,
                                                    make_stealth_start(services.clock));
  return make_life_cycle(LifeCycleServices{
      .connector = std::move(connector),
      .interfaces = services.host,
      .executor = services.runtime.executor(),
      .blocking = pool_runner(services.runtime.blocking()),
      .clock = services.clock,
  });
}

}  // namespace qv::vpn_core
