# Split-tunnel routes: the rules, the resolution of their domains and the host's refresher.
list(APPEND QV_VPN_CORE_SPLIT_SOURCES
  src/split/rules.cpp
  src/split/resolved.cpp
  src/split/resolve.cpp
  src/split/host.cpp)
list(APPEND QV_VPN_CORE_SPLIT_TESTS
  tests/split_rules_test.cpp
  tests/split_resolved_test.cpp
  tests/split_resolve_test.cpp
  tests/split_host_test.cpp)
