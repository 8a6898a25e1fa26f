// The per-profile hub the providers share. One context exists per (instance of the provider
// library, profile name), kept in a process-wide registry from the first FindOrCreate until
// DestroyProfileRegistry. It holds the connection settings and the nineteen service values,
// what the session learns at logon (the account's identifiers, the password state, the user's
// texts and aliases), the profile's stores, the synchroniser's switches and the pipe name of the
// offline store.
//
// What the context calls in higher layers (reading and testing the service values, the
// identity values, the log folder, the synchroniser, the wrapped store entry ID) goes through
// one process-wide table of functions, ProfileServices, that the provider library registers at
// start-up; until then each entry does nothing or fails as its comment says.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/thread/rw_object.h"
#include "mapi/protocol/runtime/connection_settings.h"
#include "mapi/protocol/runtime/generic_wrapper.h"
#include "mapi/protocol/runtime/service_props.h"
#include "mapi/runtime/flag_names.h"
#include "mapi/values/offline_props.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/mapi/provider_interfaces.h"

namespace sorvan {

class EntryIdList;
enum class EntryIdSide : int;
class GenericSyncObject;
class MsgStoreSync;

// The context's handle on its connection checker (mapi/common), made through
// ProfileServices::startConnectionChecker. Destroying it stops the checker and joins its thread.
class ConnectionCheckerHandle {
public:
    virtual ~ConnectionCheckerHandle() = default;
    // Asks for a check at once and waits up to `ms` for it to finish (0: does not wait).
    virtual void RequestCheck(int ms) = 0;
};

// The account's identifiers that the full session start reports, in the order the server sends
// them. 0 means unknown.
enum class ProfileId : int {
    kUser = 0,
    kContainer,
    kSharedOwner,
    kSharedContainer,
    kPublicOwner,
    kPublicContainer,
    kNameSignature,
    kDomainContacts,
    kPublicContacts,
};
inline constexpr int kProfileIdCount = 9;

// Readers and writers take the object's lock without a time limit. The lock belongs to the
// thread system's stripes: use the object only while the thread system runs. Every accessor below
// takes the lock itself; a thread that holds the write lock (to change several values as one)
// may call them, since the lock is recursive for its holder.
// The server entry ID an offline object was copied from.
inline constexpr ULONG kRemoteObjectEntryIdTag = PR_REMOTE_OBJECT_ENTRYID;

class ProfileContext : public RWObject {
public:
    // The longest user texts kept, in bytes.
    static constexpr std::size_t kFirstUserTextLimit = 255;
    static constexpr std::size_t kSecondUserTextLimit = 511;
    // Password validity: no expiry to report, and expired.
    static constexpr std::int32_t kPasswordValidityNone = -1;
    static constexpr std::int32_t kPasswordExpired = -2;

    // A context outside the registry (the protocol client's tests): no instance, no name.
    ProfileContext();
    // A context for the registry's key; the constructor also builds the wrapped store entry ID.
    ProfileContext(const void* instance, std::string_view profileName);
    ~ProfileContext() override;

    // ---- The registry ----
    // Made by the global start-up, with the named mutex of the configuration UI; destroyed (every
    // context with it) by the global shut-down. FindOrCreate makes the registry when it is absent.
    static void CreateProfileRegistry();
    static void DestroyProfileRegistry();
    // The named mutex "SORVAN_SERVICE_CONFIG_UI_MUTEX", null before CreateProfileRegistry.
    static HANDLE GetServiceConfigMutex();
    // The registered context of (instance, name), constructed and registered when there is none.
    // Names are compared case-sensitively. Takes no reference. A constructor that throws lets
    // the exception through and leaves the registry usable.
    static ProfileContext* FindOrCreate(const void* instance, std::string_view profileName);

    // ---- Lifetime ----
    // Providers take one reference when they first log on with the context; the last Release
    // runs Shutdown (the stores go, the synchroniser stops); the context stays registered.
    using RWObject::AddRef;  // the lock object's own counting, unused by contexts
    using RWObject::Release;
    void AddRef();
    void Release();
    int ReferenceCount() const { return references_.load(std::memory_order_acquire); }

    const void* MapiInstance() const { return instance_; }

    // ---- Logon ----
    // Reads and verifies the service values (ProfileServices::openServiceAndLogon, with
    // `noDialog` as its no-UI flag and `temporary` as its no-retest flag), fills the identity
    // values, and sets up the context: connection settings (with the TLS trust kept beside the
    // profile), cache values, log folder, PST path and pipe name, the values themselves. A
    // failure leaves everything as it was. `number` has no effect.
    HRESULT Logon(LPMAPISUP support, ULONG_PTR uiParam, ULONG number, bool noDialog, bool temporary);

