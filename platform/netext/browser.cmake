# The browser's interception: the browser group's TCP redirected to our listeners by an
# nftables table of our own, each connection attributed to a configured browser executable.
if(QV_FUZZ)
  return()
endif()

qv_library(qv_netext_browser
  SOURCES
    src/browser/browser_table.cpp
    src/browser/machine_resolvers.cpp
    src/browser/browser_executables.cpp
    src/browser/flow_attribution.cpp
    src/browser/original_destination.cpp
    src/browser/browser_interception.cpp
  PUBLIC_DEPS qv_netext_headers qv_netext_proxy qv_asio qv_base
  PRIVATE_DEPS qv_netext_network fmt::fmt)
target_include_directories(qv_netext_browser PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/src/browser ${CMAKE_CURRENT_SOURCE_DIR}/src/network)

qv_test(qv_netext_browser_tests
  SOURCES
    tests/browser/browser_table_test.cpp
    tests/browser/machine_resolvers_test.cpp
    tests/browser/browser_executables_test.cpp
  DEPS qv_netext_browser)
target_include_directories(qv_netext_browser_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/browser)

# A client the world tests run as a browser, or as another program, in the browser group.
add_executable(qv_browser_test_client tests/browser/test_client.cpp)
qv_warnings(qv_browser_test_client)

qv_test(qv_netext_browser_world_tests
  SOURCES
    tests/network/world_fixture.cpp
    tests/browser/browser_interception_world_test.cpp
  DEPS qv_netext_browser qv_world nlohmann_json::nlohmann_json
  LABELS world)
target_include_directories(qv_netext_browser_world_tests PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/network)
target_compile_definitions(qv_netext_browser_world_tests PRIVATE
  QV_BROWSER_TEST_CLIENT="$<TARGET_FILE:qv_browser_test_client>")
add_dependencies(qv_netext_browser_world_tests qv_browser_test_client)
