# Helpers shared by every library, test and tool of the project.

function(qv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # g++ 12 takes asio's recycling allocator of large coroutine frames for a mismatched
    # new/delete pair; the pair is asio's own and matches.
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
  endif()
  if(QV_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # The instrumentation at -O1 hides initialisation from g++'s flow analysis (false reports
    # in std::variant, std::optional and std::function moves); the plain build keeps it.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
  if(QV_SANITIZE STREQUAL "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ warns that TSan does not model asio's atomic_thread_fence; asio's own, not ours.
    target_compile_options(${target} PRIVATE -Wno-tsan)
  endif()
endfunction()

# qv_demo_only(<target>): a program only the demo or a person runs, which no test needs. The
# sanitizer builds, which exist for the tests, build it only when asked for by name.
function(qv_demo_only target)
  if(QV_SANITIZE)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
endfunction()

# qv_library(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# A static library whose public headers live in include/ next to the calling CMakeLists.txt.
function(qv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  qv_warnings(${name})
  qv_use_precompiled(${name} library)
  qv_unity_if_listed(${name})
endfunction()

# Test labels: "unit" (the default), "world" (root, network namespaces, the Go run time) and
# "concurrent" (threads meet: the ThreadSanitizer build runs these and only these).

# qv_test_wanted(<out-var> <labels>): whether this build runs a test with these labels.
# The ThreadSanitizer build runs "concurrent" tests alone: it links a stub of the WireGuard
# bridge, since ThreadSanitizer cannot host the Go run time.
function(qv_test_wanted out labels)
  if(QV_SANITIZE STREQUAL "thread" AND NOT "concurrent" IN_LIST labels)
    set(${out} FALSE PARENT_SCOPE)
  else()
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

# qv_note_concurrent(<target> <labels>): collects the executables of "concurrent" tests for
# the target qv_concurrent_tests.
function(qv_note_concurrent target labels)
  if("concurrent" IN_LIST labels)
    set_property(GLOBAL APPEND PROPERTY QV_CONCURRENT_TEST_TARGETS ${target})
  endif()
endfunction()

# qv_test_labels(<target> <labels>): gives every test that gtest_discover_tests found in
# <target> these labels, and notes "concurrent" ones. (The discovery's own PROPERTIES flatten
# a list: "unit;concurrent" would become the label "unit" and a property named "concurrent".)
function(qv_test_labels target labels)
  qv_note_concurrent(${target} "${labels}")
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  file(WRITE "${file}"
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

# qv_concurrent_tests_target(): the target that builds every "concurrent" test, so that a
# ThreadSanitizer build compiles no more than it runs. Called once, after every subdirectory.
function(qv_concurrent_tests_target)
  get_property(targets GLOBAL PROPERTY QV_CONCURRENT_TEST_TARGETS)
  add_custom_target(qv_concurrent_tests)
  if(targets)
    add_dependencies(qv_concurrent_tests ${targets})
  endif()
endfunction()

# qv_test(<name> SOURCES ... DEPS ... [LABELS ...] [UNITY])
# A GoogleTest executable whose cases ctest discovers one by one. UNITY compiles its sources as
# one translation unit: for tests whose shared fakes (coroutines, costly in g++) would
# otherwise be compiled again for every file.
function(qv_test name)
  if(QV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "UNITY" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  qv_warnings(${name})
  qv_use_precompiled(${name} test)
  qv_unity_if_listed(${name})
  if(ARG_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  endif()
  qv_test_wanted(wanted "${ARG_LABELS}")
  if(NOT wanted)
    # Kept as a target (callers may add to it) that nothing builds or runs.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  qv_test_labels(${name} "${ARG_LABELS}")
endfunction()

# A fuzz target's own sources: its main comes from libFuzzer.
set(QV_FUZZER_FLAGS -fsanitize=fuzzer,address,undefined)

# qv_fuzzer(<name> SOURCES ... DEPS ...)
# A libFuzzer target, built in a QV_FUZZ build and in a clang AddressSanitizer build. In the
# latter only the fuzzed libraries (DEPS and the project's libraries they link) get coverage
# instrumentation and UBSan's alignment and null checks: instrumenting every test would cost a
# fifth more compile time.
function(qv_fuzzer name)
  if(NOT QV_FUZZ AND NOT QV_FUZZ_IN_SANITIZED_BUILD)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_compile_options(${name} PRIVATE ${QV_FUZZER_FLAGS})
  target_link_options(${name} PRIVATE ${QV_FUZZER_FLAGS})
  qv_warnings(${name})
  # Parsing the common headers is most of a fuzz target's compile time.
  qv_use_precompiled(${name} fuzzer)
  if(QV_FUZZ_IN_SANITIZED_BUILD)
    qv_fuzz_instrument("${ARG_DEPS}")
  endif()
endfunction()

# qv_fuzz_instrument(<targets>): coverage for libFuzzer and every UBSan check on these project
# libraries and the project libraries they link, each once.
set(QV_FUZZ_LIBRARY_FLAGS -fsanitize=fuzzer-no-link,alignment,null)
function(qv_fuzz_instrument targets)
  foreach(target IN LISTS targets)
    if(NOT TARGET ${target})
      continue()
    endif()
    get_target_property(imported ${target} IMPORTED)
    get_target_property(type ${target} TYPE)
    get_property(done GLOBAL PROPERTY QV_FUZZ_INSTRUMENTED)
    if(imported OR NOT type STREQUAL "STATIC_LIBRARY" OR ${target} IN_LIST done)
      continue()
    endif()
    set_property(GLOBAL APPEND PROPERTY QV_FUZZ_INSTRUMENTED ${target})
    target_compile_options(${target} PRIVATE ${QV_FUZZ_LIBRARY_FLAGS})
    qv_use_precompiled(${target} fuzzed)
    get_target_property(linked ${target} LINK_LIBRARIES)
    if(linked)
      qv_fuzz_instrument("${linked}")
    endif()
  endforeach()
endfunction()
