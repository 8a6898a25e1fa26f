// CMsgStoreWrapper: the store MAPI receives for one side of a profile (the store side for the
// client, the spooler side for the spooler).
//
// Cached mode (the profile has a local store): the wrapper serves every IMsgStore call from the
// local store; a 36-byte server entry ID reaching OpenEntry is translated to its local one first.
// Folders, messages, attachments and tables come back as their wrappers, and a stream or a
// storage opened as a property of a wrapper as a stream or storage wrapper recording its changes
// on that wrapper (WrapObject). Non-cached mode (no local store, or a store-side local store whose IPM
// subtree entry ID is unusable): every call goes to the side's server store held by the profile
// context, and its objects are handed out as they are. GetOutgoingQueue and the submission calls
// (AbortSubmit, SetLockState, FinishedMsg) always go to the server store; in cached mode the local
// copy of a finished or aborted message then follows (PR_OFFLINE_SUBMIT and the wrapped flags, in
// one save; FinishedMsg marks it sent whatever the server answered, with a warning when it failed).
//
// Every call but QueryInterface, AddRef and Release runs in one frame: the profile context's
// synchroniser lock held shared (connecting and disconnecting, which hold it exclusively, wait
// for the call), the context's wrapper-call bracket (which postpones the synchroniser's
// wake-ups), and the last-error source set to the store that answered, which GetLastError asks.
//
// The wrapper has its own CMSLogon (MAPI's logon object for the store, through which MAPI logs
// the store off), its address-book logon, and its own store entry ID wrapped by MAPI. Every live
// wrapper is in a process-wide registry, which FindInstance searches.
//
// Threading: every method may be called from any thread; the count is atomic, the registry has
// its own mutex, the remote-folders cache its own; the rest is fixed at construction (the
// logged-off mark, the last-error source and the created-folders count are atomic).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mapi/msgstore/ms_logon.h"
#include "mapi/offline/advise_sink_wrapper.h"
#include "mapi/protocol/runtime/connection_settings.h"
#include "mapi/protocol/runtime/generic_wrapper.h"
#include "mapi/protocol/runtime/sync_object.h"
#include "mapi/values/entry_id_value_map.h"
#include "mapi/values/mapi_folder_ptr.h"
#include "platform/mapi/com.h"
#include "platform/mapi/provider_interfaces.h"

