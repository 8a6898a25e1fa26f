// CMsgStore: the MAPI message store over the server, one per profile context and side (the store
// side that clients log on to, the spooler side that MAPI's spooler uses). It answers IMsgStore on
// top of CGenericProp and the back end: it opens folders and messages (one by one, several
// messages of a folder in one request, a folder tree in one request), keeps the message opened
// last (OpenMessageCache), and owns the store's notifications: the subscriptions of its clients
// (the store-wide key and per-object keys) and its own subscription on the provider's IPC key,
// whose events a processor thread takes off a queue.
//
// Results: the IMsgStore methods record a failure as the last error and hand the provider's own
// codes to MAPI as MAPI_E_EXTENDED_ERROR (RunMapiMethod). The constructor throws CAException with
// the failing HRESULT and leaves nothing behind.
//
// Reference counting: AddRef and Release count on every thread. The folder watcher holds the
// store without counting it; a last Release on the watcher's own thread cannot join the watcher,
// so the destruction goes to the main cron, whose worker deletes the store (and so joins the
// watcher). The open-message cache holds the last message opened, which holds the store: when
// the count falls to 1 and the cache is not empty, the cache is emptied so that the store dies
// once its last client lets go.
//
// Locks, in this order: the back end's mutex, the store's critical section (CGeneric), the
// notification queue's mutex. The queue's mutex is never held while the back end's is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/thread/thread.h"
#include "mapi/common/backend/back_end.h"
#include "mapi/common/backend/named_prop_cache.h"
#include "mapi/common/object/generic_prop.h"
#include "mapi/msgstore/open_message_cache.h"
#include "mapi/values/prop_value_list.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_interfaces.h"
#include "platform/mapi/provider_interfaces.h"

