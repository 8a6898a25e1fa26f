// Test support: a temporary directory per test, removed with everything in it afterwards. The
// platform layer's tests use the same class; foundation tests know it by this name.
#pragma once

#include "platform/win32/testing/temp_directory.h"

namespace sorvan::testing {

using TempDirectory = win32::test::TemporaryDirectory;

}  // namespace sorvan::testing