    // What Logon derives from the nineteen values; exposed for tests.
    struct LogonValues {
        ConnectionSettings settings;  // without context and trust
        bool cached = false;
        std::uint32_t defaultSyncType = 0;
        std::uint32_t defaultSyncAge = 0;
        std::uint32_t syncInterval = 0;  // seconds
        std::string pstPath;             // empty without cached mode
        bool pstPathExact = false;       // the ANSI path converts back to the configured one
        std::string pipeName;            // empty without a PST path
    };
    // `values` holds kServicePropCount entries; an entry of another tag counts as absent.
    static LogonValues DeriveLogonValues(const SPropValue* values);
    // "\\.\pipe\" and the path with every backslash turned into a slash.
    static std::string PipeNameFor(std::string_view pstPath);

    // A deep copy of the service values in MAPI memory (more memory of `parent` when given);
    // MAPI_E_NOT_INITIALIZED before the first successful Logon.
    HRESULT GetRemoteServiceProps(LPSPropValue* values, void* parent);
    // Takes over `values` (kServicePropCount entries in MAPI memory, or null).
    void SetRemoteServiceProps(LPSPropValue values);
    std::string GetPstFilePath();
    std::string GetIpcPipeName();
    std::uint32_t DefaultSyncType();
    std::uint32_t DefaultSyncAge();
    std::uint32_t SyncInterval();

    // The user's address: PR_USER_EMAIL_ADDRESS of the service values when present, else the
    // account and the server name as "account@server"; empty without values.
    std::u16string GetUserAddress();
    // Whether `address` equals the primary address ignoring ASCII case.
    bool IsOwnerAddress(std::string_view address);
    // Whether a 36-byte server entry ID of version 2 names the profile's own mailbox: its owner
    // is the current user, or (before a session told the user) the owner of the offline store.
    bool IsOwnStoreEntryId(ULONG size, const BYTE* entryId);
    // PR_REMOTE_OBJECT_ENTRYID of an offline object: true when it cannot be read.
    bool IsOwnStoreObject(LPMAPIPROP object);
    // The do-not-show choice of the sync progress window on the offline store.
    bool TestOfflineStoreFlag();
    HRESULT SetSyncProgressHidden(bool show);

    // ---- State written by the logon test, the store logon and the session ----
    // Each is one atomic value: the store, spooler and transport threads write them without the
    // context lock.
    enum StateFlag : int {
        kPasswordRequested = 0,
        kProfileNotChanged,
        kPasswordWarning,
        kNonCachedAccepted,
        kNonCachedRejected,
        // The offline store's file did not exist when it was opened; its store carries no
        // PR_REMOTE_OBJECT_ENTRYID yet (never synchronised); the connection checker cleared that.
        kPstIsNew,
        kPstNotBound,
        kPstSettled,
        kStateFlagCount,
    };
    bool Flag(StateFlag flag) const;
    void SetFlag(StateFlag flag, bool value);
    std::int64_t LastLogonTestTime() const { return lastLogonTestTime_.load(std::memory_order_acquire); }
    void SetLastLogonTestTime(std::int64_t seconds) {
        lastLogonTestTime_.store(seconds, std::memory_order_release);
    }
    // The password state's parts one at a time (the logon test clears AllowChangePasswd for the
    // hourly re-test and restores it).
    void SetAllowChangePasswd(std::uint32_t allow);

    // ---- Stores ----
    // Held as MAPI stores, one reference each. Attach replaces (and releases) the slot's store.
    enum StoreSlot : int {
        kOfflineStore = 0,
        kStoreSideServerStore,
        kSpoolerSideServerStore,
        kStoreSideWrapper,
        kSpoolerSideWrapper,
        kStoreSlotCount,
    };
    void AttachStore(StoreSlot slot, IMsgStore* store);
    // The slot's store with a new reference, or null.
    IMsgStore* GetStore(StoreSlot slot);
    // Whether the slot holds a store (no reference taken).
    bool HasStore(StoreSlot slot);
    IMsgStore* GetOfflineMsgStore() { return GetStore(kOfflineStore); }
    IMsgStore* GetRemoteBackEnd(bool spoolerSide) {
        return GetStore(spoolerSide ? kSpoolerSideServerStore : kStoreSideServerStore);
    }
    IMsgStore* GetLogonObject(bool spoolerSide) {
        return GetStore(spoolerSide ? kSpoolerSideWrapper : kStoreSideWrapper);
    }
    ULONG GetCreatedFoldersCount();

    // The wrapped store entry ID built at construction (empty when that failed).
    std::vector<BYTE> WrappedStoreEntryId();

