/*
 * Wraps one message of the local store: it classifies the message, works out which access the
 * wrapper grants online and offline, and manages the references it holds until detach or
 * destruction. Create allocates the object and then runs one of two construct steps, which read
 * flags, IDs, class and sizes before GoOnline or GoOffline is called, since both derive the access
 * from the kind those fields yield. One table maps each kind to its access and save behaviour, and
 * another says which locks the frame of each call takes. Construction holds the context's sync
 * lock shared where there is a context, while ReleaseOffline drops the offline message only after
 * it gets the access lock exclusively. The access mask, the NoRemoteSync flag and the detached
 * flag are atomics.
 */
#include "mapi/offline/message_wrapper.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <new>
#include <shared_mutex>
#include <thread>

#include "lib/base/core/log_hook.h"
#include "lib/base/log/log_print.h"
#include "lib/base/stream/stream_print.h"
#include "mapi/offline/message_wrapper_frame.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/protocol/runtime/entry_id_names.h"
#include "mapi/protocol/runtime/msg_store_sync.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/diagnostic_names.h"
#include "mapi/runtime/error_names.h"
#include "mapi/runtime/flag_names.h"
#include "mapi/values/mapi_folder_ptr.h"
#include "mapi/values/mapi_prop_ptr.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

namespace {

using message_wrapper::ReadLong;
using message_wrapper::WriteLong;

using message_wrapper::Prefix;

// Tested as a bit in PR_MESSAGE_FLAGS, so other flags may be set beside it: 0x41 & 0x40 is nonzero
// and means associated.
constexpr ULONG kMessageFlagAssociated = 0x40;
// Compared for equality with the whole PR_OFFLINE_SUBMIT value, not tested as a bit.
constexpr ULONG kRemotelySubmitted = 2;

// Access lock, synchroniser lock, bracket: the frame of every slot.
constexpr CMessageWrapper::SlotFrame kMessageSlots[CMessageWrapper::kSlotCount] = {
    {"MsgQueryInterface", false, false, false},
    {"", false, false, false},
    {"", false, false, false},
    {"", false, false, false},
    {"MsgSaveChanges", true, true, true},
    {"MsgGetProps", true, false, true},
    {"MsgGetPropList", true, false, true},
    {"MsgOpenProperty", true, true, true},
    {"MsgSetProps", true, true, true},
    {"MsgDeleteProps", true, true, true},
    {"MsgCopyTo", true, false, true},
    {"MsgCopyProps", true, false, true},
    {"MsgGetNamesFromIDs", true, false, true},
    {"MsgGetIDsFromNames", true, false, true},
    {"MsgGetAttachmentTable", true, true, true},
    {"MsgOpenAttach", true, true, true},
    {"MsgCreateAttach", true, true, true},
    {"MsgDeleteAttach", true, true, true},
    {"MsgGetRecipientTable", true, false, true},
    {"MsgModifyRecipients", true, false, true},
    {"MsgSubmitMessage", true, true, false},
    {"MsgSetReadFlag", true, true, true},
    {"MsgDump", false, true, true},
};

// One observer for the whole process, shared by all wrappers; null means nobody is told.
std::atomic<CMessageWrapper::FrameObserver> g_messageObserver{nullptr};

// An empty ID hashes to 0xFFFFFFFF, the same value Kind takes in rmleid_ as "no root message", so
// a failed ID read does not by itself make a message embedded.
std::uint32_t HashOf(const std::vector<BYTE>& id) {
    return id.empty() ? 0xFFFFFFFF : HashEntryId(static_cast<ULONG>(id.size()), id.data());
}

}  // namespace

// ---- The kinds

// Access offline (owned, shared), the bits added online, online fixed, NoRemoteSync, the save.
const MessageKindRow kMessageKinds[static_cast<int>(MessageKind::kCount)] = {
    {MessageKind::kOrdinary, "ordinary", kMessageFullAccess, kMessageReadAccess, 0, false, false,
     SaveRecord::kTagsAndActions},
    {MessageKind::kAssociated, "associated", kMessageFullAccess, kMessageFullAccess, 0, true, true,
     SaveRecord::kNothing},
    {MessageKind::kCategoryList, "category list", kMessageFullAccess, kMessageFullAccess, 0, true, false,
     SaveRecord::kFullSyncSelf},
    {MessageKind::kStickyNote, "sticky note", kMessageFullAccess, kStickyNoteSharedAccess, MAPI_ACCESS_MODIFY,
     false, false, SaveRecord::kNothingWhenReadOnly},
    {MessageKind::kEmbedded, "embedded", kMessageFullAccess, kMessageReadAccess, 0, false, false,
     SaveRecord::kFullSyncRoot},
    {MessageKind::kSubmittedRemotely, "submitted remotely", kMessageFullAccess, kMessageReadAccess, 0, false,
     true, SaveRecord::kNothing},
};

// The enumerator is used directly as the index, so the rows of kMessageKinds must stay in
// enumerator order and a new kind needs its row at the matching place. kCount is not a valid
// argument.
const MessageKindRow& MessageKindOf(MessageKind kind) {
    return kMessageKinds[static_cast<int>(kind)];
}

