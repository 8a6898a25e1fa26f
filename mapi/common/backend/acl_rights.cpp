/*
 * Converts between access-list text and bit masks, and matches masks against a fixed set of
 * presets. Reading runs from SplitRightsPair through NextToken to ParseRights; writing measures
 * both sets with SetTextLength before WriteSet touches the buffer. Nothing here holds state, so
 * calls need no order, but the writer and the reader must agree on the empty-set marker for a pair
 * to survive the round trip.
 */
#include "mapi/common/backend/acl_rights.h"

#include <cstddef>

namespace sorvan {

namespace {

constexpr RightsMask kReadRights = 0x0003;        // l r
constexpr RightsMask kReadInsertRights = 0x0013;  // l r i
constexpr RightsMask kModifyRights = 0x031B;      // l r w i t e
constexpr RightsMask kStandardRights = 0x07DF;    // l r s w i k x t e a
constexpr char16_t kEmptySet[] = u"\"\"";

// The next blank-separated token of `text` from *at, which moves past it; empty when none is left.
std::u16string_view NextToken(std::u16string_view text, std::size_t* at) {
    while (*at < text.size() && text[*at] == u' ') {
        ++*at;
    }
    const std::size_t start = *at;
    while (*at < text.size() && text[*at] != u' ') {
        ++*at;
    }
    return text.substr(start, *at - start);
}

// Appends the text form of one set at `out`; returns the position after it.
char16_t* WriteSet(RightsMask set, char16_t* out) {
    // Masking comes first so that a set with only bits above 12, such as 0x2000, is written as the
    // marker; unmasked it would pass the zero test and write nothing.
    set &= kRightsAll;
    if (set == 0) {
        *out++ = kEmptySet[0];
        *out++ = kEmptySet[1];
        return out;
    }
    for (std::size_t bit = 0; bit < kRightsAlphabet.size(); ++bit) {
        if ((set & (RightsMask{1} << bit)) != 0) {
            *out++ = kRightsAlphabet[bit];
        }
    }
    return out;
}

// Must count exactly what WriteSet emits, since FormatRightsPair relies on it for the bounds
// check: 0x0013 gives 3, an empty set 2 for its quotation marks.
std::size_t SetTextLength(RightsMask set) {
    set &= kRightsAll;
    return set == 0 ? 2 : static_cast<std::size_t>(__builtin_popcount(set));
}

}  // namespace

RightsMask ParseRights(std::u16string_view text) {
    RightsMask mask = 0;
    for (const char16_t c : text) {
        if (c == u'\0') {
            break;
        }
        const std::size_t bit = kRightsAlphabet.find(c);
        if (bit != std::u16string_view::npos) {
            mask |= RightsMask{1} << bit;
        }
    }
    return mask;
}

bool SplitRightsPair(RightsPair* pair, const char16_t* text, std::int16_t length, bool grantedOnly) {
    if (pair == nullptr) {
        return false;
    }
    std::size_t size = 0;
    // The sign is tested before the cast, because a negative length would turn into a huge size_t
    // and the scan could run past the text.
    if (text != nullptr && length > 0) {
        const auto most = static_cast<std::size_t>(length);
        while (size < most && text[size] != u'\0') {
            ++size;
        }
    }
    const std::u16string_view whole(text != nullptr ? text : u"", size);
    std::size_t at = 0;
    const std::u16string_view granted = NextToken(whole, &at);
    // An empty set still arrives as a token of two quotation marks, so an empty view here means
    // the text ran out, not that no rights were granted.
    if (granted.empty()) {
        return false;
    }
    const std::u16string_view denied = grantedOnly ? std::u16string_view() : NextToken(whole, &at);
    if (!grantedOnly && denied.empty()) {
        return false;
    }
    *pair = RightsPair{ParseRights(granted), grantedOnly ? 0 : ParseRights(denied)};
    return true;
}

bool FormatRightsPair(const RightsPair& pair, char16_t* buffer, std::int16_t capacity) {
    if (buffer == nullptr || capacity <= 0) {
        return false;
    }
    // A capacity of exactly 27 fits the longest text but not its terminator.
    const std::size_t needed = SetTextLength(pair.granted) + 1 + SetTextLength(pair.denied) + 1;
    if (capacity < kRightsPairTextLength || needed > static_cast<std::size_t>(capacity)) {
        return false;
    }
    char16_t* out = WriteSet(pair.granted, buffer);
    *out++ = u' ';
    out = WriteSet(pair.denied, out);
    *out = u'\0';
    return true;
}

RightsPreset ClassifyRights(const RightsPair& pair) {
    const RightsMask g = pair.granted & ~kRightsIgnoredByPresets;
    const RightsMask d = pair.denied & ~kRightsIgnoredByPresets;
    // Tested before denied letters lead to kCustom below, because kNone is the one preset that has
    // any; a denied 0x1803 loses b and n, becomes 0x0003 and matches.
    if (g == 0 && (d == kStandardRights || d == kReadRights)) {
        return RightsPreset::kNone;
    }
    if (d != 0) {
        return RightsPreset::kCustom;
    }
    switch (g) {
        case kReadRights:
            return RightsPreset::kRead;
        case kReadInsertRights:
            return RightsPreset::kReadInsert;
        case kModifyRights:
            return RightsPreset::kModify;
        case kStandardRights:
            return RightsPreset::kFull;
        default:
            return RightsPreset::kCustom;
    }
}

RightsPair PresetRights(RightsPreset preset, bool domainContactsFolder) {
    switch (preset) {
        case RightsPreset::kNone:
            return {0, domainContactsFolder ? kReadRights : kStandardRights};
        case RightsPreset::kRead:
            return {kReadRights, 0};
        case RightsPreset::kReadInsert:
            return {kReadInsertRights, 0};
        case RightsPreset::kModify:
            return {kModifyRights, 0};
        case RightsPreset::kFull:
            return {kStandardRights, 0};
        // Falls through to the empty pair, which ClassifyRights maps back to kCustom.
        case RightsPreset::kCustom:
            break;
    }
    return {};
}

}  // namespace sorvan
