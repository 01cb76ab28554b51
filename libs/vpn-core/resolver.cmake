# The name resolver of the VPN core: lookups on their own threads, the API clients' hook and
# the cache of the addresses that last worked.
list(APPEND QV_VPN_CORE_RESOLVER_SOURCES
  src/resolver/dns_cache.cpp
  src/resolver/resolver.cpp
  src/resolver/lookup.cpp
  src/resolver/hook.cpp)
list(APPEND QV_VPN_CORE_RESOLVER_TESTS
  tests/dns_cache_test.cpp
  tests/resolver_lookup_test.cpp
  tests/resolver_test.cpp
  tests/resolver_hook_test.cpp)