// Ownership picks the column: an ordinary message gets kMessageFullAccess when owned and
// kMessageReadAccess when it lies in somebody else's store.
ULONG OfflineAccessOf(MessageKind kind, bool owned) {
    const MessageKindRow& row = MessageKindOf(kind);
    return owned ? row.offlineOwned : row.offlineShared;
}

// Compares whole tags, property type included, so the same property ID with another type is not
// found.
bool IsSyncProperty(ULONG tag) {
    return std::find(kSyncPropertySet.begin(), kSyncPropertySet.end(), tag) != kSyncPropertySet.end();
}

// The order of the tests is the rule, because the states overlap. A category list is also
// associated, so it must be tested first. An associated message also has NoRemoteSync set by
// UpdateNoRemoteSync, so it must be caught before that flag or it would be taken for a remotely
// submitted one.
MessageKind CMessageWrapper::Kind() const {
    if (IsSpecialMessage()) {
        return MessageKind::kCategoryList;
    }
    if (associated_) {
        return MessageKind::kAssociated;
    }
    // A message the synchroniser submitted keeps nothing for upload, whatever else it is.
    if (NoRemoteSync()) {
        return MessageKind::kSubmittedRemotely;
    }
    // Either sign is enough: ReleaseOffline clears root_ but leaves rmleid_, so a detached
    // embedded message keeps its kind.
    if (root_ != nullptr || rmleid_ != 0xFFFFFFFF) {
        return MessageKind::kEmbedded;
    }
    if (stickyNote_) {
        return MessageKind::kStickyNote;
    }
    return MessageKind::kOrdinary;
}

// ---- Frames

const CMessageWrapper::SlotFrame& CMessageWrapper::FrameOf(Slot slot) {
    return kMessageSlots[slot];
}

// Passing null switches the notifications off. The release store pairs with the acquire load in
// NotifyObserver, so whatever the caller set up before registering is visible to the observer.
void CMessageWrapper::SetFrameObserver(FrameObserver observer) {
    g_messageObserver.store(observer, std::memory_order_release);
}

// Succeeds only if the returned tag equals the requested one, type included. On failure *out is
// left untouched, so callers preset it with the value they want for a missing property. A null
// object counts as a failed read.
bool message_wrapper::ReadLong(LPMAPIPROP object, ULONG tag, ULONG* out) {
    LPSPropValue value = nullptr;
    const bool read = object != nullptr && HrGetOneProp(object, tag, &value) == S_OK && value != nullptr &&
                      value->ulPropTag == tag;
    if (read) {
        *out = value->Value.ul;
    }
    MAPIFreeBuffer(value);
    return read;
}

// Unlike ReadLong this does not test the object for null; the caller must pass a live one. The
// value is only set on the object, no save follows here.
HRESULT message_wrapper::WriteLong(LPMAPIPROP object, ULONG tag, ULONG value) {
    SPropValue prop{};
    prop.ulPropTag = tag;
    prop.Value.ul = value;
    return HrSetOneProp(object, &prop);
}

// The pointer is loaded once, so the null test and the call see the same observer even if another
// thread replaces it in between.
void message_wrapper::NotifyObserver(CMessageWrapper::Slot slot, CMessageWrapper* wrapper) {
    if (CMessageWrapper::FrameObserver observer = g_messageObserver.load(std::memory_order_acquire);
        observer != nullptr) {
        observer(slot, wrapper);
    }
}

// ---- Construction and destruction

CMessageWrapper* CMessageWrapper::Create(LPMESSAGE message, CMsgStoreWrapper* owner, ULONG folderSize,
                                         const BYTE* folderEntryId, bool isNew, bool ownedFolder) {
    // With a null argument nothing is released and the message reference stays with the caller.
    // Past this check the reference belongs to this call: the wrapper keeps it, or it is released
    // below when the allocation fails.
    if (message == nullptr || owner == nullptr) {
        return nullptr;
    }
    auto* wrapper = new (std::nothrow) CMessageWrapper(message, owner, isNew);
    if (wrapper == nullptr) {
        message->Release();
        return nullptr;
    }
    // Runs after the constructor because it depends on owner_, offline_, isNew_ and entryId_ being
    // set.
    wrapper->ConstructWithFolder(folderSize, folderEntryId, ownedFolder);
    return wrapper;
}

// For callers that do not know the folder: it is found by walking up the parents, which also
// reveals whether the message is embedded in another. Reference handling is the same as in the
// other Create.
CMessageWrapper* CMessageWrapper::Create(LPMESSAGE message, CMsgStoreWrapper* owner) {
    if (message == nullptr || owner == nullptr) {
        return nullptr;
    }
    auto* wrapper = new (std::nothrow) CMessageWrapper(message, owner, false);
    if (wrapper == nullptr) {
        message->Release();
        return nullptr;
    }
    wrapper->ConstructWithoutFolder();
    return wrapper;
}

