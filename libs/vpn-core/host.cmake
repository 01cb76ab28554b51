# The platform host: the C interface, the tunnel settings and the host behind the callbacks.
list(APPEND QV_VPN_CORE_HOST_SOURCES
  src/host/network_settings.cpp
  src/host/text.cpp
  src/host/host.cpp
  src/host/platform.cpp)
list(APPEND QV_VPN_CORE_HOST_TESTS
  tests/network_settings_test.cpp
  tests/host_tunnel_test.cpp
  tests/host_platform_test.cpp
  tests/host_text_test.cpp)
