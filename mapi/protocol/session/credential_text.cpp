#include "mapi/protocol/session/credential_text.h"

#include "mapi/values/text_conversion.h"
#include "platform/mapi/code_page.h"

namespace sorvan {

std::string CredentialBytes(std::u16string_view text) {
    std::string bytes;
    if (SUCCEEDED(ConvertToMultiByteText(text, CP_ACP, true, &bytes))) {
        return bytes;
    }
    return ToUtf8(text);
}

std::string ToUtf8(std::u16string_view text) {
    std::string bytes;
    // Inexact UTF-8 has a place for every unit; only a text past the conversion's size limit
    // fails, and then the empty text goes out, which no server accepts as a credential.
    (void)ConvertToMultiByteText(text, CP_UTF8, false, &bytes);
    return bytes;
}

}  // namespace sorvan
