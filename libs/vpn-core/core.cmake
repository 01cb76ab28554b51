# The core's exported functions, its global slot and its start-up.
list(APPEND QV_VPN_CORE_EXPORTS_SOURCES
  src/core/options.cpp
  src/core/runtime.cpp
  src/core/core.cpp
  src/core/wait.cpp
  src/core/connect.cpp
  src/core/start.cpp
  src/core/start_connector.cpp
  src/core/exports.cpp)
list(APPEND QV_VPN_CORE_EXPORTS_TESTS
  tests/options_test.cpp
  tests/core_wait_test.cpp
  tests/core_stop_bound_test.cpp)
# The C harness: one process per scenario, since the core's slot lives as long as the process.
set(QV_VPN_CORE_EXPORTS_HARNESS tests/exports_harness.cpp)
list(APPEND QV_VPN_CORE_EXPORTS_SCENARIOS
  start_once missing_callbacks messages stop bad_options user_connect network)
