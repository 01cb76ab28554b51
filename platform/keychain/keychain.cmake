# The root-only keychain of generic-password items.
qv_library(qv_keychain
  SOURCES
    src/item_format.cpp
    src/keychain.cpp
  PUBLIC_DEPS qv_base
  PRIVATE_DEPS OpenSSL::Crypto)

qv_test(qv_keychain_tests SOURCES tests/keychain_test.cpp DEPS qv_keychain)
