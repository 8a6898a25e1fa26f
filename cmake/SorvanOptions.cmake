# Build options shared by every target.
#
#   SORVAN_SANITIZE   "" | "address,undefined" | "thread"
#   SORVAN_TEST_LABEL only tests carrying this label are built and registered (the narrow
#                     ThreadSanitizer build uses "concurrency"); empty builds every test
#   SORVAN_BUILD_TESTS / SORVAN_BUILD_BENCH

set(SORVAN_SANITIZE "" CACHE STRING "Sanitizers: empty, address,undefined or thread")
set(SORVAN_TEST_LABEL "" CACHE STRING "Build only the tests with this label")
option(SORVAN_BUILD_TESTS "Build the tests" ON)
option(SORVAN_BUILD_BENCH "Build the benchmarks (Release builds)" OFF)

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

if(SORVAN_SANITIZE STREQUAL "address,undefined")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(SORVAN_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT SORVAN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "Unknown SORVAN_SANITIZE value '${SORVAN_SANITIZE}'")
endif()
