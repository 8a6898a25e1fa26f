/*
 * Gives MAPI a logon object that keeps no store state of its own: calls for entries, advises,
 * errors and logoff pass through the owner to its store, and references are counted on the owner.
 * Without an owner the forwarded entry and advise calls answer that the session has ended. The
 * object also builds the store's row in the MAPI status table from the owner's account name and
 * address, and needs the owner's support object for that.
 */
#include "mapi/msgstore/ms_logon.h"

#include <cstring>

#include "mapi/common/profile/logon_test.h"
#include "mapi/runtime/branding.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/validate.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

constexpr char kProviderDisplay[] = "Sorvan Raruderiz";
// Must match the indexes 0 to 8 filled in SetStatusRow, since it sizes the block and is the count
// given to MAPI.
constexpr ULONG kStatusRowValues = 9;

// The result kept as the thread's last error, as MAPI's callers of a logon read it.
HRESULT Noted(HRESULT result) {
    // Success is stored too: S_OK writes 0 and so wipes an earlier failure of the thread.
    SetLastError(static_cast<DWORD>(result));
    return result;
}

// Borrows the string's buffer, so the string must outlive the call that gets the pointer. The
// characters stay 16 bits wide whatever LPTSTR is, hence MAPI_UNICODE beside it.
LPTSTR Text(const std::u16string& text) {
    return reinterpret_cast<LPTSTR>(const_cast<char16_t*>(text.c_str()));
}

}  // namespace

// Null when the store is null or does not know the interface. Nothing is released here, so a
// reference taken by the query passes to the caller with the pointer.
IStoreLogonOwner* QueryStoreLogonOwner(IUnknown* store) {
    void* owner = nullptr;
    if (store == nullptr || FAILED(store->QueryInterface(IID_SORVAN_IStoreLogonOwner, &owner))) {
        return nullptr;
    }
    return static_cast<IStoreLogonOwner*>(owner);
}

HRESULT CMSLogon::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) {
        return E_INVALIDARG;
    }
    *object = nullptr;
    if (riid != IID_IMSLogon && riid != IID_IUnknown && riid != IID_SORVAN_IMSLogon) {
        return E_NOINTERFACE;
    }
    // The reference lands on the owner; with no owner nothing is counted, yet the query still
    // succeeds.
    AddRef();
    *object = static_cast<IMSLogon*>(this);
    return S_OK;
}

ULONG CMSLogon::AddRef() {
    return owner_ != nullptr ? owner_->AddRef() : 0;
}

ULONG CMSLogon::Release() {
    return owner_ != nullptr ? owner_->Release() : 0;
}

HRESULT CMSLogon::GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) {
    if (const HRESULT valid = HrValidateParameters(IMSLogon_GetLastError, hResult, ulFlags, lppMAPIError);
        FAILED(valid)) {
        return valid;
    }
    // The validation above comes first because this branch writes through lppMAPIError.
    if (owner_ == nullptr) {
        *lppMAPIError = nullptr;
        return MAPI_E_END_OF_SESSION;
    }
    return owner_->OwnerStore()->GetLastError(hResult, ulFlags, lppMAPIError);
}

HRESULT CMSLogon::Logoff(ULONG* lpulFlags) {
    // With no owner this is still a success, and lpulFlags is left as it came.
    if (owner_ != nullptr) {
        (void)owner_->OwnerStore()->StoreLogoff(lpulFlags);  // MAPI logs off whatever the store answers
    }
    return S_OK;
}

HRESULT CMSLogon::OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                            ULONG* lpulObjType, LPUNKNOWN* lppUnk) {
    if (owner_ == nullptr) {
        return Noted(MAPI_E_END_OF_SESSION);
    }
    return Noted(
        owner_->OwnerStore()->OpenEntry(cbEntryID, lpEntryID, lpInterface, ulFlags, lpulObjType, lppUnk));
}

HRESULT CMSLogon::CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2,
                                  LPENTRYID lpEntryID2, ULONG ulFlags, ULONG* lpulResult) {
    if (owner_ == nullptr) {
        return Noted(MAPI_E_END_OF_SESSION);
    }
    return Noted(owner_->OwnerStore()->CompareEntryIDs(cbEntryID1, lpEntryID1, cbEntryID2, lpEntryID2,
                                                       ulFlags, lpulResult));
}

