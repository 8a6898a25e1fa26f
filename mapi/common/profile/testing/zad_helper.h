// The test stand-in of the autodiscovery library (libzadHelper32.so): AutodiscoveryServerEx
// answers what the test set for its next call and keeps the request it was given. Tests copy
// the library into an installation folder and reach these exports through the loader, so the
// dialog and the test share one instance.
#pragma once

#include <cstddef>

extern "C" {
// Copies the request half (the first 2048 bytes), writes the outputs set last over the rest of
// the buffer (from offset 2048) and returns the result set last (-1 until one is set).
int AutodiscoveryServerEx(void* buffer);

// The next calls answer `result` with `outputs` (at most 2200 bytes, copied; the rest zero).
using ZadTestSetNextFunction = void(int result, const unsigned char* outputs, std::size_t size);
void ZadTestSetNext(int result, const unsigned char* outputs, std::size_t size);
// The request of the last call (2048 bytes) and how many calls there were.
using ZadTestLastRequestFunction = int(unsigned char* request);
int ZadTestLastRequest(unsigned char* request);
}
