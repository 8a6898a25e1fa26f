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
    explicit DelimiterRule(std::uint32_t flags);

    // The offset just past the first delimiter in data[0, size), with its length (1 or 2) in
    // *length; -1 and *length = 0 when the range holds none.
    std::int32_t Find(const char* data, std::int32_t size, std::int32_t* length) const;

    // Whether `byte` begins a two-byte delimiter of the mode.
    bool BeginsPair(char byte) const;

private:
    // The three bytes a delimiter can begin with.
    enum Lead { kCr, kLf, kNul, kLeads };

    static int LeadOf(unsigned char byte);
    // Find, comparing against the mode's N leads.
    template <int N>
    std::int32_t FindWith(const char* data, std::int32_t size, std::int32_t* length) const;

    bool single_[kLeads] = {};
    // The second byte of the pair that begins with the lead, or -1 for none.
    int pairSecond_[kLeads] = {-1, -1, -1};
    // The bytes that begin a delimiter of the mode: leadCount_ of them.
    char leads_[3] = {};
    int leadCount_ = 0;
};

}  // namespace sorvan
