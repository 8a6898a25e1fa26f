// CMAPIFolder's read and follow-up marks (SetReadFlags, SetFlagStatus) and the steps the store's
// notification dispatch asks of an open folder: a subfolder's row added to or removed from the
// hierarchy tables, a new message's flags and class from its contents row, a search reported
// complete.
//
// SetReadFlags has two paths. The local one (SUPPRESS_RECEIPT alone, CLEAR_READ_FLAG, or the
// private kReadFlagsLocalOnly) changes the rows of the open contents table and the open messages
// in place; more than kReadFlagsBatch messages suspend the per-row table notifications and end
// with one TABLE_RELOAD. The other path marks messages that may owe a read receipt by opening
// each: the server names them in one search (unseen, with a Disposition-Notification-To field,
// without "$MDNSent"), and only those are opened; the others of the list take the local path (a
// second search, only when some of them have neither an open instance nor a loaded row with
// flags, names those of them unread on the server, so that the unread count follows them too).
// Unless the call asks for a receipt alone or for the local change alone, the server gets the
// read state of the whole list in one command, its UIDs written as ranges.
//
// SetFlagStatus changes the open instances of each message only: a message opened from the server
// for it would be released again with the change unsaved, at the price of a server request per
// message on the notification thread.
//
// Mends: a message deleted on the server lowers the unread count when its row showed it unread
// (the server's deletion does not say); an entry of the wrong size is refused (E_INVALIDARG) before any is read; the private
// local-only flag is not handed on to an open message, where the same bit means "leave the flags
// as they are" and would keep its read state stale; after a whole-folder call the unread count is
// the one the call sets (0, or the content count), not moved again by each row it changed.
// A call that lists the message the store keeps for its next opening (or names the whole folder)
// drops it: it would open again with the read state it had before the call.
#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "mapi/common/contents/contents_table_data.h"
#include "mapi/common/table/table_data.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/server_folder.h"
#include "mapi/msgstore/server_message.h"
#include "mapi/msgstore/store_internal.h"
#include "mapi/protocol/command/command_buffer.h"
#include "mapi/protocol/session/imap_text.h"
#include "mapi/runtime/mapi_profiler.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace {

// Lists longer than this put the contents table into a batch, reloaded once at the end.
constexpr std::size_t kReadFlagsBatch = 16;
// The SetFlagStatus flag asking for the "flagged" value of PR_FLAG_STATUS.
constexpr ULONG kFlagStatusSet = 0x4;
// The server's seen flag for the back end's SetMessageFlags.
constexpr ULONG kSeenFlag = 0x1;
// A UID set longer than this is not written into a search: the whole folder is searched and the
// answer narrowed here (a search command has a bound of its own).
constexpr std::size_t kSearchSetLimit = 8192;

struct BufferRelease {
    void operator()(void* buffer) const { MAPIFreeBuffer(buffer); }
};

bool IsMessageEntry(const SBinary& entry) {
    return IsStoreEntryIdSized(entry.cb, entry.lpb);
}

StoreEntryId EntryOf(const SBinary& entry) {
    return CopyStoreEntryId(entry.lpb);
}

SPropValue* FindValue(LPSRow row, ULONG tag) {
    for (ULONG k = 0; row != nullptr && k < row->cValues; ++k) {
        if (row->lpProps[k].ulPropTag == tag) {
            return &row->lpProps[k];
        }
    }
    return nullptr;
}

}  // namespace

