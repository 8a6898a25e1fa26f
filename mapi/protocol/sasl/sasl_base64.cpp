/*
 * Turns bytes into base64 text and back. Encoding first asks Base64EncodedSize for an upper bound,
 * refuses a smaller buffer, and then writes through TextWriter, which adds the line breaks.
 * Decoding collects digits in groups of four and keeps counting output bytes after the room has
 * run out, so the caller learns the size needed. The two functions on strings allocate enough
 * room, call the pointer versions and cut the result to the length reported.
 */
#include "mapi/protocol/sasl/sasl_base64.h"

#include <algorithm>
#include <array>
#include <climits>

#include "lib/base/codec/base64_tables.h"
#include "platform/mapi/atl_exception.h"
#include "platform/win32/error.h"

namespace sorvan::sasl {
namespace {

// The foundation's alphabet and decoding table, read by this codec's own rules: every byte that
// is not one of the 64 digits ('=' and line ends included) is skipped.
constexpr const char* kAlphabet = kBase64Alphabet;

// Writes characters and the line breaks between full lines.
class TextWriter {
public:
    // There is no bounds check here: the caller must have compared the room with Base64EncodedSize
    // first.
    TextWriter(char* text, bool lineBreaks) : text_(text), lineBreaks_(lineBreaks) {}

    void Put(char c) {
        // The break is written only when another character follows, so 57 bytes give 76 characters
        // with no CR LF at the end, and a 58th byte brings the break.
        if (lineBreaks_ && column_ == kBase64LineLength) {
            text_[length_++] = '\r';
            text_[length_++] = '\n';
            column_ = 0;
        }
        text_[length_++] = c;
        ++column_;
    }

    int Length() const { return length_; }

private:
    char* text_;
    bool lineBreaks_;
    int length_ = 0;
    int column_ = 0;
};

}  // namespace

int Base64EncodedSize(int count, DWORD flags) {
    // The limit keeps count * 4 within an int: 0x1FFFFFFF * 4 is 2147483644, just below INT_MAX.
    if (count < 0 || count > kBase64MaxCount) {
        AtlThrow(E_FAIL);
    }
    int b = count * 4 / 3;
    if ((flags & kBase64NoPad) == 0) {
        b += count % 3;
    }
    const int c = (b + 3) / 4 * 4;
    if (flags & kBase64NoCrLf) {
        return c;
    }
    // For 58 bytes with flags 0, b is 77 + 1 = 78, c is 80 and the result 80 + 2 + 2 = 84, while
    // the text itself has 76 + 2 + 4 = 82 characters.
    return c + 2 * (b / kBase64LineLength) + 2;
}

bool Base64Encode(const BYTE* data, int count, char* text, int* size, DWORD flags) {
    if (data == nullptr || text == nullptr || size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (*size < Base64EncodedSize(count, flags)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    TextWriter out(text, (flags & kBase64NoCrLf) == 0);
    int k = 0;
    for (; k + 3 <= count; k += 3) {
        // "abc" makes 0x616263, whose four 6-bit parts are 24, 22, 9 and 35: "YWJj".
        const unsigned group = (unsigned{data[k]} << 16) | (unsigned{data[k + 1]} << 8) | data[k + 2];
        out.Put(kAlphabet[(group >> 18) & 63]);
        out.Put(kAlphabet[(group >> 12) & 63]);
        out.Put(kAlphabet[(group >> 6) & 63]);
        out.Put(kAlphabet[group & 63]);
    }
    const int rest = count - k;
    if (rest > 0) {
        // The one or two bytes left stand at the top of the group and zero bits fill the rest. The
        // second byte is read only when it exists.
        const unsigned group = (unsigned{data[k]} << 16) | (rest == 2 ? unsigned{data[k + 1]} << 8 : 0u);
        out.Put(kAlphabet[(group >> 18) & 63]);
        out.Put(kAlphabet[(group >> 12) & 63]);
        if (rest == 2) {
            out.Put(kAlphabet[(group >> 6) & 63]);
        }
        if ((flags & kBase64NoPad) == 0) {
            out.Put('=');
            if (rest == 1) {
                out.Put('=');
            }
        }
    }
    *size = out.Length();
    return true;
}

std::string Base64EncodeText(std::string_view data, DWORD flags) {
    // Compared before the cast to int, which could turn a huge size into a count that looks valid.
    if (data.size() > static_cast<std::size_t>(kBase64MaxCount)) {
        AtlThrow(E_FAIL);
    }
    const int count = static_cast<int>(data.size());
    int size = Base64EncodedSize(count, flags);
    std::string text(static_cast<std::size_t>(size), '\0');
    // A null pointer for no bytes would be refused.
    static const BYTE kNothing = 0;
    const BYTE* bytes = count > 0 ? reinterpret_cast<const BYTE*>(data.data()) : &kNothing;
    // Sized above by the same rule the encoder checks: it cannot refuse.
    (void)Base64Encode(bytes, count, text.data(), &size, flags);
    text.resize(static_cast<std::size_t>(size));
    return text;
}

bool Base64Decode(const char* text, int length, BYTE* data, int* size) {
    if (size == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // *size is the room on entry and the length on return, so it must be saved before it is
    // cleared.
    const int room = *size;
    *size = 0;
    if (text == nullptr || length < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Without a buffer the result is false from the start, but the text is still decoded to count
    // its bytes.
    bool fits = data != nullptr;
    int written = 0;
    unsigned group = 0;
    int held = 0;
    // Once a byte has not fitted, `fits` stays false and later bytes are only counted.
    auto put = [&](unsigned value) {
        if (fits && written < room) {
            data[written] = static_cast<BYTE>(value);
        } else {
            fits = false;
        }
        ++written;
    };
    for (int k = 0; k < length && text[k] != '\0'; ++k) {
        // Without the cast a byte above 127 could become a negative index where char is signed.
        const unsigned value = kBase64Decode[static_cast<unsigned char>(text[k])];
        // "=" does not end the text: "YQ==YQ==" is read as the single group "YQYQ".
        if (value >= 64) {
            continue;
        }
        group = (group << 6) | value;
        if (++held == 4) {
            put(group >> 16);
            put((group >> 8) & 0xFF);
            put(group & 0xFF);
            group = 0;
            held = 0;
        }
    }
    if (held >= 2) {
        // Moves a short group to where a full one would stand: "YQ" gives 0x610, shifted by 12 to
        // 0x610000, so the top byte is 'a'. A single digit has only six bits, too few for a byte,
        // and is dropped.
        group <<= 6 * (4 - held);
        put(group >> 16);
        if (held == 3) {
            put((group >> 8) & 0xFF);
        }
    }
    *size = written;
    if (!fits) {
        SetLastError(data == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INSUFFICIENT_BUFFER);
    }
    return fits;
}

std::string Base64DecodeText(std::string_view text) {
    // Three bytes for every four characters: never more than the text's length.
    const int length = static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX));
    std::string bytes(static_cast<std::size_t>(length) + 1, '\0');
    int size = length + 1;
    // Room for every byte the text can give: the decode cannot refuse.
    (void)Base64Decode(text.data(), length, reinterpret_cast<BYTE*>(bytes.data()), &size);
    // The size is 0 even when a null text is refused, so a default-constructed view gives an empty
    // string.
    bytes.resize(static_cast<std::size_t>(size));
    return bytes;
}

}  // namespace sorvan::sasl
