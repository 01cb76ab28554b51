# The connector: phases and steps, the WireGuard engine adapter, the connection and the
# OpenVPN platform hooks. The engine runs the WireGuard bridge.
list(APPEND QV_VPN_CORE_CONNECTOR_SOURCES
  src/connector/connector.cpp
  src/connector/steps.cpp
  src/connector/connection.cpp
  src/connector/engine.cpp
  src/connector/probe.cpp
  src/connector/openvpn.cpp)
list(APPEND QV_VPN_CORE_CONNECTOR_DEPS qv_tunnel_bridge qv_vpn_core_stealth qv_engines)
list(APPEND QV_VPN_CORE_CONNECTOR_TESTS
  tests/connector_steps_test.cpp
  tests/connector_phase_test.cpp
  tests/connector_probe_test.cpp
  tests/connector_openvpn_test.cpp)
list(APPEND QV_VPN_CORE_CONNECTOR_WORLD_TESTS
  tests/connector_world_test.cpp)
# OpenVPN steps over the scripted protocol library.
list(APPEND QV_VPN_CORE_OPENVPN_TESTS
  tests/connector_openvpn_session_test.cpp)
