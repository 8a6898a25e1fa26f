/*
 * Decodes and encodes URL form text through the shared hexadecimal tables. Decoding writes back
 * into the buffer it reads, which works because no step writes more bytes than it has read;
 * encoding appends to a string the caller owns.
 */
#include "lib/base/text/url_encoding.h"

#include <cstring>

#include "lib/base/text/text_checks.h"

namespace sorvan {

std::size_t UrlDecodeInPlace(char* text) {
    if (text == nullptr) {
        return 0;
    }
    char* out = text;
    const char* in = text;
    while (*in != '\0') {
        if (*in == '+') {
            *out++ = ' ';
            ++in;
        } else if (*in != '%') {
            *out++ = *in++;
        } else if (in[1] == '\0' || in[2] == '\0') {
            // The tail is moved down as it stands, terminator included.
            const std::size_t rest = std::strlen(in);
            // The ranges can overlap, hence memmove. In "a%41%4" out is at 2 and in at 4, so 3
            // bytes move and the result is 2 + 2 = 4.
            std::memmove(out, in, rest + 1);
            return static_cast<std::size_t>(out - text) + rest;
        } else {
            const std::uint8_t high = HexDigitValue(in[1]);
            const std::uint8_t low = HexDigitValue(in[2]);
            // Just the '%' is copied, so what follows is examined afresh: "%%41" gives "%A".
            if (high == 255 || low == 255) {
                *out++ = *in++;
            } else {
                *out++ = static_cast<char>(high << 4 | low);
                in += 3;
            }
        }
    }
    *out = '\0';
    return static_cast<std::size_t>(out - text);
}

void UrlEncode(const char* text, std::string& encoded, bool spaceAsPlus) {
    if (text == nullptr) {
        return;
    }
    // Unsigned bytes keep c >> 4 within 0 to 15, the range of the digit table: 0xE9 gives "%E9".
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        const unsigned char c = *p;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            encoded += static_cast<char>(c);
        } else if (c == ' ' && spaceAsPlus) {
            encoded += '+';
        } else {
            encoded += '%';
            encoded += kUpperHexDigits[c >> 4];
            encoded += kUpperHexDigits[c & 0x0F];
        }
    }
}

}  // namespace sorvan
