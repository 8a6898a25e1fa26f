/*
 * Computes an 8-bit checksum over bytes and a check byte for 24-bit values from one table built at
 * compile time. Check8Update chains bytes through the table's low byte, while SealCheckByte and
 * VerifyCheckByte share CheckByteOf and must agree on its complement.
 */
#include "lib/base/codec/check_byte.h"

#include <array>

#include "platform/win32/error.h"

namespace sorvan {
namespace {

// The entries for single bits fix the whole table, which is linear.
constexpr std::uint32_t kBitEntries[8] = {0x073291, 0x0D4692, 0x194A94, 0x1A54A1,
                                          0x1C58A4, 0x2361C1, 0x2964C2, 0x2C8AE0};

constexpr std::array<std::uint32_t, 256> MakeCheckByteTable() {
    std::array<std::uint32_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint32_t entry = 0;
        for (int bit = 0; bit < 8; ++bit) {
            if ((i >> bit & 1) != 0) {
                // Entry 3 is 0x073291 ^ 0x0D4692 = 0x0A7403.
                entry ^= kBitEntries[bit];
            }
        }
        table[i] = entry;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> kCheckByteTable = MakeCheckByteTable();

constexpr std::uint8_t T0(unsigned i) {
    return static_cast<std::uint8_t>(kCheckByteTable[i & 0xFF]);
}
constexpr std::uint8_t T1(unsigned i) {
    return static_cast<std::uint8_t>(kCheckByteTable[i & 0xFF] >> 8);
}
constexpr std::uint8_t T2(unsigned i) {
    return static_cast<std::uint8_t>(kCheckByteTable[i & 0xFF] >> 16);
}

// The index masks drop the top byte of the word. For 0x00332211 this gives T2(0x11) ^ T1(0x22) ^
// T0(0x33) = 0x1B ^ 0x27 ^ 0x66 = 0x5A.
std::uint8_t CheckByteOf(std::uint32_t word) {
    return static_cast<std::uint8_t>(T2(word) ^ T1(word >> 8) ^ T0(word >> 16));
}

}  // namespace

std::uint8_t Check8Update(const void* data, std::int32_t length, std::uint8_t crc, std::uint8_t mask) {
    if (length < 0 || (data == nullptr && length > 0)) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return crc;
    }
    const auto* p = static_cast<const unsigned char*>(data);
    unsigned c = static_cast<unsigned>(crc ^ mask);
    for (std::int32_t k = 0; k < length; ++k) {
        c = T0(c ^ p[k]);
    }
    // Removing the mask lets the next call's XOR restore the same c, so data can be checked in
    // pieces.
    return static_cast<std::uint8_t>(c ^ mask);
}

void SealCheckByte(std::uint32_t* word) {
    if (word == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return;
    }
    // Because of the complement, a word of zero seals to 0xFF000000 and does not verify unsealed.
    const std::uint32_t top = 0xFFu ^ CheckByteOf(*word);
    *word = (*word & 0x00FFFFFF) | top << 24;
}

std::uint8_t VerifyCheckByte(std::uint32_t word) {
    // A matching top byte XORs to 0xFF, which the complement turns into 0; the cast drops the
    // upper bits that the complement sets.
    return static_cast<std::uint8_t>(~((word >> 24) ^ CheckByteOf(word)));
}

}  // namespace sorvan
