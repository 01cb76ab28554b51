# The settings, state and history store of the VPN core.
list(APPEND QV_VPN_CORE_STORE_SOURCES
  src/store_records.cpp
  src/store_files.cpp
  src/store.cpp)
list(APPEND QV_VPN_CORE_STORE_TESTS
  tests/store_test.cpp)

