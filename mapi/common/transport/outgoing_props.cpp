#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/mail/message_id.h"
#include "mapi/common/common_internal.h"
#include "mapi/common/transport/xp_logon_shared.h"
#include "mapi/protocol/reply/fetch_props.h"
#include "mapi/protocol/runtime/service_props.h"
#include "mapi/runtime/error_names.h"
#include "mapi/values/mapi_prop_ptr.h"
#include "mapi/values/text_conversion.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/object_holder.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/error.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

// The user address the message identifier's domain is taken from: at most this many bytes with
// the terminator.
constexpr std::size_t kAddressBufferSize = 1024;

const char16_t kSmtp[] = u"SMTP";

LPWSTR AsWide(const char16_t* text) {
    return reinterpret_cast<LPWSTR>(const_cast<char16_t*>(text));
}

// The entry at `index` of the nineteen when it holds its own tag, else null.
const SPropValue* ServiceValue(const SPropValue* serviceProps, int index, ULONG tag) {
    if (serviceProps == nullptr || serviceProps[index].ulPropTag != tag) {
        return nullptr;
    }
    return &serviceProps[index];
}

std::u16string ServicePropText(const SPropValue* serviceProps, int index) {
    const SPropValue* value = ServiceValue(serviceProps, index, kServicePropTags[index]);
    if (value == nullptr || value->Value.lpszW == nullptr) {
        return {};
    }
    return std::u16string(win32::WideView(value->Value.lpszW));
}

std::string Narrow(std::u16string_view text) {
    return win32::Utf16ToUtf8(text);
}

// A one-value GetProps of a wide text: the text, or the failure (an error value included).
HRESULT ReadText(LPMAPIPROP object, ULONG tag, std::u16string* text) {
    MapiPropPtr value;
    if (HRESULT hr = value.GetOneProp(tag, object); FAILED(hr)) {
        return hr;
    }
    const SPropValue& read = value.At(0);
    if (read.ulPropTag != tag || read.Value.lpszW == nullptr) {
        return MAPI_E_NOT_FOUND;
    }
    *text = std::u16string(win32::WideView(read.Value.lpszW));
    return S_OK;
}

// Writes the represented person's name, address and "SMTP", read from the address book entry
// `entryId`. Every failure is logged and ends the step.
void SetRepresentedSender(LPMAPIPROP message, const SBinary& entryId, LPMAPISUP support,
                          const std::string& prefix) {
    LPADRBOOK openedBook = nullptr;
    HRESULT hr = support->OpenAddressBook(nullptr, 0, &openedBook);
    if (FAILED(hr)) {
        LogWarning("%s: unable to open address book: %s", prefix.c_str(), FormatResult(hr).Text());
        return;
    }
    const Holder<IAddrBook> book(openedBook);
    ULONG type = 0;
    LPUNKNOWN opened = nullptr;
    hr = book->OpenEntry(entryId.cb, reinterpret_cast<LPENTRYID>(entryId.lpb), &IID_IMailUser,
                         MAPI_BEST_ACCESS, &type, &opened);
    if (FAILED(hr) || opened == nullptr) {
        LogWarning("%s: unable to open sender address book entry: %s", prefix.c_str(),
                   FormatResult(FAILED(hr) ? hr : MAPI_E_NOT_FOUND).Text());
        return;
    }
    Holder<IUnknown> entry(opened);
    if (type != MAPI_MAILUSER) {
        void* asked = nullptr;
        hr = entry->QueryInterface(IID_IMailUser, &asked);
        if (FAILED(hr)) {
            LogWarning("%s: unable to get MailUser interface for sender address book entry: %s",
                       prefix.c_str(), FormatResult(hr).Text());
            return;
        }
        entry.reset(static_cast<IUnknown*>(asked));
    }
    auto* user = static_cast<IMAPIProp*>(entry.get());
    std::u16string address;
    hr = ReadText(user, PR_EMAIL_ADDRESS_W, &address);
    if (FAILED(hr)) {
        LogWarning("%s: unable to get email address from sender address book entry: %s", prefix.c_str(),
                   FormatResult(hr).Text());
        return;
    }
    LogDebug("%s(email=%s)", prefix.c_str(), Narrow(address).c_str());
    std::u16string name;
    hr = ReadText(user, PR_DISPLAY_NAME_W, &name);
    if (FAILED(hr)) {
        LogWarning("%s: unable to get display name from sender address book entry: %s", prefix.c_str(),
                   FormatResult(hr).Text());
        return;
    }
    LogDebug("%s(name=%s)", prefix.c_str(), Narrow(name).c_str());
    SPropValue values[3] = {};
    values[0].ulPropTag = PR_SENT_REPRESENTING_NAME_W;
    values[0].Value.lpszW = AsWide(name.c_str());
    values[1].ulPropTag = PR_SENT_REPRESENTING_EMAIL_ADDRESS_W;
    values[1].Value.lpszW = AsWide(address.c_str());
    values[2].ulPropTag = PR_SENT_REPRESENTING_ADDRTYPE_W;
    values[2].Value.lpszW = AsWide(kSmtp);
    LPSPropProblemArray problems = nullptr;
    hr = message->SetProps(3, values, &problems);
    MAPIFreeBuffer(problems);
    if (FAILED(hr)) {
        LogWarning("%s: unable to set sent representing message properties: %s", prefix.c_str(),
                   FormatResult(hr).Text());
        return;
    }
    LogInfo("%s: sent representing message properties set", prefix.c_str());
}

