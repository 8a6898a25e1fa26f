// The CRC-32 of a text taken without regard to case: every byte A to Z counts as a to z, so names
// that differ only in ASCII case hash alike.
#pragma once

#include <cstdint>

namespace sorvan {

// Crc32Update (same polynomial, mask and argument checks) over the bytes of `data` with A-Z
// mapped to a-z. Only ASCII letters are folded: bytes of 0x80 and above are taken as they are,
// whatever the locale, so a hash never changes with the process's settings.
std::uint32_t Crc32UpdateNoCase(const void* data, std::int32_t length, std::uint32_t crc, std::uint32_t mask);

}  // namespace sorvan
