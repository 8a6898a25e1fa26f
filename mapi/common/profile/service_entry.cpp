/*
 * Supports a message service's configuration: it keeps the dialog runners, moves the service's
 * fixed set of properties between a profile section and memory, and builds the display name and
 * store entry ID saved with them. The property array is positional: entry i belongs to
 * kServicePropTags[i], and the read, the merge of given values and the display name all rely on
 * that order. A missing value keeps its place as a PT_ERROR entry until the write leaves it out.
 */
#include "mapi/common/profile/service_entry.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "mapi/runtime/language_strings.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/ui/message_box.h"
#include "platform/win32/sync.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

// A static inside a function is built on first use, and only once even when threads race for it,
// so the lock is ready whenever the runners are first installed or fetched.
std::mutex& DialogsLock() {
    static std::mutex lock;
    return lock;
}

std::shared_ptr<ServiceDialogs>& Dialogs() {
    static std::shared_ptr<ServiceDialogs> dialogs;
    return dialogs;
}

constexpr char16_t kServiceCaption[] = u"Sorvan Raruderiz";

// Matches on the property ID first and then chooses by type. A PT_ERROR entry keeps its ID but has
// no text type, so it gives an empty string, as a null text pointer does.
std::u16string UserPart(const SPropValue& value, ULONG tag) {
    if (PROP_ID(value.ulPropTag) != PROP_ID(tag)) {
        return {};
    }
    if (PROP_TYPE(value.ulPropTag) == PT_UNICODE && value.Value.lpszW != nullptr) {
        return std::u16string(win32::WideView(value.Value.lpszW));
    }
    if (PROP_TYPE(value.ulPropTag) == PT_STRING8 && value.Value.lpszA != nullptr) {
        const char* narrow = value.Value.lpszA;
        const int length = static_cast<int>(std::strlen(narrow));
        if (length == 0) {
            return {};
        }
        // With an explicit length the terminator is not counted, so this call gives the exact
        // number of UTF-16 units. A length of zero would be an error here, hence the return above.
        const int size = MultiByteToWideChar(CP_ACP, 0, narrow, length, nullptr, 0);
        if (size <= 0) {
            return {};
        }
        std::u16string wide(static_cast<std::size_t>(size), u'\0');
        if (MultiByteToWideChar(CP_ACP, 0, narrow, length, wide.data(), size) != size) {
            return {};
        }
        return wide;
    }
    return {};
}

}  // namespace

void SetServiceDialogs(std::shared_ptr<ServiceDialogs> dialogs) {
    std::lock_guard<std::mutex> lock(DialogsLock());
    Dialogs() = std::move(dialogs);
}

// The caller gets its own reference, so a runner showing a dialog outlives its replacement, and
// the lock is not held while the dialog is open.
std::shared_ptr<ServiceDialogs> GetServiceDialogs() {
    std::lock_guard<std::mutex> lock(DialogsLock());
    return Dialogs();
}

const char* ServiceText(std::uint32_t id) {
    const char* text = LoadLanguageString(id);
    return text != nullptr ? text : "";
}

int ShowServiceMessage(ULONG_PTR parentWindow, std::uint32_t textId, UINT type) {
    const std::u16string text = win32::Utf8ToUtf16(ServiceText(textId));
    return MessageBoxW(reinterpret_cast<HWND>(parentWindow), text.c_str(), kServiceCaption, type);
}

ServicePropTagArray::ServicePropTagArray() {
    for (int i = 0; i < kServicePropCount; ++i) {
        aulPropTag[i] = kServicePropTags[i];
    }
}

HRESULT ReadServiceValues(LPPROFSECT section, LPSPropValue* values) {
    *values = nullptr;
    ServicePropTagArray tags;
    ULONG count = 0;
    const HRESULT hr = section->GetProps(tags.Get(), MAPI_UNICODE, &count, values);
    if (FAILED(hr)) {
        return hr;
    }
    // Callers index the array by property constants, so one of another length must not get out.
    // The warning about missing values passes the FAILED test and is returned unchanged.
    if (count != kServicePropCount) {
        MAPIFreeBuffer(*values);
        *values = nullptr;
        return MAPI_E_CORRUPT_DATA;
    }
    return hr;
}

HRESULT SetServiceValues(LPPROFSECT section, const SPropValue* values) {
    SPropValue present[kServicePropCount];
    ULONG count = 0;
    for (int i = 0; i < kServicePropCount; ++i) {
        // The copy is shallow: the text and binary data behind the entries must stay valid until
        // SetProps returns.
        if (PROP_TYPE(values[i].ulPropTag) != PT_ERROR) {
            present[count++] = values[i];
        }
    }
    return section->SetProps(count, present, nullptr);
}

void CopyGivenServiceProps(ULONG count, const SPropValue* given, LPSPropValue values) {
    if (given == nullptr || values == nullptr) {
        return;
    }
    for (ULONG i = 0; i < count; ++i) {
        const ULONG id = PROP_ID(given[i].ulPropTag);
        if (id == PROP_ID(PR_AUTO_CONFIG_OPTION)) {
            continue;
        }
        for (int index = 0; index < kServicePropCount; ++index) {
            if (PROP_ID(kServicePropTags[index]) == id) {
                values[index] = given[i];
                break;
            }
        }
    }
}

std::u16string ComposeServiceDisplayName(const SPropValue* values, std::u16string_view brand) {
    if (values == nullptr) {
        return {};
    }
    std::u16string user = UserPart(values[kUserDisplayName], PR_USER_DISPLAY_NAME);
    if (user.empty()) {
        user = UserPart(values[kUserAccountName], PR_USER_ACCOUNT_NAME);
    }
    if (user.empty()) {
        return {};
    }
    // "Ann" with brand "B" gives "Ann - B". The cut falls at the end, so an overlong user part
    // costs the brand first.
    std::u16string name = user + u" - " + std::u16string(brand);
    if (name.size() > 1023) {
        name.resize(1023);
    }
    return name;
}

HRESULT AcquireServiceConfigUi(ULONG_PTR parentWindow) {
    HANDLE mutex = ProfileContext::GetServiceConfigMutex();
    if (mutex == nullptr) {
        ProfileContext::CreateProfileRegistry();
        mutex = ProfileContext::GetServiceConfigMutex();
    }
    const DWORD waited = mutex == nullptr ? WAIT_FAILED : WaitForSingleObject(mutex, 250);
    // An abandoned mutex was left by a thread that ended without releasing it. The wait still
    // hands over ownership, so this counts as success and needs the same ReleaseMutex.
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
        return S_OK;
    }
    ShowServiceMessage(parentWindow, kTextServiceBusy, MB_OK | MB_ICONERROR);
    return MAPI_E_BUSY;
}

HRESULT BuildWrappedStoreEntryId(LPMAPISUP support, ULONG* size, LPENTRYID* wrapped) {
    if (support == nullptr || size == nullptr || wrapped == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *size = 0;
    *wrapped = nullptr;
    // Flags 0, the provider's UID, version 2, type 1 (a store), every number 0.
    BYTE entry[kStoreEntryIdSize] = {};
    // The flags take bytes 0 to 3 and the 16-byte UID bytes 4 to 19, which puts the version at 20
    // and the type at 21.
    std::memcpy(entry + 4, &kStoreProviderUid, sizeof(MAPIUID));
    entry[20] = 2;
    entry[21] = 1;
    return support->WrapStoreEntryID(sizeof(entry), reinterpret_cast<LPENTRYID>(entry), size, wrapped);
}

}  // namespace sorvan
