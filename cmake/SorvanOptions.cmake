# Build options shared by every target.
#
#   SORVAN_SANITIZE   "" | "address,undefined" | "thread"
#   SORVAN_TEST_LABEL only tests carrying this label are built and registered (the narrow
#                     ThreadSanitizer build uses "concurrency"); empty builds every test
#   SORVAN_BUILD_TESTS / SORVAN_BUILD_BENCH
#   SORVAN_FUZZ       also build the libFuzzer targets of fuzz/ (clang; implies
#                     SORVAN_SANITIZE=address,undefined). One tree then serves the tests and the
#                     fuzz targets: the libraries are compiled once, optimised (-O1) and with
#                     coverage instrumentation (-fsanitize=fuzzer-no-link), and only the fuzz
#                     targets link libFuzzer (-fsanitize=fuzzer); the tests' own code stays
#                     uninstrumented, which keeps it cheap to compile.
#   SORVAN_PCH        precompile GoogleTest and GoogleMock once for every test (default ON)
#   SORVAN_WERROR     make every compiler warning an error (default OFF; the test command's trees
#                     turn it on so that no warning comes back)
#   SORVAN_WERROR_KINDS  make five kinds of warning errors in every tree (below; default ON with
#                     the compilers the test command uses)

set(SORVAN_SANITIZE "" CACHE STRING "Sanitizers: empty, address,undefined or thread")
set(SORVAN_TEST_LABEL "" CACHE STRING "Build only the tests with this label")
option(SORVAN_BUILD_TESTS "Build the tests" ON)
option(SORVAN_BUILD_BENCH "Build the benchmarks (Release builds)" OFF)
option(SORVAN_FUZZ "Build the libFuzzer targets (clang)" OFF)
option(SORVAN_PCH "Precompile the GoogleTest headers for the tests" ON)
option(SORVAN_WERROR "Make compiler warnings errors" OFF)

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

# mold links the trees' two hundred programs (tests, fuzz targets) about five times faster than
# GNU ld: linking was a fifth of the sanitizer tree's build, and most of a build the cache serves.
# Used when installed (the test command's packages include it).
option(SORVAN_MOLD "Link with mold when it is installed" ON)
if(SORVAN_MOLD)
  find_program(SORVAN_MOLD_LINKER ld.mold)
  if(SORVAN_MOLD_LINKER)
    add_link_options(-fuse-ld=mold)
  endif()
endif()
# mold's threads a link (empty: one a core, mold's own choice). A build that runs a job a core
# (the test command's) gains nothing from them but their waiting on each other: there a link on
# one thread takes a tenth to a fifth less processor time (docs/testing.md).
set(SORVAN_LINK_THREADS "" CACHE STRING "Threads of each mold link (empty: one a core)")
if(SORVAN_MOLD AND SORVAN_MOLD_LINKER AND SORVAN_LINK_THREADS)
  add_link_options(-Wl,--threads=${SORVAN_LINK_THREADS})
endif()

# A static library's symbol table is written as the archive is made (ar's s modifier), not by a
# ranlib run after it: the same bytes (GNU ar and llvm-ar alike), one program start fewer for each
# of a tree's 35 libraries.
foreach(lang IN ITEMS C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcs <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "")
endforeach()

# Objects hold no path of the clone they were built in (file names in debug information and
# __FILE__ are relative to the tree's top), so a compiler cache shared between clones in other
# folders serves them all: scripts/test runs ccache with its base folder at the clone's top.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.)
# A status result that is dropped is a fault the compiler can see: HRESULT functions and the
# foundation's status functions are [[nodiscard]], and ignoring one stops the build.
add_compile_options(-Werror=unused-result)
if(SORVAN_WERROR)
  add_compile_options(-Werror)
endif()