namespace sorvan {

class CABLogon;
class CMessageWrapper;
class ProfileContext;

// The wrapper's own identifier (QueryInterface answers the wrapper itself as IMsgStore).
inline constexpr IID IID_SORVAN_CMsgStoreWrapper = {
    0x3F6C2B90, 0x71D4, 0x4A58, {0x9E, 0x02, 0xB5, 0x6A, 0x18, 0xC3, 0x4D, 0x77}};

// Asked alone of a store, the provider's wrapper answers its own address (PT_I8).
inline constexpr ULONG PR_MSGSTORE_WRAPPER = 0x66150014;
// Asked alone of the wrapper store, the side's server store answers (its own object).
inline constexpr ULONG PR_MSGSTORE_OBJECT = 0x66140014;

// The wrapper's marks written on the local store (narrow texts).
inline constexpr ULONG kProviderDisplayNameTag = 0x3418001E;
inline constexpr ULONG kProviderIconTag = 0x3417001E;

// The wrapper is also a GenericWrapper over the local store (its offline-change records, the
// store's removed folder IDs, live there), filed with the context's open objects under the local
// store's entry ID, and listens to the synchroniser's object pool.
class CMsgStoreWrapper final : public IMsgStore,
                               public GenericWrapper,
                               public GenericSyncObjectPoolListener,
                               public IStoreLogonOwner {
public:
    // One reference, the caller's; null when out of memory. `serviceProps` (the nineteen values)
    // is read during the call. `offlineStore` is cached mode's local store (null without): the
    // wrapper holds a reference on it (both sides' wrappers share the profile's one). With it the
    // wrapper prepares itself on the local store; nothing that fails there fails the creation
    // (the affected value stays empty):
    // - store side: the local IPM subtree entry ID must be readable and at least 20 bytes, else
    //   the local store is let go (the wrapper works as in non-cached mode); its bytes 4 to 19
    //   are the wrapped UID, offered as the transport's second UID; the provider's display name
    //   and icon are written on the local store; the local default receive folder becomes the
    //   context's selected folder;
    // - both sides: the local store's PR_MDB_PROVIDER and PR_STORE_ENTRYID are read once, and the
    //   side's purgatory folder ("MainPurgatory", "SpoolerPurgatory", beside the IPM subtree) is
    //   opened or created and emptied.
    // The spooler side's wrapped UID is the provider UID. `settings.context` is the profile
    // context (not counted); the support object is counted.
    static CMsgStoreWrapper* Create(const SPropValue* serviceProps, LPMAPISUP support,
                                    IMsgStore* offlineStore, const ConnectionSettings& settings,
                                    bool spoolerSide);

    // The most recently made live wrapper, preferring in turn: a store-side wrapper whose
    // profile holds its store-side server store; a wrapper whose profile holds its side's server
    // store; a store-side wrapper; any. With a reference taken; null when none lives.
    static CMsgStoreWrapper* FindInstance();

    // The names of the two purgatory folders.
    static constexpr char16_t kMainPurgatory[] = u"MainPurgatory";
    static constexpr char16_t kSpoolerPurgatory[] = u"SpoolerPurgatory";

    // The wrapper a PR_MSGSTORE_WRAPPER value names, taking over the reference that GetProps
    // took for the reader; null (nothing taken, nothing touched) when the value is not the
    // address of a live wrapper of the registry.
    static CMsgStoreWrapper* AdoptWrapperValue(ULONGLONG value);
    // The wrapper `store` names by its PR_MSGSTORE_WRAPPER value (AdoptWrapperValue of what its
    // GetProps answers); null when it answers no such value or one that names no live wrapper.
    // *answered, when given, tells whether the store answered the value.
    static CMsgStoreWrapper* WrapperOfStore(IMsgStore* store, bool* answered = nullptr);

    // ---- IUnknown: IMsgStore, IMAPIProp, IUnknown and IID_SORVAN_IStoreLogonOwner give the
    // wrapper; any other interface is asked of the side's server store (E_NOINTERFACE without).
    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // ---- IMAPIProp and IMsgStore, in the frame above: GetProps of the one tag
    // PR_MSGSTORE_WRAPPER answers the wrapper's own address with a reference for the reader
    // (MAPI_E_NOT_FOUND while it is being destroyed); otherwise the local store answers (cached),
    // else the side's server store, else E_FAIL. The submission calls need the server store
    // (MAPI_E_NETWORK_ERROR without; GetOutgoingQueue: MAPI_E_NO_SUPPORT). GetLastError asks the
    // store that answered last (the server store: MAPI_E_NETWORK_ERROR when it is gone); for the
    // wrapper's own failures E_ACCESSDENIED when asked about that, else E_FAIL.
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
    // Cached: the wrapper's own store entry ID equals only itself and no other ID; with the side's
    // server store, a 36-byte (server) ID equals no ID of another size, two of them are compared
    // by the server store (the local store when that fails); else the local store compares.
    [[nodiscard]] HRESULT CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2,
                                          LPENTRYID lpEntryID2, ULONG ulFlags, ULONG* lpulResult) override;
    // Cached: the wrapper's own store entry ID opens the wrapper itself (MAPI_STORE); a 36-byte
    // (server) ID is translated to its local one (its error, MAPI_E_NOT_FOUND, when it has none);
    // the local store opens with MAPI_BEST_ACCESS added when neither it nor MAPI_MODIFY is asked.
    // Non-cached: the server store with the caller's arguments.
    [[nodiscard]] HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                                    ULONG* lpulObjType, LPUNKNOWN* lppUnk) override;
    [[nodiscard]] HRESULT SetReceiveFolder(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG cbEntryID,
                                           LPENTRYID lpEntryID) override;
    [[nodiscard]] HRESULT GetReceiveFolder(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG* lpcbEntryID,
                                           LPENTRYID* lppEntryID, LPTSTR* lppszExplicitClass) override;
    [[nodiscard]] HRESULT GetReceiveFolderTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
    // E_INVALIDARG without flags (still logged on); then the support object's
    // StoreLogoffTransports, whose failure is returned; then logged off: S_OK, or cached the local
    // store's StoreLogoff with the flags the caller gave.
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

    // ---- Wrapping what the local store opens. Folders come back as CMAPIFolderWrapper (a folder
    // wrapper given in passes as it is), messages as CMessageWrapper (WrapLocalMessage), tables as
    // table wrappers (local: a CMAPITableWrapper; the server's: a CVynMAPITableWrapper),
    // attachments as a CAttachWrapper without a parent and, opened through an owner, streams and
    // storages as StreamWrapper and StorageWrapper over `tag`. `object` holds one
    // reference, which the answer takes over. A failed `hr` or a null object: null, `hr`. An
    // object that answers IMsgStore is the local store (the wrapper answers itself, with a
    // reference) or is refused (E_NOINTERFACE, null). `owner` is the wrapper the object was opened
    // through (null: the store wrapper itself).
    [[nodiscard]] HRESULT WrapObject(HRESULT hr, LPUNKNOWN* object, ULONG flags, ULONG tag,
                                     GenericWrapper* owner);
    // A message of the local store as a CMessageWrapper (taking over the reference): with its
    // folder when its parent opens as a folder of the local store. Null when out of memory.
    CMessageWrapper* WrapLocalMessage(LPMESSAGE message);
    // The wrapping of a table: out of memory leaves null and MAPI_E_NOT_ENOUGH_MEMORY (the table
    // released).
    [[nodiscard]] HRESULT WrapLocalTable(HRESULT hr, LPMAPITABLE* table, bool associated, ULONG access,
                                         GenericWrapper* owner);
    [[nodiscard]] HRESULT WrapRemoteTable(HRESULT hr, LPMAPITABLE* table, GenericWrapper* owner);

    // ---- Services for the other wrappers
    // Whether `tags` asks for PR_MSGSTORE_WRAPPER alone (the one request every wrapper answers
    // with the store wrapper).
    static bool IsWrapperValueRequest(const SPropTagArray* tags) {
        return tags != nullptr && tags->cValues == 1 && tags->aulPropTag[0] == PR_MSGSTORE_WRAPPER;
    }
    // The one value PR_MSGSTORE_WRAPPER: this wrapper's address, with a reference for the reader
    // (MAPI_E_NOT_FOUND while it is being destroyed). The other wrappers' GetProps log under their
    // `prefix`; null: the store's own texts.
    [[nodiscard]] HRESULT AnswerWrapperValue(ULONG* count, LPSPropValue* values,
                                             const char* prefix = nullptr);
    // Values read from the local store as the client sees them: PR_MESSAGE_FLAGS from the
    // object's wrapped flags, PR_ACCESS from `access` (-1: none), PR_ACCESS_LEVEL 0 without
    // MAPI_ACCESS_MODIFY in it, the store identity values; with `identity` (the store wrapper's
    // own GetProps) PR_RECORD_KEY, PR_ENTRYID and the display name too. Nothing for a failed
    // `hr`, which is returned. Replacement bytes are chained to the values array.
    [[nodiscard]] HRESULT FixupOfflineProps(HRESULT hr, ULONG count, LPSPropValue values, LPMAPIPROP object,
                                            LONG access, bool identity);
    // The server entry IDs of folders removed offline (kept on the local store object).
    // `syncKey`: the folder's sync key as last synchronised (kept with the record, so that a later
    // pass deletes the server folder only when it is unchanged since); none drops a key kept before.
    [[nodiscard]] HRESULT AddRemovedFolder(ULONG size, const BYTE* entryId,
                                           std::optional<std::uint64_t> syncKey = std::nullopt);
    [[nodiscard]] HRESULT RemoveRemovedFolder(ULONG size, const BYTE* entryId);
    bool IsRemovedFolder(ULONG size, const BYTE* entryId);
    // A short identifier of an entry ID for log lines; *server tells a server entry ID (36 bytes
    // with the provider's or the wrapped UID at bytes 4 to 19: both forms get the same
    // identifier). 0 for fewer than 5 bytes.
    std::uint32_t ShortEntryId(ULONG size, const BYTE* entryId, bool* server) const {
        return ShortEntryIdWith(wrappedUid_, size, entryId, server);
    }
    static std::uint32_t ShortEntryIdWith(const MAPIUID& wrappedUid, ULONG size, const BYTE* entryId,
                                          bool* server);
    // Every tag of a successful answer's array mapped to its offline form; `hr` is returned.
    [[nodiscard]] HRESULT MapTagsToOffline(HRESULT hr, LPSPropTagArray tags);
    // SetColumns on a server table with the named-property tags in their server form.
    [[nodiscard]] HRESULT SetServerColumns(LPMAPITABLE serverTable, LPSPropTagArray tags, ULONG flags);
    // A restriction for the server: the body searches found in the tree (through nested ORs) alone
    // or ORed, else the whole tree; then translated (entry IDs and named tags). Chained to
    // `parent` when given, else one MAPIFreeBuffer frees it. A null restriction gives null.
    [[nodiscard]] HRESULT RestrictionToServer(const SRestriction* restriction, LPSRestriction* out,
                                              void* parent);
    [[nodiscard]] HRESULT RestrictionToOffline(const SRestriction* restriction, LPSRestriction* out,
                                               void* parent);
    [[nodiscard]] HRESULT EntryListToOffline(const ENTRYLIST* list, ENTRYLIST** out);
    [[nodiscard]] HRESULT EntryListToServer(const ENTRYLIST* list, ENTRYLIST** out);
    // The wrapped MAPI UID: bytes 4 to 19 of the local IPM subtree entry ID (the provider's UID
    // without a usable local store, and on the spooler side).
    MAPIUID WrappedUid() const { return wrappedUid_; }
    // The local sinks' deferred batches not yet delivered; the logoff lets them run first.
    DeferredBatchCounter& DeferredBatches() { return deferred_; }

    // The profile's e-mail address, else "account@server" of the copied settings (an address the
    // service values hold as an error value counts as absent). A value of the caller's own.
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
    // No local store, and the side's server store is there.
    bool IsServerOnly();
    // Whether the side's server store is there; when it is not and `ms` is above 0, the
    // connection checker is asked for a check at once, waited for up to `ms`, and asked again.
    bool WaitForServerConnection(int ms);
    bool LoggedOff() const { return loggedOff_.load(std::memory_order_acquire); }

    // What the constructor read of the local store (empty when it could not, or non-cached): its
    // PR_MDB_PROVIDER and PR_STORE_ENTRYID, and the size of its IPM subtree entry ID (0 when not
    // read: the spooler side does not read it).
    const std::vector<BYTE>& OfflineProviderUid() const { return offlineProviderUid_; }
    const std::vector<BYTE>& OfflineStoreEntryId() const { return offlineStoreEntryId_; }
    ULONG IpmSubtreeIdSize() const { return offlineEntryIdSize_; }
    // The side's purgatory folder in the local store (empty holder when it could not be had).
    const MapiFolderPtr& Purgatory() const { return purgatory_; }
    ErrorSource LastErrorFrom() const { return GenericWrapper::LastErrorSource(); }

    // The wrapper's and its profile's state, one "key: value" line each after the GenericWrapper
    // lines; a password is never written, only whether one is held.
    void Dump(Stream& stream) override;

    // ---- GenericWrapper: registered under the local store's PR_STORE_ENTRYID while it holds one.
    ULONG OfflineEntryIdSize() override;
    const BYTE* OfflineEntryIdBytes() override;

    // ---- GenericSyncObjectPoolListener: the context maps the object's two entry IDs while it is
    // in the pool.
    void ObjectAdded(GenericSyncObjectPool* pool, GenericSyncObject* object) override;
    void ObjectRemoved(GenericSyncObjectPool* pool, GenericSyncObject* object) override;

    // The server folders kept open for the folder wrappers, by server entry ID (nothing fills it
    // yet). Clear releases every one; the profile context clears both wrappers' caches when it
    // disconnects.
    void ClearRemoteFoldersCache();
    std::size_t RemoteFoldersCacheCount();
    // The folders the folder wrappers created through this wrapper.
    ULONG CreatedFoldersCount() const { return createdFolders_.load(std::memory_order_acquire); }
    void CountCreatedFolder() { createdFolders_.fetch_add(1, std::memory_order_acq_rel); }

    // The add-in's values of the profile (0 / false without a context).
    std::uint32_t GetCurrentUserID();
    std::uint32_t GetContainerID();
    std::uint32_t GetSharedRootOwnerID();
    std::uint32_t GetSharedRootContainerID();
    bool GetMACLSupport();
    std::uint32_t GetAllowChangePasswd();
    std::uint32_t GetNoEditAccountInfo();

