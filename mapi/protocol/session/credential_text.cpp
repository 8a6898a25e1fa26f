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
    ConvertToMultiByteText(text, CP_UTF8, false, &bytes);
    return bytes;
}

}  // namespace sorvan
