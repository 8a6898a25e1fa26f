/*
 * Turns UTF-16 units into UTF-8 in one pass over a buffer sized for the worst case, so nothing is
 * regrown or measured first. The main loop joins surrogate pairs and replaces lone halves, and a
 * helper writes the bytes of the resulting code point. Failures return null and set the last
 * error.
 */
#include "lib/base/text/utf16_to_utf8.h"

#include <limits>

#include "lib/base/text/char_classes_internal.h"
#include "lib/base/thread/object_pool.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Writes 1 to 4 bytes and returns the place after them. It checks no room, so the caller must have
// sized the buffer.
char* Put(char* out, char32_t c) {
    if (c < 0x80) {
        *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *out++ = static_cast<char>(0xC0 | c >> 6);
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *out++ = static_cast<char>(0xE0 | c >> 12);
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | c >> 18);
        *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

}  // namespace

char* Utf16ToUtf8(const char16_t* units, std::int32_t* length) {
    if (length == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return nullptr;
    }
    if (units == nullptr || *length <= 0) {
        *length = 0;
        SetLastError(ERROR_BAD_ARGUMENTS);
        return nullptr;
    }
    // A unit gives at most 3 bytes and a pair of units at most 4, so 3 bytes per 2 input bytes.
    const std::int64_t count = *length / 2;
    // Counted in 64 bits because the largest length, about 2^30 units, would need some 3 * 2^30
    // bytes, past the 32-bit limit tested next. Three units ask for 10 bytes.
    const std::int64_t size = count * 3 + 1;
    if (size > std::numeric_limits<std::int32_t>::max()) {
        // *length keeps the caller's value on this exit and the next.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* const text = static_cast<char*>(MemAlloc(static_cast<std::int32_t>(size)));
    if (text == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    char* out = text;
    for (std::int64_t k = 0; k < count; ++k) {
        char32_t c = units[k];
        if (IsHighSurrogate(c) && k + 1 < count && IsLowSurrogate(units[k + 1])) {
            // 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra ++k skips the low
            // half, already used.
            c = 0x10000 + ((c - 0xD800) << 10) + (units[k + 1] - 0xDC00);
            ++k;
        } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
            c = kReplacement;
        }
        out = Put(out, c);
    }
    *out = '\0';
    *length = static_cast<std::int32_t>(out - text);
    return text;
}

}  // namespace sorvan