// The domain of the message identifier: the user address from its last "@" in US-ASCII, or
// empty when there is none. An address with a character outside US-ASCII would give '?' in
// its place, a domain that is not the user's, so it gives none.
std::string MessageIdDomain(const std::u16string& address, const std::string& prefix) {
    std::string ascii;
    HRESULT hr = ConvertToMultiByteText(address, kUsAscii, true, &ascii);
    if (SUCCEEDED(hr) && ascii.size() >= kAddressBufferSize) {
        hr = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    }
    if (FAILED(hr)) {
        LogWarning("%s: unable to convert user address (%s) to ascii: %s", prefix.c_str(),
                   Narrow(address).c_str(), FormatResult(hr).Text());
        return {};
    }
    const std::size_t at = ascii.rfind('@');
    return at == std::string::npos ? std::string() : ascii.substr(at);
}

std::u16string NewMessageId(const std::u16string& address, const std::string& prefix) {
    const std::string domain = MessageIdDomain(address, prefix);
    const std::unique_ptr<char[]> id = MakeMessageId(domain.empty() ? nullptr : domain.c_str());
    if (id == nullptr) {
        LogError("%s: unable to allocate memory for message id property: %s", prefix.c_str(),
                 FormatResult(E_OUTOFMEMORY).Text());
        return {};
    }
    // The identifier is US-ASCII: each byte is its own UTF-16 unit.
    const std::size_t length = std::strlen(id.get());
    return std::u16string(id.get(), id.get() + length);
}

}  // namespace

