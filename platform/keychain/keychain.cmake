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
  # The user keychain on a private session bus, for every test that needs one.
  add_library(qv_user_keychain_fixture STATIC tests/user_keychain_fixture.cpp)
  target_include_directories(qv_user_keychain_fixture PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(qv_user_keychain_fixture
    PUBLIC qv_user_keychain qv_base qv_asio PkgConfig::QV_KEYCHAIN_TEST_BUS)
  qv_warnings(qv_user_keychain_fixture)
  qv_use_precompiled(qv_user_keychain_fixture test)

  qv_test(qv_user_keychain_tests
    SOURCES tests/user_keychain_test.cpp
    DEPS qv_user_keychain_fixture)
endif()
