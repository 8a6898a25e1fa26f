// CMsgStoreWrapper: the store MAPI receives for one side of a profile (the store side for the
// client, the spooler side for the spooler). In non-cached mode, the only mode built so far,
// every IMsgStore call goes to the side's server store held by the profile context, and the
// objects it answers are handed out as they are. The wrapper has its own CMSLogon (MAPI's
// logon object for the store, through which MAPI logs the store off), its address-book logon,
// and its own store entry ID wrapped by MAPI.
//
// Every live wrapper is in a process-wide registry, which FindInstance searches.
//
// Threading: every method may be called from any thread; the count is atomic, the registry has
// its own mutex, the rest is fixed at construction (the logged-off mark is atomic).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "mapi/msgstore/ms_logon.h"
#include "mapi/protocol/runtime/connection_settings.h"
#include "platform/mapi/com.h"
#include "platform/mapi/provider_interfaces.h"

namespace sorvan {

class CABLogon;
class ProfileContext;

// The wrapper's own identifier (QueryInterface answers the wrapper itself as IMsgStore).
inline constexpr IID IID_SORVAN_CMsgStoreWrapper = {
    0x3F6C2B90, 0x71D4, 0x4A58, {0x9E, 0x02, 0xB5, 0x6A, 0x18, 0xC3, 0x4D, 0x77}};

// Asked alone of a store, the provider's wrapper answers its own address (PT_I8).
inline constexpr ULONG PR_MSGSTORE_WRAPPER = 0x66150014;

class CMsgStoreWrapper final : public IMsgStore, public IStoreLogonOwner {
public:
    // One reference, the caller's; null when out of memory. `serviceProps` (the nineteen values)
    // is read during the call. `offlineStore` is cached mode's local store (null without): the
    // wrapper holds a reference on it (both sides' wrappers share the profile's one), but still
    // serves every call from the server store. `settings.context` is the profile context (not
    // counted); the support object is counted.
    static CMsgStoreWrapper* Create(const SPropValue* serviceProps, LPMAPISUP support,
                                    IMsgStore* offlineStore, const ConnectionSettings& settings,
                                    bool spoolerSide);

    // The most recently made live wrapper, preferring in turn: a store-side wrapper whose
    // profile holds its store-side server store; a wrapper whose profile holds its side's server
    // store; a store-side wrapper; any. With a reference taken; null when none lives.
    static CMsgStoreWrapper* FindInstance();

    // The wrapper a PR_MSGSTORE_WRAPPER value names, taking over the reference that GetProps
    // took for the reader; null (nothing taken, nothing touched) when the value is not the
    // address of a live wrapper of the registry.
    static CMsgStoreWrapper* AdoptWrapperValue(ULONGLONG value);