void XPLogon::SetOutgoingProps(LPMAPIPROP message, const FILETIME& now, const SPropValue* serviceProps,
                               LPMAPISUP support) {
    if (message == nullptr) {
        return;
    }
    SizedSPropTagArray<5> tags{
        5, {PR_ENTRYID, PR_SENT_REPRESENTING_ENTRYID, PR_OFFLINE_SUBMIT, PR_INTERNET_MESSAGE_ID_W, PR_MESSAGE_FLAGS}};
    MapiPropPtr read;
    const HRESULT readResult = read.GetProps(tags.AsTagArray(), message, MAPI_UNICODE, false);
    // Without the values the message is handled as one that has none of them.
    const SPropValue* entryId = SUCCEEDED(readResult) ? &read.At(0) : nullptr;
    const std::string prefix = LogPrefix("XPLogon::SetOutgoingProps", entryId);
    if (FAILED(readResult)) {
        LogWarning("%s: unable to get message properties: %s", prefix.c_str(),
                   FormatResult(readResult).Text());
    }
    const bool haveValues = SUCCEEDED(readResult);
    if (haveValues && read.At(2).ulPropTag == PR_OFFLINE_SUBMIT && read.At(2).Value.l > 1) {
        LogDebug("%s: outgoing properties already set", prefix.c_str());
        return;
    }
    const bool onBehalf = haveValues && read.At(1).ulPropTag == PR_SENT_REPRESENTING_ENTRYID;
    if (onBehalf && support != nullptr) {
        SetRepresentedSender(message, read.At(1).Value.bin, support, prefix);
    }

    // The user's identity: the sender set when sending on someone's behalf, else the
    // sent-representing set.
    const std::u16string name = ServicePropText(serviceProps, kUserDisplayName);
    const std::u16string address = ServicePropText(serviceProps, kUserEmailAddress);
    const SPropValue* senderEntryId = ServiceValue(serviceProps, kSenderEntryId, PR_SENDER_ENTRYID);
    const SPropValue* senderSearchKey = ServiceValue(serviceProps, kSenderSearchKey, PR_SENDER_SEARCH_KEY);
    std::vector<SPropValue> values;
    auto add = [&values](ULONG tag) -> SPropValue& {
        SPropValue& value = values.emplace_back();
        value.ulPropTag = tag;
        return value;
    };
    if (ServiceValue(serviceProps, kUserDisplayName, PR_USER_DISPLAY_NAME) != nullptr) {
        add(onBehalf ? PR_SENDER_NAME_W : PR_SENT_REPRESENTING_NAME_W).Value.lpszW = AsWide(name.c_str());
    }
    if (ServiceValue(serviceProps, kUserEmailAddress, PR_USER_EMAIL_ADDRESS) != nullptr) {
        add(onBehalf ? PR_SENDER_EMAIL_ADDRESS_W : PR_SENT_REPRESENTING_EMAIL_ADDRESS_W).Value.lpszW =
            AsWide(address.c_str());
    }
    add(onBehalf ? PR_SENDER_ADDRTYPE_W : PR_SENT_REPRESENTING_ADDRTYPE_W).Value.lpszW = AsWide(kSmtp);
    if (senderEntryId != nullptr) {
        add(onBehalf ? PR_SENDER_ENTRYID : PR_SENT_REPRESENTING_ENTRYID).Value.bin = senderEntryId->Value.bin;
    }
    if (senderSearchKey != nullptr) {
        add(onBehalf ? PR_SENDER_SEARCH_KEY : PR_SENT_REPRESENTING_SEARCH_KEY).Value.bin =
            senderSearchKey->Value.bin;
    }
    add(PR_MESSAGE_DELIVERY_TIME).Value.ft = now;
    add(PR_PROVIDER_SUBMIT_TIME).Value.ft = now;
    // An unsent message keeps the identifier an earlier step gave it (the store's SubmitMessage
    // before the transport's, or a submission whose reply was lost): what the server delivers,
    // what Sent Items files and what a check before a second submission looks for must be one
    // identifier. A message already sent (a copy sent again) gets a new one.
    const bool unsent = haveValues && read.At(4).ulPropTag == PR_MESSAGE_FLAGS &&
                        (static_cast<ULONG>(read.At(4).Value.l) & MSGFLAG_UNSENT) != 0;
    const bool identified = haveValues && read.At(3).ulPropTag == PR_INTERNET_MESSAGE_ID_W &&
                            read.At(3).Value.lpszW != nullptr && read.At(3).Value.lpszW[0] != 0;
    const std::u16string messageId = unsent && identified
                                         ? std::u16string(reinterpret_cast<const char16_t*>(read.At(3).Value.lpszW))
                                         : NewMessageId(address, prefix);
    add(PR_INTERNET_MESSAGE_ID_W).Value.lpszW = AsWide(messageId.c_str());

    LPSPropProblemArray problems = nullptr;
    const HRESULT hr = message->SetProps(static_cast<ULONG>(values.size()), values.data(), &problems);
    MAPIFreeBuffer(problems);
    if (FAILED(hr)) {
        LogWarning("%s: unable to set message properties: %s", prefix.c_str(), FormatResult(hr).Text());
        return;
    }
    LogInfo("%s: message properties set", prefix.c_str());
}

}  // namespace sorvan
