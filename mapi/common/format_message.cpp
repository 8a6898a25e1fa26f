/*
 * Builds a UTF-16 text in one walk over a message format, copying plain characters and printing
 * each insert through snprintf. IntegerSpec checks the part between exclamation marks before it
 * reaches snprintf, so an insert can consume just the one integer passed to it. The text grows in
 * a local string and is appended to the caller's once the whole format is accepted, which is why a
 * failure leaves the caller's string unchanged.
 */
#include "mapi/common/format_message.h"

#include <cstdio>
#include <string_view>
#include <vector>

namespace sorvan {

namespace {

// A printf conversion of one unsigned integer: flags "-+ #0", a width, then d, i, u, x or X.
bool IntegerSpec(const std::string& spec) {
    std::size_t i = 0;
    while (i < spec.size() && std::string_view("-+ #0").find(spec[i]) != std::string_view::npos) {
        ++i;
    }
    std::size_t digits = 0;
    while (i < spec.size() && spec[i] >= '0' && spec[i] <= '9' && digits < 3) {
        ++i;
        ++digits;
    }
    // Exactly one character must be left here: "08X" passes as flag 0, width 8 and X, while "s",
    // "ld" and a fourth width digit are refused.
    return i + 1 == spec.size() && std::string_view("diuxX").find(spec[i]) != std::string_view::npos;
}

}  // namespace

bool FormatMessageString(std::u16string* out, const char16_t* format,
                         std::initializer_list<std::uint32_t> arguments) {
    if (out == nullptr || format == nullptr) {
        return false;
    }
    const std::vector<std::uint32_t> values(arguments);
    std::u16string text;
    for (const char16_t* at = format; *at != 0;) {
        if (*at != u'%') {
            text.push_back(*at++);
            continue;
        }
        ++at;
        if (*at == u'0') {
            break;
        }
        if (*at < u'1' || *at > u'9') {
            // "%%" and the other escapes stand for their character.
            if (*at != 0) {
                text.push_back(*at++);
            }
            continue;
        }
        // The first digit is 1 to 9, so index - 1 below cannot wrap. At most two digits are taken:
        // "%123" is argument 12 followed by a plain 3.
        std::size_t index = static_cast<std::size_t>(*at++ - u'0');
        if (*at >= u'0' && *at <= u'9') {
            index = index * 10 + static_cast<std::size_t>(*at++ - u'0');
        }
        if (index > values.size()) {
            return false;
        }
        std::string spec = "u";
        if (*at == u'!') {
            spec.clear();
            for (++at; *at != 0 && *at != u'!'; ++at) {
                if (*at > 0x7F) {
                    return false;
                }
                spec.push_back(static_cast<char>(*at));
            }
            if (*at != u'!' || !IntegerSpec(spec)) {
                return false;
            }
            ++at;
        }
        char formatted[64];
        const std::string printfFormat = "%" + spec;
        std::snprintf(formatted, sizeof formatted, printfFormat.c_str(), values[index - 1]);
        for (const char* c = formatted; *c != 0; ++c) {
            text.push_back(static_cast<char16_t>(*c));
        }
    }
    out->append(text);
    return true;
}

}  // namespace sorvan
