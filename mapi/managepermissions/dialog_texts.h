// The texts the add-in's dialogs show: a language string as UTF-16, and a narrow text of the
// thread's code page (what the picker hands back, the server's names) widened.
#pragma once

#include <string>

#include "mapi/runtime/language_strings.h"
#include "platform/mapi/code_page.h"
#include "platform/win32/utf.h"

namespace sorvan {

// The language string `id`, empty when there is none.
inline std::u16string DialogText(UINT id) {
    const char* text = LoadLanguageString(id);
    return text != nullptr ? win32::Utf8ToUtf16(text) : std::u16string();
}

// `text` (the thread's ANSI code page, NUL-terminated) as UTF-16; empty when it cannot be read.
inline std::u16string ThreadAnsiToWide(const char* text) {
    const int units = MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, nullptr, 0);
    if (units <= 1) {
        return {};
    }
    std::u16string wide(static_cast<std::size_t>(units), u'\0');
    MultiByteToWideChar(CP_THREAD_ACP, 0, text, -1, reinterpret_cast<LPWSTR>(wide.data()), units);
    wide.resize(static_cast<std::size_t>(units) - 1);
    return wide;
}

}  // namespace sorvan
