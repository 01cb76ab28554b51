# The connection life cycle of the VPN core: attempts, teardown, reconnects, network, health.
list(APPEND QV_VPN_CORE_LIFE_SOURCES
  src/binding.cpp
  src/problem.cpp
  src/life_cycle_attempt.cpp
  src/life_cycle_blocking.cpp
  src/life_cycle_health.cpp
  src/life_cycle_network.cpp
  src/life_cycle_reconnect.cpp
  src/life_cycle_start.cpp
  src/life_cycle_teardown.cpp)
list(APPEND QV_VPN_CORE_LIFE_TESTS
  tests/life_cycle_attempt_test.cpp
  tests/life_cycle_reconnect_test.cpp
  tests/life_cycle_teardown_test.cpp
  tests/life_cycle_network_test.cpp)
