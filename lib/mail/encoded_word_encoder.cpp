/*
 * Turns header text into RFC 2047 encoded words. MimeEncodeHeader asks NeedsEncoding whether the
 * text may pass unchanged, and otherwise hands it to MimeEncodeWords as utf-8 in "Q" form. That
 * loop takes the length of the next character from a CharacterCutter and adds the character whole
 * to the open word, closing the word first if the character would not fit. Words therefore break
 * only where the cutter ends a character.
 */
#include "lib/mail/encoded_word_encoder.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/base/codec/base64.h"
#include "lib/base/text/ascii_case.h"
#include "lib/base/text/text_checks.h"
#include "lib/mail/charset_converter.h"

namespace sorvan {

namespace {

constexpr std::string_view kWordEnd = "?=";

bool NeedsEncoding(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || c == '\r' || c == '\n') {
            return true;
        }
    }
    // Text that reads as an encoded word would be decoded by every reader: "=?" followed
    // somewhere by "?=" is encoded, so that it comes back as it was written.
    const std::size_t open = text.find("=?");
    // Looking at the first "=?" is enough, for a "?=" behind a later one is behind the first as
    // well. The search starts past both characters, so the shared "?" of "=?=" does not count.
    return open != std::string_view::npos && text.find("?=", open + 2) != std::string_view::npos;
}

// The characters RFC 2047 lets a "Q" word carry as they are wherever it stands (section 5(3)).
bool IsWordLiteral(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' ||
           c == '*' || c == '+' || c == '-' || c == '/';
}

// The length of the UTF-8 sequence at `at`: a lead byte with its continuation bytes, or 1 for a
// byte that begins no complete sequence (it is encoded alone).
std::size_t CharacterLength(std::string_view text, std::size_t at) {
    // At least 1, so that the loop in MimeEncodeWords moves on at every byte.
    const std::size_t length = std::max<std::size_t>(
        1, static_cast<std::size_t>(Utf8SequenceLength(static_cast<unsigned char>(text[at]))));
    if (at + length > text.size()) {
        return 1;
    }
    for (std::size_t k = 1; k < length; ++k) {
        // Continuation bytes have the form 10xxxxxx. In "\xC3" "A" the second byte gives 0x40, so
        // 0xC3 goes alone and "A" is cut next.
        if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) {
            return 1;
        }
    }
    return length;
}

// "=", "?" and "_" are not literals and come out as "=3D", "=3F" and "=5F", which keeps them apart
// from escapes, delimiters and the "_" of a space. The two bytes C3 A9 become the six characters
// "=C3=A9".
void AppendEncoded(std::string_view character, std::string* out) {
    for (const char c : character) {
        if (IsWordLiteral(c)) {
            out->push_back(c);
        } else if (c == ' ') {
            out->push_back('_');
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out->push_back('=');
            out->push_back(kUpperHexDigits[byte >> 4]);
            out->push_back(kUpperHexDigits[byte & 15]);
        }
    }
}

std::unique_ptr<char[]> CopyOf(std::string_view text) {
    auto copy = std::make_unique<char[]>(text.size() + 1);
    // An empty view may hold a null pointer, which memcpy must not be given.
    if (!text.empty()) {
        std::memcpy(copy.get(), text.data(), text.size());
    }
    copy[text.size()] = '\0';
    return copy;
}

// Cuts text of a charset into its characters: UTF-8 by its lead bytes, other charsets by
// their converter. A byte that begins no character goes alone.
class CharacterCutter {
public:
    explicit CharacterCutter(std::string_view charset) {
        const std::string name(charset);
        utf8_ = AsciiEqualIgnoreCase(charset, "utf-8") || AsciiEqualIgnoreCase(charset, "utf8");
        if (!utf8_) {
            UErrorCode error = U_ZERO_ERROR;
            converter_ = OpenCharsetConverter(name.c_str(), &error);
        }
    }

