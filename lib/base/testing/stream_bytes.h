// Test support: byte patterns to put through streams, and single reads that come back as strings.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/base/stream/stream.h"

namespace sorvan::testing {

// Printable bytes, none zero, that differ from their neighbours, so that a shifted, lost or
// zero-filled run shows. Other seeds give other patterns of the same length.
inline std::string BytePattern(std::size_t length, int seed = 0) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<char>('!' + (i * 7 + static_cast<std::size_t>(seed)) % 90);
    }
    return bytes;
}

// What one Read of `count` bytes gives; empty at the end and on failure.
inline std::string ReadString(Stream& stream, std::int32_t count) {
    std::string buffer(static_cast<std::size_t>(std::max(count, 0)), '\0');
    const std::int32_t got = stream.Read(buffer.data(), count);
    buffer.resize(static_cast<std::size_t>(std::max(got, 0)));
    return buffer;
}

}  // namespace sorvan::testing