HRESULT CMAPIFolder::SetFlagStatus(LPENTRYLIST messages, ULONG flags) {
    if (messages == nullptr || (messages->cValues != 0 && messages->lpbin == nullptr)) {
        return E_INVALIDARG;
    }
    CBackEnd::ScopedLock lock(BackEnd());
    HRESULT result = S_OK;
    OpenObjectList& open = store_->OpenObjects();
    for (ULONG k = 0; k < messages->cValues && SUCCEEDED(result); ++k) {
        if (!IsMessageEntry(messages->lpbin[k])) {
            result = MAPI_E_INVALID_ENTRYID;
            break;
        }
        StoreEntryId entry = EntryOf(messages->lpbin[k]);
        entry.type = static_cast<BYTE>(MAPI_MESSAGE | (entry.type & kEntryIdAssociated));
        // Only the open instances hold a follow-up state to change: one opened here just for this
        // would be released with the change unsaved, so it is not opened from the server at all.
        for (CGenericProp* found = open.FindByIds(entry, 0, nullptr); found != nullptr;) {
            auto* message = static_cast<CMessage*>(found);
            const SPropValue* held =
                !open.IsMarkedDeleted(found) && message->Props() != nullptr
                    ? message->Props()->GetEntry(PR_FLAG_STATUS, nullptr)
                    : nullptr;
            if (held != nullptr && PROP_TYPE(held->ulPropTag) == PT_LONG) {
                SPropValue value = *held;
                value.Value.l = (flags & kFlagStatusSet) != 0 ? (value.Value.l | kFlagStatusFlagged) : 0;
                if (message->Props()->Set(&value, kPropChanged) != 0) {
                    result = MAPI_E_NOT_ENOUGH_MEMORY;
                }
            }
            CGenericProp* next = open.FindByIds(entry, 1, found);
            open.Release(found);
            found = next;
        }
    }
    return FinishMapiMethod(Generic(), result);
}

HRESULT CMAPIFolder::SetReadFlags(LPENTRYLIST lpMsgList, ULONG_PTR, LPMAPIPROGRESS, ULONG ulFlags) {
    if (lpMsgList != nullptr) {
        if (lpMsgList->cValues != 0 && lpMsgList->lpbin == nullptr) {
            return FinishMapiMethod(Generic(), E_INVALIDARG);
        }
        for (ULONG k = 0; k < lpMsgList->cValues; ++k) {
            const SBinary& entry = lpMsgList->lpbin[k];
            if (!IsMessageEntry(entry) || (EntryOf(entry).type & kEntryIdAssociated) != 0) {
                return FinishMapiMethod(Generic(), E_INVALIDARG);
            }
        }
    }
    const ULONG flags = ulFlags & ~static_cast<ULONG>(MAPI_DEFERRED_ERRORS);
    CBackEnd::ScopedLock lock(BackEnd());
    bool changed = false;
    const bool local = ((flags & kSuppressReceipt) != 0 && (flags & kGenerateReceiptOnly) == 0) ||
                       (flags & (kClearReadFlag | kReadFlagsLocalOnly)) != 0;
    HRESULT result = local ? SetReadFlagsLocally(lpMsgList, flags, &changed)
                           : SetReadFlagsByMessage(lpMsgList, flags, &changed);
    if ((flags & (kGenerateReceiptOnly | kReadFlagsLocalOnly)) == 0) {
        result = BackEnd()->SetMessageFlags(EntryId(), lpMsgList, (flags & kClearReadFlag) != 0 ? 0 : 1, kSeenFlag);
    }
    // The message the store keeps for its next opening holds the read state it was opened with:
    // one of the list (or of the folder) would open again as it was before the call.
    store_->MessageCache().DropIfListed(lpMsgList);
    if (changed) {
        UpdateParentHierarchyRows();
        SizedSPropTagArray<1> unread{1, {PR_CONTENT_UNREAD}};
        store_->RaiseObjectEvent(fnevObjectModified, EntryId(), ParentId(), MAPI_FOLDER, false,
                                 unread.AsTagArray());
    }
    return FinishMapiMethod(Generic(), result);
}

HRESULT CMAPIFolder::SetReadFlagsLocally(LPENTRYLIST messages, ULONG flags, bool* changed) {
    std::vector<std::uint32_t> uids;
    if (contents_ != nullptr) {
        HRESULT loaded = contents_->LoadUids(false);
        if (FAILED(loaded)) {
            return loaded;
        }
        if (messages == nullptr) {
            CMTableData::ScopedLock held(contents_);
            const UidArray& base = *contents_->BaseList();
            for (std::size_t k = 0; k < base.Size(); ++k) {
                uids.push_back(base.GetAt(k));
            }
        } else {
            for (ULONG k = 0; k < messages->cValues; ++k) {
                uids.push_back(EntryOf(messages->lpbin[k]).objectNumber);
            }
        }
    }
    return ApplyReadStateLocally(uids, messages == nullptr, flags, nullptr, changed);
}

