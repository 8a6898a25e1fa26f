#include "mapi/protocol/session/credential_text.h"

#include <climits>

#include "platform/mapi/code_page.h"

namespace sorvan {

namespace {

// The text in `codePage`; false when it cannot be converted or, with `exact`, when a character
// has no place in the code page.
bool Convert(std::u16string_view text, UINT codePage, bool exact, std::string* out) {
    out->clear();
    if (text.empty()) {
        return true;
    }
    if (text.size() > static_cast<std::size_t>(INT_MAX / 4)) {
        return false;
    }
    const auto* units = reinterpret_cast<LPCWSTR>(text.data());
    const int count = static_cast<int>(text.size());
    const DWORD flags = codePage == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    BOOL usedDefault = FALSE;
    BOOL* used = codePage == CP_UTF8 ? nullptr : &usedDefault;
    const int needed = WideCharToMultiByte(codePage, flags, units, count, nullptr, 0, nullptr, used);
    if (needed <= 0) {
        return false;
    }
    out->resize(static_cast<std::size_t>(needed));
    usedDefault = FALSE;
    const int written =
        WideCharToMultiByte(codePage, flags, units, count, out->data(), needed, nullptr, used);
    if (written <= 0 || (exact && usedDefault)) {
        out->clear();
        return false;
    }
    out->resize(static_cast<std::size_t>(written));
    return true;
}

}  // namespace

std::string CredentialBytes(std::u16string_view text) {
    std::string bytes;
    if (Convert(text, CP_ACP, true, &bytes)) {
        return bytes;
    }
    return ToUtf8(text);
}

std::string ToUtf8(std::u16string_view text) {
    std::string bytes;
    Convert(text, CP_UTF8, false, &bytes);
    return bytes;
}

}  // namespace sorvan
