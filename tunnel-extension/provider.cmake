# The packet tunnel provider with its network settings, the split-proxy link, the TUN
# finder, the System-keychain token and the process entry.

# The settings decoder's fuzz target takes it alone, without the keychain and the provider; the
# fuzz build has nothing more of the extension.
qv_fuzzer(qv_tunnel_extension_settings_fuzz
  SOURCES fuzz/tunnel_settings_fuzz.cpp src/tunnel_settings.cpp
  DEPS qv_json qv_netext_headers fmt::fmt)
if(TARGET qv_tunnel_extension_settings_fuzz)
  target_include_directories(qv_tunnel_extension_settings_fuzz PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/include)
endif()
if(QV_FUZZ)
  return()
endif()

qv_library(qv_tunnel_extension_token
  SOURCES src/system_keychain_token.cpp
  PUBLIC_DEPS qv_keychain qv_base)

qv_library(qv_tunnel_extension
  SOURCES
    src/tunnel_settings.cpp
    src/split_proxy_link.cpp
    src/tun_fd.cpp
    src/suite_defaults.cpp
    src/serial_queue.cpp
    src/path_json.cpp
    src/shared_log.cpp
    src/provider_host.cpp
    src/packet_tunnel_provider.cpp
    src/split_rules.cpp
    src/split_relays.cpp
    src/transparent_proxy_provider.cpp
    src/relay_queue.cpp
  PUBLIC_DEPS qv_base qv_json qv_netext_headers qv_netext_proxy qv_tunnel_extension_token
    nlohmann_json::nlohmann_json
  PRIVATE_DEPS qv_netext_tun qv_split_rules fmt::fmt Threads::Threads)
# Only the core's C header: the provider reaches the core through CoreFunctions.
target_include_directories(qv_tunnel_extension PUBLIC ${PROJECT_SOURCE_DIR}/libs/vpn-core/include)

qv_test(qv_tunnel_extension_tests
  SOURCES
    tests/tunnel_settings_test.cpp
    tests/split_proxy_link_test.cpp
    tests/suite_defaults_test.cpp
    tests/packet_tunnel_provider_test.cpp
    tests/split_rules_test.cpp
    tests/transparent_proxy_provider_test.cpp
    tests/split_relays_test.cpp
  DEPS qv_tunnel_extension qv_netext_test_support qv_base_test_support
  LABELS unit concurrent)

qv_test(qv_tunnel_extension_token_tests
  SOURCES tests/system_keychain_token_test.cpp
  DEPS qv_tunnel_extension_token qv_base_test_support)

qv_test(qv_tunnel_extension_tun_tests SOURCES tests/tun_fd_test.cpp DEPS qv_tunnel_extension)

if(TARGET qv_netext_service AND TARGET qv_netext_network)
  add_executable(tunnel-extension src/main.cpp src/real_core_functions.cpp src/wiping_delete.cpp)
  target_link_libraries(tunnel-extension
    PRIVATE qv_tunnel_extension qv_netext_service qv_netext_network qv_vpn_core)
  qv_warnings(tunnel-extension)
endif()

# The real service and provider in a network namespace, with a recording core and with the
# real core.
if(TARGET qv_netext_service AND TARGET qv_netext_network)
  qv_test(qv_tunnel_extension_world_tests
    SOURCES
      tests/world/main.cpp
      tests/world/extension_world.cpp
      tests/world/provider_world_test.cpp
      tests/world/real_core_world_test.cpp
      src/real_core_functions.cpp
    DEPS qv_tunnel_extension qv_netext_service qv_netext_network qv_netext_client qv_netext_tun
      qv_world qv_vpn_core
    LABELS world)
endif()

# The real tunnel extension, its descriptors limited, against connection floods.
if(TARGET tunnel-extension)
  qv_test(qv_tunnel_extension_flood_tests
    SOURCES tests/flood/service_flood_test.cpp
    DEPS qv_netext_client qv_world fmt::fmt
    LABELS world)
  target_compile_definitions(qv_tunnel_extension_flood_tests
    PRIVATE QV_TUNNEL_EXTENSION="$<TARGET_FILE:tunnel-extension>")
  add_dependencies(qv_tunnel_extension_flood_tests tunnel-extension)
endif()
