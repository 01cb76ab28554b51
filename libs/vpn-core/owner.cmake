# The connection owner of the VPN core: jobs, the serve loop and the app's requests.
list(APPEND QV_VPN_CORE_OWNER_SOURCES
  src/job.cpp
  src/owner.cpp
  src/owner_requests.cpp
  src/owner_serve.cpp
  src/settings_bounds.cpp)
list(APPEND QV_VPN_CORE_OWNER_TESTS
  tests/owner_requests_test.cpp
  tests/owner_serve_test.cpp)
