# QV_SANITIZE: "address" (AddressSanitizer with UndefinedBehaviorSanitizer, every report fatal)
# or "thread" (ThreadSanitizer). scripts/test builds both with clang-19 (a quarter less compile
# time than g++ 12 at the same flags); g++ works too.
set(QV_SANITIZE "" CACHE STRING "Sanitized build: address (ASan+UBSan) or thread (TSan)")
set_property(CACHE QV_SANITIZE PROPERTY STRINGS "" address thread)

if(QV_SANITIZE STREQUAL "")
  return()
endif()
if(QV_FUZZ)
  message(FATAL_ERROR "QV_SANITIZE and QV_FUZZ exclude each other")
endif()

if(QV_SANITIZE STREQUAL "address")
  # Without UBSan's alignment and null checks, which add a third to the compile time of
  # coroutine-heavy sources: a null access still stops the test with ASan's report, and the
  # fuzz build keeps every UBSan check on the readers of outside input, where misaligned reads
  # would come from. Without the vptr check too: its run time probes memory through a pipe, so
  # in a process out of descriptors (the service's flood tests) every virtual call it has not
  # cached is reported as an invalid object.
  set(qv_sanitizer_flags -fsanitize=address,undefined -fno-sanitize=alignment,null,vptr
                         -fno-sanitize-recover=all)
elseif(QV_SANITIZE STREQUAL "thread")
  set(qv_sanitizer_flags -fsanitize=thread)
else()
  message(FATAL_ERROR "QV_SANITIZE must be address or thread, not '${QV_SANITIZE}'")
endif()

# -O0 with line tables only: coroutine-heavy sources compile in half the time of -O1 (and a
# third of -O2 -g), and the tests mostly wait; reports still name every file and line.
add_compile_options(${qv_sanitizer_flags} -fno-omit-frame-pointer -O0 -g1)
add_link_options(${qv_sanitizer_flags})

# A clang AddressSanitizer build also builds the fuzz targets (see qv_fuzzer), so that CI needs
# no separate fuzz build.
if(QV_SANITIZE STREQUAL "address" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(QV_FUZZ_IN_SANITIZED_BUILD ON)
else()
  set(QV_FUZZ_IN_SANITIZED_BUILD OFF)
endif()

# Benchmarks measure the plain build only.
set(QV_BENCH OFF CACHE BOOL "Build the benchmarks" FORCE)
