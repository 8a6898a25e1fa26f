// An 8-bit table checksum and the check byte that seals the low 24 bits of a 32-bit word, so that
// a damaged identifier or counter stored in such a word is noticed when it is read back.
//
// Both rest on one table T of 256 entries of 24 bits, linear over XOR (T[i ^ j] = T[i] ^ T[j]),
// whose three bytes T0, T1 and T2 serve as three 8-bit tables.
#pragma once

#include <cstdint>

namespace sorvan {

// Continues the 8-bit checksum `crc` over `length` bytes of `data`: c = (crc ^ mask), then
// c = T0[c ^ byte] for each byte, and the result is c ^ mask (8 bits of crc and mask are used).
// A length of 0 returns `crc`; so does a negative length or null data with a positive length,
// which also set ERROR_BAD_ARGUMENTS.
std::uint8_t Check8Update(const void* data, std::int32_t length, std::uint8_t crc, std::uint8_t mask);

// Sets the top byte of *word to the check byte of its low 24 bits, which stay as they are. A null
// word is left alone (ERROR_BAD_ARGUMENTS).
void SealCheckByte(std::uint32_t* word);

// 0 when the top byte of `word` is the check byte of its low 24 bits, another value otherwise.
std::uint8_t VerifyCheckByte(std::uint32_t word);

}  // namespace sorvan