HRESULT CMAPIFolder::ApplyReadStateLocally(const std::vector<std::uint32_t>& uids, bool wholeFolder,
                                           ULONG flags, std::vector<std::uint32_t>* unlisted,
                                           bool* changed) {
    const bool clear = (flags & kClearReadFlag) != 0;
    // An open message is told the read state itself: the local-only bit means something else to it.
    const ULONG messageFlags =
        (flags & ~(kReadFlagsLocalOnly | kClearRnPending | kClearNrnPending)) | kSuppressReceipt;
    bool batch = false;
    if (contents_ != nullptr) {
        batch = uids.size() > kReadFlagsBatch;
        if (batch) {
            contents_->BeginBatch();
        } else {
            contents_->SetLocalPlacement();
        }
    }
    StoreEntryId message = EntryId();
    message.type = MAPI_MESSAGE;
    message.folderNumber = EntryId().objectNumber;
    message.attachmentNumber = 0;
    HRESULT result = S_OK;
    for (std::size_t k = 0; k < uids.size() && SUCCEEDED(result); ++k) {
        message.objectNumber = uids[k];
        CGenericProp* open = store_->OpenObjects().FindByIds(message, 0, nullptr);
        if (open != nullptr) {
            if (!store_->OpenObjects().IsMarkedDeleted(open)) {
                (void)static_cast<CMessage*>(open)->ApplyReadFlag(messageFlags, false);
            }
            store_->OpenObjects().Release(open);
            continue;
        }
        LPSRow found = nullptr;
        HRESULT queried = MAPI_E_NOT_FOUND;
        if (contents_ != nullptr) {
            InstanceKeyValue key(uids[k], EntryId().objectNumber);
            queried = contents_->HrQueryRow(&key.value, &found, nullptr);
        }
        std::unique_ptr<SRow, BufferRelease> heldRow(found);
        if (queried == MAPI_E_NOT_FOUND) {
            // No row to change; the server is asked whether the message was unread, so that the
            // count follows it all the same.
            if (unlisted != nullptr && !clear) {
                unlisted->push_back(uids[k]);
            }
            continue;
        }
        if (FAILED(queried)) {
            result = queried;
            break;
        }
        SPropValue* messageFlagsValue = FindValue(found, PR_MESSAGE_FLAGS);
        if (messageFlagsValue == nullptr) {
            // A placeholder row: the server's word moves the count, as for a row not loaded.
            if (unlisted != nullptr && !clear) {
                unlisted->push_back(uids[k]);
            }
            continue;
        }
        const LONG old = messageFlagsValue->Value.l;
        messageFlagsValue->Value.l = clear ? (old & ~MSGFLAG_READ) : (old | MSGFLAG_READ);
        if (messageFlagsValue->Value.l == old) {
            continue;
        }
        result = contents_->HrModifyRow(found);
        if (SUCCEEDED(result)) {
            *changed = true;
            result = UpdateContents(clear ? ContentChange::kNowUnread : ContentChange::kNowRead, false, clear,
                                    message, nullptr, false);
        }
    }
    if (wholeFolder && Props() != nullptr) {
        // The whole folder is read (or unread) now, whatever each row's update moved.
        SPropValue unread{};
        unread.ulPropTag = PR_CONTENT_UNREAD;
        const SPropValue* count = Props()->GetEntry(PR_CONTENT_COUNT, nullptr);
        unread.Value.l = clear && count != nullptr && PROP_TYPE(count->ulPropTag) == PT_LONG ? count->Value.l : 0;
        (void)Props()->Set(&unread, 0);
        PropagatePropsToTwins();
        *changed = true;
    }
    if (contents_ != nullptr) {
        if (batch) {
            contents_->EndBatch();
            const HRESULT reloaded = contents_->NotifyReload();
            result = SUCCEEDED(result) ? reloaded : result;
        } else {
            contents_->ClearLocalPlacement();
        }
    }
    return result;
}