    // ---- IUnknown: IMsgStore, IMAPIProp, IUnknown and IID_SORVAN_IStoreLogonOwner give the
    // wrapper; any other interface is asked of the side's server store (E_NOINTERFACE without).
    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // ---- IMAPIProp and IMsgStore: GetProps of the one tag PR_MSGSTORE_WRAPPER answers the
    // wrapper's own address with a reference for the reader (MAPI_E_NOT_FOUND while it is being
    // destroyed); otherwise the side's server store answers; MAPI_E_NETWORK_ERROR while
    // the profile holds none (GetOutgoingQueue: MAPI_E_NO_SUPPORT).
    [[nodiscard]] HRESULT GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) override;
    [[nodiscard]] HRESULT SaveChanges(ULONG ulFlags) override;
    [[nodiscard]] HRESULT GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                                   LPSPropValue* lppPropArray) override;
    [[nodiscard]] HRESULT GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) override;
    [[nodiscard]] HRESULT OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                                       LPUNKNOWN* lppUnk) override;
    [[nodiscard]] HRESULT SetProps(ULONG cValues, LPSPropValue lpPropArray,
                                   LPSPropProblemArray* lppProblems) override;
    [[nodiscard]] HRESULT DeleteProps(LPSPropTagArray lpPropTagArray,
                                      LPSPropProblemArray* lppProblems) override;
    [[nodiscard]] HRESULT CopyTo(ULONG ciidExclude, LPCIID rgiidExclude, LPSPropTagArray lpExcludeProps,
                                 ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, LPCIID lpInterface,
                                 LPVOID lpDestObj, ULONG ulFlags, LPSPropProblemArray* lppProblems) override;
    [[nodiscard]] HRESULT CopyProps(LPSPropTagArray lpIncludeProps, ULONG_PTR ulUIParam,
                                    LPMAPIPROGRESS lpProgress, LPCIID lpInterface, LPVOID lpDestObj,
                                    ULONG ulFlags, LPSPropProblemArray* lppProblems) override;
    [[nodiscard]] HRESULT GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid, ULONG ulFlags,
                                          ULONG* lpcPropNames, LPMAPINAMEID** lpppPropNames) override;
    [[nodiscard]] HRESULT GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames, ULONG ulFlags,
                                          LPSPropTagArray* lppPropTags) override;
    [[nodiscard]] HRESULT Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask,
                                 LPMAPIADVISESINK lpAdviseSink, ULONG_PTR* lpulConnection) override;
    [[nodiscard]] HRESULT Unadvise(ULONG_PTR ulConnection) override;
    [[nodiscard]] HRESULT CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2,
                                          LPENTRYID lpEntryID2, ULONG ulFlags, ULONG* lpulResult) override;
    [[nodiscard]] HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                                    ULONG* lpulObjType, LPUNKNOWN* lppUnk) override;
    [[nodiscard]] HRESULT SetReceiveFolder(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG cbEntryID,
                                           LPENTRYID lpEntryID) override;
    [[nodiscard]] HRESULT GetReceiveFolder(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG* lpcbEntryID,
                                           LPENTRYID* lppEntryID, LPTSTR* lppszExplicitClass) override;
    [[nodiscard]] HRESULT GetReceiveFolderTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
    // E_INVALIDARG without flags (still logged on); then the support object's
    // StoreLogoffTransports, whose failure is returned; then logged off, S_OK.
    [[nodiscard]] HRESULT StoreLogoff(ULONG* lpulFlags) override;
    [[nodiscard]] HRESULT AbortSubmit(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags) override;
    [[nodiscard]] HRESULT GetOutgoingQueue(ULONG ulFlags, LPMAPITABLE* lppTable) override;
    [[nodiscard]] HRESULT SetLockState(LPMESSAGE lpMessage, ULONG ulLockState) override;
    [[nodiscard]] HRESULT FinishedMsg(ULONG ulFlags, ULONG cbEntryID, LPENTRYID lpEntryID) override;
    [[nodiscard]] HRESULT NotifyNewMail(LPNOTIFICATION lpNotification) override;

    // ---- IStoreLogonOwner
    IMsgStore* OwnerStore() override { return this; }
    LPMAPISUP OwnerSupport() override { return support_; }
    MAPIUID OwnerProviderUid() override { return wrappedUid_; }
    std::u16string OwnerAccountName() override { return accountName_; }
    std::u16string OwnerUserAddress() override { return GetUserAddress(); }
    CMSLogon* OwnerLogon() override { return logon_.get(); }

    // The profile's e-mail address, else "account@server" of the copied settings.
    std::u16string GetUserAddress();
    // The wrapper's own store entry ID (empty when MAPI could not wrap it).
    const std::vector<BYTE>& StoreEntryId() const { return storeEntryId_; }
    bool SpoolerSide() const { return spoolerSide_; }
    ProfileContext* Context() const { return context_; }
    // Cached mode's local store (no reference taken), or null.
    IMsgStore* OfflineStore() const { return offlineStore_; }
    CABLogon* AddressBookLogon() const { return abLogon_; }
    // The profile holds the server store of this wrapper's side.
    bool HasServerConnection();
    bool LoggedOff() const { return loggedOff_.load(std::memory_order_acquire); }

private:
    CMsgStoreWrapper(LPMAPISUP support, const ConnectionSettings& settings, bool spoolerSide);
    ~CMsgStoreWrapper();
    // The side's server store with a reference, or null.
    IMsgStore* Remote();
    HRESULT AnswerWrapperValue(ULONG* count, LPSPropValue* values);

    mapi::RefCount refs_;
    std::unique_ptr<CMSLogon> logon_;
    CABLogon* abLogon_ = nullptr;
    LPMAPISUP support_;
    ProfileContext* context_;
    // The copied settings the wrapper reads itself (the connection is the server store's).
    std::u16string serverName_;
    std::u16string accountName_;
    const bool spoolerSide_;
    MAPIUID wrappedUid_;
    std::vector<BYTE> storeEntryId_;
    std::atomic<bool> loggedOff_{false};
    IMsgStore* offlineStore_ = nullptr;  // counted
};

// Registers ProfileServices::makeWrapperStore and wrapperSupport (keeping the other entries); the provider
// library's start-up calls it.
void RegisterWrapperServices();

}  // namespace sorvan
