#include "lib/base/stream/delimiter_rule.h"

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "lib/base/stream/line_end.h"
#include "lib/base/stream/tokenizer.h"

namespace sorvan {

namespace {

constexpr unsigned char kCrByte = '\r';
constexpr unsigned char kLfByte = '\n';
constexpr unsigned char kNulByte = 0;

constexpr std::uint32_t kLineEndBits = kLineEndCr | kLineEndLf | kLineEndCrLf | kLineEndLfCr;

using LeadBits = DelimiterRule::LeadBits;

}  // namespace

bool DelimiterRule::BeginsPair(char byte) const {
    const auto value = static_cast<unsigned char>(byte);
    if (value != kCrByte && value != kLfByte && value != kNulByte) {
        return false;
    }
    return pairSecond_[LeadOf(value)] >= 0;
}

namespace {

// The first byte in [from, end) equal to one of the first N of `leads`, or end.
template <int N>
const char* NextLead(const char* from, const char* end, const char* leads) {
    const auto isLead = [leads](char byte) {
        bool hit = byte == leads[0];
        if constexpr (N > 1) {
            hit = hit || byte == leads[1];
        }
        if constexpr (N > 2) {
            hit = hit || byte == leads[2];
        }
        return hit;
    };
#if defined(__SSE2__)
    // Sixteen bytes a step with unaligned loads that stay inside [from, end); the last partial
    // step loads the final sixteen bytes again rather than reading past the end.
    if (end - from >= 16) {
        const __m128i va = _mm_set1_epi8(leads[0]);
        const __m128i vb = _mm_set1_epi8(leads[N > 1 ? 1 : 0]);
        const __m128i vc = _mm_set1_epi8(leads[N > 2 ? 2 : 0]);
        const auto leadMask = [&](const char* at) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            __m128i hits = _mm_cmpeq_epi8(bytes, va);
            if constexpr (N > 1) {
                hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, vb));
            }
            if constexpr (N > 2) {
                hits = _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, vc));
            }
            return static_cast<unsigned>(_mm_movemask_epi8(hits));
        };
        const char* at = from;
        for (; end - at >= 32; at += 32) {
            const unsigned low = leadMask(at);
            const unsigned high = leadMask(at + 16);
            if ((low | high) != 0) {
                return low != 0 ? at + __builtin_ctz(low) : at + 16 + __builtin_ctz(high);
            }
        }
        if (end - at >= 16) {
            const unsigned mask = leadMask(at);
            if (mask != 0) {
                return at + __builtin_ctz(mask);
            }
            at += 16;
        }
        if (at == end) {
            return end;
        }
        const char* last = end - 16;
        const unsigned mask = leadMask(last) & (0xFFFFu << (at - last));
        return mask != 0 ? last + __builtin_ctz(mask) : end;
    }
#endif
    for (const char* at = from; at < end; ++at) {
        if (isLead(*at)) {
            return at;
        }
    }
    return end;
}

#if defined(__x86_64__)
#define SORVAN_WIDE_SCAN __attribute__((target("avx2,bmi")))

// What WideHits compares with: the lead itself when there is one, else the rule's lead table
// (see DelimiterRule::leadTable_).
template <int N>
SORVAN_WIDE_SCAN inline __m256i LeadKey(const char* leads, const char* table) {
    if constexpr (N == 1) {
        return _mm256_set1_epi8(leads[0]);
    } else {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(table));
    }
}

// The bytes of the 32 at `at` that are one of the N leads, as 0xFF each.
template <int N>
SORVAN_WIDE_SCAN inline __m256i WideHits(const char* at, __m256i key) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    if constexpr (N == 1) {
        return _mm256_cmpeq_epi8(bytes, key);
    } else {
        return _mm256_cmpeq_epi8(_mm256_shuffle_epi8(key, bytes), bytes);
    }
}

// The hits of 64 bytes as one bit each.
SORVAN_WIDE_SCAN inline std::uint64_t Bits(__m256i low, __m256i high) {
    const auto lowBits = static_cast<std::uint32_t>(_mm256_movemask_epi8(low));
    const auto highBits = static_cast<std::uint32_t>(_mm256_movemask_epi8(high));
    return lowBits | static_cast<std::uint64_t>(highBits) << 32;
}

