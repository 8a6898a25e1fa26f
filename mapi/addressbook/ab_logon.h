// CABLogon: the address book's one live logon. MAPI never logs the provider on; each wrapper store
// makes one for its lifetime, and the store, the wrappers and MAPI callers holding it reach the
// account's contact folders through it: containers, mail users and distribution lists are opened
// by their entry identifiers, address-book advise sinks are subscribed through MAPI's support
// object, and containers are kept in a cache for the logon's lifetime.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lib/base/sync/recursive_mutex.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/com.h"
#include "platform/mapi/com_object.h"
#include "platform/mapi/provider_interfaces.h"
#include "platform/mapi/table/table_data.h"

namespace sorvan {

class CABContainer;
class CBackEnd;
class CMailUser;
class ProfileContext;

// Asked of a store that keeps an address book logon, QueryInterface answers the CABLogon (as
// IABLogon, one reference).
inline constexpr IID IID_SORVAN_ABLogon = {
    0x5B1E7C42, 0x93A0, 0x4F6D, {0x8C, 0x1B, 0x27, 0xE4, 0x90, 0x5D, 0xA3, 0x16}};

// What the logon asks its owning store for beyond the store itself.
struct ABLogonHooks {
    // The server back end of the store with one reference, or null (offline, or no server).
    std::function<CBackEnd*()> backEnd;
    // Whether the store runs in cached mode (the contents are then read afresh every time).
    std::function<bool()> cached;
};

class CABLogon final : public mapi::ComObject<IABLogon, IID_IABLogon> {
public:
    // One reference, the caller's. `context` and `owner` are not counted; `support` is.
    // `serviceProps` is read only during the call. Null when memory runs out.
    static CABLogon* Create(ProfileContext* context, LPMAPISUP support, const SPropValue* serviceProps,
                            IMsgStore* owner, ABLogonHooks hooks = {});
    CABLogon(const CABLogon&) = delete;
    CABLogon& operator=(const CABLogon&) = delete;

    // IUnknown (ComObject): a count already at zero stays there (0 returned), so a dying logon
    // is not revived.