CMessageWrapper::CMessageWrapper(LPMESSAGE message, CMsgStoreWrapper* owner, bool isNew)
    : GenericWrapper(message), owner_(owner), offline_(message) {
    // The qualified name calls the base class count directly, past any override; the destructor
    // gives the reference back the same way.
    owner_->GenericWrapper::AddRef();
    isNew_.store(isNew, std::memory_order_release);
    entryId_ = folder_wrapper::ReadBinary(offline_, PR_ENTRYID);
    // A message without an entry ID keeps the initial mleid_, and FinishConstruction will not
    // register it with the context.
    if (!entryId_.empty()) {
        mleid_ = HashOf(entryId_);
    }
}

// Empty input leaves the folder ID and its hash as they were. GoOnline then finds folderEntryId_
// empty and falls back to default access.
void CMessageWrapper::SetFolderEntryId(const BYTE* bytes, ULONG size) {
    // Kept with its own length: an entry ID of any size names its folder whole.
    if (size == 0 || bytes == nullptr) {
        return;
    }
    folderEntryId_.assign(bytes, bytes + size);
    fleid_ = HashOf(folderEntryId_);
}

void CMessageWrapper::ConstructWithFolder(ULONG folderSize, const BYTE* folderEntryId, bool ownedFolder) {
    ProfileContext* context = Context();
    // Declared outside the block so that the shared lock lasts to the end of the method,
    // FinishConstruction included. Without a context it stays an empty lock.
    std::shared_lock<std::shared_mutex> hold;
    if (context != nullptr) {
        hold = std::shared_lock<std::shared_mutex>(context->SyncAccessLock());
    }
    ULONG flags = 0;
    // Must come first: ownership, the original size, the class check and NoRemoteSync below all
    // depend on associated_. An unreadable flags property counts as not associated.
    associated_ = ReadLong(offline_, PR_MESSAGE_FLAGS, &flags) && (flags & kMessageFlagAssociated) != 0;
    SetFolderEntryId(folderEntryId, folderSize);
    lastKnownMessageSize_.store(ComputeMessageSize());
    lastModificationTime_.store(ModificationTime());
    // New and associated messages, and messages without a context, count as owned without asking;
    // only for the others does the context compare the store.
    ownedMessage_ =
        IsNewMessage() || associated_ || context == nullptr || context->IsOwnStoreObject(offline_);
    ownedFolder_ = ownedFolder;
    if (const std::vector<BYTE> remote = folder_wrapper::ReadBinary(offline_, PR_REMOTE_OBJECT_ENTRYID);
        !remote.empty()) {
        mreid_ = HashOf(remote);
    }
    // Records PR_MESSAGE_SIZE alone, whereas lastKnownMessageSize_ above also includes the
    // attachment sizes, so the two can differ for an unchanged message.
    if (ULONG size = 0; !IsNewMessage() && !associated_ && ReadLong(offline_, PR_MESSAGE_SIZE, &size)) {
        originalMessageSize_ = size;
    }
    // ReadClass needs associated_, UpdateNoRemoteSync needs the special flag ReadClass sets, and
    // FinishConstruction needs both through Kind, so these three calls cannot change places.
    ReadClass(true);
    UpdateNoRemoteSync();
    FinishConstruction();
}

void CMessageWrapper::ConstructWithoutFolder() {
    ProfileContext* context = Context();
    std::shared_lock<std::shared_mutex> hold;
    if (context != nullptr) {
        hold = std::shared_lock<std::shared_mutex>(context->SyncAccessLock());
    }
    ULONG flags = 0;
    associated_ = ReadLong(offline_, PR_MESSAGE_FLAGS, &flags) && (flags & kMessageFlagAssociated) != 0;
    lastKnownMessageSize_.store(ComputeMessageSize());
    lastModificationTime_.store(ModificationTime());
    if (!associated_) {
        IMsgStore* local = LocalStore();
        std::vector<BYTE> folder;
        // Gives back both results of the walk: the root message, null for a top-level one, and the
        // entry ID of the folder that holds it.
        root_ = local != nullptr ? FindRootMessage(local, offline_, &folder) : nullptr;
        if (local != nullptr) {
            local->Release();
        }
        // An unsuccessful walk leaves the vector empty, and SetFolderEntryId then does nothing.
        SetFolderEntryId(folder.data(), static_cast<ULONG>(folder.size()));
        if (root_ != nullptr) {
            // Only a message without a root records an original size; an embedded one records the
            // hash of its root instead.
            rmleid_ = HashOf(folder_wrapper::ReadBinary(root_, PR_ENTRYID));
        } else if (ULONG size = 0; ReadLong(offline_, PR_MESSAGE_SIZE, &size)) {
            originalMessageSize_ = size;
        }
    }
    ownedMessage_ = context == nullptr || context->IsOwnStoreObject(offline_);
    // No caller states who owns the folder here, so it takes the ownership of the message.
    ownedFolder_ = ownedMessage_;
    // An embedded message is never classed as a sticky note, whatever its class string says.
    if (root_ == nullptr) {
        ReadClass(true);
    }
    UpdateNoRemoteSync();
    FinishConstruction();
}