namespace sorvan {

class CMsgStore;
class ProfileContext;

// The IPC key's size and the place of the mailbox mark in its spare bytes.
inline constexpr ULONG kIpcKeySize = 64;
inline constexpr ULONG kIpcKeyMarkOffset = 36;
// The extended events published on the IPC key.
enum StoreEvent : ULONG {
    kEventMessageSubmitted = 1,
    kEventMessageSent = 2,
    kEventReceiveFolderSet = 3,
    kEventWatcherChange = 4,
    kEventConnectionRestored = 5,
    // Never published: the store tells its listener and its store-wide advise sinks of
    // fnevExtended (a client's way of hearing that the store's view of the server is blind).
    kEventWatcherLost = 6,
    kEventWatcherRestored = 7,
};

// The mailbox mark of the IPC key: the CRC-32 of the server name, a NUL, the port (four bytes,
// little-endian) and the account name, ASCII letters taken in lower case, the texts over their
// UTF-16LE bytes. Two mailboxes whose servers number their events alike get different keys, two
// servers on one host (told apart by their ports) included; both sides and every process of one
// mailbox share one.
std::uint32_t MailboxMark(const char16_t* server, ULONG port, const char16_t* account);

// The folder watcher's thread as the store sees it: started after construction, asked to stop
// (its stop event) and joined by the store's destruction, told when the watched folders change.
// MSNotificationsThread (folder_watcher.h) is the watcher; tests may play one.
class StoreWatcher : public Thread {
public:
    // Sets the stop event: Run returns soon after.
    virtual void RequestStop() = 0;
    // Sets the set-changed event: the watcher computes the watched set again.
    virtual void FolderSetChanged() {}
};

// The folders a watcher asks the server about: (owner number, folder number) pairs, ordered and
// without duplicates.
using WatchedFolderSet = std::set<std::pair<std::uint32_t, std::uint32_t>>;

// What the folder watcher needs of the store it serves. Called on the watcher's thread.
class WatcherHost {
public:
    virtual ~WatcherHost() = default;
    // The folders to watch now.
    [[nodiscard]] virtual HRESULT GetWatchedFolders(WatchedFolderSet* folders) = 0;
    // Publishes on the IPC key: the server's changes and the restored connection reach every
    // store of the mailbox.
    [[nodiscard]] virtual HRESULT PublishOnIpcKey(ULONG count, LPNOTIFICATION notifications) = 0;
    // An extended event for the store's own hearers (the connection lost or restored): the
    // notification listener and the store-wide advise sinks of fnevExtended.
    virtual void TellListener(ULONG event) = 0;
    // The provider UID the watcher's entry IDs carry.
    virtual MAPIUID ProviderUid() = 0;
    // The watcher has just told the server a new watched set: the whole set on a new connection,
    // folders added or let go. Another client's change to a folder while it was not watched is
    // never pushed, so what the store kept of such a folder may be stale.
    virtual void WatchChanged() = 0;
};

// A server change as the watcher publishes it (extended event 4): the object and its parent
// folder, the flags (kObjectPropsChanged: read the object again), the kind (4 created, 8
// deleted, 16 modified), the object type (3 folder or 5 message in the low four bits, 0x40
// associated) and two values (a message: bit 0 read, value 2 its follow-up state; a folder: its
// content count, or associated count, and its unread count).
struct ServerObjectEvent {
    StoreEntryId entry;
    StoreEntryId parent;
    ULONG flags;
    ULONG kind;
    ULONG type;
    ULONG value1;
    ULONG value2;
};
static_assert(sizeof(ServerObjectEvent) == 92);
inline constexpr ULONG kObjectPropsChanged = 0x400;
// A message event the folder counts published before it already hold (the watcher's parser marks
// the message lines of a block that carried the folder's counts).
inline constexpr ULONG kObjectCountedByFolder = 0x800;
inline constexpr ULONG kObjectCreated = 4;
inline constexpr ULONG kObjectDeleted = 8;
inline constexpr ULONG kObjectModified = 16;
// The parameter blocks of extended events 1 and 2, and of 3.
inline constexpr ULONG kMessageBlockSize = 96;
inline constexpr ULONG kReceiveFolderBlockSize = 568;

// Extended event 1: a message was submitted (the spooler side's outgoing queue takes its row).
struct SubmittedMessageBlock {
    StoreEntryId message;
    StoreEntryId parent;
    FILETIME clientSubmitTime;
    FILETIME deferredDeliveryTime;
    ULONG messageFlags;
    ULONG submitFlags;
};
static_assert(sizeof(SubmittedMessageBlock) == kMessageBlockSize);

// Extended event 3: a receive folder was set. The class is NUL-terminated ASCII in wide
// characters; `store` and `process` name the store that set it (that store applied it already).
struct ReceiveFolderBlock {
    char16_t messageClass[256];
    StoreEntryId folder;
    std::uint64_t store;
    std::uint32_t process;
};
static_assert(sizeof(ReceiveFolderBlock) == kReceiveFolderBlockSize);

// A message class as receive folders accept it: empty, or fewer than 256 characters, each
// between 32 and 126, with no '.' at either end and no two in a row.
bool IsValidReceiveClass(std::u16string_view messageClass);

// What a store does with an extended event it received, read from the event alone. Every store
// of the mailbox receives every event, so the block is hostile until its size is checked.
enum class ExtendedAction {
    kDrop,           // a block of the wrong size, or an unknown event
    kMessageSent,    // a store-side store: the sent message is gone from its folder
    kServerChange,   // a change the watcher read from the server
    kRefresh,        // the watcher's connection was restored: refresh the open folders
    kQueueMessage,   // a spooler-side store: the submitted message joins the outgoing queue
    kReceiveFolder,  // a receive folder was set: its row joins the receive-folder table
    kOtherSide,      // event 1 or 2 for the other side, 6 and 7
};
struct DecodedExtendedEvent {
    ExtendedAction action = ExtendedAction::kDrop;
    // kServerChange: the change; kMessageSent: a deleted message with its parent.
    ServerObjectEvent change{};
    // kQueueMessage and kReceiveFolder: the block.
    SubmittedMessageBlock submitted{};
    ReceiveFolderBlock receiveFolder{};
};
DecodedExtendedEvent DecodeExtendedEvent(const EXTENDED_NOTIFICATION& event, bool spoolerSide);

// The open folders' side of the server's changes. The folder code installs it
// (SetOpenFolderEvents); without one no folder counts as open, so a change updates nothing and
// raises nothing. Called on the processor thread under the back end's lock; a failure ends the
// handling of that change.
class OpenFolderEvents {
public:
    virtual ~OpenFolderEvents() = default;
    // Whether `folder` is open in the store, neither a search folder whose search was stopped
    // nor marked deleted.
    virtual bool IsOpen(const StoreEntryId& folder) = 0;
    // The parent's entry ID of an open folder; false when it is not open.
    virtual bool ParentOf(const StoreEntryId& folder, StoreEntryId* parent) = 0;
    // UpdateContents of the open folder `parent` for one message: kind 0 changed, 3 created, 4
    // deleted; no property list (the folder fetches what it needs).
    [[nodiscard]] virtual HRESULT UpdateContents(const StoreEntryId& parent, ULONG kind, bool associated,
                                                 bool unread, const StoreEntryId& message) = 0;
    // The follow-up state (SetFlagStatus) and, for a non-associated message, the read state
    // (SetReadFlags, locally only) of one message of `parent`.
    [[nodiscard]] virtual HRESULT SetMessageState(const StoreEntryId& parent, const StoreEntryId& message,
                                                  bool associated, ULONG followUp, bool read) = 0;
    // The subfolder's row deleted from the hierarchy table data of every open instance of the parent.
    [[nodiscard]] virtual HRESULT RemoveSubfolder(const StoreEntryId& parent, const StoreEntryId& folder) = 0;
    // PR_SUBFOLDERS set in the parent (every open instance) and the new folder's row, read from
    // the server, added to their hierarchy table data.
    [[nodiscard]] virtual HRESULT AddSubfolder(const StoreEntryId& parent, const StoreEntryId& folder) = 0;
    // The folder opened again from the server; its twins and its parent's rows follow.
    [[nodiscard]] virtual HRESULT ReloadFolder(const StoreEntryId& folder) = 0;
    // A folder's counts (content or associated count, unread): into the folder when it is open,
    // else into its row in every open instance of the parent.
    [[nodiscard]] virtual HRESULT UpdateFolderCounts(const StoreEntryId& parent, const StoreEntryId& folder,
                                                     bool associated, ULONG count, ULONG unread) = 0;
    // UpdateParentHierarchyRows of the open folder, after a subfolder change each of its open
    // instances took already.
    [[nodiscard]] virtual HRESULT RefreshFolder(const StoreEntryId& folder) = 0;
    // PR_MESSAGE_FLAGS and PR_MESSAGE_CLASS (narrow) of the message's row in the folder's contents
    // table data; false when there is no such data, row or value.
    virtual bool NewMailDetails(const StoreEntryId& parent, const StoreEntryId& message, ULONG* flags,
                                std::string* messageClass) = 0;
    // Every open search folder with this entry ID gets the state it has before its criteria are set.
    virtual void MarkSearchComplete(const StoreEntryId& folder) = 0;
    // The open folders, each once.
    virtual std::vector<StoreEntryId> OpenFolders() = 0;
    // The folder's contents and hierarchy table data reloaded from the server, their views told
    // TABLE_RELOAD.
    [[nodiscard]] virtual HRESULT ReloadTables(const StoreEntryId& folder) = 0;
};

class CMsgStore final : public IMsgStore, public CGenericProp, public WatcherHost {
public:
    // Everything the store is built from. `serviceProps` holds kServicePropCount values (copied);
    // `wrappedStoreEntryId` is the profile's wrapped store entry ID (copied); `props` is the store
    // folder's property list (taken over); `backEnd` gets a reference of the store's.
    struct Params {
        ProfileContext* context = nullptr;
        LPMAPISUP support = nullptr;
        const SPropValue* serviceProps = nullptr;
        std::vector<BYTE> wrappedStoreEntryId;
        std::unique_ptr<PropValueList> props;
        CBackEnd* backEnd = nullptr;
        ULONG access = 0x3F;
        MAPIUID storeUid = kStoreProviderUid;
        bool spoolerSide = false;
        // The watcher the store-side store (or any store in cached mode) gets; may be null. Or,
        // when `watcher` is null, a factory the constructor calls with the store (the watcher is
        // bound to the store it serves).
        std::unique_ptr<StoreWatcher> watcher;
        std::function<std::unique_ptr<StoreWatcher>(CMsgStore* store)> makeWatcher;
    };

