// Writing a BTreeArray's elements to a stream and reading them back. The form is bare: the element
// count as 4 bytes, unsigned little-endian, then every element's raw bytes in position order,
// with nothing between them. Neither the fan-out nor the element size is stored: the reader must
// construct the array with the element size the writer used.
//
// The results are 32-bit byte counts, 4 + count x element size, computed in 64 bits: a form that
// does not fit that count is refused (ERROR_ARITHMETIC_OVERFLOW) before anything is written or
// read, as is a count above kMaxSavedElements (ERROR_NOT_ENOUGH_MEMORY).
#pragma once

#include <cstdint>

#include "lib/base/container/btree_array.h"
#include "lib/base/stream/stream.h"

namespace sorvan {

inline constexpr std::uint32_t kMaxSavedElements = 0x1000000;

// The size of the saved form of `count` elements of `elementSize` bytes, 4 + count x elementSize,
// or -1 when it does not fit a 32-bit result.
std::int64_t SavedSize(std::uint32_t count, std::int32_t elementSize);

// Writes the array through a 4096-byte buffered writer and flushes it. The bytes written, or -1
// with the last error: the stream's, or ERROR_HANDLE_DISK_FULL when the stream took nothing more,
// or ERROR_BAD_ARGUMENTS for a null stream.
std::int32_t Save(const BTreeArray& array, Stream* stream);

// Appends the elements read from `stream` to the array (which is not cleared first), element by
// element, so that memory is taken only for elements whose bytes have arrived. The bytes read, or
// -1 with the last error: the stream's, ERROR_HANDLE_EOF when the data ends early,
// ERROR_NOT_ENOUGH_MEMORY when the array cannot grow, ERROR_BAD_ARGUMENTS for a null stream. On
// a failure inside the elements, the complete elements read before it stay in the array.
std::int32_t Load(BTreeArray& array, Stream* stream);

}  // namespace sorvan
