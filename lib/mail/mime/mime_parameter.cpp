/*
 * Sorts text into the character classes of MIME header fields and writes a parameter in the
 * plainest form its value allows. AppendParameter checks nothing itself: a control byte in the
 * value would go out raw in the quoted form, so IsMimeToken and IsParameterValue have to pass
 * first.
 */
#include "lib/mail/mime/mime_parameter.h"

#include <algorithm>

#include "lib/base/text/text_checks.h"
#include "lib/mail/header_chars.h"

namespace sorvan {

namespace {

constexpr std::string_view kTokenSpecials = "()<>@,;:\\\"/[]?=";
// Outside the token specials, RFC 2231 also percent-encodes these in an extended value.
constexpr std::string_view kExtendedSpecials = "*'%";

bool IsTokenChar(unsigned char c) {
    return c > 0x20 && c < 0x7F && kTokenSpecials.find(static_cast<char>(c)) == std::string_view::npos;
}

bool IsAttributeChar(unsigned char c) {
    return IsTokenChar(c) && kExtendedSpecials.find(static_cast<char>(c)) == std::string_view::npos;
}

// The cast matters: a signed char is never 0x80 or more.
bool HasHighByte(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

bool IsMimeToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// An empty value passes; it is no token, so AppendParameter writes it as `name=""`.
bool IsParameterValue(std::string_view text) {
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return IsHeaderControl(static_cast<unsigned char>(c)); });
}

bool IsContentId(std::string_view text) {
    return !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
        return IsHeaderControl(static_cast<unsigned char>(c)) || c == ' ' || c == '<' || c == '>';
    });
}

void AppendParameter(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    // This test comes before the other forms because quoting would let high bytes through as they
    // are. The bytes C3 A9 under the name `name` give `name*=utf-8''%C3%A9`, and a blank beside
    // them becomes %20.
    if (HasHighByte(value)) {
        out.append("*=utf-8''");
        for (const char c : value) {
            const auto byte = static_cast<unsigned char>(c);
            if (IsAttributeChar(byte)) {
                out.push_back(c);
            } else {
                out.push_back('%');
                out.push_back(kUpperHexDigits[byte >> 4]);
                out.push_back(kUpperHexDigits[byte & 0x0F]);
            }
        }
        return;
    }
    out.push_back('=');
    if (IsMimeToken(value)) {
        out.append(value);
        return;
    }
    out.push_back('"');
    for (const char c : value) {
        // The value a"b goes out as "a\"b"; a bare quote would end the value early.
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    out.push_back('"');
}

}  // namespace sorvan
