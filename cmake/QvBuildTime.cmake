# Compile time: precompiled headers for every library and test, and unity builds for the
# heaviest targets. Link time: lld.

# Under clang, the lld of the same release links the many test programs (each with the
# sanitizer run time and the project's static libraries) in a quarter of GNU ld's CPU time.
option(QV_LLD "Link with lld where clang's own release of it is installed" ON)
if(QV_LLD AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  string(REGEX MATCH "^[0-9]+" qv_clang_major "${CMAKE_CXX_COMPILER_VERSION}")
  find_program(QV_LLD_PROGRAM NAMES ld.lld-${qv_clang_major})
  if(QV_LLD_PROGRAM)
    add_link_options(--ld-path=${QV_LLD_PROGRAM})
  endif()
endif()

# Precompiled headers: the standard library, asio, fmt and nlohmann/json (and GoogleTest for
# tests) are parsed once per build tree, not again in every translation unit. Every library
# made by qv_library and every test made by qv_test reuses the header of its kind, built by a
# holder target (qv_pch_<kind>) with the same flags; the targets link the holder's
# dependencies so that their macros match the header's.
#
# Kinds: "library" (position-independent), "test" (with GoogleTest), "fuzzer" for the fuzz
# targets' own sources and, in a clang AddressSanitizer build, "fuzzed" for the libraries that
# fuzz targets instrument (their extra sanitizer flags must match the header's).
option(QV_PCH "Precompile the common system headers" ON)

set(QV_PCH_HEADERS
  <algorithm>
  <array>
  <atomic>
  <chrono>
  <cstddef>
  <cstdint>
  <cstring>
  <deque>
  <expected>
  <filesystem>
  <fstream>
  <functional>
  <map>
  <memory>
  <mutex>
  <optional>
  <span>
  <sstream>
  <string>
  <string_view>
  <system_error>
  <thread>
  <utility>
  <variant>
  <vector>
  <asio/any_io_executor.hpp>
  <asio/awaitable.hpp>
  <asio/co_spawn.hpp>
  <asio/detached.hpp>
  <asio/io_context.hpp>
  <asio/post.hpp>
  <asio/steady_timer.hpp>
  <asio/this_coro.hpp>
  <asio/use_awaitable.hpp>
  <fmt/format.h>
  <nlohmann/json.hpp>)
set(QV_PCH_TEST_HEADERS <gmock/gmock.h> <gtest/gtest.h>)
# Options that must match between a header and its users, given to both: some targets get
# -pthread from pkg-config (glib), and a header is refused where thread support differs.
set(QV_PCH_OPTIONS -pthread)

# qv_precompiled_headers(): makes the holder targets. Called once, after the packages are
# found and before the first qv_library.
function(qv_precompiled_headers)
  if(NOT QV_PCH)
    return()
  endif()
  set(deps qv_asio fmt::fmt nlohmann_json::nlohmann_json)
  qv_pch_holder(library DEPS ${deps} PIC)
  if(QV_FUZZ_IN_SANITIZED_BUILD)
    qv_pch_holder(fuzzed DEPS ${deps} PIC OPTIONS ${QV_FUZZ_LIBRARY_FLAGS})
  endif()
  if(QV_FUZZ OR QV_FUZZ_IN_SANITIZED_BUILD)
    qv_pch_holder(fuzzer DEPS ${deps} OPTIONS ${QV_FUZZER_FLAGS})
  endif()
  if(TARGET GTest::gmock)
    qv_pch_holder(test DEPS ${deps} GTest::gmock GTest::gtest
      HEADERS ${QV_PCH_TEST_HEADERS})
  endif()
endfunction()

# qv_pch_holder(<kind> DEPS ... [PIC] [OPTIONS ...] [HEADERS ...])
function(qv_pch_holder kind)
  cmake_parse_arguments(ARG "PIC" "" "DEPS;OPTIONS;HEADERS" ${ARGN})
  set(source ${CMAKE_BINARY_DIR}/qv_pch/${kind}.cpp)
  file(CONFIGURE OUTPUT ${source}
    CONTENT "// Compiled only to build the precompiled header of kind ${kind}.\n")
  add_library(qv_pch_${kind} OBJECT ${source})
  target_link_libraries(qv_pch_${kind} PRIVATE ${ARG_DEPS})
  target_compile_options(qv_pch_${kind} PRIVATE ${ARG_OPTIONS} ${QV_PCH_OPTIONS})
  target_precompile_headers(qv_pch_${kind} PRIVATE ${QV_PCH_HEADERS} ${ARG_HEADERS})
  set_target_properties(qv_pch_${kind} PROPERTIES POSITION_INDEPENDENT_CODE ${ARG_PIC})
  qv_warnings(qv_pch_${kind})
  set_property(GLOBAL PROPERTY QV_PCH_DEPS_${kind} ${ARG_DEPS})
endfunction()

# qv_use_precompiled(<target> <kind>): <target> reuses the header of that kind.
function(qv_use_precompiled target kind)
  if(NOT TARGET qv_pch_${kind})
    return()
  endif()
  get_property(deps GLOBAL PROPERTY QV_PCH_DEPS_${kind})
  target_link_libraries(${target} PRIVATE ${deps})
  target_compile_options(${target} PRIVATE ${QV_PCH_OPTIONS})
  get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  if(reused)
    # Moving to another kind (a library that a fuzz target instruments).
    set_property(TARGET ${target} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM qv_pch_${kind})
    add_dependencies(${target} qv_pch_${kind})
  else()
    target_precompile_headers(${target} REUSE_FROM qv_pch_${kind})
  endif()
endfunction()

# Unity builds: the sources of each target listed here compile in batches of
# QV_UNITY_BATCH_SIZE as one translation unit, which compiles the templates and coroutines they
# share (asio, the shared test fakes) once per batch. Sources in one batch share their file
# scope: two anonymous-namespace constants of the same name clash, so such sources are listed
# in QV_UNITY_ALONE and compile alone. Other helpers' new sources join a listed target's
# batches: a clash shows as a redefinition error naming the source to add there.
option(QV_UNITY "Compile the listed targets' sources in batches" ON)
# scripts/test builds its clang trees (sanitizers, fuzz targets) with 16: a fifth less compile time than 8 for the
# same sources (the templates they share are compiled half as often), at the cost of longer
# rebuilds of one changed source.
set(QV_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity translation unit")
set(QV_UNITY_TARGETS
  qv_account
  qv_account_tests
  qv_api
  qv_api_app_auth_tests
  qv_api_readers
  qv_api_tests
  qv_app_config_tests
  qv_base
  qv_base_tests
  qv_browser_core
  qv_browser_provider
  qv_desktop_native
  qv_desktop_link
  qv_desktop_link_tests
  qv_desktop_shell
  qv_desktop_shell_tests
  qv_desktop_vpn
  qv_e2e_tests
  qv_ipc
  qv_ipc_record_tests
  qv_ipc_transport_tests
  qv_local_service
  qv_local_service_tests
  qv_messages
  qv_native_vpn
  qv_native_vpn_tests
  qv_netext_client
  qv_netext_network
  qv_netext_network_tests
  qv_netext_network_world_tests
  qv_netext_proxy
  qv_netext_service_core
  qv_netext_service_tests
  qv_openvpn
  qv_openvpn_core
  qv_openvpn_core_tests
  qv_openvpn_session_tests
  qv_stealth
  qv_stealth_proto
  qv_stealth_proto_tests
  qv_stealth_tests
  qv_tunnel
  qv_tunnel_extension
  qv_tunnel_extension_tests
  qv_tunnel_extension_world_tests
  qv_tunnel_tests
  qv_update
  qv_vpn
  qv_vpn_core
  qv_vpn_core_connector_tests
  qv_vpn_core_exports_tests
  qv_vpn_core_host_tests
  qv_vpn_core_messages_tests
  qv_vpn_core_owner_tests
  qv_vpn_core_resolver_tests
  qv_vpn_core_split_tests
  qv_vpn_core_store_tests
  qv_vpn_tests
  qv_webview
  qv_webview_gtk
  qv_webview_tests
  qv_world)

# Sources of listed targets that compile alone: each holds a file-scope name that another
# source of its target holds too (log target constants, time bounds, test helpers).
set(QV_UNITY_ALONE
  browser-proxy/core/src/service/account_api.cpp
  browser-proxy/core/src/service/pairing_api.cpp
  browser-proxy/core/src/signal.cpp
  desktop-app/desktop-vpn/src/tunnel_state.cpp
  desktop-app/desktop-vpn/src/vpn/from_1x.cpp
  desktop-app/desktop-vpn/src/vpn/setup_reminder.cpp
  desktop-app/desktop-vpn/src/vpn/start_profiles.cpp
  desktop-app/messages/src/check_in.cpp
  desktop-app/messages/src/store.cpp
  desktop-app/messages/src/views.cpp
  desktop-app/native/src/notifications.cpp
  libs/api/tests/http_client_test.cpp
  libs/api/tests/middleware_client_test.cpp
  libs/base/tests/broadcast_test.cpp
  libs/base/tests/encoding_test.cpp
  libs/stealth-proto/src/http_text.cpp
  libs/stealth-proto/src/upgrade_server.cpp
  libs/openvpn-core/src/profile.cpp
  libs/openvpn-core/src/push_options.cpp
  testing/local-service/src/account/account_api.cpp
  testing/local-service/src/vpn/api_request.cpp
  testing/local-service/src/vpn/uapi_text.cpp
  testing/local-service/src/stealth/stealth_server.cpp
  testing/local-service/src/vpn/wireguard_key.cpp
  testing/local-service/tests/account_api_test.cpp
  tunnel-extension/src/split_relays.cpp
  tunnel-extension/src/transparent_proxy_provider.cpp)

# qv_unity_if_listed(<target>): called from the directory that made <target>.
function(qv_unity_if_listed target)
  if(NOT QV_UNITY OR NOT target IN_LIST QV_UNITY_TARGETS)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON
    UNITY_BUILD_BATCH_SIZE ${QV_UNITY_BATCH_SIZE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ takes the sources of a batch for headers of its translation unit, and so warns of
    # every coroutine whose frame holds a type of a source's anonymous namespace.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    get_filename_component(path ${source} ABSOLUTE)
    file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${path})
    if(path IN_LIST QV_UNITY_ALONE)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
