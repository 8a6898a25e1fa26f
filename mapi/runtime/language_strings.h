// The numbered texts of the language resource library that the server protocol client shows in
// message boxes and tray balloons. Texts are UTF-8; a text with a conversion ("%d", "%s") is a
// format for lib/base/text/format.h.
#pragma once

#include <cstdint>
#include <string>

#include "lib/base/text/format.h"

namespace sorvan {

// The protocol client's texts.
enum LanguageStringId : std::uint32_t {
    kTextPasswordExpiresToday = 15175,  // 0 days left
    kTextPasswordExpiresTomorrow = 15176,
    kTextPasswordExpiresInDays = 15177,  // "%d": the days left
    kTextPasswordAskAdministrator = 15178,
    kTextCannotConnect = 15181,
    kTextConnectionLost = 15182,
    kTextReconnecting = 15183,
    kTextConnectionRestored = 15184,
    kTextLoginDisabled = 15185,
    kTextMissingCredentials = 15186,
    kTextNoGssapi = 15187,
    kTextGssapiFailed = 15188,
    kTextNoCramMd5 = 15189,
    kTextCredentialsRefused = 15190,
    kTextSessionRefused = 15191,
    kTextPasswordChangeWith = 15192,  // "%s": the product string
    kTextPasswordTitle = 15193,
    kTextLogonFailed = 15194,
    // The explanations of the store objects' last errors: 8000 to 8043 by code, 8049 for any
    // other code.
    kTextErrorFirst = 8000,
    kTextErrorUnknown = 8049,
};

// The text with number `id` from the language library (language_library.h), else the built-in
// English text, or null when there is none. The text lives as long as the process.
const char* LoadLanguageString(std::uint32_t id);

// The built-in English text (the same as the English library's), or null.
const char* BuiltInEnglishText(std::uint32_t id);

// Text `id` formatted with `arguments` (without any, the text as it is); empty when it is missing.
template <typename... Args>
std::string LanguageText(std::uint32_t id, Args... arguments) {
    const char* format = LoadLanguageString(id);
    if (format == nullptr) {
        return {};
    }
    if constexpr (sizeof...(Args) == 0) {
        return format;
    } else {
        return format_internal::FormatToString(format, arguments...);
    }
}

}  // namespace sorvan
