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
    // How many bytes the search compares at a step: 16 (SSE2), or 32 (AVX2, and glibc's memchr
    // where one byte begins every delimiter) where the CPU has it.
    enum class ScanWidth { k16, k32 };
    // The widest the CPU offers, found once.
    static ScanWidth BestScanWidth();

    explicit DelimiterRule(std::uint32_t flags) : DelimiterRule(flags, BestScanWidth()) {}
    // A width the CPU lacks falls back to 16 (tests compare the two).
    DelimiterRule(std::uint32_t flags, ScanWidth width);

    // The offset just past the first delimiter in data[0, size), with its length (1 or 2) in
    // *length; -1 and *length = 0 when the range holds none.
    std::int32_t Find(const char* data, std::int32_t size, std::int32_t* length) const;

    // Whether `byte` begins a two-byte delimiter of the mode.
    bool BeginsPair(char byte) const;

private:
    // The three bytes a delimiter can begin with.
    enum Lead { kCr, kLf, kNul, kLeads };

    static int LeadOf(unsigned char byte);
    using LeadSearch = const char* (*)(const char* from, const char* end, const char* leads);
    // Find with `next` giving the next of the mode's leads.
    std::int32_t FindWith(LeadSearch next, const char* data, std::int32_t size, std::int32_t* length) const;

    bool single_[kLeads] = {};
    // The second byte of the pair that begins with the lead, or -1 for none.
    int pairSecond_[kLeads] = {-1, -1, -1};
    // The bytes that begin a delimiter of the mode, and the search for the next of them.
    char leads_[3] = {};
    LeadSearch nextLead_ = nullptr;
};

}  // namespace sorvan
