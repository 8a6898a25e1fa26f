// The category list's handler, and the step that keeps a paired hidden message equal on both sides.
#include "mapi/offline/store_sync/special_messages.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/text/formatted_string.h"
#include "mapi/offline/message_copy.h"
#include "mapi/offline/sync/msg_store_sync_job.h"
#include "mapi/offline/sync/store_synchroniser.h"
#include "mapi/offline/transform/offline_transformers.h"
#include "mapi/offline/transform/sync_props.h"
#include "mapi/offline/transform/sync_tag_lists.h"
#include "mapi/protocol/runtime/generic_wrapper.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/error_names.h"
#include "mapi/values/mapi_prop_ptr.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/crash_point.h"

namespace sorvan {

namespace special_msgs {

// A failure on the offline store is an error; on the server a warning.
int FailureLevel(bool isLocal) {
    return isLocal ? kLogError : kLogWarning;
}
const char* SideName(bool isLocal) {
    return isLocal ? "local" : "remote";
}
char SideLetter(bool isLocal) {
    return isLocal ? 'L' : 'R';
}

// Rows of the associated contents read at a time while the list is looked for.
constexpr LONG kCategoryRowsBatch = 64;

// Whether a class column holds exactly the list's class (either string type).
bool IsListClass(const SPropValue& value) {
    // The tag is tested before the union is read, as an error value has no string pointer there.
    // The whole string is compared, so a class that merely begins with the list's does not match.
    // The wide name is a literal of its own beside kCategoryListClass, and the two have to be kept
    // equal.
    if (value.ulPropTag == PR_MESSAGE_CLASS_W && value.Value.lpszW != nullptr) {
        return std::u16string_view(reinterpret_cast<const char16_t*>(value.Value.lpszW)) ==
               u"IPM.Configuration.CategoryList";
    }
    return value.ulPropTag == PR_MESSAGE_CLASS_A && value.Value.lpszA != nullptr &&
           std::strcmp(value.Value.lpszA, kCategoryListClass) == 0;
}

// The offline changes taken from the step's wrapper: the tags (MAPI memory, freed here) and the
// action flags.
struct TakenChanges {
    LPSPropTagArray tags = nullptr;
    ULONG actions = 0;
    TakenChanges() = default;
    TakenChanges(const TakenChanges&) = delete;
    TakenChanges& operator=(const TakenChanges&) = delete;
    ~TakenChanges() { MAPIFreeBuffer(tags); }

