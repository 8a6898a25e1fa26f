#include "lib/base/codec/crc32.h"

#include <array>
#include <cstddef>

#include "lib/base/codec/crc32_paths.h"
#include "platform/win32/error.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define SORVAN_CRC32_FOLD 1
#endif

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

// Below this many bytes the table path wins: folding needs 64 bytes to start and a fixed
// reduction at the end.
constexpr std::size_t kFoldMinimum = 64;

#ifdef SORVAN_CRC32_FOLD

// The folding constants for the reflected polynomial, each x^k mod P bit-reflected and shifted
// one place (the convention of carry-less multiplication on reflected data): fold by 512 bits,
// fold by 128 bits, 64 to 32 bits, and the Barrett pair (P itself and floor(x^64 / P)).
alignas(16) constexpr std::uint64_t kFold512[2] = {0x0154442BD4, 0x01C6E41596};
alignas(16) constexpr std::uint64_t kFold128[2] = {0x01751997D0, 0x00CCAA009E};
alignas(16) constexpr std::uint64_t kFold64[2] = {0x0163CD6124, 0};
alignas(16) constexpr std::uint64_t kBarrett[2] = {0x01DB710641, 0x01F7011641};

__attribute__((target("pclmul,sse4.1"))) inline __m128i Fold(__m128i acc, __m128i k, __m128i next) {
    const __m128i low = _mm_clmulepi64_si128(acc, k, 0x00);
    const __m128i high = _mm_clmulepi64_si128(acc, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

// Four 16-byte lanes fold 64 bytes ahead at a time, then into one lane, which takes the other
// whole 16-byte blocks; the 128-bit remainder is reduced to 64 bits, then to the 32-bit register
// by Barrett reduction. Requires length >= 64 and a multiple of 16.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t FoldBlocks(const unsigned char* p, std::size_t n,
                                                                    std::uint32_t reg) {
    __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(reg)));
    p += 64;
    n -= 64;

    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold512));
    for (; n >= 64; n -= 64, p += 64) {
        x1 = Fold(x1, k, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        x2 = Fold(x2, k, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
        x3 = Fold(x3, k, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)));
        x4 = Fold(x4, k, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)));
    }

    k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold128));
    x1 = Fold(x1, k, x2);
    x1 = Fold(x1, k, x3);
    x1 = Fold(x1, k, x4);
    for (; n >= 16; n -= 16, p += 16) {
        x1 = Fold(x1, k, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }

    // 128 to 64 bits, then 64 to 32.
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
    __m128i t = _mm_clmulepi64_si128(x1, k, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), t);
    k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kFold64));
    t = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x00), t);

    // Barrett reduction.
    k = _mm_load_si128(reinterpret_cast<const __m128i*>(kBarrett));
    t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), k, 0x00);
    x1 = _mm_xor_si128(x1, t);
    return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

bool DetectFold() {
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    return (ecx & bit_PCLMUL) != 0 && (ecx & bit_SSE4_1) != 0;
}

#endif

}  // namespace

namespace crc32_paths {

std::uint32_t TableUpdate(const unsigned char* p, std::size_t n, std::uint32_t c) {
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
    return c;
}

bool FoldAvailable() {
#ifdef SORVAN_CRC32_FOLD
    static const bool available = DetectFold();
    return available;
#else
    return false;
#endif
}

std::uint32_t FoldUpdate(const unsigned char* p, std::size_t n, std::uint32_t c) {
#ifdef SORVAN_CRC32_FOLD
    if (n >= kFoldMinimum) {
        const std::size_t whole = n & ~std::size_t{15};
        c = FoldBlocks(p, whole, c);
        p += whole;
        n -= whole;
    }
#endif
    return TableUpdate(p, n, c);
}

}  // namespace crc32_paths

std::uint32_t Crc32Update(const void* data, std::int32_t length, std::uint32_t crc, std::uint32_t mask) {
    if (length < 0 || (data == nullptr && length > 0)) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return crc;
    }
    const auto* p = static_cast<const unsigned char*>(data);
    const auto n = static_cast<std::size_t>(length);
    const std::uint32_t reg = crc ^ mask;
    if (n >= kFoldMinimum && crc32_paths::FoldAvailable()) {
        return crc32_paths::FoldUpdate(p, n, reg) ^ mask;
    }
    return crc32_paths::TableUpdate(p, n, reg) ^ mask;
}

}  // namespace sorvan
