// The two ways the base64 encoder turns whole groups of three bytes into four characters, open to
// tests, fuzz targets and benchmarks so they can hold one against the other. Neither writes line
// breaks or padding nor checks its arguments: that is Base64Encoder's part.
#pragma once

#include <cstddef>

#include "lib/base/codec/base64.h"

namespace sorvan::base64_paths {

// kTable: one look-up per character, any CPU. kAvx2: eight groups a step in 256-bit registers
// (the bytes spread to 6-bit indices by shuffles and multiplies, the indices mapped to the
// alphabet by a 16-entry shuffle table), the last groups by table.
enum class EncodeWidth { kTable, kAvx2 };

// The widest path this CPU runs.
EncodeWidth BestEncode();

// Encodes `groups` groups (3 * groups bytes, no more are read) in `alphabet` into 4 * groups
// characters at `out`; returns the end of what it wrote. `width` must not be wider than
// BestEncode(). The same text whatever the width.
char* EncodeGroups(const unsigned char* data, std::size_t groups, Base64Alphabet alphabet, char* out,
                   EncodeWidth width);

}  // namespace sorvan::base64_paths