// Joins the two halves of the FILETIME into one number: high 1 and low 2 give 0x100000002. The
// high half is widened before the shift because shifting a 32-bit value by 32 is undefined. A
// missing property yields 0.
std::uint64_t CMessageWrapper::ModificationTime() {
    LPSPropValue time = nullptr;
    std::uint64_t read = 0;
    if (HrGetOneProp(offline_, PR_LAST_MODIFICATION_TIME, &time) == S_OK && time != nullptr) {
        read =
            (static_cast<std::uint64_t>(time->Value.ft.dwHighDateTime) << 32) | time->Value.ft.dwLowDateTime;
    }
    MAPIFreeBuffer(time);
    return read;
}

// The class is compared whole and case-sensitively, so a class that merely begins with the
// constant does not match. For an associated message only the category list is tested, for others
// only the sticky note, so the two flags cannot both be set here. If the class cannot be read the
// flags stay unchanged.
void CMessageWrapper::ReadClass(bool stickyNote) {
    LPSPropValue messageClass = nullptr;
    if (HrGetOneProp(offline_, PR_MESSAGE_CLASS_A, &messageClass) == S_OK && messageClass != nullptr &&
        messageClass->Value.lpszA != nullptr) {
        if (associated_) {
            special_.store(std::strcmp(messageClass->Value.lpszA, kCategoryListClass) == 0);
        } else if (stickyNote) {
            stickyNote_ = std::strcmp(messageClass->Value.lpszA, kStickyNoteClass) == 0;
        }
    }
    MAPIFreeBuffer(messageClass);
}

void CMessageWrapper::FinishConstruction() {
    // GoOnline falls back to GoOffline by itself when no remote store is to be had, so both
    // branches leave an access mask set.
    if (owner_->HasServerConnection()) {
        (void)GoOnline();
    } else {
        (void)GoOffline();
    }
    LogDebug("[MLEID=%08X; MREID=%08X; FLEID=%08X; RMLEID=%08X] Message opened", mleid_, mreid_, fleid_,
             rmleid_);
    ProfileContext* context = Context();
    // Registration comes last, when the access mask is already settled. It needs an entry ID, so a
    // new message that has none yet is not registered here.
    if (context != nullptr && !entryId_.empty()) {
        (void)context->RegisterOpenObject(this);  // answers whether the ID was new
        registered_ = true;
    }
}

