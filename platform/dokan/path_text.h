// Paths between the library's UTF-16 and the 8-bit text (UTF-8) of names on this platform. Both
// conversions are strict: an unpaired surrogate, a malformed or overlong UTF-8 sequence or a
// zero unit inside the text fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win32/types.h"

namespace dokan {

// A zero-terminated UTF-16 text (null fails) as UTF-8.
inline bool WideToText(LPCWSTR wide, std::string* text) {
    // The output is cleared first and filled as the loop goes, so after a failure it may hold the
    // part converted so far.
    text->clear();
    if (wide == nullptr) {
        return false;
    }
    for (std::size_t i = 0; wide[i] != 0; ++i) {
        std::uint32_t c = wide[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            // Reading one unit ahead stays within the text, because the current unit is not the
            // terminator. If the next one is, its 0 fails the range test.
            const std::uint32_t low = wide[i + 1];
            if (low < 0xDC00 || low > 0xDFFF) {
                return false;
            }
            // Each half carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
            // extra increment skips the low half.
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        if (c < 0x80) {
            text->push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            text->push_back(static_cast<char>(0xC0 | (c >> 6)));
            text->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            // For example 0x20AC becomes E2 82 AC.
            text->push_back(static_cast<char>(0xE0 | (c >> 12)));
            text->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            text->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            text->push_back(static_cast<char>(0xF0 | (c >> 18)));
            text->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            text->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            text->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return true;
}

// UTF-8 as UTF-16 (no terminator added).
inline bool TextToWide(std::string_view text, std::u16string* wide) {
    wide->clear();
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::uint32_t c = 0;
        std::size_t n = 0;
        if (b == 0) {
            return false;
        }
        if (b < 0x80) {
            c = b;
            n = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            c = b & 0x1F;
            n = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            c = b & 0x0F;
            n = 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            c = b & 0x07;
            n = 4;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text fails here, before the loop below could read
        // past it.
        if (i + n > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < n; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            c = (c << 6) | (next & 0x3F);
        }
        // Refuses what the lead byte alone cannot rule out: E0 80 80 is overlong, F4 90 80 80 lies
        // above 0x10FFFF, and ED A0 80 encodes a surrogate.
        if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF)) {
            return false;
        }
        if (c >= 0x10000) {
            // The reverse of the joining in WideToText: 0x1F600 leaves 0xF600, which splits into
            // 0x3D and 0x200, giving D83D DE00.
            c -= 0x10000;
            wide->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            wide->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            wide->push_back(static_cast<char16_t>(c));
        }
        i += n;
    }
    return true;
}

}  // namespace dokan
