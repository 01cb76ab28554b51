# The connection owner of the VPN core: jobs, the serve loop and the app's requests.
list(APPEND QV_VPN_CORE_OWNER_SOURCES
  src/owner/job.cpp
  src/owner/owner.cpp
  src/owner/requests.cpp
  src/owner/serve.cpp
  src/owner/settings_bounds.cpp)
list(APPEND QV_VPN_CORE_OWNER_TESTS
  tests/owner_requests_test.cpp
  tests/owner_serve_test.cpp)