    bool FullSync() const { return (actions & GenericWrapper::MESSAGE_FULL_SYNC) != 0; }
    bool HasTags() const { return tags != nullptr && tags->cValues != 0; }
    bool Any() const { return FullSync() || HasTags(); }
};

}  // namespace special_msgs

bool CategoriesSpecialHandler::OpenSpecialMessage(LPMDB store, MapiMessagePtr* message, bool isLocal) {
    return OpenSpecialCategoriesMsg(store, message, isLocal);
}

bool CategoriesSpecialHandler::CreateSpecialMessage(LPMDB store, MapiMessagePtr* message, bool isLocal) {
    return CreateSpecialCategoriesMsg(store, message, isLocal);
}

// The list is an associated message of the Calendar folder, so the folder's sync key serves as its
// change key; it is not a key of the message itself. Nullopt means that the folder did not open or
// gave no such key.
std::optional<std::uint64_t> CategoriesSpecialHandler::ReadChangeKey(LPMDB store, bool isLocal) {
    MapiFolderPtr calendar;
    return OpenCalendarFolder(store, &calendar, isLocal) ? ReadInStepKey(calendar.Get()) : std::nullopt;
}

// The folder key tag: a folder's sync key; on an offline special message, the server's change key
// the pair was last in step at (a private property: no copy between the stores carries it).
std::optional<std::uint64_t> ReadInStepKey(LPMAPIPROP object) {
    MapiPropPtr key;
    if (object == nullptr || FAILED(key.GetOneProp(PR_FOLDER_SYNC_KEY, object)) ||
        key.At(0).ulPropTag != PR_FOLDER_SYNC_KEY) {
        return std::nullopt;
    }
    // QuadPart is signed and the key unsigned. The cast keeps the bits and WriteInStepKey casts
    // the other way, so a key with its top bit set is stored as a negative number and read again
    // unchanged.
    return static_cast<std::uint64_t>(key.At(0).Value.li.QuadPart);
}

HRESULT WriteInStepKey(LPMAPIPROP local, std::uint64_t key) {
    if (local == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    SPropValue value{};
    value.ulPropTag = PR_FOLDER_SYNC_KEY;
    value.Value.li.QuadPart = static_cast<LONGLONG>(key);
    const HRESULT hr = HrSetOneProp(local, &value);
    // Without the save the property would be lost when the object is released. SaveChanges also
    // writes other changes pending on the object, and KEEP_OPEN_READWRITE leaves it usable for the
    // caller.
    return FAILED(hr) ? hr : local->SaveChanges(KEEP_OPEN_READWRITE);
}

// Goes from the store to its default receive folder, from there to the entry ID in
// PR_IPM_APPOINTMENT_ENTRYID, and opens the folder with that ID. `folder` is emptied first and
// again after a failed open, so a false return does not leave an older folder in it.
bool OpenCalendarFolder(LPMDB store, MapiFolderPtr* folder, bool isLocal) {
    const int level = special_msgs::FailureLevel(isLocal);
    (void)folder->Reset();
    if (store == nullptr) {
        LogHookPrint(level, "openCalendarFolder: unable to get %s receive folder: %s",
                     special_msgs::SideName(isLocal), FormatResult(MAPI_E_INVALID_PARAMETER).Text());
        return false;
    }
    ULONG inboxSize = 0;
    LPENTRYID inboxId = nullptr;
    HRESULT hr = store->GetReceiveFolder(nullptr, 0, &inboxSize, &inboxId, nullptr);
    if (FAILED(hr) || inboxId == nullptr || inboxSize == 0) {
        MAPIFreeBuffer(inboxId);
        LogHookPrint(level, "openCalendarFolder: unable to get %s receive folder: %s",
                     special_msgs::SideName(isLocal),
                     FormatResult(FAILED(hr) ? hr : MAPI_E_NOT_FOUND).Text());
        return false;
    }
    MapiFolderPtr inbox;
    hr = inbox.OpenFromStore(store, inboxSize, inboxId, 0);
    // Hashed before the buffer is freed, because later log lines still name the Inbox by this
    // value.
    const std::uint32_t inboxHash = HashEntryId(inboxSize, inboxId);
    MAPIFreeBuffer(inboxId);
    if (FAILED(hr)) {
        LogHookPrint(level, "openCalendarFolder: unable to open receive folder %08X: %s", inboxHash,
                     FormatResult(hr).Text());
        return false;
    }
    MapiPropPtr calendarId;
    hr = calendarId.GetOneProp(PR_IPM_APPOINTMENT_ENTRYID, inbox.Get());
    if (FAILED(hr) || calendarId.At(0).Value.bin.cb == 0) {
        LogWarning("openCalendarFolder: unable to get calendar entryId from recevie folder %08X: %s",
                   inboxHash, FormatResult(FAILED(hr) ? hr : MAPI_E_NOT_FOUND).Text());
        return false;
    }
    // `id` refers to memory held by calendarId, so calendarId has to stay alive until the folder
    // has been opened.
    const SBinary& id = calendarId.At(0).Value.bin;
    const std::uint32_t calendarHash = HashEntryId(id.cb, id.lpb);
    // The Inbox is only read and opens with flags 0; the calendar needs MAPI_MODIFY, since
    // CreateSpecialCategoriesMsg makes a message in it.
    hr = folder->OpenFromStore(store, id.cb, reinterpret_cast<LPENTRYID>(id.lpb), MAPI_MODIFY);
    if (FAILED(hr)) {
        LogHookPrint(level, "[FLEID=%08X] openCalendarFolder: unable to open calendar folder: %s",
                     calendarHash, FormatResult(hr).Text());
        (void)folder->Reset();
        return false;
    }
    LogDebug("[FLEID=%08X] openCalendarFolder: succeeded", calendarHash);
    return true;
}

// Walks the calendar's associated contents in batches, opens the first row whose class is the
// category list's, and then checks the class again on the message itself. On true the message is
// open for writing; on false `message` is empty, as the failures from the open onwards reset it.
bool OpenSpecialCategoriesMsg(LPMDB store, MapiMessagePtr* message, bool isLocal) {
    const int level = special_msgs::FailureLevel(isLocal);
    const char letter = special_msgs::SideLetter(isLocal);
    (void)message->Reset();
    MapiFolderPtr calendar;
    if (!OpenCalendarFolder(store, &calendar, isLocal)) {
        LogWarning("openSpecialCategoriesMsg: no %s calendar folder", special_msgs::SideName(isLocal));
        return false;
    }
    const std::uint32_t folderHash = HashEntryId(calendar.EntryId().Size(), calendar.EntryId().Data());
    FormattedString4096 prefix("[F%cEID=%08X] openSpecialCategoriesMsg", letter, folderHash);

    LPMAPITABLE table = nullptr;
    HRESULT hr = calendar.Get()->GetContentsTable(MAPI_ASSOCIATED, &table);
    if (FAILED(hr) || table == nullptr) {
        LogHookPrint(level, "%s: unable to get associated contents table: %s", prefix.Text(),
                     FormatResult(FAILED(hr) ? hr : MAPI_E_CALL_FAILED).Text());
        return false;
    }
    // Released on every way out below.
    struct TableRelease {
        LPMAPITABLE table;
        ~TableRelease() { table->Release(); }
    } release{table};

    // The class is compared here, row by row, rather than by a restriction the table would hand
    // to the server: the server's search does not look at associated messages' classes.
    // Both string forms: a table may answer only one of them.
    SizedSPropTagArray<3> columns = {3, {PR_ENTRYID, PR_MESSAGE_CLASS_W, PR_MESSAGE_CLASS_A}};
    // The row loop reads the columns by position: the entry ID at 0, the two class strings at 1
    // and 2. A class form that the table cannot supply arrives as an error value, which
    // IsListClass rejects.
    hr = table->SetColumns(columns.AsTagArray(), 0);
    if (FAILED(hr)) {
        LogHookPrint(level, "%s: unable to set associated contents table columns: %s", prefix.Text(),
                     FormatResult(hr).Text());
        return false;
    }
    LPSRowSet rows = nullptr;
    ULONG found = 0;
    bool any = false;
    // Reads on until a match or an empty batch. With 130 rows and full batches the sizes are 64,
    // 64, 2 and 0, and the last one ends the loop. A batch is freed at the top of the next round
    // and not after its search, so the one with the match is still there when the loop ends.
    for (;;) {
        FreeProws(rows);
        rows = nullptr;
        hr = table->QueryRows(special_msgs::kCategoryRowsBatch, 0, &rows);
        if (FAILED(hr)) {
            LogWarning("%s: unable to query categories row: %s", prefix.Text(), FormatResult(hr).Text());
            return false;
        }
        if (rows == nullptr || rows->cRows == 0) {
            break;
        }
        // `found` is an index into the current batch, not into the table, and names a match after
        // the loop only when `any` is true.
        for (found = 0; found < rows->cRows; ++found) {
            const SRow& row = rows->aRow[found];
            if (row.cValues >= 3 && row.lpProps != nullptr &&
                (special_msgs::IsListClass(row.lpProps[1]) || special_msgs::IsListClass(row.lpProps[2]))) {
                any = true;
                break;
            }
        }
        if (any) {
            break;
        }
    }
    if (!any) {
        FreeProws(rows);
        LogInfo("%s: no categories row", prefix.Text());
        return false;
    }
    const SRow& match = rows->aRow[found];
    // A matching class says nothing about the ID column, which may still hold an error value or no
    // bytes.
    if (match.lpProps[0].ulPropTag != PR_ENTRYID || match.lpProps[0].Value.bin.cb == 0 ||
        match.lpProps[0].Value.bin.lpb == nullptr) {
        FreeProws(rows);
        LogError("%s: invalid categories row", prefix.Text());
        return false;
    }
    const SBinary& id = match.lpProps[0].Value.bin;
    // `id` points into the rows, so both the hash and the open have to come before FreeProws.
    prefix.Format("[F%cEID=%08X; M%cEID=%08X] openSpecialCategoriesMsg", letter, folderHash, letter,
                  HashEntryId(id.cb, id.lpb));
    hr = message->OpenFromFolder(calendar.Get(), id.cb, reinterpret_cast<LPENTRYID>(id.lpb), MAPI_MODIFY);
    FreeProws(rows);
    if (FAILED(hr)) {
        LogHookPrint(level, "%s: unable to open categories message: %s", prefix.Text(),
                     FormatResult(hr).Text());
        (void)message->Reset();
        return false;
    }
    MapiPropPtr messageClass;
    hr = messageClass.GetOneProp(PR_MESSAGE_CLASS_A, message->Get());
    if (FAILED(hr) || messageClass.At(0).Value.lpszA == nullptr) {
        LogHookPrint(level, "%s: unable to get categories message class: %s", prefix.Text(),
                     FormatResult(FAILED(hr) ? hr : MAPI_E_NOT_FOUND).Text());
        (void)message->Reset();
        return false;
    }
    // The whole class, its terminating zero too, must match: a longer class that begins with the
    // list's is some other message.
    const char* read = messageClass.At(0).Value.lpszA;
    if (std::strcmp(read, kCategoryListClass) != 0) {
        LogError("%s: unexpected categories message class: %s", prefix.Text(), read);
        (void)message->Reset();
        return false;
    }
    LogDebug("%s: succeeded", prefix.Text());
    return true;
}

// Makes the message among the calendar's associated contents, where OpenSpecialCategoriesMsg looks
// for it. True means a message that is open but not saved: filling and saving it is left to the
// caller.
bool CreateSpecialCategoriesMsg(LPMDB store, MapiMessagePtr* message, bool isLocal) {
    const char letter = special_msgs::SideLetter(isLocal);
    (void)message->Reset();
    MapiFolderPtr calendar;
    if (!OpenCalendarFolder(store, &calendar, isLocal)) {
        LogWarning("createSpecialCategoriesMsg: no %s calendar folder", special_msgs::SideName(isLocal));
        return false;
    }
    const std::uint32_t folderHash = HashEntryId(calendar.EntryId().Size(), calendar.EntryId().Data());
    FormattedString4096 prefix("[F%cEID=%08X] createSpecialCategoriesMsg", letter, folderHash);
    // Not saved here: a store that assigns the entry ID only at the first save gives none yet, and
    // an empty message saved on its own would stay behind if the copy that fills it never came.
    const HRESULT hr = message->Create(calendar.Get(), MAPI_ASSOCIATED, true);
    if (FAILED(hr)) {
        LogHookPrint(special_msgs::FailureLevel(isLocal), "%s: create message failed: %s", prefix.Text(),
                     FormatResult(hr).Text());
        return false;
    }
    (void)message->RefreshEntryId();  // the ID when the store already has one
    prefix.Format("[F%cEID=%08X; M%cEID=%08X] createSpecialCategoriesMsg", letter, folderHash, letter,
                  HashEntryId(message->EntryId().Size(), message->EntryId().Data()));
    LogDebug("%s: succeeded", prefix.Text());
    return true;
}

// Returns changes that a step took but could not deliver, so that a later step can take them
// again. `tags` is not freed here; in SyncProps it still belongs to TakenChanges, whose destructor
// frees it.
void GiveBackOfflineChanges(GenericWrapper* wrapper, const SPropTagArray* tags, ULONG actions) {
    if (wrapper == nullptr) {
        return;
    }
    if (tags != nullptr && tags->cValues != 0) {
        wrapper->AddModifiedPropTags(tags);
    }
    if (actions != 0) {
        wrapper->AddOfflineActions(actions);
    }
}

// Stores the server message's entry ID on `object` and saves it. A later SyncProps compares that
// ID with the pair's own when it decides between upload and download. saveFailed tells the caller
// which step went wrong: it is true only when the property was set and the save then failed.
HRESULT LinkToRemoteObject(LPMAPIPROP object, ULONG remoteSize, const BYTE* remoteId, bool* saveFailed) {
    if (saveFailed != nullptr) {
        *saveFailed = false;
    }
    if (object == nullptr || remoteId == nullptr || remoteSize == 0) {
        return MAPI_E_INVALID_PARAMETER;
    }
    SPropValue link{};
    link.ulPropTag = PR_REMOTE_OBJECT_ENTRYID;
    link.Value.bin = {remoteSize, const_cast<BYTE*>(remoteId)};
    HRESULT hr = HrSetOneProp(object, &link);
    if (FAILED(hr)) {
        return hr;
    }
    hr = object->SaveChanges(KEEP_OPEN_READWRITE);
    if (FAILED(hr) && saveFailed != nullptr) {
        *saveFailed = true;
    }
    return hr;
}

// ---- SpecialMessageSyncObject ----

SpecialMessageSyncObject::SpecialMessageSyncObject(ULONG localSize, const BYTE* localId, ULONG remoteSize,
                                                   const BYTE* remoteId, bool firstSync)
    : firstSync_(firstSync) {
    // An ID that cannot be copied is left empty, as if none had been given. The constructor does
    // not report this; it shows later, when GetLocalEntryId or GetRemoteEntryId returns -1.
    if (localId != nullptr && localSize != 0 && FAILED(localEntryId_.Allocate(localSize, localId))) {
        localEntryId_.Reset();
    }
    if (remoteId != nullptr && remoteSize != 0 && FAILED(remoteEntryId_.Allocate(remoteSize, remoteId))) {
        remoteEntryId_.Reset();
    }
    LogDebug("[MLEID=%08X; MREID=%08X]: new(SpecialMsgSyncObj)(firstSync=%s) = %p", GetLocalShortId(),
             GetRemoteShortId(), firstSync ? "yes" : "no", static_cast<void*>(this));
}

SpecialMessageSyncObject::~SpecialMessageSyncObject() {
    LogDebug("[MLEID=%08X; MREID=%08X]: del(SpecialMsgSyncObj)(%p)", GetLocalShortId(), GetRemoteShortId(),
             static_cast<void*>(this));
    // Done in this body while the entry IDs still exist; the members are destroyed only after it
    // ends.
    RemoveFromAllContainers();
    ReleaseMessages();
}

// The pointer handed out belongs to this object, so a caller must not free it or keep it longer
// than the object. An empty ID gives -1 and a null pointer.
int SpecialMessageSyncObject::GetLocalEntryId(ULONG* size, const BYTE** entryId) {
    *size = localEntryId_.Size();
    *entryId = localEntryId_.Data();
    if (*size == 0) {
        *entryId = nullptr;
        return -1;
    }
    return 0;
}

int SpecialMessageSyncObject::GetRemoteEntryId(ULONG* size, const BYTE** entryId) {
    *size = remoteEntryId_.Size();
    *entryId = remoteEntryId_.Data();
    if (*size == 0) {
        *entryId = nullptr;
        return -1;
    }
    return 0;
}

void SpecialMessageSyncObject::SyncRoundCompleted(SyncEngine* /*engine*/) {
    LogDebug("[MLEID=%08X; MREID=%08X] SpecialMsgSyncObjSyncRoundCompleted(%p)", GetLocalShortId(),
             GetRemoteShortId(), static_cast<void*>(this));
    // A finished step leaves its messages open; they are closed here, at the end of the round.
    ReleaseMessages();
}

void SpecialMessageSyncObject::ReleaseMessages() {
    (void)localMessage_.Reset();
    (void)remoteMessage_.Reset();
}

// Opens only the offline message. The server's is left to OpenRemote, so a pair with nothing to do
// costs no open on the server. Without a store or the IDs, hr becomes MAPI_E_INVALID_PARAMETER and
// takes the same path as an open that failed.
int SpecialMessageSyncObject::Init(MsgStoreSyncJob* job) {
    const FormattedString4096 prefix("[MLEID=%08X; MREID=%08X] SpecialMsgSyncObjInit(%p)", GetLocalShortId(),
                                     GetRemoteShortId(), static_cast<void*>(this));
    HRESULT hr = job->OfflineStore() == nullptr || !HoldsIds()
                     ? MAPI_E_INVALID_PARAMETER
                     : localMessage_.OpenFromStore(job->OfflineStore(), localEntryId_.Size(),
                                                   localEntryId_.EntryId(), MAPI_MODIFY);
    if (FAILED(hr)) {
        LogWarning("%s: unable to open local message: %s", prefix.Text(), FormatResult(hr).Text());
        ReleaseMessages();
        return -1;
    }
    LogDebug("%s: succeeded", prefix.Text());
    return 0;
}

// Can be called again: a message that is already open is kept. A failure closes the offline
// message as well, so the caller must not go on with localMessage_ after -1.
int SpecialMessageSyncObject::OpenRemote(MsgStoreSyncJob* job) {
    if (remoteMessage_.Get() != nullptr) {
        return 0;
    }
    const HRESULT hr = job->RemoteStore() == nullptr || !HoldsIds()
                           ? MAPI_E_INVALID_PARAMETER
                           : remoteMessage_.OpenFromStore(job->RemoteStore(), remoteEntryId_.Size(),
                                                          remoteEntryId_.EntryId(), MAPI_MODIFY);
    if (FAILED(hr)) {
        LogWarning("[MLEID=%08X; MREID=%08X] SpecialMsgSyncObjInit(%p): unable to open remote message: %s",
                   GetLocalShortId(), GetRemoteShortId(), static_cast<void*>(this), FormatResult(hr).Text());
        ReleaseMessages();
        return -1;
    }
    return 0;
}

// Brings one pair into step: open the offline message, lock out its users, take the recorded
// offline changes, find out which server message it is linked to, then choose. Linked and
// unchanged needs no copy, offline changes are uploaded, and otherwise the server's message is
// downloaded. kSyncDestroy means that there is no job or a message did not open, kSyncInProgress
// that the offline message is in use, and kSyncError that a later part failed or was put off.
int SpecialMessageSyncObject::SyncProps(SyncEngine* engine, SyncQueue* /*queue*/, SyncQueue* /*errorQueue*/) {
    const FormattedString4096 prefix("[MLEID=%08X; MREID=%08X] SpecialMsgSyncObjSyncProps(%p)",
                                     GetLocalShortId(), GetRemoteShortId(), static_cast<void*>(this));
    MsgStoreSyncJob* job = engine != nullptr ? engine->Job() : nullptr;
    if (job == nullptr) {
        LogInfo("%s: no sync job; SyncDestroy returned", prefix.Text());
        ReleaseMessages();
        return kSyncDestroy;
    }
    const SyncStepTimer timed(job, MsgStoreSyncJob::kStepMsgProps);
    if (Init(job) != 0) {
        LogWarning("%s: init failed; SyncDestroy returned", prefix.Text());
        ReleaseMessages();
        return kSyncDestroy;
    }
    ProfileContext* context = job->Context();

    // The client's open wrappers of the offline message are held off for the whole step; one
    // busy in a call, or holding changes it has not saved, leaves the step for later.
    struct EntryIdLock {
        ProfileContext* context;
        const MapiBufferPtr& id;
        std::vector<WrapperLock> locks;
        ~EntryIdLock() {
            // The locks are given up in the reverse order of taking: first those on the open
            // wrappers, then the one on the entry ID. The destructor also runs on early returns,
            // so the paths below do not unlock by hand.
            locks.clear();
            if (context != nullptr) {
                context->UnlockEntryId(id.Size(), id.Data());
            }
        }
    } held{context, localEntryId_, {}};
    if (context != nullptr) {
        context->LockEntryId(localEntryId_.Size(), localEntryId_.Data());
        bool busy = context->LockOpenObjects(localEntryId_.Size(), localEntryId_.Data(),
                                             WrapperLockKind::kTryExclusive, &held.locks, false) < 0;
        for (const WrapperLock& lock : held.locks) {
            busy = busy || lock.Get()->HasUnsavedModProps();
        }
        // Tested before the changes are taken, so nothing has to be given back on this way out.
        if (busy) {
            LogInfo("%s: in use open wrappers; SyncInProgress returned", prefix.Text());
            return kSyncInProgress;
        }
    }

    // Declared after `held` and so destroyed before it, while the wrapper locks are still in
    // place.
    StepMessageWrapper wrapper(localMessage_.Get());
    special_msgs::TakenChanges taken;
    if (const HRESULT hr = wrapper.TakeModifiedProps(&taken.tags, &taken.actions, true, false); FAILED(hr)) {
        LogError("%s: unable to get modified props: %s; SyncError returned", prefix.Text(),
                 FormatResult(hr).Text());
        ReleaseMessages();
        return kSyncError;
    }
    // With firstSync_ cleared, a linked pair goes to the upload branch below instead of the
    // download. The flag stays cleared for later steps too, even if this upload fails.
    if (firstSync_ && taken.Any()) {
        firstSync_ = false;  // an offline edit wins: it is never downloaded over
    }

    // Whether the offline message is linked to this pair's server message.
    enum class Link { kMissing, kUnknown, kOther, kSame } link = Link::kMissing;
    {
        MapiPropPtr linked;
        // A read that fails counts as no link and not as an error of the step, since a message
        // that was not linked yet lacks the property.
        if (const HRESULT hr = linked.GetOneProp(PR_REMOTE_OBJECT_ENTRYID, localMessage_.Get()); FAILED(hr)) {
            LogDebug("%s: no remote object entryid: %s", prefix.Text(), FormatResult(hr).Text());
        } else {
            IMsgStore* comparer = job->WrapperStore() != nullptr ? job->WrapperStore() : job->RemoteStore();
            const SBinary& id = linked.At(0).Value.bin;
            // The store compares the IDs because two entry IDs can differ in their bytes and still
            // name one object; a plain byte comparison could take a good link for another one.
            ULONG equal = FALSE;
            const HRESULT hr2 =
                comparer == nullptr
                    ? MAPI_E_INVALID_PARAMETER
                    : comparer->CompareEntryIDs(id.cb, reinterpret_cast<LPENTRYID>(id.lpb),
                                                remoteEntryId_.Size(), remoteEntryId_.EntryId(), 0, &equal);
            if (FAILED(hr2)) {
                LogWarning("%s: unable to compare remote entryids: %s", prefix.Text(),
                           FormatResult(hr2).Text());
                // Kept apart from kOther, since a failed comparison proves nothing. With offline
                // changes taken the step is then put off; without them the message is downloaded
                // and linked anew.
                link = Link::kUnknown;
            } else {
                link = equal != FALSE ? Link::kSame : Link::kOther;
            }
        }
    }

    int result = kSyncFinished;
    bool saveState = false;
    // Offline changes go up into this pair's server message: the whole message when it is marked
    // for a full sync, else exactly the recorded tags. On failure they are given back.
    const auto upload = [&]() -> bool {
        if (taken.FullSync()) {
            if (const HRESULT hr = SyncUploadMsg(localMessage_, remoteMessage_, context, false); FAILED(hr)) {
                LogWarning("%s: syncUploadMessage failed: %s", prefix.Text(), FormatResult(hr).Text());
                GiveBackOfflineChanges(&wrapper, taken.tags, taken.actions);
                return false;
            }
            LogDebug("%s: syncUploadMessage succeeded", prefix.Text());
            return true;
        }
        // `taken.tags` has entries here: upload() is called only when taken.Any() is true, and a
        // full sync has returned above.
        OfflineToVynTransformer transformer(context, false);
        // The qualifier is needed: inside this member function a plain SyncProps would find the
        // member, which hides the namespace's function.
        HRESULT hr = sorvan::SyncProps(localMessage_.Get(), remoteMessage_.Get(), &transformer,
                                       MessageModifiedExcludeTags().Array(), taken.tags, false, false, false);
        if (FAILED(hr)) {
            LogWarning("%s: unable to upload modified properties: %s", prefix.Text(),
                       FormatResult(hr).Text());
        } else if (hr = remoteMessage_.Get()->SaveChanges(KEEP_OPEN_READWRITE); FAILED(hr)) {
            LogWarning("%s: unable to save changes to uploaded modified properties: %s", prefix.Text(),
                       FormatResult(hr).Text());
        }
        if (FAILED(hr)) {
            GiveBackOfflineChanges(&wrapper, taken.tags, taken.actions);
            return false;
        }
        return true;
    };

    // The pair in step: the server's key read before it was matched is kept for the next start.
    const auto recordInStep = [&]() {
        // An equal key is not written again, which spares a save of the offline message: with 42
        // read from the server, a stored 42 does nothing, while a stored 41 or a missing key is
        // replaced by 42. A failed write is only logged and does not change the step's result.
        if (serverKey_.has_value() && ReadInStepKey(localMessage_.Get()) != serverKey_) {
            if (const HRESULT hr = WriteInStepKey(localMessage_.Get(), *serverKey_); FAILED(hr)) {
                LogWarning("%s: unable to record the server's key: %s", prefix.Text(),
                           FormatResult(hr).Text());
            }
        }
    };
    // Past this test a pair linked as kSame has either firstSync_ set or changes taken, and the
    // first branch below relies on that.
    if (link == Link::kSame && !firstSync_ && !taken.Any()) {
        // Nothing changed offline: the server's message is not opened, nothing else is written.
        recordInStep();
        LogInfo("%s: %s returned", prefix.Text(), SyncResultName(kSyncFinished));
        return kSyncFinished;
    }
    // Every other way reads or writes the server's message.
    if (OpenRemote(job) != 0) {
        LogWarning("%s: init failed; SyncDestroy returned", prefix.Text());
        return kSyncDestroy;  // the offline changes taken stay stored: nothing was saved
    }
    if (link == Link::kSame && !firstSync_) {
        result = upload() ? kSyncFinished : kSyncError;
        saveState = result == kSyncFinished;
    } else if (link != Link::kSame && taken.Any()) {
        // Linked to no server message, to another one (the server's was made again) or to one
        // that cannot be told: the offline changes must not be overwritten by a download. They go
        // up into this pair's message, which the offline message is then linked to; while the
        // link cannot be told the step is retried later.
        if (link == Link::kUnknown) {
            GiveBackOfflineChanges(&wrapper, taken.tags, taken.actions);
            result = kSyncError;
        } else if (!upload()) {
            result = kSyncError;
        } else if (const HRESULT hr =
                       LinkToRemoteObject(localMessage_.Get(), remoteEntryId_.Size(), remoteEntryId_.Data());
                   FAILED(hr)) {
            // The changes are up; the next step finds the link missing and nothing changed, and
            // downloads what it uploaded.
            LogError("%s: unable to set remote object entryid: %s; firstSync=%s", prefix.Text(),
                     FormatResult(hr).Text(), firstSync_ ? "yes" : "no");
            // saveState and result part here: the record of offline changes is updated although
            // the step reports an error, and recordInStep is left out.
            saveState = true;
            result = kSyncError;
        } else {
            LogDebug("%s: offline changes uploaded; remote object entryid rewritten", prefix.Text());
            saveState = true;
        }
    } else {
        // No offline change was taken on this path, so the download overwrites none: a first sync
        // with changes has lost firstSync_ above, and a pair not linked as kSame but with changes
        // went into the branch before. Despite its name the flag does not decide on the download;
        // it says whether the link must be written afterwards.
        const bool needDownload = link != Link::kSame;
        if (const HRESULT hr =
                SyncDownloadMsg(remoteMessage_, localMessage_, kSyncEverything, context, nullptr);
            FAILED(hr)) {
            LogWarning("%s: syncDownloadMessage failed: %s; needDownload=%s; firstSync=%s", prefix.Text(),
                       FormatResult(hr).Text(), needDownload ? "yes" : "no", firstSync_ ? "yes" : "no");
            result = kSyncError;
        } else {
            win32::CrashPoint("specialmsg.downloaded");
            bool saveFailed = false;
            // The link follows the download. Were it written first, a failed download would leave
            // a pair that looks linked and unchanged, and the next step could return kSyncFinished
            // with the old content.
            const HRESULT hr2 = needDownload ? LinkToRemoteObject(localMessage_.Get(), remoteEntryId_.Size(),
                                                                  remoteEntryId_.Data(), &saveFailed)
                                             : S_OK;
            if (FAILED(hr2)) {
                LogError(saveFailed ? "%s: unable to save changes to remote object entryid: %s; firstSync=%s"
                                    : "%s: unable to set remote object entryid: %s; firstSync=%s",
                         prefix.Text(), FormatResult(hr2).Text(), firstSync_ ? "yes" : "no");
                result = kSyncError;
            } else {
                LogDebug("%s: syncDownloadMessage succeeded; needDownload=%s; firstSync=%s", prefix.Text(),
                         needDownload ? "yes" : "no", firstSync_ ? "yes" : "no");
                // Cleared only now, so that a failed download or link leaves a first sync marked
                // as such for the next try.
                firstSync_ = false;
                saveState = true;
            }
        }
    }

    if (saveState) {
        // The stored record goes first, and the open wrappers drop theirs only when it has
        // succeeded. The held locks keep those wrappers off in between. A failure is logged
        // without changing `result`, but the server's key is then not recorded.
        if (const HRESULT hr = wrapper.SaveModProps(true); FAILED(hr)) {
            LogError("%s: unable to update modfied properties: %s", prefix.Text(), FormatResult(hr).Text());
        } else {
            for (const WrapperLock& lock : held.locks) {
                lock.Get()->ClearModifiedProps(false);
            }
            // The key says that both sides matched, so it is kept only after a finished step.
            if (result == kSyncFinished) {
                recordInStep();
            }
        }
    }
    LogInfo("%s: %s returned", prefix.Text(), SyncResultName(result));
    if (result == kSyncError || result == kSyncDestroy) {
        ReleaseMessages();
    }
    return result;
}

}  // namespace sorvan
