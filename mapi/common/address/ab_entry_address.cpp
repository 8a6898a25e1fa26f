#include "mapi/common/address/ab_entry_address.h"

#include <string_view>

#include "mapi/values/interface_ptr.h"
#include "mapi/values/text_conversion.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

namespace {

// The entry as the interface `iid` of the object type `type`, or null.
LPMAPIPROP OpenAs(LPADRBOOK book, ULONG size, LPENTRYID entryId, const IID& iid, ULONG type) {
    ULONG objectType = 0;
    LPUNKNOWN unknown = nullptr;
    if (FAILED(book->OpenEntry(size, entryId, &iid, MAPI_BEST_ACCESS, &objectType, &unknown)) ||
        unknown == nullptr) {
        return nullptr;
    }
    LPMAPIPROP entry = nullptr;
    return SUCCEEDED(AdoptOpenedObject(unknown, objectType, type, iid, &entry)) ? entry : nullptr;
}

// One text property as UTF-16.
HRESULT ReadEntryText(LPMAPIPROP entry, ULONG tag, std::u16string* text) {
    LPSPropValue value = nullptr;
    HRESULT hr = HrGetOneProp(entry, tag, &value);
    if (SUCCEEDED(hr)) {
        if (value == nullptr || value->ulPropTag != tag || value->Value.lpszW == nullptr) {
            hr = MAPI_E_NOT_FOUND;
        } else {
            *text = reinterpret_cast<const char16_t*>(value->Value.lpszW);
        }
    }
    MAPIFreeBuffer(value);
    return hr;
}

}  // namespace

HRESULT GetABEntryAddress(LPADRBOOK book, ULONG size, LPENTRYID entryId, std::string* address,
                          std::u16string* displayName, MapiPropPtr* searchKey) {
    if (book == nullptr || size == 0 || entryId == nullptr || address == nullptr) {
        return S_FALSE;
    }
    LPMAPIPROP entry = OpenAs(book, size, entryId, IID_IMailUser, MAPI_MAILUSER);
    if (entry == nullptr) {
        entry = OpenAs(book, size, entryId, IID_IDistList, MAPI_DISTLIST);
    }
    if (entry == nullptr) {
        return S_FALSE;
    }
    std::u16string wide;
    HRESULT hr = ReadEntryText(entry, PR_SMTP_ADDRESS_W, &wide);
    if (FAILED(hr)) {
        hr = ReadEntryText(entry, PR_EMAIL_ADDRESS_W, &wide);
    }
    std::string narrow;
    if (SUCCEEDED(hr)) {
        hr = ConvertToMultiByteText(wide, CP_ACP, false, &narrow);
    }
    std::u16string name;
    if (SUCCEEDED(hr) && displayName != nullptr) {
        hr = ReadEntryText(entry, PR_DISPLAY_NAME_W, &name);
    }
    if (SUCCEEDED(hr) && searchKey != nullptr) {
        hr = searchKey->GetOneProp(PR_SEARCH_KEY, entry);
    }
    entry->Release();
    if (FAILED(hr)) {
        return hr;
    }
    *address = std::move(narrow);
    if (displayName != nullptr) {
        *displayName = std::move(name);
    }
    return S_OK;
}

HRESULT LookupContactBySmtpAddress(const std::u16string&, IMsgStore*, ProfileContext*, ULONG, WCHAR*, ULONG*,
                                   LPENTRYID) {
    return MAPI_E_NOT_FOUND;
}

}  // namespace sorvan
