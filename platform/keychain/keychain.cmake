# The root-only keychain of generic-password items.
qv_library(qv_keychain
  SOURCES
    src/file_io.cpp
    src/item_format.cpp
    src/item_seal.cpp
    src/keychain.cpp
  PUBLIC_DEPS qv_base
  PRIVATE_DEPS OpenSSL::Crypto)

qv_test(qv_keychain_tests SOURCES tests/keychain_test.cpp DEPS qv_keychain)

# The user's keychain: the Secret Service through libsecret, sealed files otherwise.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QV_LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1 gio-2.0)
qv_library(qv_user_keychain
  SOURCES
    src/sealed_files.cpp
    src/secret_service.cpp
    src/user_keychain.cpp
  PUBLIC_DEPS qv_keychain qv_base
  PRIVATE_DEPS OpenSSL::Crypto PkgConfig::QV_LIBSECRET)

pkg_check_modules(QV_KEYCHAIN_TEST_BUS IMPORTED_TARGET libsystemd libsecret-1 gio-2.0)
if(QV_KEYCHAIN_TEST_BUS_FOUND)
  qv_test(qv_user_keychain_tests
    SOURCES tests/user_keychain_test.cpp tests/user_keychain_fixture.cpp
    DEPS qv_user_keychain PkgConfig::QV_KEYCHAIN_TEST_BUS)
endif()
