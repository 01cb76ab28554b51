# Sources and tests of the protocol records, relative to this folder.
list(APPEND QV_IPC_RECORD_SOURCES
  src/analyzer.cpp
  src/connection_state.cpp
  src/event.cpp
  src/messages.cpp
  src/request.cpp
  src/response.cpp
  src/settings.cpp
  src/split_tunnel.cpp
  src/statistics.cpp)
list(APPEND QV_IPC_RECORD_TESTS
  tests/settings_records_test.cpp
  tests/split_tunnel_records_test.cpp
  tests/connection_state_records_test.cpp
  tests/statistics_records_test.cpp
  tests/response_records_test.cpp
  tests/request_records_test.cpp
  tests/round_trip_records_test.cpp)
