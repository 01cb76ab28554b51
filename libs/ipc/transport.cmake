# Sources and tests of the local-socket transport, relative to this folder.
list(APPEND QV_IPC_TRANSPORT_SOURCES
  src/codec.cpp
  src/error.cpp
  src/socket_lines.cpp
  src/socket_listener.cpp
  src/peer_verify.cpp
  src/transport_client.cpp)
list(APPEND QV_IPC_TRANSPORT_TESTS
  tests/transport_error_test.cpp
  tests/transport_codec_test.cpp
  tests/transport_listener_test.cpp
  tests/transport_peer_test.cpp
  tests/transport_client_test.cpp)
