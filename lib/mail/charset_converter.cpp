#include "lib/mail/charset_converter.h"

#include <unicode/ustring.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "lib/base/text/ascii_case.h"
#include "lib/base/text/text_checks.h"
#include "lib/mail/charset_alias.h"

namespace sorvan {

namespace {

// Letters, digits and the punctuation of registered charset names and their common spellings.
bool IsCharsetNameChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return c != '\0' && std::strchr("!#$%&'+-^_`{}~.:", c) != nullptr;
}

bool IsCharsetName(const char* name) {
    if (name == nullptr || *name == '\0') {
        return false;
    }
    for (const char* at = name; *at != '\0'; ++at) {
        if (!IsCharsetNameChar(*at)) {
            return false;
        }
    }
    return true;
}

}  // namespace

ConverterPtr OpenCharsetConverter(const char* charset, UErrorCode* error) {
    *error = U_ZERO_ERROR;
    // The library opens its default converter for a null or empty name, and reads option lists
    // and package paths out of others: neither may come from a message.
    if (!IsCharsetName(charset)) {
        *error = U_ILLEGAL_ARGUMENT_ERROR;
        return nullptr;
    }
    const char* name = AsciiEqualIgnoreCase(charset, "GB2312") ? "GB18030" : charset;
    ConverterPtr converter(ucnv_open(name, error));
    if (*error == U_FILE_ACCESS_ERROR) {
        if (const char* alias = CharsetAliasLookup(name)) {
            *error = U_ZERO_ERROR;
            converter.reset(ucnv_open(alias, error));
        }
    }
    if (U_FAILURE(*error)) {
        return nullptr;
    }
    return converter;
}

bool IsWellFormedUtf8(std::string_view bytes) {
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return false;
    }
    if (IsAscii(bytes.data(), bytes.size())) {
        return true;
    }
    std::int32_t units = 0;
    UErrorCode error = U_ZERO_ERROR;
    u_strFromUTF8(nullptr, 0, &units, bytes.data(), static_cast<std::int32_t>(bytes.size()), &error);
    return error == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(error);
}

}  // namespace sorvan