    // ---- Opening the stores (profile_context_stores.cpp) ----
    // Each publishes one store slot by the context's transition rule: under the write lock it
    // waits while another transition runs, marks one running, does the slow work without the
    // lock, and publishes the result and clears the mark under the lock again. The mark is
    // cleared, and what was built released, on every path (a throwing hook included). None of
    // them throws.
    //
    // The offline store of cached mode, opened once (OpenOfflineStore, through a temporary
    // profile "<profile>-offline" of the local store's service): S_OK when the context has one
    // afterwards. MAPI_E_UNCONFIGURED without a store path, account or server name, or with a path
    // whose ANSI form is not the configured path (never a lookalike file); E_FAIL when the store
    // cannot be opened. Sets kPstIsNew when the file did not exist, kPstNotBound when its store
    // carries no PR_REMOTE_OBJECT_ENTRYID.
    [[nodiscard]] HRESULT EnsureOfflineStore();
    // The side's server store exists afterwards: S_OK at once when it does already; E_FAIL
    // without a wrapped store entry ID; MAPI_E_UNCONFIGURED without service values, account,
    // server, password or port; else OpenRemoteStore's failure (E_FAIL for a success without a
    // store). Two callers at once make one connection.
    [[nodiscard]] HRESULT ConnectBackEnd(LPMAPISUP support, bool spoolerSide);
    // Opens the side's server store over a new connection with the caller's copies of the
    // settings and service values (ProfileServices::openRemoteStore; MAPI_E_NO_SUPPORT without
    // one). On success *store holds one reference; on failure it is null.
    [[nodiscard]] HRESULT OpenRemoteStore(const ConnectionSettings& settings, LPMAPISUP support,
                                          LPSPropValue serviceProps, bool spoolerSide, IMsgStore** store);
    // The side's wrapper store exists afterwards (ProfileServices::makeWrapperStore over the
    // offline store, null in non-cached mode). As ConnectBackEnd, but no password is needed and
    // a wrapper published meanwhile by another thread is kept (the new one released).
    [[nodiscard]] HRESULT ConnectLogon(LPMAPISUP support, bool spoolerSide);

    // ---- Synchroniser and the offline wrappers ----
    // StartSync starts the synchroniser once (when the offline store and the spooler side's
    // stores exist), StopSync stops a started one; both wait while another transition runs.
    void StartSync();
    void StopSync();
    bool SyncEnabled();
    std::uint32_t FullSyncCount() const { return fullSyncCount_.load(std::memory_order_acquire); }
    std::uint32_t HierarchySyncCount() const { return hierarchySyncCount_.load(std::memory_order_acquire); }
    // The synchroniser counts its finished full and hierarchy runs; a connect starts both anew.
    void CountSyncRun(bool full) {
        (full ? fullSyncCount_ : hierarchySyncCount_).fetch_add(1, std::memory_order_acq_rel);
    }
    void ResetSyncCounts() {
        fullSyncCount_.store(0, std::memory_order_release);
        hierarchySyncCount_.store(0, std::memory_order_release);
    }
    // The folders the synchroniser's job found on the server at its last listing (0 before one):
    // the progress display measures a first pass's folder list against it.
    std::uint32_t ExpectedFolderCount() const { return expectedFolders_.load(std::memory_order_acquire); }
    void SetExpectedFolderCount(std::uint32_t count) {
        expectedFolders_.store(count, std::memory_order_release);
    }
    // The wrapper calls running now (for dumps).
    std::uint32_t WrapperCallsInProgress() const { return wrapperCalls_.load(std::memory_order_acquire); }
    void BeginWrapperCall();
    // On the last running call, wakes a synchroniser run that was postponed for it.
    void EndWrapperCall();
    // The synchroniser's run asks before it works: true (and the wake-up is due at the last
    // call's end) while a wrapper call runs.
    bool SetSyncWakeupPostponed() {
        const bool postponed = wrapperCalls_.load(std::memory_order_acquire) != 0;
        syncWakeupPostponed_.store(postponed, std::memory_order_release);
        return postponed;
    }
    // Sends one message to the process that owns the offline store over its pipe: false without
    // a pipe name, or when the pipe cannot be opened (no owner, or its backlog stayed full for the
    // writer's short connect bound) or written; the last error tells which.
    bool SendIpcMessage(const BYTE* bytes, ULONG count);

    // Stores a copy of `settings` under the write lock.
    void SetConnectionSettings(const ConnectionSettings& settings);
    // The offline store's path as Logon sets it from the service value (empty: non-cached).
    void SetPstFilePath(const std::u16string& path);
    // The synchroniser's pass interval as Logon sets it from the service value.
    void SetSyncInterval(std::uint32_t seconds);
    // A fresh copy taken under the read lock; null when none was ever stored.
    std::unique_ptr<ConnectionSettings> GetConnectionSettings();

    // Set while the user has cancelled connecting: a pending connect gives up with
    // MAPI_E_USER_CANCEL.
    bool IsConnectCancelled() const { return connectCancelled_.load(std::memory_order_acquire); }
    void SetConnectCancelled(bool cancelled) {
        connectCancelled_.store(cancelled, std::memory_order_release);
    }

    // The profile's name, for log lines.
    std::string ProfileName();
    void SetProfileName(std::string_view name);

    // Whether the profile keeps an offline store (cached mode): the session then shows no
    // connection balloons, and the user agent says "cache on".
    bool HasOfflineStore();
    void SetHasOfflineStore(bool present);

