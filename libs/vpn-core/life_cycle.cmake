# The connection life cycle of the VPN core: attempts, teardown, reconnects, network, health.
list(APPEND QV_VPN_CORE_LIFE_SOURCES
  src/life_cycle/binding.cpp
  src/life_cycle/problem.cpp
  src/life_cycle/attempt.cpp
  src/life_cycle/blocking.cpp
  src/life_cycle/health.cpp
  src/life_cycle/network.cpp
  src/life_cycle/reconnect.cpp
  src/life_cycle/start.cpp
  src/life_cycle/teardown.cpp)
list(APPEND QV_VPN_CORE_LIFE_TESTS
  tests/life_cycle_attempt_test.cpp
  tests/life_cycle_reconnect_test.cpp
  tests/life_cycle_teardown_test.cpp
  tests/life_cycle_network_test.cpp)
