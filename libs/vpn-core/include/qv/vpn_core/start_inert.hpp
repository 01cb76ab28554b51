#pragma once

// Stand-ins that let the core start before the connection life cycle and the host's
// split-tunnel rules exist. They connect nothing: a connect is answered with the error
// "the connector is not built yet" and the state goes back to disconnected. Start-up takes
// the life cycle through a ConnectorFactory, so the real one replaces `make_inert_connector`
// without other changes.

#include <memory>

#include "qv/vpn_core/connector_interface.hpp"
#include "qv/vpn_core/start.hpp"

namespace qv::vpn_core {

inline constexpr std::string_view kNoConnector = "the connector is not built yet";

std::unique_ptr<ConnectorInterface> make_inert_connector(const ConnectorServices& services);

// Accepts every rule set and keeps none.
class InertSplitRules final : public SplitRules {
 public:
  std::optional<std::string> split_refused(const ipc::SplitTunnel&) override {
    return std::nullopt;
  }
  void set_rules(const ipc::SplitTunnel&) override {}
};

}  // namespace qv::vpn_core
