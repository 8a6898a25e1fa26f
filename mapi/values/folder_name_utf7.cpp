/*
 * Converts folder names between UTF-16 and the modified UTF-7 of IMAP. The encoder builds one
 * piece at a time and copies it only when it fits whole, while the decoder writes unit by unit and
 * can stop inside a run. Both keep the last place of the buffer for the terminator. Surrogates
 * travel as ordinary 16-bit units, and their pairing is not checked.
 */
#include "mapi/values/folder_name_utf7.h"

#include <string>

#include "mapi/values/exception_result.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {

namespace {

// The index is the 6-bit value. The comma stands where ordinary base64 has a slash; ValueOf is the
// inverse and must change together with this table.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int ValueOf(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == ',') {
        return 63;
    }
    return -1;
}

// "&" counts as direct, so it ends a run and is then written as "&-".
bool IsDirect(WCHAR unit) {
    return unit >= 0x20 && unit <= 0x7E;
}

}  // namespace

namespace {

[[nodiscard]] HRESULT EncodeModifiedUtf7Pieces(const WCHAR* name, char* out, int capacity) {
    if (out == nullptr || capacity <= 0) {
        return MAPI_E_STRING_TOO_LONG;
    }
    if (name == nullptr) {
        out[0] = 0;
        return S_OK;
    }
    const auto room = static_cast<std::size_t>(capacity - 1);
    std::size_t used = 0;
    // Each piece (a character, "&-" or a whole run) goes in whole or not at all.
    std::string piece;
    for (const WCHAR* p = name; *p != 0;) {
        piece.clear();
        if (IsDirect(*p)) {
            piece.push_back(static_cast<char>(*p));
            if (*p == u'&') {
                piece.push_back('-');
            }
            ++p;
        } else {
            piece.push_back('&');
            unsigned bits = 0;
            int count = 0;
            // U+00E9 is 16 bits: they give the values 0 and 14 ("AO") with 1001 left over, which
            // is padded to 100100, or 36 ("k"). The result is "&AOk-".
            for (; *p != 0 && !IsDirect(*p); ++p) {
                bits = (bits << 16) | *p;
                count += 16;
                while (count >= 6) {
                    count -= 6;
                    piece.push_back(kAlphabet[(bits >> count) & 0x3F]);
                }
                // At most 4 bits stay behind, so the next unit makes at most 20 and nothing is
                // shifted out of `bits`.
                bits &= (1u << count) - 1;
            }
            if (count > 0) {
                piece.push_back(kAlphabet[(bits << (6 - count)) & 0x3F]);
            }
            piece.push_back('-');
        }
        // `used` never exceeds `room`, so the subtraction cannot wrap.
        if (piece.size() > room - used) {
            out[used] = 0;
            return MAPI_E_STRING_TOO_LONG;
        }
        piece.copy(out + used, piece.size());
        used += piece.size();
    }
    out[used] = 0;
    return S_OK;
}

}  // namespace

HRESULT EncodeModifiedUtf7(const WCHAR* name, char* out, int capacity) {
    // The copied pieces get their terminator only when the loop ends, so an exception in between
    // leaves the buffer without one.
    const HRESULT hr =
        CatchAndMap("EncodeModifiedUtf7", [&] { return EncodeModifiedUtf7Pieces(name, out, capacity); });
    // Building a piece ran out of memory: the buffer holds no cut text, only the empty one.
    if (hr == MAPI_E_NOT_ENOUGH_MEMORY && out != nullptr && capacity > 0) {
        out[0] = 0;
    }
    return hr;
}

[[nodiscard]] HRESULT DecodeModifiedUtf7(const char* name, WCHAR* out, int capacity) {
    if (out == nullptr || capacity <= 0) {
        return MAPI_E_STRING_TOO_LONG;
    }
    int used = 0;
    auto put = [&](WCHAR unit) {
        // Refusing at capacity - 1 keeps out[used] inside the buffer for the terminator the
        // callers write after a refusal.
        if (used >= capacity - 1) {
            return false;
        }
        out[used++] = unit;
        return true;
    };
    if (name == nullptr) {
        out[0] = 0;
        return S_OK;
    }
    for (const char* p = name; *p != 0;) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c >= 0x7F) {
            out[used] = 0;
            return MAPI_E_BAD_CHARWIDTH;
        }
        if (c != '&') {
            if (!put(c)) {
                out[used] = 0;
                return MAPI_E_STRING_TOO_LONG;
            }
            ++p;
            continue;
        }
        ++p;
        if (*p == '-') {
            ++p;
            if (!put(u'&')) {
                out[used] = 0;
                return MAPI_E_STRING_TOO_LONG;
            }
            continue;
        }
        unsigned bits = 0;
        int count = 0;
        // "AOk" collects 18 bits: the upper 16 are U+00E9, and the 2 left over are dropped when
        // the run ends.
        for (; *p != 0 && *p != '-'; ++p) {
            const int value = ValueOf(*p);
            if (value < 0) {
                // Anything outside the alphabet ends the run and is read as plain text again.
                break;
            }
            bits = (bits << 6) | static_cast<unsigned>(value);
            count += 6;
            if (count >= 16) {
                count -= 16;
                if (!put(static_cast<WCHAR>(bits >> count))) {
                    out[used] = 0;
                    return MAPI_E_STRING_TOO_LONG;
                }
                bits &= (1u << count) - 1;
            }
        }
        // The closing "-" is optional: "&AOk" at the end of a name decodes like "&AOk-".
        if (*p == '-') {
            ++p;
        }
    }
    out[used] = 0;
    return S_OK;
}

}  // namespace sorvan
