#include "mapi/common/backend/acl_rights.h"

#include <algorithm>
#include <cstddef>

namespace sorvan {

namespace {

// The window a pair text is read through.
constexpr std::size_t kPairWindow = 16;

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
    if (text != nullptr && length > 0) {
        const std::size_t most = std::min<std::size_t>(static_cast<std::size_t>(length), kPairWindow);
        while (size < most && text[size] != u'\0') {
            ++size;
        }
    }
    const std::u16string_view window(text != nullptr ? text : u"", size);
    std::size_t at = 0;
    const std::u16string_view granted = NextToken(window, &at);
    if (granted.empty()) {
        return false;
    }
    const std::u16string_view denied = grantedOnly ? std::u16string_view() : NextToken(window, &at);
    if (!grantedOnly && denied.empty()) {
        return false;
    }
    *pair = RightsPair{ParseRights(granted), grantedOnly ? 0 : ParseRights(denied)};
    return true;
}

}  // namespace sorvan
