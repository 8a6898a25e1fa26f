# sorvan_add_test(NAME <target> SOURCES <files...> LIBS <libs...> [LABELS <labels...>]
#                 [TIMEOUT <seconds>] [NO_PCH] [THREAD_SYSTEM] [PREFIX <text>]
#                 [PEERS <macro> <path> [<macro> <path> ...]] [HEAVY <test>...] [ALONE])
#
# A test target is an object library; the targets of one folder that share their main
# (THREAD_SYSTEM), labels, time-out and prefix are linked into one GoogleTest program,
# <folder>_tests[_threads][_<label>...][_t<timeout>][_p<prefix>]. ALONE gives a test a program of
# its own, named after it (one that other code loads or calls back: ENABLE_EXPORTS). Each program
# is registered with ctest one test a suite (one
# process a suite: cmake/SorvanTestSuites.cmake says why); -DSORVAN_CTEST_PER_TEST=ON registers
# one test a test. A single test runs with its program's --gtest_filter.
# Tests labelled "concurrency" also run in the narrow ThreadSanitizer build. Every test is also
# labelled with the folder that adds it ("lib/base", "mapi/protocol"): `ctest -L '^lib/'` runs a
# layer's tests, as the test command's optimised run does.
# PREFIX goes before every test's name (ctest -R <prefix> picks a library's tests).
# HEAVY names the suites (or Suite.Name tests, standing for their suite) that keep a core busy for
# long: ctest gives each two thirds of a core's share of its parallel slots (PROCESSORS, see
# SORVAN_HEAVY_TEST_PROCESSORS), so that they never share a core with many others. A name that no
# longer exists fails the ctest run, so the list cannot go stale silently (scripts/test-cpu
# measures which tests are heavy).
# THREAD_SYSTEM runs the tests with the thread system started: the executable links the test
# main of lib/base/testing/thread_system_main.cpp (built once, as base_thread_system_main)
# instead of GoogleTest's. PEERS tells the tests where their peers are (sorvan_test_peers).
# SOURCES and PEERS paths are relative to the folder of the calling CMakeLists.txt or part.cmake.
# With SORVAN_PCH (the default) every test reuses one precompiled GoogleTest and GoogleMock
# header, built once per tree: those headers are most of what a test file costs to compile. The
# tests' own code is marked SORVAN_TEST_CODE (see SorvanOptions.cmake); a test target's compile
# options must stay those of the others so that it can reuse the header (-D and -I may differ;
# every test is compiled with -pthread, which some packages' flags add). A test whose flags cannot
# match says NO_PCH.