HRESULT CMAPIFolder::SetReadFlagsByMessage(LPENTRYLIST messages, ULONG flags, bool* changed) {
    // The messages of this folder go by UID; an entry of another folder is opened as it is.
    std::vector<std::uint32_t> uids;
    std::vector<std::vector<BYTE>> elsewhere;
    if (messages != nullptr) {
        for (ULONG k = 0; k < messages->cValues; ++k) {
            const StoreEntryId entry = EntryOf(messages->lpbin[k]);
            if (entry.owner == 0) {
                continue;
            }
            if (entry.owner == EntryId().owner && entry.folderNumber == EntryId().objectNumber) {
                uids.push_back(entry.objectNumber);
            } else {
                elsewhere.emplace_back(messages->lpbin[k].lpb, messages->lpbin[k].lpb + kStoreEntryIdSize);
            }
        }
    } else {
        if (contents_ == nullptr) {
            // The folder's UIDs come with its contents table data, which stays with the folder.
            LPMAPITABLE view = nullptr;
            const HRESULT opened = GetContentsTable(0, &view);
            if (FAILED(opened)) {
                return opened;
            }
            view->Release();
        }
        const HRESULT loaded = contents_->LoadUids(false);
        if (FAILED(loaded)) {
            return loaded;
        }
        CMTableData::ScopedLock held(contents_);
        const UidArray& base = *contents_->BaseList();
        for (std::size_t k = 0; k < base.Size(); ++k) {
            uids.push_back(base.GetAt(k));
        }
    }
    std::vector<std::uint32_t> sorted = uids;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());

    // Which of `set` (sorted) match the search keys: the server's word; false when the search
    // failed.
    const auto search = [&](const std::vector<std::uint32_t>& set, const char* keys,
                            std::unordered_set<std::uint32_t>* out) {
        CommandBuffer command;
        command.Init();
        command.Append(" UID SEARCH ");
        if (set.size() != sorted.size() || messages != nullptr) {
            CommandBuffer text;
            text.Init();
            AppendUidSet(&text, set);
            if (text.Length() <= kSearchSetLimit) {
                command.Append("UID ").AppendBytes(ByteSpan(text.Text())).AppendChar(' ');
            }
        }
        command.Append(keys).AppendCRLF();
        UidArray found;
        const HRESULT searched = BackEnd()->Search(EntryId(), command, &found);
        if (FAILED(searched)) {
            return false;
        }
        for (const std::uint32_t uid : found.Stored()) {
            if (std::binary_search(set.begin(), set.end(), uid)) {
                out->insert(uid);
            }
        }
        return true;
    };
    // The message of this folder with UID `uid`, as an entry to open.
    const auto entryOf = [&](std::uint32_t uid) {
        StoreEntryId message = EntryId();
        message.type = MAPI_MESSAGE;
        message.folderNumber = EntryId().objectNumber;
        message.attachmentNumber = 0;
        message.objectNumber = uid;
        const auto* bytes = reinterpret_cast<const BYTE*>(&message);
        return std::vector<BYTE>(bytes, bytes + kStoreEntryIdSize);
    };
    // Each entry opened and marked by the message itself (a receipt sent when it owes one).
    HRESULT result = S_OK;
    const auto openAndMark = [&](std::vector<std::vector<BYTE>>& entries) {
        for (std::vector<BYTE>& entry : entries) {
            ULONG type = 0;
            LPUNKNOWN object = nullptr;
            const HRESULT opened = store_->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(entry.data()),
                                                     nullptr, MAPI_MODIFY, &type, &object);
            if (FAILED(opened) || type != MAPI_MESSAGE ||
                FAILED(static_cast<CMessage*>(static_cast<IMessage*>(object))->ApplyReadFlag(flags, false))) {
                result = MAPI_W_PARTIAL_COMPLETION;
            } else {
                *changed = true;
            }
            if (object != nullptr) {
                object->Release();
            }
        }
    };

    // Which messages may owe a receipt: the server's word, one search. A failed search leaves
    // every message to the opening path, as if all might owe one.
    std::unordered_set<std::uint32_t> owing;
    const bool known = !sorted.empty() &&
                       search(sorted, "UNSEEN UNKEYWORD $MDNSent HEADER Disposition-Notification-To \"\"", &owing);

    // Those that may owe a receipt, and the entries of other folders, are opened and marked one
    // by one.
    for (const std::uint32_t uid : uids) {
        if (!known || owing.contains(uid)) {
            elsewhere.push_back(entryOf(uid));
        }
    }
    openAndMark(elsewhere);
    if (!known) {
        return result;
    }
    // The rest owe nothing: their rows, counts and open instances change here, as the local
    // path changes them.
    std::vector<std::uint32_t> rest;
    rest.reserve(uids.size());
    for (const std::uint32_t uid : uids) {
        if (!owing.contains(uid)) {
            rest.push_back(uid);
        }
    }
    // A message of the list without an open instance whose row is not loaded, or holds no flags
    // (an entry-identifier view's placeholder), moves the unread count when the server says it
    // was unread (a whole-folder call sets the count itself): one more search, only for them.
    std::vector<std::uint32_t> unlisted;
    const HRESULT local =
        ApplyReadStateLocally(rest, messages == nullptr, flags, messages != nullptr ? &unlisted : nullptr, changed);
    if (FAILED(local)) {
        return local;
    }
    if (unlisted.empty()) {
        return result;
    }
    std::sort(unlisted.begin(), unlisted.end());
    unlisted.erase(std::unique(unlisted.begin(), unlisted.end()), unlisted.end());
    std::unordered_set<std::uint32_t> unread;
    if (!search(unlisted, "UNSEEN", &unread)) {
        // Without the server's word each of them is opened and marked by itself, as a failed
        // search leaves them to.
        std::vector<std::vector<BYTE>> entries;
        entries.reserve(unlisted.size());
        for (const std::uint32_t uid : unlisted) {
            entries.push_back(entryOf(uid));
        }
        openAndMark(entries);
        return result;
    }
    StoreEntryId message = EntryId();
    message.type = MAPI_MESSAGE;
    message.folderNumber = EntryId().objectNumber;
    message.attachmentNumber = 0;
    for (const std::uint32_t uid : unlisted) {
        if (unread.contains(uid)) {
            message.objectNumber = uid;
            *changed = true;
            const HRESULT counted = UpdateContents(ContentChange::kNowRead, false, false, message, nullptr, false);
            if (FAILED(counted)) {
                return counted;
            }
        }
    }
    return result;
}

