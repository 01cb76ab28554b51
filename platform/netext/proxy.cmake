# The transparent proxy's side of the system: flows, outgoing connections, the code verifier
# and the process table. The provider contract is in the headers.
qv_library(qv_netext_proxy
  SOURCES
    src/proxy/code_requirement.cpp
    src/proxy/system_code_verifier.cpp
    src/proxy/process_table.cpp
    src/proxy/socket_holders.cpp
    src/proxy/relay_budget.cpp
    src/proxy/outgoing_connection.cpp
    src/proxy/socket_splice.cpp
  PUBLIC_DEPS qv_netext_headers qv_base qv_asio
  PRIVATE_DEPS OpenSSL::Crypto fmt::fmt)

if(QV_FUZZ)
  return()
endif()

# Test doubles of netext's interfaces, for netext's and the tunnel extension's tests.
add_library(qv_netext_test_support STATIC tests/support/fake_code_verifier.cpp)
target_include_directories(qv_netext_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/support)
target_link_libraries(qv_netext_test_support PUBLIC qv_netext_proxy)
qv_warnings(qv_netext_test_support)

qv_test(qv_netext_proxy_tests
  SOURCES
    tests/proxy/code_verifier_test.cpp
    tests/proxy/socket_splice_test.cpp
    tests/proxy/relay_budget_test.cpp
    tests/proxy/socket_holders_test.cpp
  DEPS qv_netext_proxy)
