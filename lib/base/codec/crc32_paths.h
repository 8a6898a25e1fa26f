// The two ways Crc32Update computes its checksum, open to tests, fuzz targets and benchmarks so
// they can hold one against the other. Both take and return the bare register (crc ^ mask) and
// check no arguments: that is Crc32Update's part.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sorvan::crc32_paths {

// Slice-by-16 table look-ups: any CPU, and the path for inputs under 16 bytes.
std::uint32_t TableUpdate(const unsigned char* data, std::size_t length, std::uint32_t reg);

// The carry-less-multiply folds, narrowest first. k128 needs PCLMULQDQ and SSE4.1; k512 also
// AVX-512F and VPCLMULQDQ, with the operating system saving the 512-bit registers.
enum class FoldWidth { kNone, k128, k512 };

// The widest fold this CPU runs (kNone: tables only).
FoldWidth BestFold();

// Folds 64 bytes a step (k128) or 256 (k512) with carry-less multiplication, 16 a step below 64,
// and finishes the last bytes (under 16) by table; inputs under 16 bytes go to the tables whole.
// `width` must not be wider than BestFold(); kNone is TableUpdate. The same result as TableUpdate
// bit for bit.
std::uint32_t FoldUpdate(const unsigned char* data, std::size_t length, std::uint32_t reg, FoldWidth width);

}  // namespace sorvan::crc32_paths
