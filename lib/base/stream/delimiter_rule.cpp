#include "lib/base/stream/delimiter_rule.h"

#include <cstring>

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

// The search for the next of `leads` lead bytes, `wide` when the CPU has the 32-byte compares.
const char* (*SearchFor(int leads, bool wide))(const char*, const char*, const char*);
bool HasWideScan();

}  // namespace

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
    // Every mode has a lead: without line-end bits NUL ends tokens alone or in pairs.
    nextLead_ = SearchFor(used, width == ScanWidth::k32 && BestScanWidth() == ScanWidth::k32);
}

int DelimiterRule::LeadOf(unsigned char byte) {
    return byte == kCrByte ? kCr : byte == kLfByte ? kLf : kNul;
}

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
#define SORVAN_WIDE_SCAN __attribute__((target("avx2")))

// The bytes of the 32 at `at` that equal one of the N leads, as one bit each.
template <int N>
SORVAN_WIDE_SCAN inline __m256i WideHits(const char* at, __m256i a, __m256i b, __m256i c) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    __m256i hits = _mm256_cmpeq_epi8(bytes, a);
    if constexpr (N > 1) {
        hits = _mm256_or_si256(hits, _mm256_cmpeq_epi8(bytes, b));
    }
    if constexpr (N > 2) {
        hits = _mm256_or_si256(hits, _mm256_cmpeq_epi8(bytes, c));
    }
    return hits;
}

SORVAN_WIDE_SCAN inline unsigned Mask(__m256i hits) {
    return static_cast<unsigned>(_mm256_movemask_epi8(hits));
}

// NextLead 64 bytes a step, in two 32-byte compares, for long lines; the loads stay inside
// [from, end) as NextLead's do. Shorter ranges go to NextLead.
template <int N>
SORVAN_WIDE_SCAN const char* NextLeadWide(const char* from, const char* end, const char* leads) {
    if (end - from < 32) {
        return NextLead<N>(from, end, leads);
    }
    const __m256i a = _mm256_set1_epi8(leads[0]);
    const __m256i b = _mm256_set1_epi8(leads[N > 1 ? 1 : 0]);
    const __m256i c = _mm256_set1_epi8(leads[N > 2 ? 2 : 0]);
    const char* at = from;
    for (; end - at >= 64; at += 64) {
        const __m256i low = WideHits<N>(at, a, b, c);
        const __m256i high = WideHits<N>(at + 32, a, b, c);
        const __m256i any = _mm256_or_si256(low, high);
        if (!_mm256_testz_si256(any, any)) {
            const unsigned first = Mask(low);
            return first != 0 ? at + __builtin_ctz(first) : at + 32 + __builtin_ctz(Mask(high));
        }
    }
    if (end - at >= 32) {
        const unsigned mask = Mask(WideHits<N>(at, a, b, c));
        if (mask != 0) {
            return at + __builtin_ctz(mask);
        }
        at += 32;
    }
    if (at == end) {
        return end;
    }
    const char* last = end - 32;
    const unsigned mask = Mask(WideHits<N>(last, a, b, c)) & (~0u << (at - last));
    return mask != 0 ? last + __builtin_ctz(mask) : end;
}

bool HasWideScan() {
    return __builtin_cpu_supports("avx2") != 0;
}
#else
bool HasWideScan() {
    return false;
}
#endif

// One lead: glibc's memchr, which picks its own vector width.
const char* NextByte(const char* from, const char* end, const char* leads) {
    const void* hit = std::memchr(from, leads[0], static_cast<std::size_t>(end - from));
    return hit != nullptr ? static_cast<const char*>(hit) : end;
}

const char* (*SearchFor(int leads, bool wide))(const char*, const char*, const char*) {
#if defined(__x86_64__)
    if (wide) {
        return leads == 1 ? NextByte : leads == 2 ? NextLeadWide<2> : NextLeadWide<3>;
    }
#else
    static_cast<void>(wide);
#endif
    return leads == 1 ? NextLead<1> : leads == 2 ? NextLead<2> : NextLead<3>;
}

}  // namespace

DelimiterRule::ScanWidth DelimiterRule::BestScanWidth() {
    static const ScanWidth best = HasWideScan() ? ScanWidth::k32 : ScanWidth::k16;
    return best;
}

std::int32_t DelimiterRule::FindWith(LeadSearch next, const char* data, std::int32_t size,
                                    std::int32_t* length) const {
    const char* const end = data + (size > 0 ? size : 0);
    for (const char* at = next(data, end, leads_); at != end; at = next(at + 1, end, leads_)) {
        const int lead = LeadOf(static_cast<unsigned char>(*at));
        if (pairSecond_[lead] >= 0 && at + 1 < end &&
            static_cast<unsigned char>(at[1]) == pairSecond_[lead]) {
            *length = 2;
            return static_cast<std::int32_t>(at + 2 - data);
        }
        if (single_[lead]) {
            *length = 1;
            return static_cast<std::int32_t>(at + 1 - data);
        }
    }
    *length = 0;
    return -1;
}

std::int32_t DelimiterRule::Find(const char* data, std::int32_t size, std::int32_t* length) const {
    return FindWith(nextLead_, data, size, length);
}

}  // namespace sorvan