    // The account's identifiers (0 when unknown).
    std::uint32_t Identifier(ProfileId id);
    void SetIdentifier(ProfileId id, std::uint32_t value);
    // The id of the user's IPM subtree, the folder MAPI sees as the top of the mailbox (the
    // server's own top is the container): the session start's row kIpmSubtreeRow, which
    // SetSessionFolderIds fills.
    std::uint32_t RootFolderId();
    void SetRootFolderId(std::uint32_t id);
    // The four special folders (0 to 3) by which the folder listing corrects parents: a folder
    // that is the second and lies under the first is shown under the second itself, one under
    // the third under the fourth, and the fourth always has subfolders. 0 when unknown.
    static constexpr int kSpecialFolderCount = 4;
    std::uint32_t SpecialFolderId(int index);
    void SetSpecialFolderId(int index, std::uint32_t id);
    // The folders the full session start validates or creates, by their place in its request
    // (the store, the hidden MAPI tree, the calendar ... the spam folder): the identifiers the
    // server reported, 0 when unknown. The session start's request names the order.
    static constexpr int kSessionFolderCount = 17;
    static constexpr int kIpmSubtreeRow = 5;
    std::uint32_t SessionFolderId(int row);
    // Stores all of them at once, so that a reader never sees half a session start, the IPM
    // subtree's as RootFolderId too.
    void SetSessionFolderIds(const std::uint32_t (&ids)[kSessionFolderCount]);
    // The account's special containers and the session start's special folders at one moment,
    // for the names of ResourceIdText.
    SpecialFolderIds SpecialIds();
    // Whether the server supports access rights (ACL).
    bool ServerSupportsAcl();
    void SetServerSupportsAcl(bool supported);

    // Whether the server took the password in UTF-8 where the ANSI code page writes it otherwise
    // (a server that keeps passwords in UTF-8): later logons send that form first.
    bool PasswordInUtf8();
    void SetPasswordInUtf8(bool utf8);

    // The password state of the last session start: days left (or kPasswordValidityNone,
    // kPasswordExpired), whether the user may change the password, and whether the account's
    // information may not be edited.
    struct PasswordState {
        std::int32_t passwordExpireIn = kPasswordValidityNone;
        std::uint32_t allowChangePasswd = 0;
        std::uint32_t noEditAccountInfo = 0;
    };
    PasswordState Password();
    void SetPassword(const PasswordState& state);

    // The user's display name and e-mail address as the server reports them, cut to
    // kFirstUserTextLimit and kSecondUserTextLimit bytes (never inside a UTF-8 sequence).
    std::string FirstUserText();
    void SetFirstUserText(std::string_view text);
    std::string SecondUserText();
    void SetSecondUserText(std::string_view text);

    // The user's aliases: addresses separated by blanks.
    void SetAliases(std::string_view aliases);
    std::string Aliases();
    // The user's primary address (the second user text) when `address` is one of the aliases
    // (compared without regard to ASCII case), else `address` itself.
    std::string MapAliasToPrimaryAddress(std::string_view address);

    // ---- The connection checker's state (profile_context_connection.cpp) ----
    // Reports of server operations from the synchroniser and the server store's sink. A success
    // clears the first error time and both lost-connection flags; a failure records the current
    // time (of the platform clock, seconds since 1970) unless an earlier failure is still set.
    void NoteConnectionState(bool success);
    // Whether the side's server store exists; when it does not and `ms` is above 0, asks the
    // checker for a check, waits up to `ms` for it, and looks again (0 or less: no wait).
    bool GetBackEndOrWait(bool spoolerSide, int ms);
    // Each is written by the checker and by NoteConnectionState on other threads: one atomic
    // value each (0 / false: none).
    std::int64_t FirstErrorDate() const { return firstErrorDate_.load(std::memory_order_acquire); }
    void SetFirstErrorDate(std::int64_t seconds) {
        firstErrorDate_.store(seconds, std::memory_order_release);
    }
    bool ConnectionLostPending() const { return connectionLostPending_.load(std::memory_order_acquire); }
    void SetConnectionLostPending(bool pending) {
        connectionLostPending_.store(pending, std::memory_order_release);
    }
    bool ReconnectAfterError() const { return reconnectAfterError_.load(std::memory_order_acquire); }
    void SetReconnectAfterError(bool after) { reconnectAfterError_.store(after, std::memory_order_release); }

    // Messages the synchroniser uploaded, to be signalled at the first online checks, newest
    // first. Each entry ID is at most kEntryIdPairLimit bytes; a longer one is ignored.
    static constexpr ULONG kEntryIdPairLimit = 64;
    struct EntryIdPair {
        std::vector<BYTE> first;
        std::vector<BYTE> second;
        int uses = 10;
    };
    void AddEntryIdPair(ULONG size1, const BYTE* entryId1, ULONG size2, const BYTE* entryId2);
    // Takes the newest pair off the list; false when it is empty.
    bool TakeEntryIdPair(EntryIdPair* pair);
    void PutBackEntryIdPair(EntryIdPair pair);
    bool HasEntryIdPairs();
    // The submit queue's flag: set at construction and when the synchroniser submitted an object
    // on the server; while it is set the connection checker works the pairs off, and clears it
    // once the list is empty. A client's submission clears it too.
    bool SubmitQueueFlag() const { return submitQueueFlag_.load(std::memory_order_acquire); }
    void SetSubmitQueueFlag(bool set) { submitQueueFlag_.store(set, std::memory_order_release); }

