/*
 * Assembles the connector that the core runs with. A TunConnector carries out the connection
 * steps, using the stealth start and the OpenVPN adapter it is given, and a life cycle wraps it
 * with the same host, clock and runtime.
 */
#include "qv/vpn_core/start_connector.hpp"

#include <memory>

#include "qv/engines/openvpn_adapter.hpp"
#include "qv/vpn_core/life_cycle.hpp"
#include "qv/vpn_core/openvpn_platform.hpp"
#include "qv/vpn_core/stealth_start.hpp"
#include "qv/vpn_core/tun_connector.hpp"

namespace qv::vpn_core {

std::unique_ptr<ConnectorInterface> make_connector(const ConnectorServices& services) {
  // OpenVPN sessions apply their tunnels through the host; Tessline steps start the client
  // with a marked socket.
  auto connector =
      std::make_shared<TunConnector>(services.api, services.runtime.blocking(), services.clock,
                                       services.host, 0, true, make_stealth_start(services.clock));
  // Set before the connector is moved into the life cycle below. The null ikev2 entry supplies no
  // engine for that protocol.
  connector->with_protocol_engines(vpn::ProtocolEngines{
      .openvpn = std::make_shared<engines::OpenVpnAdapter>(openvpn::engine(services.host)),
      .ikev2 = nullptr,
  });
  return make_life_cycle(LifeCycleServices{
      .connector = std::move(connector),
      .interfaces = services.host,
      .executor = services.runtime.executor(),
      .blocking = pool_runner(services.runtime.blocking()),
      .clock = services.clock,
  });
}

}  // namespace qv::vpn_core