# Five kinds of warning mark places where the optimised program may do what no test saw: a
# pointer used after it was freed, an object read through a pointer of another type, a value read
# before it was set, an index past an array's end and a copy past a buffer's end. Our code has none
# of them, and they stop the build in every tree, a developer's own and the one scripts/run builds
# included, where other warnings stay warnings. Only with the compilers the test command builds
# with (Debian 12's gcc 12 and clang 14): a newer compiler's checks of these kinds find new
# things, some of them mistaken, and a user's build with it shows them without stopping.
include(CheckCXXCompilerFlag)
set(sorvan_error_kinds_default OFF)
if((CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
    AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
   OR (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 14
       AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 15))
  set(sorvan_error_kinds_default ON)
endif()
option(SORVAN_WERROR_KINDS
       "Make use-after-free, strict-aliasing, maybe-uninitialized, array-bounds and stringop warnings errors"
       ${sorvan_error_kinds_default})
# Where every warning is an error already (the test command's trees) the five need no flag of
# their own, and those trees' command lines, and so their build cache, stay as they were.
if(SORVAN_WERROR_KINDS AND NOT SORVAN_WERROR)
  foreach(kind use-after-free strict-aliasing maybe-uninitialized array-bounds stringop-overflow
               stringop-overread stringop-truncation)
    # Each compiler knows its own of them (clang none of the use-after-free and stringop ones).
    string(MAKE_C_IDENTIFIER "SORVAN_HAS_W_${kind}" known)
    check_cxx_compiler_flag("-W${kind}" ${known})
    if(${known})
      add_compile_options("-Werror=${kind}")
    endif()
  endforeach()
endif()

# gcc 12 misreads libstdc++'s own inlined std::string and std::vector code at -O2 and above (gcc
# bugs 105329 and 105651 among others): a literal added to a temporary string, a one-character
# assignment, an insert after a memcpy, reported as huge or overlapping copies. Every such report
# in the tests' code (some fifty) was of that kind; the tests' code runs under AddressSanitizer,
# which checks real bounds and overlaps, so for gcc before 13 these four checks are off there.
# The product's code keeps them, and its few sites are written so that gcc reads them right.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  foreach(check array-bounds stringop-overflow stringop-overread restrict)
    add_compile_options("$<$<BOOL:$<TARGET_PROPERTY:SORVAN_TEST_CODE>>:-Wno-${check}>")
  endforeach()
endif()

# The tests' own code is compiled unoptimised (-O0) in an optimised tree: the libraries and
# programs keep the build type's optimisation, so the tests run the product's compiled code as
# users get it, while a test file (GoogleTest's expanded assertions, one function a test) cost about
# twice as much at -O3 and a quarter more at -O1: three quarters of the optimised tree's build. The
# product's inline and template code a test instantiates itself is compiled with the test's
# flags; the sanitizer tree runs it under both sanitizers, and the libraries' own uses of it stay
# optimised.
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
  add_compile_options("$<$<BOOL:$<TARGET_PROPERTY:SORVAN_TEST_CODE>>:-O0>")
endif()

# Clang checks the locks against lib/base/sync/thread_annotations.h: a member used without the
# lock that guards it, a lock taken twice or not released, fail the build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-Wthread-safety -Werror=thread-safety)
endif()

if(SORVAN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "The fuzz targets need clang (libFuzzer)")
  endif()
  if(SORVAN_SANITIZE STREQUAL "")
    set(SORVAN_SANITIZE "address,undefined")
  elseif(NOT SORVAN_SANITIZE STREQUAL "address,undefined")
    message(FATAL_ERROR "The fuzz targets run with address,undefined, not '${SORVAN_SANITIZE}'")
  endif()
endif()

# -fsanitize=undefined already checks floating-point to integer conversions that overflow
# (float-cast-overflow). implicit-conversion stays off: over the tests of platform/win32, lib/base,
# lib/mail, lib/calendar and mapi/values and 40 fuzz targets' corpora it reported 9 places and
# found no fault, all deliberate: bytes of a std::string read as unsigned char, a byte counter
# that wraps, and libstdc++'s own uniform_int_distribution and string_view::compare, which no cast
# of ours can quiet.
if(SORVAN_SANITIZE STREQUAL "address,undefined")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # The sanitized programs (tests, fuzz targets, the tested sorvan) are not position-independent:
  # a test program's millions of instrumented pointers then need no relocation table (a tenth of
  # the file), its link takes a sixth less and each of the run's thousand-odd starts a quarter
  # less. Only the link changes (the objects stay those the build cache holds); the provider
  # libraries stay shared objects, and the program users run keeps its address randomisation.
  add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>")
elseif(SORVAN_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT SORVAN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "Unknown SORVAN_SANITIZE value '${SORVAN_SANITIZE}'")
endif()

if(SORVAN_FUZZ)
  # Everything but the tests' own code (sorvan_add_test marks it SORVAN_TEST_CODE) and loadable
  # modules: the libraries and the fuzz targets' entry points. -O1 keeps the fuzzers' executions
  # per second near an optimised build's while costing little more to compile than -O0.
  set(sorvan_fuzzed_code
      "$<AND:$<NOT:$<BOOL:$<TARGET_PROPERTY:SORVAN_TEST_CODE>>>,$<NOT:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,MODULE_LIBRARY>>>")
  add_compile_options("$<${sorvan_fuzzed_code}:-fsanitize=fuzzer-no-link>" "$<${sorvan_fuzzed_code}:-O1>")
endif()