void CMAPIFolder::RemoveSubfolderRow(const StoreEntryId& folder) {
    CBackEnd::ScopedLock lock(BackEnd());
    InstanceKeyValue key(folder.objectNumber, folder.owner);
    for (CTableData* table : hierarchy_) {
        if (table != nullptr) {
            (void)table->HrDeleteRow(&key.value);
        }
    }
}

bool CMAPIFolder::HasSubfolderRow(const StoreEntryId& folder, bool* tables) {
    CBackEnd::ScopedLock lock(BackEnd());
    *tables = false;
    InstanceKeyValue key(folder.objectNumber, folder.owner);
    for (CTableData* table : hierarchy_) {
        if (table == nullptr) {
            continue;
        }
        *tables = true;
        LPSRow row = nullptr;
        if (SUCCEEDED(table->HrQueryRow(&key.value, &row, nullptr)) && row != nullptr) {
            MAPIFreeBuffer(row);
            return true;
        }
    }
    return false;
}

HRESULT CMAPIFolder::ReloadHierarchyTables() {
    CBackEnd::ScopedLock lock(BackEnd());
    HRESULT result = S_OK;
    bool reloaded = false;
    for (std::size_t slot = 0; slot < hierarchy_.size() && SUCCEEDED(result); ++slot) {
        CTableData* table = hierarchy_[slot];
        if (table == nullptr) {
            continue;
        }
        // The flags the slot's table data was made for (GetHierarchyTable).
        const ULONG flags = ((slot & 1) != 0 ? CONVENIENT_DEPTH : 0) |
                            ((slot & 2) != 0 ? kHierarchyWithoutPropSets : 0) | MAPI_UNICODE;
        CTableData* fresh = nullptr;
        result = BackEnd()->GetTable(kTableHierarchy, flags, EntryId(), nullptr, nullptr, nullptr,
                                     store_->NamedProps(), &fresh);
        if (FAILED(result)) {
            // The old rows stay: a list that misses a change beats an empty one.
            break;
        }
        ULONG deleted = 0;
        result = table->HrDeleteRows(TAD_ALL_ROWS, nullptr, &deleted);
        reloaded = true;
        for (ULONG position = 0; SUCCEEDED(result); ++position) {
            LPSRow row = nullptr;
            result = fresh->HrEnumRow(position, &row);
            std::unique_ptr<SRow, BufferRelease> held(row);
            if (FAILED(result) || row == nullptr) {
                break;
            }
            result = table->HrModifyRow(row);
        }
        fresh->Release();
    }
    if (reloaded) {
        // The listed folders are watched: the set follows the new rows.
        store_->WatchedFolderChanged();
    }
    return result;
}

