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

// Below this many bytes the table path wins: folding works on whole 16-byte blocks and ends
// with a fixed reduction.
constexpr std::size_t kFoldMinimum = 16;

#ifdef SORVAN_CRC32_FOLD

// The folding constants for the reflected polynomial, each x^k mod P bit-reflected and shifted
// one place (the convention of carry-less multiplication on reflected data): fold by 512 bits,
// fold by 128 bits, 64 to 32 bits, and the Barrett pair (P itself and floor(x^64 / P)); the
// 2048-bit fold of the 512-bit path. A fold by D bits pairs x^(D+32) with the low half of a lane
// and x^(D-32) with the high half.
alignas(16) constexpr std::uint64_t kFold2048[2] = {0x011542778A, 0x01322D1430};
alignas(16) constexpr std::uint64_t kFold512[2] = {0x0154442BD4, 0x01C6E41596};
alignas(16) constexpr std::uint64_t kFold128[2] = {0x01751997D0, 0x00CCAA009E};
alignas(16) constexpr std::uint64_t kFold64[2] = {0x0163CD6124, 0};
alignas(16) constexpr std::uint64_t kBarrett[2] = {0x01DB710641, 0x01F7011641};

__attribute__((target("pclmul,sse4.1"))) inline __m128i Fold(__m128i acc, __m128i k, __m128i next) {
    const __m128i low = _mm_clmulepi64_si128(acc, k, 0x00);
    const __m128i high = _mm_clmulepi64_si128(acc, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

// One lane that takes the remaining whole 16-byte blocks; the 128-bit remainder is reduced to
// 64 bits, then to the 32-bit register by Barrett reduction. `n` is a multiple of 16.
__attribute__((target("pclmul,sse4.1"))) inline std::uint32_t FoldLane(__m128i x1, const unsigned char* p,
                                                                       std::size_t n) {
    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold128));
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

// Four lanes (x1 first in the data) folded into one, which finishes as above.
__attribute__((target("pclmul,sse4.1"))) inline std::uint32_t FinishLanes(__m128i x1, __m128i x2, __m128i x3,
                                                                          __m128i x4, const unsigned char* p,
                                                                          std::size_t n) {
    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold128));
    x1 = Fold(x1, k, x2);
    x1 = Fold(x1, k, x3);
    x1 = Fold(x1, k, x4);
    return FoldLane(x1, p, n);
}

// Inputs of 16 to 63 bytes: one lane from the start. Requires n >= 16 and a multiple of 16.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t FoldBlocksShort(const unsigned char* p, std::size_t n,
                                                                       std::uint32_t reg) {
    const __m128i x1 = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                                     _mm_cvtsi32_si128(static_cast<int>(reg)));
    return FoldLane(x1, p + 16, n - 16);
}

// Four lanes fold 64 bytes ahead at a time. Requires n >= 64 and a multiple of 16.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t FoldBlocks128(const unsigned char* p, std::size_t n,
                                                                     std::uint32_t reg) {
    __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(reg)));
    p += 64;
    n -= 64;

    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold512));
    for (; n >= 64; n -= 64, p += 64) {
        x1 = Fold(x1, k, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        x2 = Fold(x2, k, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
        x3 = Fold(x3, k, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)));
        x4 = Fold(x4, k, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)));
    }
    return FinishLanes(x1, x2, x3, x4, p, n);
}

#define SORVAN_CRC32_WIDE_TARGET __attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1")))

// A constant pair in each of the four lanes.
SORVAN_CRC32_WIDE_TARGET inline __m512i BroadcastPair(const std::uint64_t* pair) {
    const auto low = static_cast<long long>(pair[0]);
    const auto high = static_cast<long long>(pair[1]);
    return _mm512_set4_epi64(high, low, high, low);
}

SORVAN_CRC32_WIDE_TARGET inline __m512i FoldWide(__m512i acc, __m512i k, __m512i next) {
    const __m512i low = _mm512_clmulepi64_epi128(acc, k, 0x00);
    const __m512i high = _mm512_clmulepi64_epi128(acc, k, 0x11);
    return _mm512_ternarylogic_epi64(low, high, next, 0x96);  // low ^ high ^ next
}

