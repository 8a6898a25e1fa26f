// Debugging aids: the converter library's charsets with their aliases, and a byte dump.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/base/stream/stream.h"

namespace sorvan {

// Writes a table of every converter and its aliases, numbered, then the number of converters and
// of aliases. The result of the last write (-1 when a write fell short).
std::int32_t ListCharsets(Stream& stream);

// The same table on the standard output.
void PrintCharsets();

// "A=0x<address> L=<length>", a line feed, then "<[", the bytes as they are and "]>" with a line
// feed, on the standard output.
void DumpBytes(const void* data, std::uint32_t length);

}  // namespace sorvan
