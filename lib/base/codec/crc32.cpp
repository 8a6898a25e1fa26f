#include "lib/base/codec/crc32.h"

#include <array>
#include <cstddef>

#include "platform/win32/error.h"

namespace sorvan {
namespace {

// Slicing by sixteen: table[0] is the standard byte table; table[k][n] is the CRC of byte n
// followed by k zero bytes, so sixteen bytes fold in with independent look-ups. The result is
// the same as the byte-at-a-time loop over table[0].
using Crc32Tables = std::array<std::array<std::uint32_t, 256>, 16>;

constexpr Crc32Tables MakeTables() {
    Crc32Tables tables{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        tables[0][n] = c;
    }
    for (std::uint32_t n = 0; n < 256; ++n) {
        for (std::size_t k = 1; k < tables.size(); ++k) {
            const std::uint32_t previous = tables[k - 1][n];
            tables[k][n] = (previous >> 8) ^ tables[0][previous & 0xFF];
        }
    }
    return tables;
}

constexpr Crc32Tables kTables = MakeTables();

std::uint32_t LoadLittleEndian32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::uint32_t Crc32Update(const void* data, std::int32_t length, std::uint32_t crc, std::uint32_t mask) {
    if (length < 0 || (data == nullptr && length > 0)) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return crc;
    }
    const auto* p = static_cast<const unsigned char*>(data);
    std::size_t n = static_cast<std::size_t>(length);
    std::uint32_t c = crc ^ mask;
    for (; n >= 16; n -= 16, p += 16) {
        const std::uint32_t a = c ^ LoadLittleEndian32(p);
        const std::uint32_t b = LoadLittleEndian32(p + 4);
        const std::uint32_t d = LoadLittleEndian32(p + 8);
        const std::uint32_t e = LoadLittleEndian32(p + 12);
        c = kTables[15][a & 0xFF] ^ kTables[14][(a >> 8) & 0xFF] ^ kTables[13][(a >> 16) & 0xFF] ^
            kTables[12][a >> 24] ^ kTables[11][b & 0xFF] ^ kTables[10][(b >> 8) & 0xFF] ^
            kTables[9][(b >> 16) & 0xFF] ^ kTables[8][b >> 24] ^ kTables[7][d & 0xFF] ^
            kTables[6][(d >> 8) & 0xFF] ^ kTables[5][(d >> 16) & 0xFF] ^ kTables[4][d >> 24] ^
            kTables[3][e & 0xFF] ^ kTables[2][(e >> 8) & 0xFF] ^ kTables[1][(e >> 16) & 0xFF] ^
            kTables[0][e >> 24];
    }
    for (; n > 0; --n, ++p) {
        c = (c >> 8) ^ kTables[0][(c ^ *p) & 0xFF];
    }
    return c ^ mask;
}

}  // namespace sorvan
