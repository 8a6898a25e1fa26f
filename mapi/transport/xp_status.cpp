/*
 * Answers property reads on the transport's status object and turns flush requests into status
 * bits. GetProps allocates one array and has FillValue fill each slot from constants, from the
 * logon's current status word and service values, or from the profile section through
 * ResourceFlags. Text and binary data are copied into memory chained to that array, so one
 * MAPIFreeBuffer releases the whole result. FlushQueues goes the other way: it adds bits to the
 * logon's word and then has the logon publish them.
 */
#include "mapi/transport/xp_status.h"

#include <cstring>
#include <new>
#include <string>

#include "mapi/protocol/runtime/service_props.h"
#include "mapi/runtime/language_strings.h"
#include "mapi/values/prop_copy.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

// The provider's status row gives the same text under PR_DISPLAY_NAME_W; change both together, or
// the row and this object disagree.
constexpr char16_t kDisplayName[] = u"Sorvan Outlook Transport";
constexpr char16_t kDllName[] = u"TARNID.DLL";

// Fills `value` (keeping its tag) with a copy of `source` chained to `parent`.
bool CopyInto(const SPropValue& source, void* parent, SPropValue& value) {
    // The copy may bring the source's tag with it, and the service values have tags of their own.
    // The requested tag is put back on both paths, since the caller matches on it and SetNotFound
    // derives the error tag from it.
    const ULONG tag = value.ulPropTag;
    if (FAILED(CopyPropValueData(&source, &value, nullptr, parent))) {
        value.ulPropTag = tag;
        return false;
    }
    value.ulPropTag = tag;
    return true;
}

bool CopyText(std::u16string_view text, void* parent, SPropValue& value) {
    // A string_view need not end in a null, which lpszW requires. This local copy only has to last
    // until CopyInto has made its own.
    const std::u16string terminated(text);
    SPropValue source{};
    source.ulPropTag = PROP_TAG(PT_UNICODE, PROP_ID(value.ulPropTag));
    source.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(terminated.c_str()));
    return CopyInto(source, parent, value);
}

// The service value at `index` when it is there with its own tag's type.
const SPropValue* ServiceValue(const SPropValue* props, int index) {
    // Only PT_ERROR counts as missing here, so callers check for the exact type they need before
    // copying.
    if (props == nullptr || PROP_TYPE(props[index].ulPropTag) == PT_ERROR) {
        return nullptr;
    }
    return &props[index];
}

void SetNotFound(SPropValue& value) {
    // The property identifier is kept and only the type changes: the narrow display name
    // 0x3001001E comes back as 0x3001000A.
    value.ulPropTag = CHANGE_PROP_TYPE(value.ulPropTag, PT_ERROR);
    value.Value.err = MAPI_E_NOT_FOUND;
}

}  // namespace

// GetPropList returns this table and GetProps uses it when no tags are given. A new entry needs
// kTagCount raised and a case in FillValue; without the case, each default request would end in
// MAPI_W_ERRORS_RETURNED.
const ULONG CXPMAPIStatus::kTags[kTagCount] = {
    PR_OBJECT_TYPE,    PR_STATUS_CODE,     PR_PROVIDER_DISPLAY_W, PR_PROVIDER_DLL_NAME_W,
    PR_RESOURCE_METHODS, PR_RESOURCE_FLAGS, PR_RESOURCE_TYPE,   PR_STATUS_STRING_W,
    PR_DISPLAY_NAME_W, PR_IDENTITY_DISPLAY_W, PR_IDENTITY_ENTRYID, PR_IDENTITY_SEARCH_KEY,
};

CXPMAPIStatus* CXPMAPIStatus::Create(XPStatusSource* logon, LPPROFSECT section) {
    if (logon == nullptr) {
        return nullptr;
    }
    return new (std::nothrow) CXPMAPIStatus(logon, section);
}

CXPMAPIStatus::CXPMAPIStatus(XPStatusSource* logon, LPPROFSECT section) : logon_(logon), section_(section) {
    // These references are paired with the releases in the destructor; the section is optional,
    // the logon is not, which is why Create refuses a null one.
    AddRefTracked(logon_, __FILE__, __LINE__);
    if (section_ != nullptr) {
        AddRefTracked(section_, __FILE__, __LINE__);
    }
}

CXPMAPIStatus::~CXPMAPIStatus() {
    if (section_ != nullptr) {
        ReleaseTracked(section_, __FILE__, __LINE__);
    }
    ReleaseTracked(logon_, __FILE__, __LINE__);
}

