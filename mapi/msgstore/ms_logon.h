// CMSLogon: the IMSLogon MAPI keeps for a store logon. It has no count of its own: it belongs
// to the wrapper store that made it, and every call but QueryInterface goes to that store.
//
// The store provider reaches the wrapper store, which lives in a higher library, through
// IStoreLogonOwner, asked for with QueryInterface(IID_SORVAN_IStoreLogonOwner): nothing here
// includes the wrappers.
#pragma once

#include <string>

#include "mapi/msgstore/store_interfaces.h"
#include "platform/mapi/com.h"
#include "platform/mapi/provider_interfaces.h"

namespace sorvan {

class CMSLogon;

// Implemented by the wrapper store beside IMsgStore; its IUnknown is the store's. Threading:
// every call may come from any thread.
class IStoreLogonOwner : public IUnknown {
public:
    // The store itself (not counted: it lives as long as this face).
    virtual IMsgStore* OwnerStore() = 0;
    // The support object of the logon that made the store (not counted).
    virtual LPMAPISUP OwnerSupport() = 0;
    // The UID MAPI routes the store's entry IDs by (IMAPISupport::SetProviderUID).
    virtual MAPIUID OwnerProviderUid() = 0;
    // The account name of the store's connection settings.
    virtual std::u16string OwnerAccountName() = 0;
    // The user's address: the profile's e-mail address, else "account@server".
    virtual std::u16string OwnerUserAddress() = 0;
    // The store's logon object, null when it has none (not counted).
    virtual CMSLogon* OwnerLogon() = 0;

protected:
    ~IStoreLogonOwner() = default;
};

// The owner's face of `store`, with a reference on the store; null when it is not a wrapper
// store of ours (or null). Release it with Release().
IStoreLogonOwner* QueryStoreLogonOwner(IUnknown* store);

class CMSLogon final : public IMSLogon {
public:
    // `owner` may be null (every call then answers as without a store).
    explicit CMSLogon(IStoreLogonOwner* owner) : owner_(owner) {}
    CMSLogon(const CMSLogon&) = delete;
    CMSLogon& operator=(const CMSLogon&) = delete;
    ~CMSLogon() = default;

    // IMSLogon, IID_SORVAN_IMSLogon and IID_IUnknown; E_INVALIDARG for a null out pointer.
    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** object) override;
    // The owner's count (0 without an owner).
    ULONG AddRef() override;
    ULONG Release() override;
    // MAPI's argument check, then the owner's GetLastError (MAPI_E_END_OF_SESSION without one).
    [[nodiscard]] HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) override;
    // The owner's StoreLogoff when there is one; always S_OK.
    [[nodiscard]] HRESULT Logoff(ULONG* lpulFlags) override;
    // Passed to the owner's method of the same name; without an owner MAPI_E_END_OF_SESSION.
    // The result is also the thread's last error.
    [[nodiscard]] HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                                    ULONG* lpulObjType, LPUNKNOWN* lppUnk) override;
    [[nodiscard]] HRESULT CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2,
                                          LPENTRYID lpEntryID2, ULONG ulFlags, ULONG* lpulResult) override;
    [[nodiscard]] HRESULT Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask,
                                 LPMAPIADVISESINK lpAdviseSink, ULONG_PTR* lpulConnection) override;
    [[nodiscard]] HRESULT Unadvise(ULONG_PTR ulConnection) override;
    // MAPI_E_NO_SUPPORT, also as the thread's last error.
    [[nodiscard]] HRESULT OpenStatusEntry(LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                                          LPVOID* lppEntry) override;

    // Writes the store's status row (nine values, "Available") through the owner's support
    // object: MAPI_E_NO_SUPPORT without an owner; the failure of the search key or of
    // CreateOneOff, with nothing written; else ModifyStatusRow's result.
    [[nodiscard]] HRESULT SetStatusRow();

private:
    IStoreLogonOwner* owner_;
};

}  // namespace sorvan
