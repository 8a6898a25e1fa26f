// Which byte sequences end a token, chosen by the five mode bits of a tokenizer's flags, and the
// search for the first of them in a buffer.
//
// Single-byte delimiters: CR with kLineEndCr, LF with kLineEndLf, NUL unless kTokenNulIsText.
// Two-byte delimiters: CR LF with kLineEndCrLf, LF CR with kLineEndLfCr, and NUL NUL when none of
// the four line-end bits is set (so a mode of kTokenNulIsText alone ends tokens only at a double
// NUL). The delimiter that begins first wins; where a two-byte and a single-byte one begin at the
// same byte, the two-byte one. A single-byte delimiter at the very end of the range is taken at
// once, even when the byte that would complete a pair has not arrived yet: the caller decides
// whether to look again once more data is there.
//
// The search only reads the range it is given: it never writes, and never looks at a byte before
// or after it, so it is safe on read-only memory and on blocks that end at a page boundary.
#pragma once

#include <cstdint>

namespace sorvan {

class DelimiterRule {
public:
    // How many bytes the search compares at a step: 16 (SSE2), or 32 (AVX2, in blocks of 64 whose
    // bits are kept as LeadBits) where the CPU has it.
    enum class ScanWidth { k16, k32 };
    // The widest the CPU offers, found once.
    static ScanWidth BestScanWidth();

    explicit DelimiterRule(std::uint32_t flags) : DelimiterRule(flags, BestScanWidth()) {}
    // A width the CPU lacks falls back to 16 (tests compare the two).
    DelimiterRule(std::uint32_t flags, ScanWidth width);

    // What a search saw beyond the delimiter it found: which of the 64 bytes at `base` begin a
    // delimiter, one bit each. A later search starting inside those bytes reads the bits instead
    // of the memory, so that short lines cost less than one 64-byte compare each. The caller keeps
    // it only while those bytes stay as they were, and clears it (base null) otherwise.
    struct LeadBits {
        const char* base = nullptr;
        std::uint64_t bits = 0;
    };

    // The offset just past the first delimiter in data[0, size), with its length (1 or 2) in
    // *length; -1 and *length = 0 when the range holds none.
    std::int32_t Find(const char* data, std::int32_t size, std::int32_t* length) const {
        return find_(*this, data, size, length, nullptr);
    }
    // As Find, reading and updating `known` (the 16-byte search leaves it alone).
    std::int32_t Find(const char* data, std::int32_t size, std::int32_t* length, LeadBits* known) const {
        return find_(*this, data, size, length, known);
    }

    // Whether `byte` begins a two-byte delimiter of the mode.
    bool BeginsPair(char byte) const;

private:
    // The three bytes a delimiter can begin with.
    enum Lead { kCr, kLf, kNul, kLeads };

    static int LeadOf(unsigned char byte) { return byte == '\r' ? kCr : byte == '\n' ? kLf : kNul; }
    using Search = std::int32_t (*)(const DelimiterRule& rule, const char* data, std::int32_t size,
                                    std::int32_t* length, LeadBits* known);
    // Find, comparing against the mode's N leads 16 bytes a step, or 32 (an AVX2 function).
    template <int N>
    static std::int32_t FindNarrow(const DelimiterRule& rule, const char* data, std::int32_t size,
                                   std::int32_t* length, LeadBits* known);
    template <int N>
    static std::int32_t FindWide(const DelimiterRule& rule, const char* data, std::int32_t size,
                                 std::int32_t* length, LeadBits* known);
    // The search for a mode of `leads` lead bytes.
    static Search SearchFor(int leads, bool wide);
    // The length of the delimiter that begins at the lead byte `at`, before `end`; 0 for none.
    std::int32_t DelimiterAt(const char* at, const char* end) const {
        const int lead = LeadOf(static_cast<unsigned char>(*at));
        if (pairSecond_[lead] >= 0 && at + 1 < end &&
            static_cast<unsigned char>(at[1]) == pairSecond_[lead]) {
            return 2;
        }
        return single_[lead] ? 1 : 0;
    }

    bool single_[kLeads] = {};
    // The second byte of the pair that begins with the lead, or -1 for none.
    int pairSecond_[kLeads] = {-1, -1, -1};
    // The bytes that begin a delimiter of the mode, and the search for the next of them.
    char leads_[3] = {};
    // For the 32-byte search of two or three leads: per low nibble (twice, for both halves of the
    // register) the lead with that nibble, 0xFF where there is none. CR, LF and NUL have distinct
    // low nibbles, so one byte shuffle through the table and one compare find them all: a byte
    // below 0x80 equals its entry only if it is a lead; one from 0x80 up shuffles to 0.
    char leadTable_[32] = {};
    Search find_ = nullptr;
};

}  // namespace sorvan