    // Count 1. Throws CAException (E_FAIL for a failure without a code) after undoing what was
    // built: the named-property cache failing to load, the processor thread not starting, memory.
    explicit CMsgStore(Params params);
    CMsgStore(const CMsgStore&) = delete;
    CMsgStore& operator=(const CMsgStore&) = delete;

    // ---- IUnknown
    [[nodiscard]] HRESULT QueryInterface(REFIID riid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // ---- IMAPIProp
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

    // ---- IMsgStore
    // The key by the entry ID: none or the wrapped store entry ID is the store-wide key, a valid
    // 36-byte ID its own key; anything else MAPI_E_INVALID_ENTRYID with *lpulConnection 0.
    [[nodiscard]] HRESULT Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask,
                                 LPMAPIADVISESINK lpAdviseSink, ULONG_PTR* lpulConnection) override;
    [[nodiscard]] HRESULT Unadvise(ULONG_PTR ulConnection) override;
    // Both 36 bytes (else MAPI_E_UNKNOWN_ENTRYID, FALSE); TRUE when the provider UID, version, the
    // object type (low four bits of byte 21; the associated bit is ignored), bytes 22-23 and the
    // three numbers are equal.
    [[nodiscard]] HRESULT CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2,
                                          LPENTRYID lpEntryID2, ULONG ulFlags, ULONG* lpulResult) override;
    // No entry ID (or the MAPI root folder's) opens the root folder. With lpInterface the new
    // object is asked for it (MAPI_E_INTERFACE_NOT_SUPPORTED when it has none).
    [[nodiscard]] HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                                    ULONG* lpulObjType, LPUNKNOWN* lppUnk) override;
    // Receive folders: a class set again replaces its row (case-insensitive, keeping the row's
    // instance key), so the newest setting is the one found; a set row wins over the four fixed
    // rows. The setting is saved with the store's properties (a failed save is returned) and
    // published (event 3) to the mailbox's other stores.
    [[nodiscard]] HRESULT SetReceiveFolder(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG cbEntryID,
                                           LPENTRYID lpEntryID) override;
    // The folder of the row whose class is the asked class or its longest superclass (a prefix
    // ending before a dot, without regard to case); the explicit class is that row's class in
    // upper case, empty for the Inbox every other class goes to.
    [[nodiscard]] HRESULT GetReceiveFolder(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG* lpcbEntryID,
                                           LPENTRYID* lppEntryID, LPTSTR* lppszExplicitClass) override;
    [[nodiscard]] HRESULT GetReceiveFolderTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
    // Marks the store logged off, keeps the flags for the destruction, answers LOGOFF_COMPLETE;
    // then stops the watcher, logs the back end out and joins the processor.
    [[nodiscard]] HRESULT StoreLogoff(ULONG* lpulFlags) override;
    [[nodiscard]] HRESULT AbortSubmit(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags) override;
    // The outgoing queue and the spooler's calls on it: spooler side only, else MAPI_E_NO_SUPPORT.
    // The queue read anew from the server first finishes the delivered messages an earlier
    // finish left in the Outbox (FinishDeliveredLeftovers).
    [[nodiscard]] HRESULT GetOutgoingQueue(ULONG ulFlags, LPMAPITABLE* lppTable) override;
    [[nodiscard]] HRESULT SetLockState(LPMESSAGE lpMessage, ULONG ulLockState) override;
    [[nodiscard]] HRESULT FinishedMsg(ULONG ulFlags, ULONG cbEntryID, LPENTRYID lpEntryID) override;
    // Spooler side only (else MAPI_E_NO_SUPPORT): publishes the notification on the IPC key.
    [[nodiscard]] HRESULT NotifyNewMail(LPNOTIFICATION lpNotification) override;

    // ---- Operations outside IMsgStore

    // Under the back end's lock. The receive-folder row of the block (from SetReceiveFolder and
    // event 3): nothing without receive-folder table data, or when the block comes from this very
    // store in this process. The queue row of a submitted message (from the spooler side's
    // SubmitMessage and event 1): nothing without outgoing-queue table data; a row of the same
    // message is replaced.
    [[nodiscard]] HRESULT AddReceiveFolderRow(const ReceiveFolderBlock& block);
    [[nodiscard]] HRESULT AddToOutgoingQueue(const SubmittedMessageBlock& block);
    // Extended event 1 with the block on the IPC key (a store-side SubmitMessage).
    [[nodiscard]] HRESULT PublishSubmittedMessage(const SubmittedMessageBlock& block);
    // Views open on the receive-folder table data and on the outgoing queue (under the back end's lock).
    ULONG ReceiveFolderViews() const { return receiveFolderViews_; }
    ULONG OutgoingQueueViews() const { return outgoingQueueViews_; }

    // Opens many entries. Two or more messages of one folder (and no interface or IID_IMessage)
    // come with one server request; otherwise, or when that request produced nothing, one by one.
    // 0x20000000 opens messages without their bodies (headers and properties; one request even
    // for one message); with bodies, 0x04000000 reads the attachments' parts and properties ahead
    // as well (kReadAheadAttachments). What one call read ahead serves the later opens and part
    // reads of its messages without a request until the next OpenEntries or DropReadAhead.
    // `objects` receives one object (or null) per entry; `types` (may be null) their types.
    [[nodiscard]] HRESULT OpenEntries(const ENTRYLIST* list, LPCIID lpInterface, ULONG ulFlags, ULONG* types,
                                      LPUNKNOWN* objects);
    static constexpr ULONG kReadAheadAttachments = 0x04000000;
    // Drops what OpenEntries read ahead.
    void DropReadAhead();
    // The folder (none: the root) and every folder below it with one server request. *count is
    // the capacity of `folders` on entry and, on return, the number of folders there are (which
    // may exceed the capacity; only the first are stored).
    [[nodiscard]] HRESULT OpenAllFolders(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags, ULONG* count,
                                         IMAPIFolder** folders);
    // Under the back end's lock: the folder or message of `entryId` fetched from the server (the
    // back end's OpenObject with `flags`, Unicode, and `extraFlags`) and built; a message gets the
    // access that `flags` asks and `containerAccess` allows, and goes to the open-message cache
    // with `flags`. MAPI_E_NOT_FOUND for another object type.
    [[nodiscard]] HRESULT OpenEntryLocked(const StoreEntryId& entryId, ULONG flags, ULONG extraFlags,
                                          ULONG containerAccess, ULONG* type, LPUNKNOWN* object);
    // A 36-byte folder entry ID of this store.
    StoreEntryId MakeFolderEntryId(ULONG owner, ULONG folder) const;
    // Under the back end's lock: the new listener (may be null) gets a reference, the old is released.
    void SetNotificationListener(LPMAPIADVISESINK sink);
    // Closes the back end's connection between operations (the connection checker's drop).
    void InterruptConnection();

    // ---- Notifications
    // Subscribes the store on the IPC key (fnevExtended); called once after construction.
    [[nodiscard]] HRESULT SetupIPCNotification();
    // Empties the open-message cache, tells the listener, and has the support object notify `key`.
    [[nodiscard]] HRESULT Notify(const NOTIFKEY* key, ULONG count, LPNOTIFICATION notifications,
                                 ULONG* flags);
    // Under the back end's lock: the store-wide key when there are store-wide subscribers, then the
    // entry's own key when it is subscribed. The first failure ends the call.
    [[nodiscard]] HRESULT RaiseObjectNotification(const StoreEntryId* entryId, ULONG count,
                                                  LPNOTIFICATION notifications);
    // One object notification (entry and parent of 36 bytes, the object type, `tags` or null) by
    // RaiseObjectNotification: on the store-wide key only, or on the object's own key too.
    void RaiseObjectEvent(ULONG eventType, const StoreEntryId& entry, const StoreEntryId& parent,
                          ULONG objectType, bool storeWideOnly, LPSPropTagArray tags);
    // Publishes notifications on the IPC key (every store of the mailbox, in every process).
    [[nodiscard]] HRESULT PublishOnIpcKey(ULONG count, LPNOTIFICATION notifications) override;
    // The IPC sink's callback: copies and queues (a count of 0 queues two stop entries first).
    static LONG QueueNotifications(LPVOID context, ULONG count, LPNOTIFICATION notifications);
    // The processor thread's body.
    void ProcessNotifications();

    // ---- The processor's dispatch (under the back end's lock, on the processor thread)
    // One notification taken off the queue.
    void DispatchNotification(const NOTIFICATION& notification);
    // A server change: the folder owning CONTAINER_ID is shown as the IPM subtree.
    void HandleWatcherEvent(ServerObjectEvent event);
    void HandleServerObjectEvent(const ServerObjectEvent& event);
    // After a restored watcher connection: every open folder read again, its tables reloaded.
    void RefreshOpenFolders();
    // Installs the open folders' side in place of the store's own (StoreFolderEvents); null: none.
    // The store does not own it.
    void SetOpenFolderEvents(OpenFolderEvents* folders);
    // True while a server change of a message is applied whose block brought the folder's counts
    // first (kObjectCountedByFolder): the open folders' counts hold that change already, and the
    // folders leave them as they are (read under the back end's lock).
    bool CountsFromServer() const { return countsFromServer_; }

    // Starts the watcher when the store has one; its thread id is recorded.
    [[nodiscard]] HRESULT StartWatcher();
    // Stops and joins the watcher; whether there was one. Logoff and going offline call it.
    bool StopNotificationsThread();
    // Whether the watcher was started and not stopped since (any thread may ask).
    bool WatcherStarted() const { return watcherThreadId_.load() != static_cast<std::uint64_t>(-1); }
    // A folder was opened or closed, a subfolder created or deleted: the watcher computes its set
    // again. Nothing without a watcher.
    void WatchedFolderChanged();
    // ---- WatcherHost
    // The folders open in the store and those listed in their hierarchy tables (or what a source
    // installed with SetWatchedFolderSource names instead).
    [[nodiscard]] HRESULT GetWatchedFolders(WatchedFolderSet* folders) override;
    void TellListener(ULONG event) override;
    MAPIUID ProviderUid() override { return storeUid_; }
    // Lets go of the kept message: another client may change it, or have changed it, while its
    // folder is not watched, and no push would ever empty the cache of it.
    void WatchChanged() override;
    // How the open folders are enumerated for the watched set (under the back end's lock).
    using WatchedFolderSource = std::function<HRESULT(CMsgStore* store, WatchedFolderSet* folders)>;
    void SetWatchedFolderSource(WatchedFolderSource source);

    // ---- For the code that builds on the store and for tests
    const std::vector<BYTE>& IpcKey() const { return ipcKey_; }
    bool SpoolerSide() const { return (State() & kStateSpoolerSide) != 0; }
    bool LoggedOff() const { return loggedOff_.load(); }
    OpenMessageCache& MessageCache() { return messageCache_; }
    // The folders open now, each under its own entry ID.
    OpenObjectList& OpenObjects() { return openObjects_; }
    const MAPIUID& StoreUid() const { return storeUid_; }
    const std::vector<BYTE>& WrappedEntryId() const { return wrappedStoreEntryId_; }
    NamedPropCache* NamedProps() { return names_.get(); }
    ProfileContext* Context() const { return context_; }
    LPMAPISUP Support() const { return support_; }
    // The profile's service values (null when none were given).
    const SPropValue* ServiceValues() const { return serviceProps_.get(); }
    // Entries waiting in the processor's queue, and how many the processor has taken so far.
    std::size_t QueuedNotifications();
    std::uint64_t ProcessedNotifications() const { return processed_.load(); }
    bool ProcessorRunning() const { return processorRunning_.load(); }
    // The processor's pause after an entry that was alone in its queue, taken only within a burst
    // (64 entries, each taken less than the pause after the one before), for every store from
    // their next entry on (1500 ms unless set; a negative pause is none); for benchmarks that
    // time the path without it. PausesTaken counts this store's pauses.
    static void SetLonePause(std::chrono::milliseconds pause);
    static std::chrono::milliseconds LonePause();
    std::uint64_t PausesTaken() const { return pauses_.load(); }
    ULONG StoreWideAdvises() const { return storeWideAdvises_.load(); }

