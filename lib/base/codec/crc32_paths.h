// The two ways Crc32Update computes its checksum, open to tests, fuzz targets and benchmarks so
// they can hold one against the other. Both take and return the bare register (crc ^ mask) and
// check no arguments: that is Crc32Update's part.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sorvan::crc32_paths {

// Slice-by-16 table look-ups: any CPU, and the faster one below a few dozen bytes.
std::uint32_t TableUpdate(const unsigned char* data, std::size_t length, std::uint32_t reg);

// Whether this CPU has the carry-less multiply (PCLMULQDQ) and SSE4.1 that FoldUpdate needs.
bool FoldAvailable();

// Folds 64 bytes a step with carry-less multiplication and finishes the last bytes (under 16)
// by table. Only when FoldAvailable(); the same result as TableUpdate bit for bit.
std::uint32_t FoldUpdate(const unsigned char* data, std::size_t length, std::uint32_t reg);

}  // namespace sorvan::crc32_paths
