// The CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320), the checksum of zlib and PNG. The
// MAPI layers hash entry identifiers with it and check serialised property lists with it.
#pragma once

#include <cstdint>

namespace sorvan {

// The mask every caller passes: with crc 0 it gives the standard CRC-32.
inline constexpr std::uint32_t kCrc32Mask = 0xFFFFFFFF;

// Continues `crc` over `length` bytes of `data`. A longer input is checksummed piecewise by
// passing the previous result back as `crc` with the same mask. A length of 0 returns `crc`
// unchanged; so does a negative length or null data with a positive length, which also set
// ERROR_BAD_ARGUMENTS (the result type leaves no room for a failure value).
std::uint32_t Crc32Update(const void* data, std::int32_t length, std::uint32_t crc, std::uint32_t mask);

}  // namespace sorvan
