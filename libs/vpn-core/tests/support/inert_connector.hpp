#pragma once

// A life cycle that connects nothing: a connect is answered with the error "the connector is
// not built yet" and the state goes back to disconnected. Tests that need a core without
// connections start it with this factory.

#include <memory>

#include "qv/vpn_core/connector_interface.hpp"
#include "qv/vpn_core/start.hpp"

namespace qv::vpn_core {

inline constexpr std::string_view kNoConnector = "the connector is not built yet";

std::unique_ptr<ConnectorInterface> make_inert_connector(const ConnectorServices& services);

}  // namespace qv::vpn_core