CMessageWrapper::~CMessageWrapper() {
    ProfileContext* context = Context();
    {
        std::shared_lock<std::shared_mutex> hold;
        if (context != nullptr) {
            // The last reference may go while this thread holds the lock exclusively (the
            // context's walk over its open wrappers): the wait for it is bounded.
            hold = std::shared_lock<std::shared_mutex>(context->SyncAccessLock(), std::defer_lock);
            for (int round = 0; round < 500 && !hold.try_lock(); ++round) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        // Declared after the lock, so it is destroyed first and the bracket closes while the lock
        // is still held.
        const WrapperCallGuard bracket(context);
        if (root_ != nullptr) {
            root_->Release();
            root_ = nullptr;
        }
        SignalRelease();
    }
    // Clears the base class's pointer before the reference behind it is released. After a
    // successful ReleaseOffline offline_ is already null and nothing is released twice.
    SetOfflineObject(nullptr);
    if (offline_ != nullptr) {
        offline_->Release();
        offline_ = nullptr;
    }
    // Must stay last: Context reaches the profile through owner_, and this may drop the last
    // reference to the store wrapper.
    owner_->GenericWrapper::Release();
}

ProfileContext* CMessageWrapper::Context() const {
    return owner_->Context();
}

// Returns null without a context. Otherwise the caller owns the reference it gets and must release
// it, as GoOnline does on its way out.
IMsgStore* CMessageWrapper::RemoteStore() const {
    ProfileContext* context = Context();
    return context != nullptr ? context->GetRemoteBackEnd(owner_->SpoolerSide()) : nullptr;
}

// Adds a reference to the owner's pointer, so that both store getters follow one rule: the caller
// releases a non-null result.
IMsgStore* CMessageWrapper::LocalStore() const {
    IMsgStore* store = owner_->OfflineStore();
    if (store != nullptr) {
        store->AddRef();
    }
    return store;
}

void CMessageWrapper::ReportChanged(int kind, bool withFolder) {
    ProfileContext* context = Context();
    // The synchroniser identifies the message by its entry ID, so a message that has none is not
    // reported.
    if (context == nullptr || entryId_.empty()) {
        return;
    }
    const auto change = static_cast<OfflineChange>(kind);
    const auto size = static_cast<ULONG>(entryId_.size());
    if (withFolder) {
        context->Synchroniser()->OfflineObjChanged(change, size, entryId_.data(),
                                                   static_cast<ULONG>(folderEntryId_.size()),
                                                   folderEntryId_.empty() ? nullptr : folderEntryId_.data());
    } else {
        context->Synchroniser()->OfflineObjChanged(change, size, entryId_.data());
    }
}

// Walks up PR_PARENT_ENTRYID until a folder opens. For a message embedded in A, which lies in
// folder F, step 0 opens A and step 1 opens F, so A is returned and *folder is set to F's ID. For
// a top-level message step 0 already opens the folder, so the result is null but *folder is
// filled. The caller owns the returned reference; if no folder is reached, the result is null and
// *folder empty.
LPMESSAGE CMessageWrapper::FindRootMessage(LPMDB store, LPMAPIPROP message, std::vector<BYTE>* folder) {
    folder->clear();
    if (store == nullptr || message == nullptr) {
        return nullptr;
    }
    std::vector<BYTE> holder = folder_wrapper::ReadBinary(message, PR_PARENT_ENTRYID);
    if (holder.empty()) {
        return nullptr;
    }
    LPMAPIPROP previous = nullptr;
    LPMESSAGE root = nullptr;
    for (int step = 0;; ++step) {
        // Ends the walk when the parents form a loop or are nested too deeply; the limit is the
        // number of entries opened at most.
        if (step == kRootMessageStepLimit) {
            LogWarning("FindRootMessage: no folder within %d parents; the message is taken as top-level",
                       kRootMessageStepLimit);
            break;
        }
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        // The best access: the root message is written when an embedded message's save marks it.
        if (FAILED(store->OpenEntry(static_cast<ULONG>(holder.size()),
                                    reinterpret_cast<LPENTRYID>(holder.data()), &IID_IUnknown,
                                    MAPI_BEST_ACCESS, &type, &object)) ||
            object == nullptr) {
            break;
        }
        // The entry was opened as IUnknown because its type is known only now. At the folder,
        // previous is the object directly below it, which is the root.
        if (type == MAPI_FOLDER) {
            object->Release();
            *folder = holder;
            if (previous != nullptr) {
                void* asked = nullptr;
                // The query takes a reference of its own for root, so it survives the release of
                // previous after the loop.
                if (SUCCEEDED(previous->QueryInterface(IID_IMessage, &asked))) {
                    root = static_cast<LPMESSAGE>(asked);
                }
            }
            break;
        }
        void* asked = nullptr;
        const HRESULT hr = object->QueryInterface(IID_IMAPIProp, &asked);
        // Released whether or not the query succeeded, since asked carries a separate reference.
        object->Release();
        if (FAILED(hr) || asked == nullptr) {
            break;
        }
        // Only the latest object can turn out to be the root, so the one below it is let go at
        // each step.
        if (previous != nullptr) {
            previous->Release();
        }
        previous = static_cast<LPMAPIPROP>(asked);
        holder = folder_wrapper::ReadBinary(previous, PR_PARENT_ENTRYID);
        if (holder.empty()) {
            break;
        }
    }
    if (previous != nullptr) {
        previous->Release();
    }
    return root;
}

// Adds the PR_ATTACH_SIZE of each attachment to the message's own size: 2000 with attachments of
// 300 and 500 gives 2800. If the attachment table cannot be opened, the message size alone is
// returned, and 0 without a message.
ULONG CMessageWrapper::ComputeMessageSize() {
    LPMESSAGE message = offline_;
    if (message == nullptr) {
        return 0;
    }
    ULONG size = 0;
    (void)ReadLong(message, PR_MESSAGE_SIZE, &size);
    LPMAPITABLE table = nullptr;
    if (FAILED(message->GetAttachmentTable(0, &table)) || table == nullptr) {
        return size;
    }
    SizedSPropTagArray<1> columns = {1, {PR_ATTACH_SIZE}};
    if (SUCCEEDED(table->SetColumns(columns.AsTagArray(), 0))) {
        for (;;) {
            LPSRowSet rows = nullptr;
            // Each query continues where the last one stopped. With 250 attachments, sets of 100,
            // 100 and 50 are followed by an empty one that ends the loop; a failed query ends it
            // too and keeps the sum so far.
            if (FAILED(table->QueryRows(100, 0, &rows)) || rows == nullptr || rows->cRows == 0) {
                FreeProws(rows);
                break;
            }
            for (ULONG i = 0; i < rows->cRows; ++i) {
                const SRow& row = rows->aRow[i];
                // A row whose attachment lacks the size carries an error tag in this column, and
                // its value must not be added.
                if (row.cValues == 1 && row.lpProps != nullptr &&
                    row.lpProps[0].ulPropTag == PR_ATTACH_SIZE) {
                    size += row.lpProps[0].Value.ul;
                }
            }
            FreeProws(rows);
        }
    }
    table->Release();
    return size;
}

void CMessageWrapper::UpdateNoRemoteSync() {
    // A category list is associated but does take part in the sync, so it must leave before
    // associated_ is looked at. This is why ReadClass has to run first.
    if (IsSpecialMessage()) {
        noRemoteSync_.store(false, std::memory_order_release);
        return;
    }
    bool none = associated_;
    // The submit property is read only if the message is not associated; when it is missing the
    // message stays eligible for upload.
    if (ULONG submit = 0; !none && ReadLong(offline_, PR_OFFLINE_SUBMIT, &submit)) {
        none = submit == kRemotelySubmitted;
    }
    noRemoteSync_.store(none, std::memory_order_release);
}

// ---- Online state and access

HRESULT CMessageWrapper::GoOffline() {
    const Prefix prefix("[MLEID=%08X; MREID=%08X; FLEID=%08X; RMLEID=%08X] VynMsgGoOffline", mleid_, mreid_,
                        fleid_, rmleid_);
    const MessageKind kind = Kind();
    // Offline access follows from kind and ownership alone; no store is opened, so this cannot
    // fail.
    const ULONG access = OfflineAccessOf(kind, ownedMessage_);
    allowedAccess_.store(access, std::memory_order_release);
    if (associated_) {
        LogInfo("%s: associated message switched to offline mode with access %08X", prefix.Text(), access);
    } else if (stickyNote_) {
        // A shared sticky note keeps the shared access of its table row and is marked read-only
        // separately, through this flag.
        readOnlyStickyNote_.store(!ownedMessage_, std::memory_order_release);
        LogInfo("%s: %ssticky note message switched to offline mode with access %08X", prefix.Text(),
                ownedMessage_ ? "" : "read-only ", access);
    } else {
        LogInfo("%s: message switched to offline mode with default access %08X", prefix.Text(), access);
    }
    return S_OK;
}

// Picks the access from the first source that applies: the fixed mask of the kind, full access for
// a folder created offline, the folder's cached rights if read in this session, the remote
// folder's rights for a message not owned, and last a default. Failures on the way are logged and
// lead to the default, so the method returns S_OK throughout.
HRESULT CMessageWrapper::GoOnline() {
    const Prefix prefix("[MLEID=%08X; MREID=%08X; FLEID=%08X; RMLEID=%08X] VynMsgGoOnline", mleid_, mreid_,
                        fleid_, rmleid_);
    IMsgStore* remote = RemoteStore();
    if (remote == nullptr) {
        LogWarning("%s: not connected to server; switch to offline mode", prefix.Text());
        return GoOffline();
    }
    const MessageKindRow& row = MessageKindOf(Kind());
    // Associated messages and category lists ignore the folder's rights and get the owner's mask
    // even in a shared store.
    if (row.onlineFixed) {
        allowedAccess_.store(row.offlineOwned, std::memory_order_release);
        LogInfo("%s: associated message switched to online mode with access %08X", prefix.Text(),
                row.offlineOwned);
        remote->Release();
        return S_OK;
    }
    ULONG access = 0;
    if (!folderEntryId_.empty()) {
        IMsgStore* local = LocalStore();
        MapiFolderPtr folder;
        if (local == nullptr) {
            LogWarning("%s: unable to open parent folder: offline message store not available",
                       prefix.Text());
        } else if (FAILED(folder.OpenFromStore(local, static_cast<ULONG>(folderEntryId_.size()),
                                               reinterpret_cast<LPENTRYID>(folderEntryId_.data()), 0))) {
            LogWarning("%s: unable to open parent folder: %s", prefix.Text(),
                       FormatResult(folder.Result()).Text());
        }
        if (folder.Get() != nullptr) {
            SizedSPropTagArray<3> tags = {
                3, {PR_REMOTE_OBJECT_ENTRYID, PR_REMOTE_OBJECT_ACCESS, PR_PROP_SYNC_KEY}};
            ULONG count = 0;
            LPSPropValue values = nullptr;
            (void)folder.Get()->GetProps(tags.AsTagArray(), 0, &count, &values);
            // GetProps answers in the order of the tags and puts an error tag where a property is
            // missing, so a different tag in slot 0 means the folder has no remote counterpart
            // yet.
            if (values == nullptr || count != 3 || values[0].ulPropTag != PR_REMOTE_OBJECT_ENTRYID) {
                access = kMessageFullAccess;
                LogInfo("%s: inherit full access from offline created folder", prefix.Text());
            } else {
                ProfileContext* context = Context();
                const std::uint32_t sessionKey =
                    context != nullptr ? context->Synchroniser()->SessionKey() : 0;
                if (values[2].ulPropTag == PR_PROP_SYNC_KEY && values[2].Value.ul == sessionKey &&
                    values[1].ulPropTag == PR_REMOTE_OBJECT_ACCESS) {
                    access = values[1].Value.ul;  // the folder's rights were read in this session
                } else if (!ownedMessage_) {
                    const SBinary& id = values[0].Value.bin;
                    const std::uint32_t freid = HashEntryId(id.cb, id.lpb);
                    MapiFolderPtr remoteFolder;
                    if (FAILED(remoteFolder.OpenFromStore(remote, id.cb, reinterpret_cast<LPENTRYID>(id.lpb),
                                                          0))) {
                        LogWarning("%s: unable to open remote folder FREID=%08X: %s", prefix.Text(), freid,
                                   FormatResult(remoteFolder.Result()).Text());
                    } else if (!ReadLong(remoteFolder.Get(), PR_ACCESS, &access)) {
                        access = 0;
                        LogWarning("%s: unable to read access level from remote folder FREID=%08X: %s",
                                   prefix.Text(), freid, FormatResult(MAPI_E_NOT_FOUND).Text());
                    }
                }
            }
            // Only now, because id above points into this buffer and is used to open the remote
            // folder.
            MAPIFreeBuffer(values);
        }
        if (local != nullptr) {
            local->Release();
        }
    }
    // Zero stands for "nothing learned", so a folder whose rights read as exactly 0 ends up with
    // the default as well.
    if (access == 0) {
        access = ownedMessage_ ? row.offlineOwned : kMessageReadAccess;
        LogDebug("%s: use defaultAccess=%08X", prefix.Text(), access);
    }
    // The test must precede the OR, or the note would never count as read-only. Folder rights of
    // 2, read without modify, set the flag and then become 3. The row is checked too because a
    // sticky note that was submitted remotely uses a row without added bits.
    if (stickyNote_ && row.onlineAdded != 0) {
        const bool readOnly = (access & row.onlineAdded) == 0;
        readOnlyStickyNote_.store(readOnly, std::memory_order_release);
        access |= row.onlineAdded;
        LogDebug("%s: set %ssticky note message access=%08X", prefix.Text(), readOnly ? "read-only " : "",
                 access);
    }
    allowedAccess_.store(access, std::memory_order_release);
    LogInfo("%s: switched to online mode with allowedAccess=%08X", prefix.Text(), access);
    remote->Release();
    return S_OK;
}

HRESULT CMessageWrapper::ReleaseOffline() {
    // Only the wrapper's own references go, once no call is inside (a call holds the access lock
    // shared); attachments, tables and streams keep theirs until they let go.
    if (detached_.exchange(true, std::memory_order_acq_rel)) {
        return S_OK;
    }
    bool held = false;
    // Up to 2000 tries with a 1 ms sleep after each failure, so at least two seconds pass before
    // giving up. The pointers then stay in place and the destructor releases them.
    for (int round = 0; round < 2000 && !(held = LockAccess(WrapperLockKind::kTryExclusive)); ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!held) {
        LogWarning(
            "[MLEID=%08X; MREID=%08X; FLEID=%08X; RMLEID=%08X] MsgReleaseOffline: a call still runs; the "
            "offline message is released with the wrapper",
            mleid_, mreid_, fleid_, rmleid_);
        return S_OK;
    }
    SetOfflineObject(nullptr);
    // The pointers are taken out under the exclusive lock and released after it is given up, so
    // the store's code does not run with the lock held. The nulls left behind keep the destructor
    // from releasing them again.
    LPMESSAGE offline = std::exchange(offline_, nullptr);
    LPMESSAGE root = std::exchange(root_, nullptr);
    UnlockExclusive();
    if (root != nullptr) {
        root->Release();
    }
    if (offline != nullptr) {
        offline->Release();
    }
    LogInfo("[MLEID=%08X; MREID=%08X; FLEID=%08X; RMLEID=%08X] MsgReleaseOffline: offline message released",
            mleid_, mreid_, fleid_, rmleid_);
    return S_OK;
}

// ---- IUnknown

HRESULT CMessageWrapper::QueryInterface(REFIID riid, void** object) {
    // Records who answers this call, because GetLastError uses it to decide whether to ask the
    // offline object.
    SetLastErrorSource(ErrorSource::kWrapper);
    if (object == nullptr) {
        return E_INVALIDARG;
    }
    *object = nullptr;
    if (riid == IID_IUnknown || riid == IID_IMAPIProp || riid == IID_IMessage) {
        // TryAddRef can refuse, in which case the caller gets an error and a null pointer instead
        // of a dying object.
        if (!TryAddRef()) {
            return MAPI_E_INVALID_OBJECT;
        }
        *object = static_cast<IMessage*>(this);
        return S_OK;
    }
    if (riid == IID_GenericWrapper) {
        if (!TryAddRef()) {
            // The cast matters as the result is a void pointer: the GenericWrapper and IMessage
            // bases may lie at different addresses within the object.
            return MAPI_E_INVALID_OBJECT;
        }
        *object = static_cast<GenericWrapper*>(this);
        return S_OK;
    }
    // Unknown interfaces are passed to the offline object only for associated messages and those
    // without an entry ID. For other messages the caller would get an interface that bypasses the
    // wrapper.
    if ((!associated_ && !entryId_.empty()) || Detached()) {
        return E_NOINTERFACE;
    }
    SetLastErrorSource(ErrorSource::kOffline);
    return offline_->QueryInterface(riid, object);
}

ULONG CMessageWrapper::AddRef() {
    // Returns 0 when no reference was taken, so a caller that sees 0 must not call Release for it.
    return TryAddRef() ? static_cast<ULONG>(ReferenceCount()) : 0;
}

ULONG CMessageWrapper::Release() {
    return GenericWrapper::Release();
}

HRESULT CMessageWrapper::GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) {
    if (lppMAPIError != nullptr) {
        *lppMAPIError = nullptr;
    }
    // Only errors that came from the offline object have details there. For the wrapper's own
    // errors the out pointer stays null, and MAPI_E_NO_ACCESS is returned as it came while other
    // codes become MAPI_E_CALL_FAILED.
    if (LastErrorSource() == ErrorSource::kOffline) {
        if (Detached() || offline_ == nullptr) {
            return MAPI_E_INVALID_OBJECT;
        }
        return offline_->GetLastError(hResult, ulFlags, lppMAPIError);
    }
    return hResult == MAPI_E_NO_ACCESS ? MAPI_E_NO_ACCESS : MAPI_E_CALL_FAILED;
}

