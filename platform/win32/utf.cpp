/*
 * Converts text between UTF-8 and UTF-16 one code point at a time. Towards UTF-16, a decoder takes
 * a code point off the input and the loop writes it as one or two units; towards UTF-8, the loop
 * joins surrogate pairs itself and hands the result to the encoder. Malformed input turns into
 * U+FFFD where it is met, so a conversion has no failure to report, and the position moves on at
 * every step.
 */
#include "platform/win32/utf.h"

namespace win32 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The code point at `text[at]`, advancing `at`; kReplacement for a malformed sequence, whose
// first byte alone is consumed.
char32_t DecodeUtf8(std::string_view text, size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at++]);
    if (lead < 0x80) {
        return lead;
    }
    int length = 0;
    char32_t point = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 1, point = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 2, point = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 3, point = lead & 0x07, minimum = 0x10000;
    } else {
        return kReplacement;
    }
    // `at` is already past the lead byte and at most the size, so the subtraction cannot wrap.
    if (text.size() - at < static_cast<size_t>(length)) {
        return kReplacement;
    }
    for (int i = 0; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) {
            return kReplacement;
        }
        point = (point << 6) | (next & 0x3F);
    }
    // `minimum` is what refuses overlong forms: C0 AF gives 0x2F, below the 0x80 a two-byte form
    // must reach.
    if (point < minimum || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
        return kReplacement;
    }
    at += length;
    return point;
}

void AppendUtf8(std::string& out, char32_t point) {
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (point >> 18));
        out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        const char32_t point = DecodeUtf8(text, at);
        if (point >= 0x10000) {
            // U+1F600 less 0x10000 is 0xF600; its upper ten bits give 0xD83D and its lower ten
            // 0xDE00.
            out += static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(point);
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size(); ++at) {
        char32_t point = text[at];
        if (point >= 0xD800 && point <= 0xDBFF && at + 1 < text.size() && text[at + 1] >= 0xDC00 &&
            text[at + 1] <= 0xDFFF) {
            point = 0x10000 + ((point - 0xD800) << 10) + (text[at + 1] - 0xDC00);
            // The low surrogate goes with its high one; left in place, it would become a U+FFFD of
            // its own in the next round.
            ++at;
        } else if (point >= 0xD800 && point <= 0xDFFF) {
            point = kReplacement;
        }
        AppendUtf8(out, point);
    }
    return out;
}

std::u16string_view WideView(LPCWSTR text) {
    return text == nullptr ? std::u16string_view() : std::u16string_view(text);
}

}  // namespace win32
