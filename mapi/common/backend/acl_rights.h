// Access rights as the server's access-list commands write them: a set of rights is a text of
// letters of the alphabet "lrswipkxteabn", letter i being bit i of a RightsMask; an access-list
// entry carries two sets, granted and denied, written as two such texts separated by a blank
// (an empty set is written as two quotation marks). The back end reads the server's own-rights
// answer with SplitRightsPair; the permission dialogs use the same functions.
#pragma once

#include <cstdint>
#include <string_view>

namespace sorvan {

using RightsMask = std::uint32_t;

// The letters in bit order; bits 13 to 31 are never set.
inline constexpr std::u16string_view kRightsAlphabet = u"lrswipkxteabn";

struct RightsPair {
    RightsMask granted = 0;
    RightsMask denied = 0;
    friend bool operator==(const RightsPair&, const RightsPair&) = default;
};

// The mask of the letters in `text` up to its end or its first NUL: every other character
// (quotation marks, blanks, capitals, other letters) is ignored, a repeated letter is harmless.
RightsMask ParseRights(std::u16string_view text);

// Reads a pair text of `length` characters (a negative length reads as empty) into *pair. At most
// its first 16 characters count (every pair text the dialogs write fits), up to a NUL. Tokens
// are separated by runs of blanks: the first is the granted set, the second the denied set, any
// further ones are ignored. With `grantedOnly` (the server's own-rights answer) only the first
// token is read and the denied set is 0. False, *pair untouched, when a needed token is missing.
bool SplitRightsPair(RightsPair* pair, const char16_t* text, std::int16_t length, bool grantedOnly);

}  // namespace sorvan