if(SORVAN_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  if(SORVAN_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang's precompiled headers hold the paths of the tree they were built in, so CMake's own
    # would make every test object of a clang tree miss the build cache in another clone (the
    # cache hashes the header's bytes). This one is made from GoogleMock's header where it is
    # installed (which includes GoogleTest's), compiled from the root folder to standard output by
    # cmake/pch/launch with no -I of the clone: its bytes are the same in every clone. Compiled
    # with the tests' own flags, as test code that is no library (no -fPIC).
    find_file(SORVAN_GMOCK_HEADER gmock/gmock.h REQUIRED)
    add_library(sorvan_test_pch OBJECT ${SORVAN_GMOCK_HEADER})
    set_source_files_properties(${SORVAN_GMOCK_HEADER} PROPERTIES LANGUAGE CXX)
    set_target_properties(sorvan_test_pch PROPERTIES
                          SORVAN_TEST_CODE ON POSITION_INDEPENDENT_CODE OFF INCLUDE_DIRECTORIES ""
                          CXX_COMPILER_LAUNCHER ${PROJECT_SOURCE_DIR}/cmake/pch/launch)
    target_compile_options(sorvan_test_pch PRIVATE -pthread -fpch-instantiate-templates
                           "SHELL:-Xclang -fno-pch-timestamp")
    target_link_libraries(sorvan_test_pch PRIVATE GTest::gtest GTest::gmock)
    # Copied to a name of our own, which the tests' objects can depend on (a dependency between
    # targets does not hold back the compiles of an executable's objects).
    set(SORVAN_TEST_PCH ${CMAKE_BINARY_DIR}/test_pch/test_headers.pch)
    add_custom_command(OUTPUT ${SORVAN_TEST_PCH}
                       COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:sorvan_test_pch> ${SORVAN_TEST_PCH}
                       DEPENDS $<TARGET_OBJECTS:sorvan_test_pch> VERBATIM)
    add_custom_target(sorvan_test_pch_file DEPENDS ${SORVAN_TEST_PCH})
  elseif(SORVAN_PCH)
    # gcc's precompiled header is the same in every clone: CMake's own serves. Built with the
    # tests' own flags, as the executable it is.
    file(WRITE ${CMAKE_BINARY_DIR}/sorvan_test_pch.cpp "int main() { return 0; }\n")
    add_executable(sorvan_test_pch ${CMAKE_BINARY_DIR}/sorvan_test_pch.cpp)
    set_target_properties(sorvan_test_pch PROPERTIES SORVAN_TEST_CODE ON POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(sorvan_test_pch PRIVATE -pthread)
    target_link_libraries(sorvan_test_pch PRIVATE GTest::gtest GTest::gmock)
    target_precompile_headers(sorvan_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endif()

# Compiles a test target's sources with the tests' precompiled header.
function(sorvan_use_test_pch target)
  if(NOT SORVAN_PCH)
    return()
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE "SHELL:-Xclang -include-pch -Xclang ${SORVAN_TEST_PCH}")
    # Every object waits for the header, those of sources added later (generated scanners) too;
    # the objects of the sources known now are also compiled again when it changes.
    add_dependencies(${target} sorvan_test_pch_file)
    get_target_property(sources ${target} SOURCES)
    set_property(SOURCE ${sources} TARGET_DIRECTORY ${target} APPEND PROPERTY
                 OBJECT_DEPENDS ${SORVAN_TEST_PCH})
  else()
    target_precompile_headers(${target} REUSE_FROM sorvan_test_pch)
  endif()
endfunction()

# Sanitizer settings every test process gets. Stack use-after-return detection moves stack
# objects to the heap, which the foundation's on-stack test must not see.
option(SORVAN_CTEST_PER_TEST "One ctest test a GoogleTest test (default: one a suite)" OFF)

# The test command runs three tests per core (scripts/test, TEST_JOBS_PER_CORE). A heavy suite
# keeps 0.7 to 0.9 of a core busy (a sanitized command, then the server's answer): with a core's
# three slots each, two of them at once on two cores left a tenth to a third of the processor
# idle for the first 480 s of a 2-core run, when only heavy suites run (docs/testing.md). Two
# slots each let three share two cores.
set(SORVAN_HEAVY_TEST_PROCESSORS 2 CACHE STRING "ctest slots a heavy test takes (about two thirds of a core)")

# The Python peers and test servers start hundreds of times a run: their modules' bytecode is kept
# in the build tree (compiled at the first start, not at each), never beside the sources. An
# inherited PYTHONDONTWRITEBYTECODE would have every start compile them again.
#
# OpenSSL reads the system's roots from two places: a bundle file, every certificate of it parsed
# when a store is made (once a process, at its first TLS connection: about a third of a sanitized
# `sorvan` command's processor time and a quarter of its page faults), and a folder of the same roots
# by hash, each read when a chain asks for it. The tests' servers and peers sign with certificates
# of their own, trusted through a CA file or a pin, and no test reaches a public server: their
# processes (ours, the Python peers', the servers') name a bundle file that does not exist, and
# find the system's roots in the folder alone (the same roots on Debian).
set(SORVAN_TLS_ENVIRONMENT "SSL_CERT_FILE=${CMAKE_BINARY_DIR}/tests-read-no-roots-bundle")
set(SORVAN_PYTHON_ENVIRONMENT "PYTHONPYCACHEPREFIX=${CMAKE_BINARY_DIR}/pycache" "PYTHONDONTWRITEBYTECODE="
    ${SORVAN_TLS_ENVIRONMENT})

set(SORVAN_TEST_ENVIRONMENT
    "ASAN_OPTIONS=detect_stack_use_after_return=0:detect_leaks=1:abort_on_error=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1"
    ${SORVAN_PYTHON_ENVIRONMENT})

function(sorvan_add_test)
  cmake_parse_arguments(T "NO_PCH;THREAD_SYSTEM;ALONE" "NAME;TIMEOUT;PREFIX" "SOURCES;LIBS;LABELS;PEERS;HEAVY" ${ARGN})
  if(NOT SORVAN_BUILD_TESTS)
    return()
  endif()
  if(SORVAN_TEST_LABEL AND NOT SORVAN_TEST_LABEL IN_LIST T_LABELS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(own_labels ${T_LABELS})
  list(APPEND T_LABELS ${folder})
  set(sources)
  foreach(source IN LISTS T_SOURCES)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
    list(APPEND sources ${source})
  endforeach()
  if(T_THREAD_SYSTEM)
    set(main base_thread_system_main)
  else()
    set(main GTest::gtest_main)
  endif()

  if(T_ALONE OR SORVAN_CTEST_PER_TEST)
    add_executable(${T_NAME} ${sources})
    set_target_properties(${T_NAME} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    set(program ${T_NAME})
    set(link PRIVATE)
  else()
    # The tests of a folder that share their main, labels, time-out and prefix are linked into one
    # program: a test target is an object library of its own (its sources, definitions, peers and
    # libraries stay its own) that the folder's program links. Linking was two thirds of a warm
    # build of the sanitizer tree, a program's link costing about as much as its libraries
    # whatever its own objects.
    add_library(${T_NAME} OBJECT ${sources})
    set_target_properties(${T_NAME} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    string(MAKE_C_IDENTIFIER "${folder}" program)
    string(APPEND program "_tests")
    if(T_THREAD_SYSTEM)
      string(APPEND program "_threads")
    endif()
    foreach(label IN LISTS own_labels)
      string(MAKE_C_IDENTIFIER "${label}" label)
      string(APPEND program "_${label}")
    endforeach()
    if(NOT T_TIMEOUT EQUAL 120)
      string(APPEND program "_t${T_TIMEOUT}")
    endif()
    if(T_PREFIX)
      string(MAKE_C_IDENTIFIER "${T_PREFIX}" prefix)
      string(REGEX REPLACE "_+$" "" prefix "${prefix}")
      string(APPEND program "_p${prefix}")
    endif()
    set(link PUBLIC)
  endif()
  # Every test object is compiled as the precompiled header and the test main are: with the
  # compiler's own default, no -fPIC of a library nor -fPIE of CMake's.
  set_target_properties(${T_NAME} PROPERTIES SORVAN_TEST_CODE ON)
  target_compile_options(${T_NAME} PRIVATE -pthread)
  if(NOT T_NO_PCH)
    sorvan_use_test_pch(${T_NAME})
  endif()
  target_link_libraries(${T_NAME} ${link} ${T_LIBS} ${main} GTest::gtest GTest::gmock)
  if(T_PEERS)
    sorvan_test_peers(${T_NAME} ${T_PEERS})
  endif()
  if(NOT program STREQUAL T_NAME)
    if(TARGET ${program})
      target_link_libraries(${program} PRIVATE ${T_NAME})
      set_property(TARGET ${program} APPEND PROPERTY SORVAN_HEAVY ${T_HEAVY})
      return()
    endif()
    # The program's own source is empty: its objects are its members'.
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${program}.cpp)
    if(NOT EXISTS ${stub})
      file(WRITE ${stub} "// The tests of this program are the objects of the test targets it links.\n")
    endif()
    add_executable(${program} ${stub})
    set_target_properties(${program} PROPERTIES SORVAN_TEST_CODE ON POSITION_INDEPENDENT_CODE OFF
                          SORVAN_HEAVY "${T_HEAVY}")
    target_compile_options(${program} PRIVATE -pthread)
    # The test main directly: an object library's objects reach only the targets that link it.
    target_link_libraries(${program} PRIVATE ${main} ${T_NAME})
    set(T_HEAVY "$<TARGET_PROPERTY:${program},SORVAN_HEAVY>")
  endif()
  set_property(GLOBAL APPEND PROPERTY SORVAN_TEST_TARGETS ${program})
  # An empty LABELS value would vanish from the list and shift every property after it.
  set(properties TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${SORVAN_TEST_ENVIRONMENT}")
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  if(SORVAN_CTEST_PER_TEST)
    # Names without the parameter's printed value (a byte dump that may hold addresses): the same
    # name from run to run, which ctest's record of each test's time and HEAVY rely on.
    gtest_discover_tests(${program}
      DISCOVERY_MODE PRE_TEST
      NO_PRETTY_VALUES
      TEST_PREFIX "${T_PREFIX}"
      PROPERTIES ${properties})
    if(T_HEAVY)
      # Read by ctest after the discovered tests of this folder (TEST_INCLUDE_FILES keeps the order).
      set(heavy_names)
      foreach(test IN LISTS T_HEAVY)
        string(APPEND heavy_names " [==[${T_PREFIX}${test}]==]")
      endforeach()
      set(script ${CMAKE_CURRENT_BINARY_DIR}/${program}_heavy.cmake)
      file(WRITE ${script}
           "set_tests_properties(${heavy_names} PROPERTIES PROCESSORS ${SORVAN_HEAVY_TEST_PROCESSORS})\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
    endif()
    return()
  endif()
  # One ctest test a suite, listed when ctest runs (cmake/SorvanTestSuites.cmake). With
  # SORVAN_CTEST_GROUPS=1 in ctest's environment (the test command's runs) the suites that took
  # little time in the tree's last run share a process (a file of its own, so that a run without
  # it finds every suite by its name again).
  set(suites_file ${CMAKE_CURRENT_BINARY_DIR}/${program}_suites.cmake)
  set(groups_file ${CMAKE_CURRENT_BINARY_DIR}/${program}_groups.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${program}_include.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"if(\"\$ENV{SORVAN_CTEST_GROUPS}\" STREQUAL \"1\")
  set(SORVAN_SUITES_OUTPUT [==[${groups_file}]==])
  set(SORVAN_SUITES_GROUPS ON)
else()
  set(SORVAN_SUITES_OUTPUT [==[${suites_file}]==])
  set(SORVAN_SUITES_GROUPS OFF)
endif()
if(NOT EXISTS \"\${SORVAN_SUITES_OUTPUT}\" OR [==[$<TARGET_FILE:${program}>]==] IS_NEWER_THAN \"\${SORVAN_SUITES_OUTPUT}\")
  set(SORVAN_SUITES_PROGRAM [==[$<TARGET_FILE:${program}>]==])
  set(SORVAN_SUITES_PREFIX [==[${T_PREFIX}]==])
  set(SORVAN_SUITES_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==])
  set(SORVAN_SUITES_TIMEOUT ${T_TIMEOUT})
  set(SORVAN_SUITES_TIMEOUT_CAP 3600)
  set(SORVAN_SUITES_ENVIRONMENT [==[${SORVAN_TEST_ENVIRONMENT}]==])
  set(SORVAN_SUITES_LABELS [==[${T_LABELS}]==])
  set(SORVAN_SUITES_HEAVY [==[${T_HEAVY}]==])
  set(SORVAN_SUITES_HEAVY_PROCESSORS ${SORVAN_HEAVY_TEST_PROCESSORS})
  set(SORVAN_SUITES_COSTS [==[${CMAKE_BINARY_DIR}/Testing/Temporary/CTestCostData.txt]==])
  include([==[${PROJECT_SOURCE_DIR}/cmake/SorvanTestSuites.cmake]==])
endif()
include(\"\${SORVAN_SUITES_OUTPUT}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# sorvan_use_test_peers(<test target>)
#
# Lets the test use the scripted server and the Dovecot launcher (lib/base/testing/
# scripted_server.h, dovecot_peer.h): SORVAN_TESTS_DIR names the folder of the peers' scripts.
# They run them with Debian's /usr/bin/python3 unless the target defines SORVAN_PYTHON3. Nothing
# when the target is not built.
#
# Paths reach the tests as calls of platform/win32/testing/source_paths.h that find the trees when
# the test runs, never as absolute paths compiled in: an object that holds no path of its clone is
# the same in every clone, and a compiler cache shared between clones serves them all. Such a
# macro is a std::string value: pass it on, never paste it beside a string literal.
function(sorvan_use_test_peers target)
  if(TARGET ${target})
    target_compile_definitions(${target} PRIVATE "SORVAN_TESTS_DIR=::sorvan::testing::SourcePath(\"tests\")")
  endif()
endfunction()

# sorvan_test_peers(<test target> <macro> <path> [<macro> <path> ...])
#
# Tells a test where the peers it runs are: each <macro> becomes a std::string value holding <path>
# (a script beside the test, relative to the calling folder, or an absolute path such as
# /usr/bin/doveadm), found in the source tree when the test runs (see sorvan_use_test_peers), and
# SORVAN_PYTHON3 names Debian's interpreter, which runs the scripts (a missing one fails the test).
# Nothing when the target is not built.
function(sorvan_test_peers target)
  if(NOT TARGET ${target})
    return()
  endif()
  list(LENGTH ARGN count)
  math(EXPR odd "${count} % 2")
  if(count EQUAL 0 OR odd)
    message(FATAL_ERROR "sorvan_test_peers(${target}): expected pairs of a macro and a path")
  endif()
  set(definitions SORVAN_PYTHON3="/usr/bin/python3")
  set(rest ${ARGN})
  while(rest)
    list(POP_FRONT rest macro path)
    cmake_path(ABSOLUTE_PATH path BASE_DIRECTORY ${CMAKE_CURRENT_LIST_DIR} NORMALIZE)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${path}" NORMALIZE inside)
    if(inside)
      cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
    endif()
    list(APPEND definitions "${macro}=::sorvan::testing::SourcePath(\"${path}\")")
  endwhile()
  target_compile_definitions(${target} PRIVATE ${definitions})
endfunction()

# sorvan_test_build_paths(<test target> <macro> <file> [<macro> <file> ...])
#
# Each <macro> becomes a std::string value holding <file>, a file of the build tree (usually
# $<TARGET_FILE:...>), found when the test runs, as sorvan_use_test_peers says.
function(sorvan_test_build_paths target)
  if(NOT TARGET ${target})
    return()
  endif()
  set(definitions)
  set(rest ${ARGN})
  while(rest)
    list(POP_FRONT rest macro file)
    list(APPEND definitions
         "${macro}=::sorvan::testing::BuildPath(\"$<PATH:RELATIVE_PATH,${file},${CMAKE_BINARY_DIR}>\")")
  endwhile()
  target_compile_definitions(${target} PRIVATE ${definitions})
endfunction()

# The test main of tests that need the thread system (THREAD_SYSTEM above), compiled once as the
# tests' own code is.
function(sorvan_add_thread_system_main source)
  if(NOT SORVAN_BUILD_TESTS)
    return()
  endif()
  cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  add_library(base_thread_system_main OBJECT ${source})
  # Compiled as the test executables are (the compiler's default position-independent executable
  # code, not a library's -fPIC), or the precompiled header they share would not fit it.
  set_target_properties(base_thread_system_main PROPERTIES SORVAN_TEST_CODE ON POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(base_thread_system_main PRIVATE -pthread)
  sorvan_use_test_pch(base_thread_system_main)
  target_link_libraries(base_thread_system_main PUBLIC base GTest::gtest)
endfunction()
