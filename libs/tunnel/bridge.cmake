# WireGuardTunnel over the WireGuard bridge (libs/wireguard-bridge/). The fuzz build has no bridge.
if(NOT QV_FUZZ)
  list(APPEND QV_TUNNEL_BRIDGE_SOURCES
    src/bridge_text.cpp
    src/wireguard_tunnel.cpp)
  list(APPEND QV_TUNNEL_BRIDGE_TESTS
    tests/bridge_text_test.cpp
    tests/wireguard_tunnel_test.cpp)

  qv_library(qv_tunnel_bridge
    SOURCES ${QV_TUNNEL_BRIDGE_SOURCES}
    PUBLIC_DEPS qv_tunnel qv_base
    PRIVATE_DEPS qv_wireguard_bridge)

  qv_test(qv_tunnel_bridge_tests
    SOURCES ${QV_TUNNEL_BRIDGE_TESTS}
    DEPS qv_tunnel_bridge qv_wireguard_bridge qv_base_test_support)
endif()
