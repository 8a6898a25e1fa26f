/*
 * Turns the text of a mail address into the bytes a submit command can carry and tells whether
 * they may go as an atom. Conversion comes before cleaning, so the byte checks see exactly what
 * would be sent, and the output is filled only after both have passed.
 */
#include "mapi/transport/submit/submit_address.h"

#include "mapi/values/text_conversion.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {

namespace {

bool IsAtomByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '<' || c == '>' || c == '@' || c == '_';
}

}  // namespace

bool CleanSubmitAddress(std::string& text) {
    if (!text.empty() && (text.front() == '"' || text.front() == '<')) {
        const char closing = text.front() == '"' ? '"' : '>';
        const std::size_t end = text.find(closing, 1);
        // For "bob" Lee the closing quote is at 4, so three characters from 1 are kept: bob.
        text = end == std::string::npos ? text.substr(1) : text.substr(1, end - 1);
    } else if (const std::size_t space = text.find(' '); space != std::string::npos) {
        text.resize(space);
    }
    for (const char c : text) {
        // One hyphen or non-ASCII byte is enough to require a literal.
        if (!IsAtomByte(c)) {
            return false;
        }
    }
    return true;
}

HRESULT PrepareSubmitAddress(std::u16string_view address, SubmitAddress* out) {
    out->text.clear();
    out->atom = false;
    std::string narrow;
    if (HRESULT hr = ConvertToMultiByteText(address, CP_THREAD_ACP, true, &narrow); FAILED(hr)) {
        return hr;
    }
    const bool atom = CleanSubmitAddress(narrow);
    // A leading space or an empty pair of quotes cleans to nothing yet still counts as an atom, so
    // emptiness is tested separately.
    if (narrow.empty() || narrow.find('\0') != std::string::npos) {
        return MAPI_E_INVALID_PARAMETER;
    }
    out->text = std::move(narrow);
    out->atom = atom;
    return S_OK;
}

std::u16string_view ChooseSubmitSender(std::u16string_view messageClass,
                                       const std::u16string* sentRepresenting,
                                       std::u16string_view userAddress) {
    // The class comparison is case-sensitive. The returned view borrows the caller's string, which
    // must outlive it.
    if (messageClass == u"IPM.Schedule.Meeting.Request" || sentRepresenting == nullptr ||
        sentRepresenting->empty()) {
        return userAddress;
    }
    return *sentRepresenting;
}

}  // namespace sorvan
