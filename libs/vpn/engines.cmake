# Retry pauses, health, the handshake wait, protocol engines and deferred cleanup.
list(APPEND QV_VPN_SOURCES
  src/retry.cpp
  src/health.cpp
  src/handshake.cpp
  src/deferred_cleanup.cpp
  src/protocol_descriptor.cpp
  src/protocol_context.cpp
  src/protocol_engine.cpp
  src/protocol_start.cpp)
list(APPEND QV_VPN_TESTS
  tests/retry_health_test.cpp
  tests/handshake_test.cpp
  tests/deferred_cleanup_test.cpp
  tests/protocol_descriptor_test.cpp
  tests/protocol_start_test.cpp)