HRESULT CMSLogon::Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask,
                         LPMAPIADVISESINK lpAdviseSink, ULONG_PTR* lpulConnection) {
    if (owner_ == nullptr) {
        return Noted(MAPI_E_END_OF_SESSION);
    }
    return Noted(
        owner_->OwnerStore()->Advise(cbEntryID, lpEntryID, ulEventMask, lpAdviseSink, lpulConnection));
}

HRESULT CMSLogon::Unadvise(ULONG_PTR ulConnection) {
    if (owner_ == nullptr) {
        return Noted(MAPI_E_END_OF_SESSION);
    }
    return Noted(owner_->OwnerStore()->Unadvise(ulConnection));
}

// Agrees with the status row, whose PR_RESOURCE_METHODS of 0 offers no methods. The output
// arguments are not written.
HRESULT CMSLogon::OpenStatusEntry(LPCIID, ULONG, ULONG*, LPVOID*) {
    return Noted(MAPI_E_NO_SUPPORT);
}

HRESULT CMSLogon::SetStatusRow() {
    if (owner_ == nullptr) {
        return MAPI_E_NO_SUPPORT;
    }
    LPMAPISUP support = owner_->OwnerSupport();
    if (support == nullptr) {
        return MAPI_E_NO_SUPPORT;
    }
    // These strings are locals because the row only points into them; they must live until
    // ModifyStatusRow returns.
    const std::u16string account = owner_->OwnerAccountName();
    const std::u16string address = owner_->OwnerUserAddress();
    const std::u16string caption = BrandingTextWide(BrandingText::kProductTitle);
    const std::u16string available = u"Available";
    const std::u16string smtp = u"SMTP";

    void* block = nullptr;
    if (const HRESULT hr = MAPIAllocateBuffer(sizeof(SPropValue) * kStatusRowValues, &block); FAILED(hr)) {
        return hr;
    }
    auto* values = static_cast<LPSPropValue>(block);
    std::memset(values, 0, sizeof(SPropValue) * kStatusRowValues);
    ULONG keySize = 0;
    LPBYTE key = nullptr;
    // The key gets no free of its own below, where only the one-off entry and the block are freed.
    HRESULT hr = MakeSmtpSearchKey(values, address, &keySize, &key);
    ULONG oneOffSize = 0;
    LPENTRYID oneOff = nullptr;
    if (SUCCEEDED(hr)) {
        // An empty account name goes in as null here, while the row's PR_IDENTITY_DISPLAY_W still
        // gets the empty string.
        hr = support->CreateOneOff(account.empty() ? nullptr : Text(account), Text(smtp), Text(address),
                                   MAPI_UNICODE, &oneOffSize, &oneOff);
    }
    if (SUCCEEDED(hr)) {
        values[0].ulPropTag = PR_PROVIDER_DISPLAY_A;
        values[0].Value.lpszA = const_cast<LPSTR>(kProviderDisplay);
        values[1].ulPropTag = PR_RESOURCE_METHODS;
        values[1].Value.ul = 0;
        values[2].ulPropTag = PR_STATUS_CODE;
        values[2].Value.ul = STATUS_AVAILABLE;
        values[3].ulPropTag = PR_STATUS_STRING_W;
        values[3].Value.lpszW = const_cast<LPWSTR>(reinterpret_cast<const WCHAR*>(available.c_str()));
        values[4].ulPropTag = PR_DISPLAY_NAME_W;
        values[4].Value.lpszW = const_cast<LPWSTR>(reinterpret_cast<const WCHAR*>(caption.c_str()));
        // Value 5 points at this local, so ModifyStatusRow has to be called inside the same
        // braces.
        MAPIUID provider = kStoreProviderUid;
        values[5].ulPropTag = PR_MDB_PROVIDER;
        values[5].Value.bin = {sizeof provider, provider.ab};
        values[6].ulPropTag = PR_IDENTITY_DISPLAY_W;
        values[6].Value.lpszW = const_cast<LPWSTR>(reinterpret_cast<const WCHAR*>(account.c_str()));
        values[7].ulPropTag = PR_IDENTITY_SEARCH_KEY;
        values[7].Value.bin = {keySize, key};
        values[8].ulPropTag = PR_IDENTITY_ENTRYID;
        values[8].Value.bin = {oneOffSize, reinterpret_cast<LPBYTE>(oneOff)};
        hr = support->ModifyStatusRow(kStatusRowValues, values, 0);
    }
    // Success and failure both end here. If the search key failed, oneOff is still null, which
    // MAPIFreeBuffer accepts.
    MAPIFreeBuffer(oneOff);
    MAPIFreeBuffer(block);
    return hr;
}

}  // namespace sorvan
