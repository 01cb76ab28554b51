#pragma once

// The connection life cycle the core starts with: the life cycle of attempts, reconnects and
// health over the connector that asks the service for peers and brings WireGuard up.

#include <memory>

#include "qv/vpn_core/connector_interface.hpp"
#include "qv/vpn_core/start.hpp"

namespace qv::vpn_core {

std::unique_ptr<ConnectorInterface> make_connector(const ConnectorServices& services);

}  // namespace qv::vpn_core