// The same sixteen lanes in four 512-bit registers, folding 256 bytes ahead at a time, then into
// one register 64 bytes ahead, whose four lanes finish as above. Requires n >= 256 and a
// multiple of 16.
SORVAN_CRC32_WIDE_TARGET std::uint32_t FoldBlocks512(const unsigned char* p, std::size_t n,
                                                     std::uint32_t reg) {
    __m512i z1 = _mm512_loadu_si512(p);
    __m512i z2 = _mm512_loadu_si512(p + 64);
    __m512i z3 = _mm512_loadu_si512(p + 128);
    __m512i z4 = _mm512_loadu_si512(p + 192);
    z1 = _mm512_xor_si512(z1, _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(reg))));
    p += 256;
    n -= 256;

    __m512i k = BroadcastPair(kFold2048);
    for (; n >= 256; n -= 256, p += 256) {
        z1 = FoldWide(z1, k, _mm512_loadu_si512(p));
        z2 = FoldWide(z2, k, _mm512_loadu_si512(p + 64));
        z3 = FoldWide(z3, k, _mm512_loadu_si512(p + 128));
        z4 = FoldWide(z4, k, _mm512_loadu_si512(p + 192));
    }
    k = BroadcastPair(kFold512);
    z1 = FoldWide(z1, k, z2);
    z1 = FoldWide(z1, k, z3);
    z1 = FoldWide(z1, k, z4);
    for (; n >= 64; n -= 64, p += 64) {
        z1 = FoldWide(z1, k, _mm512_loadu_si512(p));
    }
    // The lanes through memory: GCC 12's headers warn on every lane extract and shuffle.
    alignas(64) __m128i lanes[4];
    _mm512_store_si512(lanes, z1);
    return FinishLanes(lanes[0], lanes[1], lanes[2], lanes[3], p, n);
}

crc32_paths::FoldWidth DetectFold() {
    using crc32_paths::FoldWidth;
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_PCLMUL) == 0 || (ecx & bit_SSE4_1) == 0) {
        return FoldWidth::kNone;
    }
    // The 512-bit registers only if the operating system saves them (XCR0: SSE, AVX, opmask and
    // both halves of the upper registers).
    if ((ecx & bit_OSXSAVE) == 0) {
        return FoldWidth::k128;
    }
    unsigned xcr0 = 0;
    unsigned xcr0High = 0;
    __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
    if ((xcr0 & 0xE6) != 0xE6 || __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0 ||
        (ebx & bit_AVX512F) == 0 || (ecx & bit_VPCLMULQDQ) == 0) {
        return FoldWidth::k128;
    }
    return FoldWidth::k512;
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

FoldWidth BestFold() {
#ifdef SORVAN_CRC32_FOLD
    static const FoldWidth best = DetectFold();
    return best;
#else
    return FoldWidth::kNone;
#endif
}

std::uint32_t FoldUpdate(const unsigned char* p, std::size_t n, std::uint32_t c, FoldWidth width) {
#ifdef SORVAN_CRC32_FOLD
    if (width != FoldWidth::kNone && n >= kFoldMinimum) {
        const std::size_t whole = n & ~std::size_t{15};
        if (width == FoldWidth::k512 && whole >= 256) {
            c = FoldBlocks512(p, whole, c);
        } else if (whole >= 64) {
            c = FoldBlocks128(p, whole, c);
        } else {
            c = FoldBlocksShort(p, whole, c);
        }
        p += whole;
        n -= whole;
    }
#else
    static_cast<void>(width);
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
    if (n >= kFoldMinimum) {
        return crc32_paths::FoldUpdate(p, n, reg, crc32_paths::BestFold()) ^ mask;
    }
    return crc32_paths::TableUpdate(p, n, reg) ^ mask;
}

}  // namespace sorvan

// Nothing of this file's configuration reaches a source compiled after it in the same unit.
#undef SORVAN_CRC32_FOLD
#undef SORVAN_CRC32_WIDE_TARGET
