// The CRC-16 of the reflected polynomial 0xA001: with crc 0 and mask 0 it is CRC-16/ARC, with
// mask 0xFFFF CRC-16/USB.
#pragma once

#include <cstdint>

namespace sorvan {

// Continues `crc` over `length` bytes of `data`; the mask is applied on the way in and out, as in
// Crc32Update, so a longer input is checksummed piecewise by passing the result back with the same
// mask. A length of 0 returns `crc`; so does a negative length or null data with a positive
// length, which also set ERROR_BAD_ARGUMENTS.
std::uint16_t Crc16Update(const void* data, std::int32_t length, std::uint16_t crc, std::uint16_t mask);

}  // namespace sorvan
