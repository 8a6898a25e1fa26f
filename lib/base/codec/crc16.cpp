/*
 * A byte-at-a-time table CRC: the table is built at compile time, and the update turns the
 * caller's value into the bare register, runs it over the bytes and masks it again.
 */
#include "lib/base/codec/crc16.h"

#include <array>
#include <cstddef>

#include "platform/win32/error.h"

namespace sorvan {
namespace {

constexpr std::array<std::uint16_t, 256> MakeCrc16Table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned n = 0; n < 256; ++n) {
        unsigned c = n;
        for (int k = 0; k < 8; ++k) {
            // One step per bit, lowest first: n = 1 becomes 0xA001, then 0xF001, and after eight
            // steps 0xC0C1.
            c = (c & 1) != 0 ? 0xA001u ^ (c >> 1) : c >> 1;
        }
        table[n] = static_cast<std::uint16_t>(c);
    }
    return table;
}

constexpr std::array<std::uint16_t, 256> kCrc16Table = MakeCrc16Table();

}  // namespace

std::uint16_t Crc16Update(const void* data, std::int32_t length, std::uint16_t crc, std::uint16_t mask) {
    if (length < 0 || (data == nullptr && length > 0)) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return crc;
    }
    const auto* p = static_cast<const unsigned char*>(data);
    unsigned c = static_cast<unsigned>(crc ^ mask);
    for (std::int32_t k = 0; k < length; ++k) {
        // From register 0 the byte 0x41 gives entry 0x41 alone, 0x30C0.
        c = (c >> 8) ^ kCrc16Table[(c ^ p[k]) & 0xFF];
    }
    return static_cast<std::uint16_t>(c ^ mask);
}

}  // namespace sorvan