HRESULT CXPMAPIStatus::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) {
        return E_INVALIDARG;
    }
    *object = nullptr;
    if (riid == IID_IMAPIStatus || riid == IID_IMAPIProp || riid == IID_IUnknown) {
        AddRefTracked(this, __FILE__, __LINE__);
        *object = static_cast<IMAPIStatus*>(this);
        return S_OK;
    }
    return E_NOINTERFACE;
}

HRESULT CXPMAPIStatus::GetLastError(HRESULT, ULONG, LPMAPIERROR*) {
    return MAPI_E_NO_SUPPORT;
}

HRESULT CXPMAPIStatus::SaveChanges(ULONG) {
    // SetProps and DeleteProps are refused, so there is never a pending change to save.
    return S_OK;
}

HRESULT CXPMAPIStatus::GetPropList(ULONG, LPSPropTagArray* tags) {
    if (tags == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *tags = nullptr;
    void* block = nullptr;
    // The list is one block, 4 + 12 * 4 = 52 bytes for the count and the tags, and the caller
    // frees it with MAPIFreeBuffer.
    if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(kTagCount)), &block); FAILED(hr)) {
        return hr;
    }
    auto* list = static_cast<LPSPropTagArray>(block);
    list->cValues = kTagCount;
    std::memcpy(list->aulPropTag, kTags, sizeof(kTags));
    *tags = list;
    return S_OK;
}

HRESULT CXPMAPIStatus::GetProps(LPSPropTagArray tags, ULONG, ULONG* count, LPSPropValue* values) {
    if (count == nullptr || values == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *count = 0;
    *values = nullptr;
    const ULONG wanted = tags != nullptr ? tags->cValues : kTagCount;
    const ULONG* wantedTags = tags != nullptr ? tags->aulPropTag : kTags;
    // Checked in 64 bits: a caller's count must not wrap the array's size.
    const std::uint64_t bytes = std::uint64_t{wanted} * sizeof(SPropValue);
    // With a 24-byte SPropValue, a count of 0x10000000 needs 0x180000000 bytes; cut to 32 bits
    // that would allocate only 0x80000000 while the loop wrote past it.
    if (bytes > 0xFFFFFFFFu) {
        return MAPI_E_INVALID_PARAMETER;
    }
    void* block = nullptr;
    if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(bytes), &block); FAILED(hr)) {
        return hr;
    }
    auto* array = static_cast<LPSPropValue>(block);
    bool allFound = true;
    for (ULONG i = 0; i < wanted; ++i) {
        // The block is not assumed to be zeroed, and FillValue switches on the tag, so both are
        // set first.
        array[i] = SPropValue{};
        array[i].ulPropTag = wantedTags[i];
        // A value that cannot be filled does not stop the loop. Three tags with one unknown still
        // give a count of 3, with two values and one PT_ERROR entry.
        if (!FillValue(array[i], block)) {
            SetNotFound(array[i]);
            allFound = false;
        }
    }
    *count = wanted;
    *values = array;
    // The warning is a success code, so a caller that tests only SUCCEEDED must still look at the
    // type of each returned tag.
    return allFound ? S_OK : MAPI_W_ERRORS_RETURNED;
}

bool CXPMAPIStatus::FillValue(SPropValue& value, void* parent) {
    const SPropValue* service = logon_->ServiceProps();
    // The switch compares whole tags, type included, so a known identifier asked for with another
    // type ends in the default case.
    switch (value.ulPropTag) {
        // Callers use PR_NULL to reserve a slot, so it succeeds and does not cause the warning.
        case PR_NULL:
            value.Value.l = 0;
            return true;
        case PR_OBJECT_TYPE:
            value.Value.ul = MAPI_STATUS;
            return true;
        case PR_DISPLAY_NAME_W:
        case PR_PROVIDER_DISPLAY_W:
            return CopyText(kDisplayName, parent, value);
        case PR_PROVIDER_DLL_NAME_W:
            return CopyText(kDllName, parent, value);
        case PR_RESOURCE_FLAGS:
            value.Value.ul = ResourceFlags();
            return true;
        case PR_RESOURCE_METHODS:
            value.Value.ul = STATUS_FLUSH_QUEUES;
            return true;
        case PR_RESOURCE_TYPE:
            value.Value.ul = MAPI_TRANSPORT_PROVIDER;
            return true;
        case PR_STATUS_CODE:
            value.Value.ul = logon_->StatusWord().Word();
            return true;
        case PR_STATUS_STRING_W: {
            // The text is looked up from the word as it stands now, so it follows status changes;
            // a missing string makes the property not found.
            const char* text = LoadLanguageString(XPStatusWord::StatusStringId(logon_->StatusWord().Word()));
            return text != nullptr && CopyText(win32::Utf8ToUtf16(text), parent, value);
        }
        case PR_IDENTITY_DISPLAY_W: {
            const SPropValue* name = ServiceValue(service, kUserDisplayName);
            // The type is checked because the copy goes under a PT_UNICODE tag, where the reader
            // will take the union as a wide string pointer.
            return name != nullptr && PROP_TYPE(name->ulPropTag) == PT_UNICODE &&
                   CopyInto(*name, parent, value);
        }
        case PR_IDENTITY_ENTRYID:
        case PR_IDENTITY_SEARCH_KEY: {
            const SPropValue* id =
                ServiceValue(service, value.ulPropTag == PR_IDENTITY_ENTRYID ? kSenderEntryId : kSenderSearchKey);
            return id != nullptr && PROP_TYPE(id->ulPropTag) == PT_BINARY &&
                   CopyInto(*id, parent, value);
        }
        default:
            return false;
    }
}

