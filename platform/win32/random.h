// The runtime library's random number calls.
#pragma once

// Stores a random number drawn from the system's cryptographically secure generator in
// `*randomValue` and returns 0. On failure returns a non-zero error number (EINVAL for a null
// pointer) and stores 0.
int rand_s(unsigned int* randomValue);

namespace win32::test {

// The calling thread's next `count` calls of rand_s fail with EIO, as the system generator may
// when it is unavailable.
void FailNextRandS(int count);

}  // namespace win32::test