    // ---- IABLogon
    [[nodiscard]] HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) override;
    // Unsubscribes every connection of the list (which keeps its entries).
    [[nodiscard]] HRESULT Logoff(ULONG ulFlags) override;
    // No identifier: the root container. A 36-byte identifier by its type byte: 4 a container
    // (cached), 6 a mail user over its contact message, 8 a distribution list, else
    // MAPI_E_INVALID_ENTRYID. Any other identifier is read as a one-off: the server is asked for
    // the user's primary address and name, and the mail user carries them (the identifier's own
    // when the server does not know the address or there is none). MAPI_E_INVALID_ENTRYID for an
    // object that cannot be made. E_ACCESSDENIED without a store; E_NOINTERFACE for an interface
    // other than IMAPIContainer, IABContainer, IDistList, IMailUser and IMAPIProp.
    [[nodiscard]] HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                                    ULONG* lpulObjType, LPUNKNOWN* lppUnk) override;
    // Two 36-byte identifiers: TRUE when SameABEntry. Any other size: FALSE and
    // MAPI_E_UNKNOWN_ENTRYID.
    [[nodiscard]] HRESULT CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2,
                                          LPENTRYID lpEntryID2, ULONG ulFlags, ULONG* lpulResult) override;
    // Only object deletion, modification and copy (mask 0x58), else MAPI_E_NO_SUPPORT; the
    // notification key is the identifier's own bytes, whatever its size.
    [[nodiscard]] HRESULT Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask,
                                 LPMAPIADVISESINK lpAdviseSink, ULONG_PTR* lpulConnection) override;
    // E_FAIL for a connection this logon did not make.
    [[nodiscard]] HRESULT Unadvise(ULONG_PTR ulConnection) override;
    [[nodiscard]] HRESULT OpenStatusEntry(LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                                          LPMAPISTATUS* lppEntry) override;
    [[nodiscard]] HRESULT OpenTemplateID(ULONG cbTemplateID, LPENTRYID lpTemplateID, ULONG ulTemplateFlags,
                                         LPMAPIPROP lpMAPIPropData, LPCIID lpInterface,
                                         LPMAPIPROP* lppMAPIPropNew, LPMAPIPROP lpMAPIPropSibling) override;
    [[nodiscard]] HRESULT GetOneOffTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
    [[nodiscard]] HRESULT PrepareRecips(ULONG ulFlags, LPSPropTagArray lpPropTagArray,
                                        LPADRLIST lpRecipList) override;

    // The owning store lets the logon go: the cached containers are released (each holds a
    // reference of the logon, so the logon can only go once they have). Containers handed out
    // before stay usable while their holders keep them.
    void Close();

    // ---- For the store and the address book's own objects
    // Brings the one-off and address book recipients of a message's table data up to date with
    // the server's view of the user: each row whose PR_ENTRYID is not a 36-byte identifier, of
    // this address book's or MAPI's one-off UID, is opened as a mail user and its PR_SEARCH_KEY,
    // PR_EMAIL_ADDRESS_W and PR_DISPLAY_NAME_W replace the row's values of those columns (a row
    // gains no column). E_INVALIDARG for no table; otherwise the last row's write (S_OK when no
    // row qualified).
    [[nodiscard]] HRESULT RefreshRecipientTable(ITableData* table);
    // A new 36-byte identifier (MAPIAllocateBuffer) of a contact with `address` in the first
    // container of the root's list that has one; false when none has.
    bool FindEntryIdBySmtp(const std::u16string& address, const std::u16string& addressType,
                           const std::u16string& displayName, ULONG* size, LPENTRYID* entryId);
    // The mail user of a contact's 36-byte identifier (type 6), initialised; null when its
    // message does not open.
    CMailUser* CreateMailUser(IMsgStore* store, const StoreEntryId& id);
    // A one-off mail user of the three texts, initialised; null when it cannot be made.
    CMailUser* CreateOneOffMailUser(const std::u16string& address, const std::u16string& addressType,
                                    const std::u16string& displayName);
    // One object notification through MAPI with the identifier's 36 bytes as key.
    [[nodiscard]] HRESULT NotifyObject(ULONG eventType, const StoreEntryId* parent, const StoreEntryId& entry,
                                       LPSPropTagArray tags);
    // The store's tag of the numeric named property (set, upper 16 bits of `tag`) with the type of
    // `tag`; 0 when the store is unavailable or does not know the name.
    ULONG GetNamedPropTag(const GUID& propertySet, ULONG tag);
    // The owning store with a new reference; null while it is being destroyed or without one.
    IMsgStore* AcquireStore();
    // The back end with one reference, or null.
    CBackEnd* AcquireBackEnd();
    bool IsCached();
    RecursiveMutex& Lock() RETURN_CAPABILITY(lock_) { return lock_; }
    LPMAPISUP Support() const { return support_; }

    // What the logon was made with (not counted).
    ProfileContext* Context() const { return context_; }
    IUnknown* Owner() const { return owner_; }

    // Containers held by the cache, connections held by the list.
    std::size_t CachedContainerCount();
    std::size_t ConnectionCount();

private:
    CABLogon(ProfileContext* context, LPMAPISUP support, IMsgStore* owner, ABLogonHooks hooks);
    ~CABLogon() override;

    // The root container (no identifier) or the container of an address book identifier, made,
    // initialised and cached, or the cached one; with one reference for the caller.
    [[nodiscard]] HRESULT OpenContainer(IMsgStore* store, const StoreEntryId* id, CABContainer** out);
    // A new, initialised container; null when its folder does not open or it fails to initialise.
    CABContainer* CreateContainer(IMsgStore* store, const StoreEntryId* id);

    RecursiveMutex lock_;
    ProfileContext* context_;
    LPMAPISUP support_;
    IMsgStore* owner_;
    ABLogonHooks hooks_;
    std::vector<ULONG_PTR> connections_ GUARDED_BY(lock_);
    std::map<std::u16string, CABContainer*> containers_ GUARDED_BY(lock_);
};

}  // namespace sorvan