// The bytes of the 16 at `at` that equal one of the N leads, one bit each (VEX-encoded here).
template <int N>
SORVAN_WIDE_SCAN inline unsigned NarrowHits(const char* at, const char* leads) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128i found = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(leads[0]));
    if constexpr (N > 1) {
        found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(leads[1])));
    }
    if constexpr (N > 2) {
        found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(leads[2])));
    }
    return static_cast<unsigned>(_mm_movemask_epi8(found));
}

// NextLead over fewer than 32 bytes, for NextLeadWide: two overlapping 16-byte compares, or
// byte by byte below 16.
template <int N>
SORVAN_WIDE_SCAN const char* NextLeadShort(const char* from, const char* end, const char* leads) {
    if (end - from >= 16) {
        const unsigned first = NarrowHits<N>(from, leads);
        if (first != 0) {
            return from + __builtin_ctz(first);
        }
        const unsigned last = NarrowHits<N>(end - 16, leads);
        return last != 0 ? end - 16 + __builtin_ctz(last) : end;
    }
    for (const char* at = from; at < end; ++at) {
        const char byte = *at;
        if (byte == leads[0] || (N > 1 && byte == leads[1]) || (N > 2 && byte == leads[2])) {
            return at;
        }
    }
    return end;
}

// The first lead of the 64 bytes at `at`, whose bits are non-zero, kept in `known`.
inline const char* Remember(LeadBits* known, const char* at, std::uint64_t bits) {
    if (known != nullptr) {
        known->base = at;
        known->bits = bits;
    }
    return at + __builtin_ctzll(bits);
}

// NextLead in blocks of 64 bytes, each two 32-byte compares: the first two blocks one at a time
// (a reply line ends in one of them), then two blocks a step for long lines, and the last 0-63
// bytes by NextLead. Every load stays inside [from, end). The block of the lead found is kept in
// `known`; a search that starts inside a kept block reads its bits first.
template <int N>
SORVAN_WIDE_SCAN inline __attribute__((always_inline)) const char* NextLeadWide(
    const char* from, const char* end, const char* leads, const char* table, LeadBits* known) {
    if (known != nullptr && known->base != nullptr) {
        const std::uintptr_t offset =
            reinterpret_cast<std::uintptr_t>(from) - reinterpret_cast<std::uintptr_t>(known->base);
        if (offset < 64) {
            const std::uint64_t bits = known->bits & (~std::uint64_t{0} << offset);
            if (bits != 0) {
                const char* hit = known->base + __builtin_ctzll(bits);
                return hit < end ? hit : end;
            }
            if (end - known->base <= 64) {
                return end;
            }
            from = known->base + 64;
        }
    }
    const __m256i key = LeadKey<N>(leads, table);
    const char* at = from;
    for (int block = 0; block < 2 && end - at >= 64; ++block, at += 64) {
        const std::uint64_t bits = Bits(WideHits<N>(at, key), WideHits<N>(at + 32, key));
        if (bits != 0) {
            return Remember(known, at, bits);
        }
    }
    for (; end - at >= 128; at += 128) {
        const __m256i h0 = WideHits<N>(at, key);
        const __m256i h1 = WideHits<N>(at + 32, key);
        const __m256i h2 = WideHits<N>(at + 64, key);
        const __m256i h3 = WideHits<N>(at + 96, key);
        const __m256i any = _mm256_or_si256(_mm256_or_si256(h0, h1), _mm256_or_si256(h2, h3));
        if (!_mm256_testz_si256(any, any)) {
            const std::uint64_t bits = Bits(h0, h1);
            return bits != 0 ? Remember(known, at, bits) : Remember(known, at + 64, Bits(h2, h3));
        }
    }
    for (; end - at >= 64; at += 64) {
        const std::uint64_t bits = Bits(WideHits<N>(at, key), WideHits<N>(at + 32, key));
        if (bits != 0) {
            return Remember(known, at, bits);
        }
    }
    if (known != nullptr) {
        known->base = nullptr;
    }
    // The last 0-63 bytes, in this function's instruction set: calling the 16-byte search would
    // mix legacy SSE code with the 256-bit registers, which costs more than the search.
    if (end - at >= 32) {
        const auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(WideHits<N>(at, key)));
        if (mask != 0) {
            return at + __builtin_ctz(mask);
        }
        at += 32;
    }
    if (at == end) {
        return end;
    }
    if (end - from >= 32) {
        // The last 32 bytes again, those before `at` masked off.
        const char* last = end - 32;
        const std::uint32_t mask =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(WideHits<N>(last, key))) & (~0u << (at - last));
        return mask != 0 ? last + __builtin_ctz(mask) : end;
    }
    return NextLeadShort<N>(at, end, leads);
}

