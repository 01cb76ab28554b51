# Peer offers, transport phases and failures, and the endpoint conversion.
list(APPEND QV_VPN_SOURCES
  src/policy.cpp
  src/phases.cpp
  src/failures.cpp
  src/transports.cpp
  src/offer.cpp
  src/offer_steps.cpp
  src/lease.cpp
  src/request_retry.cpp
  src/peer_fallback.cpp
  src/peer.cpp
  src/middleware_peer_api.cpp
  src/endpoint.cpp)
list(APPEND QV_VPN_TESTS
  tests/policy_test.cpp
  tests/failures_test.cpp
  tests/offer_test.cpp
  tests/offer_steps_test.cpp
  tests/lease_test.cpp
  tests/peer_test.cpp
  tests/middleware_peer_api_test.cpp
  tests/endpoint_test.cpp)
