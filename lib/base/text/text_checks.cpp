/*
 * Checks on 8-bit text; the scans run from the front and return false at the first byte that
 * breaks the rule. They share no state and allocate nothing. The UTF-8 walk ends at the
 * terminator, the ASCII check goes by length and takes zero bytes as ordinary ones, and the
 * integer check ends at whichever of the two comes first.
 */
#include "lib/base/text/text_checks.h"

#include <cstring>

namespace sorvan {

bool IsValidUtf8(const char* text) {
    if (text == nullptr) {
        return false;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) {
        const unsigned char lead = *p++;
        int following;
        if (lead < 0x80) {
            following = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            following = 1;
        } else if ((lead & 0xF0) == 0xE0) {
            following = 2;
        } else if ((lead & 0xF8) == 0xF0) {
            following = 3;
        } else if ((lead & 0xFC) == 0xF8) {
            following = 4;
        } else if ((lead & 0xFE) == 0xFC) {
            following = 5;
        } else {
            return false;  // 10xxxxxx, 0xFE or 0xFF
        }
        for (; following > 0; --following) {
            // The terminator is not 10xxxxxx, so a cut sequence stops here, before it.
            if ((*p & 0xC0) != 0x80) {
                return false;
            }
            ++p;
        }
    }
    return true;
}

int Utf8SequenceLength(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    // 0xC0 and 0xC1 could begin only overlong forms, so they give 0 here although IsValidUtf8 lets
    // them through.
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    return lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
}

bool IsAscii(const void* buffer, std::size_t length) {
    if (length == 0) {
        return true;
    }
    if (buffer == nullptr) {
        return false;
    }
    const auto* p = static_cast<const unsigned char*>(buffer);
    std::size_t i = 0;
    for (; i + 4 <= length; i += 4) {
        std::uint32_t word;
        // Copying the bytes reads a word at any alignment; the mask then tests the top bit of all
        // four, whatever the byte order.
        std::memcpy(&word, p + i, sizeof word);
        if ((word & 0x80808080u) != 0) {
            return false;
        }
    }
    // Up to three bytes remain: a length of 7 leaves indexes 4 to 6.
    for (; i < length; ++i) {
        if ((p[i] & 0x80) != 0) {
            return false;
        }
    }
    return true;
}

bool IsInteger(const char* text, std::size_t maximumLength) {
    if (text == nullptr) {
        return false;
    }
    std::size_t i = 0;
    if (i < maximumLength && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    const std::size_t firstDigit = i;
    while (i < maximumLength && text[i] >= '0' && text[i] <= '9') {
        ++i;
    }
    // The bound is tested first, so text[maximumLength] is not read: "12a" with 2 stops at i == 2.
    return i > firstDigit && (i == maximumLength || text[i] == '\0');
}

}  // namespace sorvan