bool HasWideScan() {
    return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("bmi") != 0;
}
#else
bool HasWideScan() {
    return false;
}
#endif

}  // namespace

template <int N>
std::int32_t DelimiterRule::FindNarrow(const DelimiterRule& rule, const char* data, std::int32_t size,
                                       std::int32_t* length, LeadBits*) {
    const char* const end = data + (size > 0 ? size : 0);
    for (const char* at = NextLead<N>(data, end, rule.leads_); at != end;
         at = NextLead<N>(at + 1, end, rule.leads_)) {
        if (const std::int32_t found = rule.DelimiterAt(at, end); found > 0) {
            *length = found;
            return static_cast<std::int32_t>(at + found - data);
        }
    }
    *length = 0;
    return -1;
}

#if defined(__x86_64__)
template <int N>
SORVAN_WIDE_SCAN std::int32_t DelimiterRule::FindWide(const DelimiterRule& rule, const char* data,
                                                      std::int32_t size, std::int32_t* length,
                                                      LeadBits* known) {
    const char* const end = data + (size > 0 ? size : 0);
    for (const char* at = NextLeadWide<N>(data, end, rule.leads_, rule.leadTable_, known); at != end;
         at = NextLeadWide<N>(at + 1, end, rule.leads_, rule.leadTable_, known)) {
        if (const std::int32_t found = rule.DelimiterAt(at, end); found > 0) {
            *length = found;
            return static_cast<std::int32_t>(at + found - data);
        }
    }
    *length = 0;
    return -1;
}
#endif

DelimiterRule::Search DelimiterRule::SearchFor(int leads, bool wide) {
#if defined(__x86_64__)
    if (wide) {
        return leads == 1 ? FindWide<1> : leads == 2 ? FindWide<2> : FindWide<3>;
    }
#else
    static_cast<void>(wide);
#endif
    return leads == 1 ? FindNarrow<1> : leads == 2 ? FindNarrow<2> : FindNarrow<3>;
}

DelimiterRule::ScanWidth DelimiterRule::BestScanWidth() {
    static const ScanWidth best = HasWideScan() ? ScanWidth::k32 : ScanWidth::k16;
    return best;
}

DelimiterRule::DelimiterRule(std::uint32_t flags, ScanWidth width) {
    single_[kCr] = (flags & kLineEndCr) != 0;
    single_[kLf] = (flags & kLineEndLf) != 0;
    single_[kNul] = (flags & kTokenNulIsText) == 0;
    if ((flags & kLineEndCrLf) != 0) {
        pairSecond_[kCr] = kLfByte;
    }
    if ((flags & kLineEndLfCr) != 0) {
        pairSecond_[kLf] = kCrByte;
    }
    if ((flags & kLineEndBits) == 0) {
        pairSecond_[kNul] = kNulByte;
    }
    static constexpr char kLeadBytes[kLeads] = {'\r', '\n', '\0'};
    int used = 0;
    for (int lead = kCr; lead < kLeads; ++lead) {
        if (single_[lead] || pairSecond_[lead] >= 0) {
            leads_[used++] = kLeadBytes[lead];
        }
    }
    for (char& entry : leadTable_) {
        entry = static_cast<char>(0xFF);
    }
    for (int lead = 0; lead < used; ++lead) {
        const int nibble = static_cast<unsigned char>(leads_[lead]) & 15;
        leadTable_[nibble] = leads_[lead];
        leadTable_[16 + nibble] = leads_[lead];
    }
    // Every mode has a lead: without line-end bits NUL ends tokens alone or in pairs.
    const bool wide = width == ScanWidth::k32 && BestScanWidth() == ScanWidth::k32;
    find_ = SearchFor(used, wide);
}

}  // namespace sorvan

// Nothing of this file's configuration reaches a source compiled after it in the same unit.
#undef SORVAN_WIDE_SCAN