private:
    class Processor;
    struct QueueEntry {
        ULONG count = 0;  // 0: a stop entry
        LPNOTIFICATION notifications = nullptr;
    };
    struct AdviseNode {
        StoreEntryId entryId;
        ULONG_PTR connection;
    };

    CMsgStore(Params& params, const StoreEntryId& own);
    static StoreEntryId OwnEntryId(ProfileContext* context, const MAPIUID& storeUid);
    ~CMsgStore() override;
    // Stops and joins the processor once (StoreLogoff and the destructor both ask).
    void StopProcessor();
    void StopWatcher();
    void PushStopEntries();
    // The store's display name: the language's format with the brand and the user's display
    // name (else account name), at most 1023 characters; the product caption without either.
    std::u16string StoreDisplayName() const;
    // One value of GetProps: a computed property by its tag, any other from the property list.
    [[nodiscard]] HRESULT ComputeStoreValue(SPropValue* value, void* parent);
    // The store's writable-ness adjusted flags, or E_ACCESSDENIED.
    [[nodiscard]] HRESULT AdjustOpenFlags(ULONG* flags) const;
    StoreEntryId RootFolderEntryId() const;
    void DestroyNow();
    // The dispatch's steps.
    void NewMailStep(const ServerObjectEvent& event);
    void RefreshParent(const StoreEntryId& parent);

    // The receive-folder and outgoing-queue table data and the views open on them.
    static void OnQueueViewReleased(ULONG_PTR data, LPTABLEDATA table, LPMAPITABLE view);
    [[nodiscard]] HRESULT MakeReceiveFolderTable(ULONG flags);
    // A view of `table` (under the back end's lock), counted in *views.
    [[nodiscard]] HRESULT OpenQueueView(CTableData* table, ULONG* views, LPMAPITABLE* view);
    StoreEntryId OutboxEntryId() const;
    // FinishedMsg's work on a message of this store. A message an earlier finish already marked
    // sent (its filing cut short) whose copy is already in the folder the filing puts it in is
    // deleted instead of filed a second time. With `leftover`, only such a message that the
    // server's record says was delivered is finished; S_FALSE for any other, left as it is.
    [[nodiscard]] HRESULT FinishMessage(ULONG flags, const StoreEntryId& entryId, bool leftover);
    // The Outbox's messages that are no drafts (no longer queued) finished with `leftover`: a
    // process that ended inside FinishedMsg or the filing after it leaves the delivered message
    // there, and nothing else would ever take it out. Failures are logged and leave them.
    void FinishDeliveredLeftovers();
    // Whether the folder where the sent-mail processing files the message of `props` (the folder
    // it names, else Sent Items; none when it is deleted after submission) holds a message of
    // `messageId` already. Under the back end's lock.
    bool FiledAlready(PropValueList& props, const StoreEntryId& entryId, const std::string& messageId);

    ProfileContext* context_;
    CTableData* receiveFolders_ = nullptr;  // under the back end's lock
    CTableData* outgoingQueue_ = nullptr;   // under the back end's lock
    ULONG receiveFolderViews_ = 0;          // under the back end's lock
    ULONG outgoingQueueViews_ = 0;          // under the back end's lock
    std::vector<BYTE> wrappedStoreEntryId_;
    MAPIUID storeUid_;
    std::atomic<ULONG> storeWideAdvises_{0};
    std::vector<AdviseNode> advises_;  // under the back end's lock
    std::vector<BYTE> ipcKey_;
    ULONG logoffFlags_ = 0;
    std::atomic<bool> loggedOff_{false};
    std::unique_ptr<StoreWatcher> watcher_;
    WatchedFolderSource watchedFolderSource_;  // under the back end's lock
    OpenFolderEvents* openFolders_ = nullptr;  // under the back end's lock
    bool countsFromServer_ = false;            // under the back end's lock
    std::unique_ptr<OpenFolderEvents> ownFolders_;
    std::atomic<std::uint64_t> watcherThreadId_{static_cast<std::uint64_t>(-1)};
    LPMAPIADVISESINK listener_ = nullptr;  // under the back end's lock
    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<QueueEntry> queue_;
    std::unique_ptr<Processor> processor_;
    std::atomic<bool> processorStopped_{false};
    std::atomic<bool> processorRunning_{false};
    std::atomic<std::uint64_t> processed_{0};
    std::atomic<std::uint64_t> pauses_{0};
    ULONG_PTR ipcConnection_ = 0;
    LPMAPISUP support_ = nullptr;
    OpenMessageCache messageCache_;
    OpenObjectList openObjects_{&Generic()};
    struct MapiFree {
        void operator()(SPropValue* values) const;
    };
    std::unique_ptr<SPropValue, MapiFree> serviceProps_;
    std::unique_ptr<NamedPropCache> names_;
};

}  // namespace sorvan