HRESULT CMAPIFolder::AddSubfolderRow(const StoreEntryId& folder, const PropValueList& props) {
    CBackEnd::ScopedLock lock(BackEnd());
    if (Props() != nullptr) {
        SPropValue subfolders{};
        subfolders.ulPropTag = PR_SUBFOLDERS;
        subfolders.Value.b = TRUE;
        (void)Props()->Set(&subfolders, 0);
    }
    HRESULT result = S_OK;
    for (CTableData* table : hierarchy_) {
        if (table != nullptr) {
            const HRESULT added = BackEnd()->UpdateTableRow(kTableHierarchy, Access(), EntryId(), folder, props,
                                                            &rowBuffer_, &rowCapacity_, table, FolderType());
            result = SUCCEEDED(result) ? added : result;
        }
    }
    return result;
}

bool CMAPIFolder::ListedAsGone(const StoreEntryId& message) {
    CBackEnd::ScopedLock lock(BackEnd());
    if (contents_ == nullptr) {
        return false;
    }
    CMTableData::ScopedLock held(contents_);
    return !contents_->BaseList()->Contains(message.objectNumber);
}

bool CMAPIFolder::NewMailDetails(const StoreEntryId& message, ULONG* flags, std::string* messageClass) {
    CBackEnd::ScopedLock lock(BackEnd());
    if (contents_ == nullptr) {
        return false;
    }
    InstanceKeyValue key(message.objectNumber, EntryId().objectNumber);
    LPSRow found = nullptr;
    if (FAILED(contents_->HrQueryRow(&key.value, &found, nullptr))) {
        return false;
    }
    std::unique_ptr<SRow, BufferRelease> held(found);
    const SPropValue* messageFlags = FindValue(found, PR_MESSAGE_FLAGS);
    const SPropValue* wide = FindValue(found, PR_MESSAGE_CLASS_W);
    const SPropValue* narrow = FindValue(found, PR_MESSAGE_CLASS_A);
    if (messageFlags == nullptr || (messageClass != nullptr && wide == nullptr && narrow == nullptr)) {
        return false;
    }
    *flags = static_cast<ULONG>(messageFlags->Value.l);
    if (messageClass == nullptr) {
        return true;
    }
    std::string text;
    if (wide != nullptr && wide->Value.lpszW != nullptr) {
        // US-ASCII: anything beyond it becomes '?'.
        for (const WCHAR* c = wide->Value.lpszW; *c != 0; ++c) {
            text.push_back(*c < 0x80 ? static_cast<char>(*c) : '?');
        }
    } else if (narrow != nullptr && narrow->Value.lpszA != nullptr) {
        for (const char* c = narrow->Value.lpszA; *c != 0; ++c) {
            text.push_back(static_cast<unsigned char>(*c) < 0x80 ? *c : '?');
        }
    }
    *messageClass = std::move(text);
    return true;
}

void CMAPIFolder::MarkSearchComplete() {
    CBackEnd::ScopedLock lock(BackEnd());
    if (IsSearchFolder()) {
        typeWord_ |= kFolderSearchIdle;
    }
}

}  // namespace sorvan
