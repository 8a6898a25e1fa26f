// Access rights as the server's access-list commands write them: a set of rights is a text of
// letters of the alphabet "lrswipkxteabn", letter i being bit i of a RightsMask; an access-list
// entry carries two sets, granted and denied, written as two such texts separated by a blank
// (an empty set is written as two quotation marks). The back end reads the server's own-rights
// answer with SplitRightsPair; the permission dialogs use the same functions, and name whole
// pairs by the presets below.
//
// Pure functions: no last error, no allocation beyond the return values, any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace sorvan {

using RightsMask = std::uint32_t;

// The letters in bit order; bits 13 to 31 are never set.
inline constexpr std::u16string_view kRightsAlphabet = u"lrswipkxteabn";

// The letters no dialog shows outside the whole-mailbox list (b and n); presets ignore them.
inline constexpr RightsMask kRightsIgnoredByPresets = 0x1800;
inline constexpr RightsMask kRightsAll = 0x1FFF;

// The longest pair text (13 letters, a blank, 13 letters) and the buffer callers give it.
inline constexpr int kRightsPairTextLength = 27;
inline constexpr int kRightsPairBufferSize = kRightsPairTextLength + 1;

struct RightsPair {
    RightsMask granted = 0;
    RightsMask denied = 0;
    friend bool operator==(const RightsPair&, const RightsPair&) = default;
};

// The named pairs the permission dialogs offer, in the order of the preset list.
enum class RightsPreset { kNone, kRead, kReadInsert, kModify, kFull, kCustom };

// The mask of the letters in `text` up to its end or its first NUL: every other character
// (quotation marks, blanks, capitals, other letters) is ignored, a repeated letter is harmless.
RightsMask ParseRights(std::u16string_view text);

// Reads a pair text of `length` characters (a negative length reads as empty), up to a NUL, into
// *pair. Tokens are separated by runs of blanks: the first is the granted set, the second the
// denied set, any further ones are ignored. With `grantedOnly` (the server's own-rights answer)
// only the first token is read and the denied set is 0. False, *pair untouched, when a needed
// token is missing. The whole text is read: a pair whose letters are both granted and denied is
// longer than 16 characters, and cutting it would drop denied letters.
bool SplitRightsPair(RightsPair* pair, const char16_t* text, std::int16_t length, bool grantedOnly);

// Writes the text form of `pair` (its bits above 12 ignored) and a terminator into `buffer` of
// `capacity` characters. False, the buffer untouched, unless the text and its terminator fit.
bool FormatRightsPair(const RightsPair& pair, char16_t* buffer, std::int16_t capacity);

// The preset whose pair equals `pair` once b and n are removed from both halves; kCustom when
// none does. Nothing granted with only l and r denied is kNone as well (the domain contacts
// folder's form of it).
RightsPreset ClassifyRights(const RightsPair& pair);

// The pair of a preset (kCustom: the empty pair); for the domain contacts folder kNone denies
// only l and r.
RightsPair PresetRights(RightsPreset preset, bool domainContactsFolder);

}  // namespace sorvan
