// Test support: where the scripts of the tests' peers are (tests/server, tests/peers) and the
// interpreter that runs them. The target of a test that uses them calls sorvan_use_test_peers
// (cmake/SorvanTesting.cmake), which defines SORVAN_TESTS_DIR. The interpreter is Debian's
// (SORVAN_PYTHON3 may name another).
#pragma once

#include "platform/win32/testing/source_paths.h"

#ifndef SORVAN_TESTS_DIR
#error "call sorvan_use_test_peers(<test target>) in CMake to use the test peers"
#endif
#ifndef SORVAN_PYTHON3
#define SORVAN_PYTHON3 "/usr/bin/python3"
#endif