    // Taken for writing while the server stores change and the open objects are told; the
    // synchroniser and the drive take it for reading around their server work.
    std::shared_mutex& SyncAccessLock() { return syncAccess_; }

    // Takes the slot's store out of the context once no transition runs; the caller owns the
    // reference (null when the slot was empty).
    IMsgStore* DetachStore(StoreSlot slot);

    // The number of PST folders the synchroniser counted at its last walk of the folder tree.
    std::uint32_t PstFolderCount() const { return pstFolderCount_.load(std::memory_order_acquire); }
    void SetPstFolderCount(std::uint32_t count) { pstFolderCount_.store(count, std::memory_order_release); }

    // Whether the context's connection checker was started and not stopped (for dumps).
    bool ConnectionCheckerStarted() const { return checker_ != nullptr; }
    // Stops the checker and joins its thread (the destructor does so too); the context runs
    // without one afterwards.
    void StopConnectionChecker();

private:
    // Releases the stores and stops the synchroniser when the count is still 0 once the
    // transition is this thread's.
    void Shutdown();
    // Under the write lock: waits while another transition runs, then marks one running.
    void BeginTransition();
    void EndTransition();
    // The frame of ConnectBackEnd and ConnectLogon: `build` makes the slot's store from the
    // copies while the transition runs.
    template <typename Build>
    HRESULT PublishStore(StoreSlot slot, bool needPassword, Build&& build);

    const void* instance_ = nullptr;
    std::atomic<int> references_{0};
    std::atomic<std::int64_t> lastLogonTestTime_{0};
    std::atomic<bool> flags_[kStateFlagCount] = {};
    bool busy_ = false;
    bool syncEnabled_ = false;
    bool resyncRunning_ = false;  // one ResyncMailbox runs
    std::atomic<std::uint32_t> fullSyncCount_{0};
    std::atomic<std::uint32_t> hierarchySyncCount_{0};
    std::atomic<std::uint32_t> expectedFolders_{0};
    std::atomic<std::uint32_t> wrapperCalls_{0};
    std::atomic<bool> syncWakeupPostponed_{false};
    // Releases a store the context held; a server store is logged off first (its threads end).
    void LetGoOfStore(StoreSlot slot, IMsgStore* store);
    IMsgStore* stores_[kStoreSlotCount] = {};
    LPSPropValue serviceProps_ = nullptr;
    std::string pstPath_;
    bool pstPathExact_ = false;
    std::string pipeName_;
    std::uint32_t defaultSyncType_ = 0;
    std::uint32_t defaultSyncAge_ = 0;
    std::uint32_t syncInterval_ = 0;
    std::vector<BYTE> wrappedStoreEntryId_;
    std::unique_ptr<ConnectionSettings> settings_;
    std::atomic<bool> connectCancelled_{false};
    std::string profileName_;
    bool offlineStore_ = false;
    std::uint32_t identifiers_[kProfileIdCount] = {};
    std::uint32_t rootFolderId_ = 0;
    std::uint32_t specialFolders_[kSpecialFolderCount] = {};
    std::uint32_t sessionFolders_[kSessionFolderCount] = {};
    std::atomic<bool> serverSupportsAcl_{false};
    bool passwordInUtf8_ = false;
    std::atomic<std::int32_t> passwordExpireIn_{kPasswordValidityNone};
    std::atomic<std::uint32_t> allowChangePasswd_{0};
    std::atomic<std::uint32_t> noEditAccountInfo_{0};
    std::atomic<std::int64_t> firstErrorDate_{0};
    std::atomic<bool> connectionLostPending_{false};
    std::atomic<bool> reconnectAfterError_{false};
    std::atomic<std::uint32_t> pstFolderCount_{0};
    std::atomic<bool> submitQueueFlag_{true};
    std::vector<EntryIdPair> entryIdPairs_;  // newest last
    std::shared_mutex syncAccess_;
    std::unique_ptr<ConnectionCheckerHandle> checker_;
    std::string firstUserText_;
    std::string secondUserText_;
    std::string aliases_;