    // Needs `at` below text.size(). ICU moves `source` past the bytes it consumed, and that
    // distance is the length. After an error the converter is reset, so that no partial state
    // reaches the next call.
    std::size_t Length(std::string_view text, std::size_t at) {
        if (utf8_ || !converter_) {
            return utf8_ ? CharacterLength(text, at) : 1;
        }
        const char* source = text.data() + at;
        UErrorCode error = U_ZERO_ERROR;
        ucnv_getNextUChar(converter_.get(), &source, text.data() + text.size(), &error);
        const auto length = static_cast<std::size_t>(source - (text.data() + at));
        if (U_FAILURE(error)) {
            ucnv_reset(converter_.get());
        }
        return length == 0 ? 1 : length;
    }

private:
    bool utf8_ = false;
    ConverterPtr converter_;
};

// The name is written between "=?" and "?", so a blank or "?" in it would break the word apart.
bool IsCharsetToken(std::string_view charset) {
    if (charset.empty() || charset.size() > 60) {
        return false;
    }
    for (const char c : charset) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '?' || c == '=' || c == '(' || c == ')' || c == '"' ||
            c == '*') {
            return false;
        }
    }
    return true;
}

}  // namespace

// *out is cleared before the views are read, so none of them may point into it.
bool MimeEncodeWords(std::string_view bytes, std::string_view charset, char encoding,
                     std::string_view separator, std::size_t bBytesPerWord, std::string* out) {
    out->clear();
    const bool b = encoding == 'B' || encoding == 'b';
    if (!IsCharsetToken(charset) || (!b && encoding != 'Q' && encoding != 'q')) {
        return false;
    }
    const std::string start = "=?" + std::string(charset) + (b ? "?B?" : "?Q?");
    // For utf-8 the start takes 10 characters and the end 2, which leaves 63. The floor of 12
    // holds four "=XX" escapes, and comparing before subtracting keeps the unsigned result from
    // wrapping.
    const std::size_t room = kEncodedWordLimit > start.size() + kWordEnd.size() + 12
                                 ? kEncodedWordLimit - start.size() - kWordEnd.size()
                                 : 12;
    CharacterCutter cutter(charset);
    std::string payload;
    // The raw bytes of the open word: the input of Base64 for "B", and for "Q" only the sign that
    // a word is open.
    std::string piece;
    std::string character;
    bool first = true;
    auto closeWord = [&] {
        if (b) {
            payload.resize(
                static_cast<std::size_t>(Base64EncodedLength(static_cast<std::int32_t>(piece.size()))) + 4);
            std::int32_t length = static_cast<std::int32_t>(payload.size());
            Base64Encode(piece.data(), static_cast<std::int32_t>(piece.size()), payload.data(), &length,
                         false);
            payload.resize(static_cast<std::size_t>(length));
        }
        if (!first) {
            out->append(separator);
        }
        first = false;
        out->append(start);
        out->append(payload);
        out->append(kWordEnd);
        payload.clear();
        piece.clear();
    };
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = std::min(cutter.Length(bytes, at), bytes.size() - at);
        const std::string_view whole = bytes.substr(at, length);
        if (b) {
            // An empty word takes a character of any length, so one longer than the limit still
            // gets out. With a limit of 4, three 2-byte characters give words of 4 and 2 bytes.
            if (!piece.empty() && piece.size() + length > bBytesPerWord) {
                closeWord();
            }
            piece.append(whole);
        } else {
            character.clear();
            AppendEncoded(whole, &character);
            // The escaped length counts here: with 63 characters of room, ten "=C3=A9" fill 60 and
            // the eleventh opens a new word.
            if (!payload.empty() && payload.size() + character.size() > room) {
                closeWord();
            }
            payload.append(character);
            piece.append(whole);
        }
        at += length;
    }
    if (!piece.empty() || first) {
        closeWord();
    }
    return true;
}

std::unique_ptr<char[]> MimeEncodeHeader(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    const std::string_view input(text);
    if (!NeedsEncoding(input)) {
        return CopyOf(input);
    }
    std::string out;
    // Readers drop blanks between adjacent encoded words, so the separator adds nothing to the
    // text. The 0 is read for "B" words only.
    MimeEncodeWords(input, "utf-8", 'Q', " ", 0, &out);
    return CopyOf(out);
}

}  // namespace sorvan
