# The system VPN service, its client library and the command-line client.

qv_library(qv_netext_client
  SOURCES
    src/service/configuration.cpp
    src/service/vpn_status.cpp
    src/service/line_socket.cpp
    src/service/client.cpp
  PUBLIC_DEPS qv_netext_headers qv_base nlohmann_json::nlohmann_json
  PRIVATE_DEPS fmt::fmt)

# The service without its default host, for tests with a fake TunnelNetwork.
qv_library(qv_netext_service_core
  SOURCES
    src/service/bounded_json.cpp
    src/service/configuration_store.cpp
    src/service/settings_worker.cpp
    src/service/running_marker.cpp
    src/service/session_system.cpp
    src/service/on_demand.cpp
    src/service/session_controller.cpp
    src/service/tunnel_controller.cpp
    src/service/status_publisher.cpp
    src/service/proxy_controller.cpp
    src/service/connection.cpp
    src/service/parting_line.cpp
    src/service/service.cpp
  PUBLIC_DEPS qv_netext_headers qv_netext_client qv_netext_proxy qv_base
  PRIVATE_DEPS qv_xpc qv_brand fmt::fmt)
# The fuzz build ends with the request and configuration readers, on the service core.
qv_fuzzer(qv_netext_configuration_fuzz
  SOURCES fuzz/configuration_fuzz.cpp
  DEPS qv_netext_client)
qv_fuzzer(qv_netext_request_line_fuzz
  SOURCES fuzz/request_line_fuzz.cpp
  DEPS qv_netext_service_core qv_netext_client)
if(QV_FUZZ)
  return()
endif()

# The machine's sleep from logind, over sd-bus when libsystemd is there.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(QV_SYSTEMD QUIET IMPORTED_TARGET libsystemd)
endif()
if(QV_SYSTEMD_FOUND)
  set(QV_SLEEP_WATCHER src/service/logind_sleep_watcher.cpp)
  set(QV_SLEEP_WATCHER_DEPS PkgConfig::QV_SYSTEMD)
else()
  set(QV_SLEEP_WATCHER src/service/no_sleep_watcher.cpp)
  set(QV_SLEEP_WATCHER_DEPS)
endif()
# Compiled once for the service and the watcher's own test.
qv_library(qv_netext_sleep_watcher
  SOURCES ${QV_SLEEP_WATCHER}
  PUBLIC_DEPS qv_netext_service_core
  PRIVATE_DEPS ${QV_SLEEP_WATCHER_DEPS})

# SystemVpnService::start: the service with TunnelNetwork::create, the steady clock and logind.
qv_library(qv_netext_service
  SOURCES
    src/service/system_vpn_service.cpp
  PUBLIC_DEPS qv_netext_service_core
  PRIVATE_DEPS qv_netext_sleep_watcher fmt::fmt)
if(TARGET qv_netext_network)
  target_link_libraries(qv_netext_service PUBLIC qv_netext_network)
endif()

add_executable(qv-vpn-ctl tools/qv_vpn_ctl.cpp)
target_link_libraries(qv-vpn-ctl PRIVATE qv_netext_client fmt::fmt)
qv_warnings(qv-vpn-ctl)

# Like qv_test, with ctest names that start with "qv_netext_service.".
function(qv_netext_service_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  qv_warnings(${name})
  qv_use_precompiled(${name} test)
  qv_unity_if_listed(${name})
  qv_test_wanted(wanted "${ARG_LABELS}")
  if(NOT wanted)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "qv_netext_service." DISCOVERY_TIMEOUT 60)
  qv_test_labels(${name} "${ARG_LABELS}")
endfunction()

qv_netext_service_test(qv_netext_service_tests
  SOURCES
    tests/service/configuration_test.cpp
    tests/service/session_test.cpp
    tests/service/peer_test.cpp
    tests/service/cli_test.cpp
    tests/service/protocol_test.cpp
    tests/service/caller_limit_test.cpp
    tests/service/on_demand_test.cpp
    tests/service/resume_test.cpp
    tests/service/folders_test.cpp
    tests/service/split_proxy_service_test.cpp
  DEPS qv_netext_service_core qv_netext_client qv_netext_test_support qv_brand qv_base_test_support
  LABELS unit concurrent)
target_compile_definitions(qv_netext_service_tests PRIVATE QV_VPN_CTL="$<TARGET_FILE:qv-vpn-ctl>")
add_dependencies(qv_netext_service_tests qv-vpn-ctl)

# The logind sleep watcher against a private bus daemon.
if(QV_SYSTEMD_FOUND)
  qv_netext_service_test(qv_netext_service_logind_tests
    SOURCES tests/service/logind_sleep_test.cpp
    DEPS qv_netext_sleep_watcher qv_netext_test_support PkgConfig::QV_SYSTEMD qv_base_test_support)
endif()

# The client on asio, for the desktop app's run time.
qv_library(qv_netext_async_client
  SOURCES
    src/async/line_stream.cpp
    src/async/async_client.cpp
  PUBLIC_DEPS qv_netext_client qv_base qv_asio
  PRIVATE_DEPS fmt::fmt)

# The system proxy service: the system the browser proxy's daemon plays for its provider.
qv_library(qv_netext_proxy_service_core
  SOURCES src/service/system_proxy_service.cpp
  PUBLIC_DEPS qv_netext_headers qv_netext_client qv_xpc qv_base
  PRIVATE_DEPS qv_netext_service_core fmt::fmt)
qv_library(qv_netext_proxy_service
  SOURCES src/service/system_proxy_start.cpp
  PUBLIC_DEPS qv_netext_proxy_service_core
  PRIVATE_DEPS qv_netext_service)

qv_netext_service_test(qv_netext_proxy_service_tests
  SOURCES tests/service/proxy_service_test.cpp
  DEPS qv_netext_proxy_service_core qv_xpc nlohmann_json::nlohmann_json
  LABELS unit concurrent)
