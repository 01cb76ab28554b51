# The settings, state and history store of the VPN core.
list(APPEND QV_VPN_CORE_STORE_SOURCES
  src/store/records.cpp
  src/store/files.cpp
  src/store/store.cpp)
list(APPEND QV_VPN_CORE_STORE_TESTS
  tests/store_test.cpp)

