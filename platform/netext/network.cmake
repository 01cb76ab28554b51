# Tunnel network settings on Linux (a TUN device configured over rtnetlink) and the path
# monitor.
# The fuzz build has no network part: nothing in it reads outside input.
if(QV_FUZZ)
  return()
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBNL_ROUTE REQUIRED IMPORTED_TARGET libnl-3.0 libnl-route-3.0)

qv_library(qv_netext_network
  SOURCES
    src/network/ip_prefix.cpp
    src/network/tunnel_plan.cpp
    src/network/file_text.cpp
    src/network/resolver_file.cpp
    src/network/state_record.cpp
    src/network/nft_script.cpp
    src/network/mark_filter.cpp
    src/network/network_state.cpp
    src/network/network_restore.cpp
    src/network/route_netlink.cpp
    src/network/tun_device.cpp
    src/network/tunnel_network.cpp
    src/network/path_state.cpp
    src/network/path_monitor.cpp
    src/network/interception_rules.cpp
    src/network/flow_loop.cpp
    src/network/tproxy_flow.cpp
    src/network/tproxy_udp.cpp
    src/network/tproxy_interception.cpp
  PUBLIC_DEPS qv_netext_headers qv_netext_proxy qv_tunnel qv_base
  PRIVATE_DEPS PkgConfig::LIBNL_ROUTE nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
target_include_directories(qv_netext_network PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/network)

qv_test(qv_netext_network_tests
  SOURCES
    tests/network/tunnel_plan_test.cpp
    tests/network/resolver_file_test.cpp
    tests/network/path_state_test.cpp
    tests/network/state_record_test.cpp
    tests/network/interception_rules_test.cpp
    tests/network/owner_turns_test.cpp
  DEPS qv_netext_network nlohmann_json::nlohmann_json)
target_include_directories(qv_netext_network_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/network)

qv_test(qv_netext_network_world_tests
  SOURCES
    tests/network/world_fixture.cpp
    tests/network/tunnel_network_world_test.cpp
    tests/network/path_monitor_world_test.cpp
    tests/network/fail_closed_world_test.cpp
    tests/network/nft_script_world_test.cpp
    tests/network/tproxy_interception_world_test.cpp
  DEPS qv_netext_network qv_world nlohmann_json::nlohmann_json
  LABELS world)
target_include_directories(qv_netext_network_world_tests PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/network)