    // ---- Entry-ID translation, sync objects, named-property tags and open objects ----
    // (profile_context_maps.cpp) In cached mode every object exists in the offline store and on
    // the server; these tables let the wrappers and the synchroniser go from one to the other.
    // The entry-ID map, the sync-object registry and the tag maps have locks of their own; the
    // open objects and the locked entry IDs change under the context's write lock. Entry IDs are
    // (size, bytes); translated ones are MAPI memory (more memory of `parent` when given), the
    // caller's.
public:
    // The pair {offline entry ID, server entry ID} (EntryIdMap::Add).
    [[nodiscard]] HRESULT AddIdMapping(ULONG offlineSize, const BYTE* offlineId, ULONG serverSize,
                                       const BYTE* serverId, bool replace);
    // Until the ID is mapped or `ms` is over (negative: no limit); true when it is.
    bool WaitForOfflineEntryId(ULONG size, const BYTE* offlineId, int ms);
    bool WaitForMappedId(ULONG size, const BYTE* serverId, int ms);
    // MAPI_E_NO_SUPPORT without an offline store. From the map, else (a message) through the
    // sync object of its folder; MAPI_E_NOT_FOUND when neither knows it.
    [[nodiscard]] HRESULT OfflineToServerEntryId(ULONG size, const BYTE* offlineId, ULONG* outSize,
                                                 BYTE** out, void* parent);
    [[nodiscard]] HRESULT ServerToOfflineEntryId(ULONG size, const BYTE* serverId, ULONG* outSize, BYTE** out,
                                                 void* parent);
    // The synchroniser's folder objects, found by their offline entry ID (not owned). Register
    // maps the object's two IDs (replacing) and replaces an earlier object of that ID;
    // Unregister removes both, the pair only while it is still the object's.
    void RegisterSyncObject(GenericSyncObject* object);
    void UnregisterSyncObject(GenericSyncObject* object);
    // A named property's tag (identifier 0x8000 and above) on the other side, remembered until
    // the maps are cleared; other tags, and tags that cannot be mapped, come back unchanged.
    ULONG MapNamedPropTagToOffline(ULONG tag);
    ULONG MapNamedPropTagToServer(ULONG tag);
    // The entry-ID map's pairs {offline ID, server ID}, in the order of the offline IDs (for dumps).
    std::vector<std::pair<std::vector<BYTE>, std::vector<BYTE>>> EntryIdMapPairs();
    // Whenever the server stores are dropped or rebuilt.
    void ClearNamedPropTagMaps();
    // The number of pairs remembered (each direction counts).
    int NamedPropTagMapCount();

    // The wrappers open under their offline entry ID, without references (a caller holding a
    // server entry ID translates it first, ServerToOfflineEntryId). Register waits while the ID
    // is locked (woken by the unlock, bounded at 500 ms a round) and answers whether the ID is
    // new; a wrapper without an offline entry ID is not registered (false). Unregister answers
    // whether that was the ID's last wrapper.
    bool RegisterOpenObject(GenericWrapper* wrapper);
    bool UnregisterOpenObject(GenericWrapper* wrapper);
    // References to the ID's wrappers, last registered first, dying ones skipped: appended to
    // *out; their number.
    int GetOpenObjects(ULONG size, const BYTE* entryId, std::vector<WrapperRef>* out);
    bool FindOpenObjectsIndex(ULONG size, const BYTE* entryId);
    // A count per ID that keeps new wrappers of it out; unlocking an ID that is not locked does
    // nothing.
    void LockEntryId(ULONG size, const BYTE* entryId);
    void UnlockEntryId(ULONG size, const BYTE* entryId);
    bool IsEntryIdLocked(ULONG size, const BYTE* entryId);
    // Every wrapper of the ID locked in the given way, appended to *out, last registered first;
    // with `yieldToWaiters` a lock others wait for is given back at once. -1, with *out as it was
    // and nothing held, when one lock is not held; else the number appended.
    int LockOpenObjects(ULONG size, const BYTE* entryId, WrapperLockKind kind, std::vector<WrapperLock>* out,
                        bool yieldToWaiters);
    // Calls the operation on every open wrapper (outside the context lock, each with a reference);
    // ReleaseOffline before the offline store is closed. Going online and offline hand the
    // references back: the connection checker switches the wrappers under the synchroniser lock
    // held exclusively and gives them back only after it let that lock go, since the last
    // reference unregisters its wrapper under the context's write lock, which a synchroniser job
    // holding the context's read lock while it waits for the synchroniser lock would never yield.
    [[nodiscard]] std::vector<WrapperRef> GoOnlineAllOpenObjects();
    [[nodiscard]] std::vector<WrapperRef> GoOfflineAllOpenObjects();
    void ReleaseOfflineAllOpenObjects();
    // The removed-entries list of the wrapper open last under `wrapper`'s offline entry ID (or of
    // `wrapper` itself when none is, or it has none): add every ID of `ids` and,
    // with `save`, write the list; remove one ID; write the list. The first failure is returned.
    [[nodiscard]] HRESULT ApplyToOpenObject(GenericWrapper* wrapper, const EntryIdList& ids, bool save);
    [[nodiscard]] HRESULT RemoveOfflineRmEntryFromOpenObject(GenericWrapper* wrapper, ULONG size,
                                                             const BYTE* entryId);
    [[nodiscard]] HRESULT SaveOfflineRmEntriesOfOpenObject(GenericWrapper* wrapper);