private:
    CMsgStoreWrapper(LPMAPISUP support, const ConnectionSettings& settings, bool spoolerSide);
    ~CMsgStoreWrapper();
    // The construction steps on the local store (see Create).
    void PrepareOfflineStore(IMsgStore* offlineStore);
    void PreparePurgatory();
    // The side's server store with a reference, or null.
    IMsgStore* Remote();
    // A message the spooler names to AbortSubmit or FinishedMsg: the server's entry ID to call
    // with, and in cached mode the local copy's (empty when it has none).
    struct SubmittedMessage {
        std::vector<BYTE> serverId;
        std::vector<BYTE> localId;
    };
    // A server entry ID as it is (the wrapped UID replaced by the provider's), its local copy by
    // the map; a local entry ID by the map (its failure returned).
    HRESULT ResolveSubmitted(const char* prefix, ULONG size, const BYTE* entryId, SubmittedMessage* out);
    // AbortSubmit (`finished` false) and FinishedMsg on the server, then on the local copy.
    HRESULT SubmissionCall(const char* what, ULONG size, LPENTRYID entryId, ULONG flags, bool finished);
    // The local copy after FinishedMsg (PR_OFFLINE_SUBMIT 3, the wrapped flags without
    // MSGFLAG_SUBMIT and MSGFLAG_UNSENT) or AbortSubmit (PR_OFFLINE_SUBMIT removed, the wrapped
    // flags its PR_MESSAGE_FLAGS), saved once; failures are logged only.
    void UpdateLocalSubmission(const char* prefix, const std::vector<BYTE>& localId, bool finished);
    // Adds the tags to the store's changed tags and writes them to the local store at once;
    // `prefix` names the call in the log.
    HRESULT RecordChangedTags(const char* prefix, ULONG count, const ULONG* tags);
    bool IsOwnStoreEntryId(ULONG size, const void* entryId) const;
    // Runs `call` (HRESULT(IMsgStore* store, bool offline)) in the store frame on the local store,
    // else on the side's server store, else fails with E_FAIL; `prefix` names the call in logs.
    template <typename Call>
    HRESULT Framed(const char* prefix, Call&& call);
    // The frame's lock and bracket around `call` (HRESULT(IMsgStore* server)) on the server store
    // alone; `missing` without one.
    template <typename Call>
    HRESULT FramedOnServer(HRESULT missing, Call&& call);
    // The logoff without the frame (the destructor's).
    HRESULT Logoff(ULONG* flags);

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
    std::vector<BYTE> offlineProviderUid_;
    std::vector<BYTE> offlineStoreEntryId_;
    ULONG offlineEntryIdSize_ = 0;
    MapiFolderPtr purgatory_;
    // Registered with the context's open objects.
    bool registered_ = false;
    std::atomic<ULONG> createdFolders_{0};
    std::mutex remoteFoldersMutex_;
    // Each value holds one reference on a server folder.
    static void ReleaseCachedFolder(IUnknown* folder);
    EntryIdValueMap<IUnknown*> remoteFolders_{&CMsgStoreWrapper::ReleaseCachedFolder};
    DeferredBatchCounter deferred_;
};

// Registers ProfileServices::makeWrapperStore and wrapperSupport (keeping the other entries); the provider
// library's start-up calls it.
void RegisterWrapperServices();

}  // namespace sorvan