// ---- State for the attachment wrapper

void CMessageWrapper::MarkAttachmentsDirty() {
    // The dirty flags matter for the upload, so a message that is not uploaded never gets them
    // from here.
    if (NoRemoteSync()) {
        return;
    }
    attachContentDirty_.store(true, std::memory_order_release);
    hasDirtyAttach_.store(true, std::memory_order_release);
}

void CMessageWrapper::MarkExternalModified() {
    if (NoRemoteSync()) {
        return;
    }
    externalModified_.store(true, std::memory_order_release);
}

// ---- Dump

void CMessageWrapper::Dump(Stream& stream) {
    // The kDump row takes the synchroniser lock and the bracket but not the access lock.
    Frame frame(this, kDump);
    GenericWrapper::Dump(stream);
    StreamPrintLine(stream, "%-22s: OfflineWrapper", "MessageClassType");
    // Prints a null object, one whose entry ID cannot be read, and one with an ID differently. The
    // ID is read from the object at this moment, not taken from entryId_.
    const auto message = [&](const char* key, LPMESSAGE object) {
        if (object == nullptr) {
            StreamPrintLine(stream, "%-22s: null", key);
            return;
        }
        const std::vector<BYTE> id = folder_wrapper::ReadBinary(object, PR_ENTRYID);
        if (id.empty()) {
            StreamPrintLine(stream, "%-22s: %p - %s", key, static_cast<const void*>(object),
                            FormatResult(MAPI_E_NOT_FOUND).Text());
        } else {
            StreamPrintLine(stream, "%-22s: %p - %s", key, static_cast<const void*>(object),
                            EntryIdDumpText(static_cast<ULONG>(id.size()), id.data(), Context()).c_str());
        }
    };
    message("RootMessage", root_);
    message("OfflineMessage", offline_);
    char names[256];
    // Loaded once so that the hex value and the flag names on the line describe the same mask.
    const ULONG access = AllowedAccess();
    StreamPrintLine(stream, "%-22s: %08X (%s)", "AllowedAccess", static_cast<unsigned>(access),
                    MapiAccessFlagsText(access, names, sizeof names));
    if (folderEntryId_.empty()) {
        StreamPrintLine(stream, "%-22s: none", "FolderEntryID");
    } else {
        StreamPrintLine(
            stream, "%-22s: %s", "FolderEntryID",
            EntryIdDumpText(static_cast<ULONG>(folderEntryId_.size()), folderEntryId_.data(), Context())
                .c_str());
    }
    StreamPrintLine(stream, "%-22s: %u", "LastKnownMessageSize",
                    static_cast<unsigned>(lastKnownMessageSize_.load()));
    // Printed as two zero-padded halves that read as one 64-bit number: high 0x1D9 and low 5 give
    // 000001D900000005.
    const std::uint64_t time = lastModificationTime_.load();
    StreamPrintLine(stream, "%-22s: %08X%08X", "LastModificationTime", static_cast<unsigned>(time >> 32),
                    static_cast<unsigned>(time & 0xFFFFFFFFu));
    StreamPrintLine(stream, "%-22s: %s", "HasDirtyAttach", YesNo(HasDirtyAttach()));
    StreamPrintLine(stream, "%-22s: %s", "ExternalModified", YesNo(ExternalModified()));
    StreamPrintLine(stream, "%-22s: %s", "IsAssociatedMessage", YesNo(associated_));
    StreamPrintLine(stream, "%-22s: %s", "IsNewMessage", YesNo(IsNewMessage()));
    StreamPrintLine(stream, "%-22s: %s", "WasNewMessage", YesNo(WasNewMessage()));
    if (entryId_.empty()) {
        StreamPrintLine(stream, "%-22s: unavailable - %s", "OfflineMessageEntryId",
                        FormatResult(MAPI_E_NOT_FOUND).Text());
    } else {
        StreamPrintLine(
            stream, "%-22s: %s", "OfflineMessageEntryId",
            EntryIdDumpText(static_cast<ULONG>(entryId_.size()), entryId_.data(), Context()).c_str());
    }
    StreamPrintLine(stream, "%-22s: %s", "OwnedMessage", YesNo(ownedMessage_));
    StreamPrintLine(stream, "%-22s: %s", "ObjectChanged", YesNo(objectChanged_.load()));
    StreamPrintLine(stream, "%-22s: %s", "ObjectReleased", YesNo(ObjectReleased()));
    StreamPrintLine(stream, "%-22s: %u", "OriginalMessageSize", static_cast<unsigned>(originalMessageSize_));
    StreamPrintLine(stream, "%-22s: %s", "IsStickyNote", YesNo(stickyNote_));
    StreamPrintLine(stream, "%-22s: %s", "IsReadOnlyStickyNote", YesNo(IsReadOnlyStickyNote()));
    StreamPrintLine(stream, "%-22s: %s", "IsSpecialMessage", YesNo(IsSpecialMessage()));
    StreamPrintLine(stream, "%-22s: %s", "NoRemoteSync", YesNo(NoRemoteSync()));
    // The kind is not stored but worked out from the current flags, so this line shows which table
    // row applies now.
    StreamPrintLine(stream, "%-22s: %s", "Kind", MessageKindOf(Kind()).name);
}

}  // namespace sorvan