    // The keys of the server search folders whose hits the synchroniser tags in the local store,
    // by the folder's server entry ID (SearchKeyTable: from 1 up to 0xFFFF, each key to one folder
    // only while the context lives). GetSearchKey: the folder's key, -1 when it has none.
    // GiveSearchKey: the same, a new key when it has none; -1 (logged) when every key is out or
    // the ID cannot be recorded.
    std::int32_t GetSearchKey(ULONG size, const BYTE* serverId);
    std::int32_t GiveSearchKey(ULONG size, const BYTE* serverId);

    // The folder selected in Outlook, kept as its offline entry ID (a server entry ID is
    // translated first; when that fails the selection stays). An ID over 64 bytes clears it.
    void SetCurrentSelectedFolder(ULONG size, const BYTE* entryId);
    // The selection's offline entry ID (empty when none is set).
    std::vector<BYTE> CurrentSelectedFolder();
    // Whether the offline store finds the ID equal to the selection; *notComparable is set when
    // a selection exists but the comparison did not answer equal.
    bool IsCurrentSelectedFolder(ULONG size, const BYTE* entryId, bool* notComparable);

    // The profile's synchroniser; the idle one until one is installed.
    std::shared_ptr<MsgStoreSync> Synchroniser();
    void SetSynchroniser(std::shared_ptr<MsgStoreSync> synchroniser);

