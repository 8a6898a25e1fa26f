# Build options shared by every target.
#
#   SORVAN_SANITIZE   "" | "address,undefined" | "thread"
#   SORVAN_TEST_LABEL only tests carrying this label are built and registered (the narrow
#                     ThreadSanitizer build uses "concurrency"); empty builds every test
#   SORVAN_BUILD_TESTS / SORVAN_BUILD_BENCH
#   SORVAN_FUZZ       build the libFuzzer targets of fuzz/ (clang; everything is compiled with
#                     coverage instrumentation, AddressSanitizer and UndefinedBehaviorSanitizer)

set(SORVAN_SANITIZE "" CACHE STRING "Sanitizers: empty, address,undefined or thread")
set(SORVAN_TEST_LABEL "" CACHE STRING "Build only the tests with this label")
option(SORVAN_BUILD_TESTS "Build the tests" ON)
option(SORVAN_BUILD_BENCH "Build the benchmarks (Release builds)" OFF)
option(SORVAN_FUZZ "Build the libFuzzer targets (clang)" OFF)

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

if(SORVAN_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "The fuzz targets need clang (libFuzzer)")
endif()

if(SORVAN_SANITIZE STREQUAL "address,undefined")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(SORVAN_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(SORVAN_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(NOT SORVAN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "Unknown SORVAN_SANITIZE value '${SORVAN_SANITIZE}'")
endif()