ULONG CXPMAPIStatus::ResourceFlags() const {
    if (section_ == nullptr) {
        return STATUS_PRIMARY_IDENTITY;
    }
    SizedSPropTagArray<1> tags{1, {PR_RESOURCE_FLAGS}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    ULONG flags = 0;
    // GetProps can succeed with a PT_ERROR entry when the section lacks the property. Comparing
    // the whole tag keeps that error code from being taken for flags.
    if (SUCCEEDED(section_->GetProps(tags.AsTagArray(), MAPI_UNICODE, &count, &values)) && values != nullptr &&
        count == 1 && values[0].ulPropTag == PR_RESOURCE_FLAGS) {
        flags = values[0].Value.ul;
    }
    MAPIFreeBuffer(values);
    // The primary identity bit is added to whatever was read, so a failed or empty read gives that
    // bit alone, the same as having no section.
    return flags | STATUS_PRIMARY_IDENTITY;
}

HRESULT CXPMAPIStatus::FlushQueues(ULONG_PTR, ULONG, LPENTRYID, ULONG flags) {
    // Both directions are gathered first, so FLUSH_DOWNLOAD with FLUSH_UPLOAD costs one change of
    // the word and one status update.
    ULONG bits = 0;
    if ((flags & FLUSH_DOWNLOAD) != 0) {
        bits |= STATUS_INBOUND_FLUSH;
    }
    if ((flags & FLUSH_UPLOAD) != 0) {
        bits |= STATUS_OUTBOUND_FLUSH;
    }
    // The bits must be in the word before UpdateStatus, which writes the row from it. With neither
    // flag set, the word and row stay untouched and the call still succeeds.
    if (bits != 0) {
        (void)logon_->StatusWord().AddBits(bits);
        logon_->UpdateStatus();
    }
    return S_OK;
}

HRESULT CXPMAPIStatus::OpenProperty(ULONG, LPCIID, ULONG, ULONG, LPUNKNOWN*) {
    return MAPI_E_NO_SUPPORT;
}
HRESULT CXPMAPIStatus::SetProps(ULONG, LPSPropValue, LPSPropProblemArray*) {
    return MAPI_E_NO_SUPPORT;
}
HRESULT CXPMAPIStatus::DeleteProps(LPSPropTagArray, LPSPropProblemArray*) {
    return MAPI_E_NO_SUPPORT;
}
HRESULT CXPMAPIStatus::CopyTo(ULONG, LPCIID, LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                              LPSPropProblemArray*) {
    return MAPI_E_NO_SUPPORT;
}
HRESULT CXPMAPIStatus::CopyProps(LPSPropTagArray, ULONG_PTR, LPMAPIPROGRESS, LPCIID, LPVOID, ULONG,
                                 LPSPropProblemArray*) {
    return MAPI_E_NO_SUPPORT;
}
HRESULT CXPMAPIStatus::GetNamesFromIDs(LPSPropTagArray*, LPGUID, ULONG, ULONG*, LPMAPINAMEID**) {
    return MAPI_E_NO_SUPPORT;
}
HRESULT CXPMAPIStatus::GetIDsFromNames(ULONG, LPMAPINAMEID*, ULONG, LPSPropTagArray*) {
    return MAPI_E_NO_SUPPORT;
}
// This and the two methods below match PR_RESOURCE_METHODS, which offers STATUS_FLUSH_QUEUES
// alone. Supporting one of them means changing that value both in FillValue and in the provider's
// status row.
HRESULT CXPMAPIStatus::ValidateState(ULONG_PTR, ULONG) {
    return MAPI_E_NO_SUPPORT;
}
HRESULT CXPMAPIStatus::SettingsDialog(ULONG_PTR, ULONG) {
    return MAPI_E_NO_SUPPORT;
}
HRESULT CXPMAPIStatus::ChangePassword(LPTSTR, LPTSTR, ULONG) {
    return MAPI_E_NO_SUPPORT;
}

}  // namespace sorvan