    // ---- Folder sync levels and offline-store maintenance (profile_context_folders.cpp) ----
    // Each works on the offline store: MAPI_E_NO_SUPPORT without one (the queries answer false).
    // An entry ID is a server one (36 bytes, translated first: its failure is returned) or an
    // offline one. Levels: 0 headers, 1 with bodies, 2 nothing, 3 everything; kDefaultCacheLevel
    // stands for the profile's default. Sync types are 0 (nothing) or 15 (everything). Every walk
    // of the folder tree takes each folder once: one met again (a parent link edited into a loop)
    // is skipped as MAPI_E_FOLDER_CYCLE, and the walks folder by folder stop at kFolderDepthLimit
    // levels.
    static constexpr ULONG kDefaultCacheLevel = 0x100;
    // The sync type of an open offline folder; `opened` (selected or open in the client) always
    // gives 15. *defaultFlag (may be null) is kDefaultCacheLevel when the profile's default
    // decided, else 0.
    ULONG GetFolderSyncType(LPMAPIFOLDER folder, bool opened, ULONG* defaultFlag);
    // Stores the folder's level (or drops it for the default) and tells the synchroniser.
    [[nodiscard]] HRESULT SetFolderSyncType(LPMAPIFOLDER folder, ULONG level);
    [[nodiscard]] HRESULT GetFolderCacheLevel(ULONG size, const BYTE* entryId, ULONG* level);
    // With `recursive` every folder below too; the first failure, else S_OK.
    [[nodiscard]] HRESULT SetFolderCacheLevel(ULONG size, const BYTE* entryId, ULONG level, bool recursive);
    // The last synchronisation (a 64-bit UTC file time, 0 when the folder has none).
    [[nodiscard]] HRESULT GetFolderSyncDate(ULONG size, const BYTE* entryId, std::uint64_t* time);
    // The sum of PR_MESSAGE_SIZE over the folder's messages; for the IPM subtree over every
    // folder below it (not its own messages).
    [[nodiscard]] HRESULT GetFolderSize(ULONG size, const BYTE* entryId, std::uint64_t* bytes);
    bool IsRootFolder(ULONG size, const BYTE* entryId);
    bool IsNonMailFolder(ULONG size, const BYTE* entryId);
    bool HasSubfolders(ULONG size, const BYTE* entryId);
    // flags 0 or 2 (subfolders too; E_INVALIDARG else); `first` and `second` are not used. Holds
    // SyncAccessLock for reading throughout.
    [[nodiscard]] HRESULT CompactOfflineFolders(ULONG size, const BYTE* entryId, ULONG_PTR first,
                                                ULONG_PTR second, ULONG flags);
    // Drops every folder's sync key and every message's four modification IDs, so that the next
    // run compares everything with the server again. One run at a time: a second call meanwhile
    // answers MAPI_E_BUSY at once. It runs as a transition (no connect, shutdown or synchroniser
    // start or stop beside it) and stops the synchroniser for its duration. The first failure of
    // a folder or message (a folder met twice is skipped, not a failure), else S_OK.
    [[nodiscard]] HRESULT ResyncMailbox();
    bool ResyncRunning();

private:
    struct OfflineMaps;
    struct OfflineMapsDeleter {
        void operator()(OfflineMaps* maps) const;
    };
    static OfflineMaps* NewOfflineMaps();
    // The tag on the `target` side (local: the offline store), through the maps.
    ULONG MapNamedPropTag(ULONG tag, EntryIdSide target);
    // The wrapper registered last under the wrapper's server entry ID, or the wrapper itself.
    template <typename Work>
    HRESULT WithOpenObject(GenericWrapper* wrapper, Work&& work);
    std::vector<WrapperRef> ForEachOpenObject(HRESULT (GenericWrapper::*operation)());
    std::unique_ptr<OfflineMaps, OfflineMapsDeleter> offlineMaps_{NewOfflineMaps()};
};

// What the context calls in higher layers. Every entry may be empty.
struct ProfileServices {
    // Reads the nineteen values of the profile's service into *values (MAPI memory, the
    // caller's), asking for the password unless `noUi`, and verifies them. Empty: MAPI_E_NO_SUPPORT.
    std::function<HRESULT(ProfileContext& context, LPMAPISUP support, ULONG_PTR uiParam, bool noUi,
                          bool noRetest, LPSPropValue* values)>
        openServiceAndLogon;
    // Puts the sender entry ID and search key of the identity into the array. Empty: S_OK.
    std::function<HRESULT(LPSPropValue values, LPMAPISUP support)> setIdentityProps;
    // Opens the profile's log folder under `base` (the PST path, or the temporary folder and the
    // profile name). True when it opened. Empty: false.
    std::function<bool(const std::string& base)> openSyncLogs;
    // The store entry ID wrapped for the provider library. Empty: nothing (the ID stays empty).
    std::function<HRESULT(std::vector<BYTE>* wrapped)> buildWrappedStoreEntryId;
    // The synchroniser a new context holds (the offline side registers it). Empty, or null from
    // it: the idle one.
    std::function<std::shared_ptr<MsgStoreSync>(ProfileContext& context)> makeSynchroniser;
    // The synchroniser of a context: started, stopped, woken. Empty: nothing (no synchroniser).
    std::function<void(ProfileContext& context)> startSync;
    std::function<void(ProfileContext& context)> stopSync;
    std::function<void(ProfileContext& context)> wakeupSync;
    // The folders the two wrapper stores created. Empty: 0.
    std::function<ULONG(ProfileContext& context)> createdFoldersCount;
    // The TLS trust of a profile's connections. Empty: ReadProfileTrust.
    std::function<TeskelSSL::TrustSettings(std::string_view profileName)> profileTrust;
    // Opens the server store of one side over a new connection (the store provider registers it).
    // `settings` and `serviceProps` (kServicePropCount values) are the caller's copies. On success
    // *store holds one reference. Empty: MAPI_E_NO_SUPPORT.
    std::function<HRESULT(ProfileContext& context, const ConnectionSettings& settings, LPMAPISUP support,
                          LPSPropValue serviceProps, bool spoolerSide, IMsgStore** store)>
        openRemoteStore;
    // Opens the local store of cached mode: the file `pstPath` as `displayName`, through a
    // temporary profile named after `profileName` (the store provider registers it). One
    // reference, or null (logged). Empty: null.
    std::function<IMsgStore*(const std::string& profileName, const std::string& displayName,
                             const std::string& pstPath)>
        openOfflineStore;
    // Makes the wrapper store of one side, the store MAPI receives (the offline wrappers register
    // it). `offlineStore` may be null (non-cached mode); the wrapper takes its own reference.
    // Empty: MAPI_E_NO_SUPPORT.
    std::function<HRESULT(ProfileContext& context, LPSPropValue serviceProps, LPMAPISUP support,
                          IMsgStore* offlineStore, const ConnectionSettings& settings, bool spoolerSide,
                          IMsgStore** wrapper)>
        makeWrapperStore;
    // The connection checker of a context, started at the end of its construction. Empty: none.
    std::function<std::unique_ptr<ConnectionCheckerHandle>(ProfileContext& context)> startConnectionChecker;
    // What the checker asks of a server store (CMsgStore) when it drops it: stop its folder
    // watcher, drop its notification listener, interrupt its connection. Empty: nothing.
    std::function<void(IMsgStore* serverStore)> stopNotificationsThread;
    std::function<void(IMsgStore* serverStore)> dropNotificationListener;
    std::function<void(IMsgStore* serverStore)> interruptConnection;
    // The support object a wrapper store was logged on with (no reference). Empty: null.
    std::function<LPMAPISUP(IMsgStore* wrapperStore)> wrapperSupport;
    // A wrapper store forgets the server folders it holds open. Empty: nothing.
    std::function<void(IMsgStore* wrapperStore)> dropServerFolderCache;
    // The five numbers of the provider library's version, for the log line of an opened log.
    std::array<unsigned, 5> version{};
};

// Installs the table (replacing the previous one); the provider library does so at start-up,
// tests install recording ones.
void SetProfileServices(ProfileServices services);
ProfileServices GetProfileServices();

// The TLS trust kept beside the profile
// (HKEY_CURRENT_USER\Software\Sorvan Raruderiz\Tarnid\Profiles\<profile>, "CAFile" and "Pin");
// empty when there is none: the system's store.
TeskelSSL::TrustSettings ReadProfileTrust(std::string_view profileName);
// The trust a profile's connections use: ProfileServices::profileTrust, else ReadProfileTrust.
TeskelSSL::TrustSettings ProfileTrust(std::string_view profileName);

}  // namespace sorvan
