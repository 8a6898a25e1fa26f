// CMAPIFolder's operations on the messages inside a folder: copying, moving and deleting them.
#include <cstring>
#include <string>
#include <vector>

#include "mapi/common/backend/back_end.h"
#include "mapi/common/backend/message_set.h"
#include "mapi/common/contents/contents_table_data.h"
#include "mapi/msgstore/held_reference.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/server_folder.h"
#include "mapi/msgstore/server_message.h"
#include "mapi/msgstore/store_interfaces.h"
#include "mapi/msgstore/store_internal.h"
#include "mapi/msgstore/store_values.h"
#include "mapi/protocol/connection/connection_results.h"
#include "mapi/protocol/reply/fetch_props.h"
#include "mapi/runtime/mapi_profiler.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/prop_data.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/error.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

// The back end's DeleteMessages mode that expunges the listed messages.
constexpr ULONG kDeleteListed = 16;
// The server's \\Deleted flag in the back end's SetMessageFlags.
constexpr ULONG kFlagDeleted = 0x08;

// Every entry is a 36-byte identifier of a message: anything else in a list would be read past its
// end by the code that takes the UID and folder from fixed offsets.
bool AllMessageEntries(const ENTRYLIST& list) {
    if (list.cValues != 0 && list.lpbin == nullptr) {
        return false;
    }
    for (ULONG k = 0; k < list.cValues; ++k) {
        if (!IsStoreEntryIdSized(list.lpbin[k].cb, list.lpbin[k].lpb)) {
            return false;
        }
    }
    return true;
}

StoreEntryId EntryAt(const ENTRYLIST& list, ULONG k) {
    return CopyStoreEntryId(list.lpbin[k].lpb);
}

// The list's entries grouped by the folder holding them, in the order of their first appearance.
std::vector<std::vector<SBinary>> GroupBySourceFolder(const ENTRYLIST& list) {
    std::vector<DWORD> folders;
    std::vector<std::vector<SBinary>> groups;
    for (ULONG k = 0; k < list.cValues; ++k) {
        const DWORD folder = EntryAt(list, k).folderNumber;
        std::size_t slot = 0;
        while (slot < folders.size() && folders[slot] != folder) {
            ++slot;
        }
        if (slot == folders.size()) {
            folders.push_back(folder);
            groups.emplace_back();
        }
        groups[slot].push_back(list.lpbin[k]);
    }
    return groups;
}

// The Message-ID field of a message as the server lists it; empty when it has none or cannot be
// read.
std::string MessageIdOf(CBackEnd* backEnd, NamedPropCache* names, const StoreEntryId& message) {
    PropValueList props;
    if (FAILED(
            backEnd->OpenObject(kOpenInternal, message, names, &props, nullptr, nullptr, nullptr, false))) {
        return {};
    }
    const SPropValue* held = props.GetEntry(PR_INTERNET_MESSAGE_ID_W, nullptr);
    if (held == nullptr || PROP_TYPE(held->ulPropTag) != PT_UNICODE || held->Value.lpszW == nullptr) {
        return {};
    }
    return win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(held->Value.lpszW));
}

}  // namespace

HRESULT CMAPIFolder::CopyMessages(LPENTRYLIST lpMsgList, LPCIID lpInterface, LPVOID lpDestFolder,
                                  ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) {
    return RunMapiMethod(
        Generic(), "CMAPIFolder::CopyMessages", kProfileFldCopyMessages, MethodLock::kNone,
        [&]() -> HRESULT {
            if (lpMsgList == nullptr || lpDestFolder == nullptr || !AllMessageEntries(*lpMsgList)) {
                return MAPI_E_INVALID_PARAMETER;
            }
            return S_OK;
        },
        [&]() -> HRESULT {
            if ((ulFlags & MESSAGE_MOVE) != 0 && (Access() & MAPI_ACCESS_DELETE) == 0) {
                return E_ACCESSDENIED;
            }
            HeldReference<IMAPIFolder> destination;
            bool provider = false;
            CMAPIFolder* ours = SameStoreFolder(lpDestFolder, &destination, &provider);
            CBackEnd::ScopedLock lock(BackEnd());
            if (!provider && (ulFlags & MAPI_DECLINE_OK) != 0) {
                return MAPI_E_DECLINE_COPY;
            }
            if (ours == nullptr) {
                LPMAPISUP support = store_->Support();
                if (support == nullptr) {
                    return MAPI_E_NO_SUPPORT;
                }
                return support->CopyMessages(&IID_IMAPIFolder, static_cast<IMAPIFolder*>(this), lpMsgList,
                                             lpInterface, lpDestFolder, ulUIParam, lpProgress, ulFlags);
            }
            if (lpMsgList->cValues == 0) {
                return S_OK;
            }
            return CopyToOwnFolder(*lpMsgList, ours->EntryId(), ulUIParam, lpProgress, ulFlags);
        });
}

CMAPIFolder* CMAPIFolder::SameStoreFolder(LPVOID destination, HeldReference<IMAPIFolder>* held,
                                          bool* provider) {
    auto* asked = static_cast<IUnknown*>(destination);
    if (FAILED(asked->QueryInterface(IID_SORVAN_IMAPIFolder, reinterpret_cast<void**>(&held->object)))) {
        held->object = nullptr;
    }
    *provider = held->object != nullptr;
    auto* ours = static_cast<CMAPIFolder*>(held->object);
    // The provider's UID is the same for every store of this provider: only the destination's
    // own back end says whether this folder's server can copy there.
    return ours != nullptr && ours->BackEnd() == BackEnd() ? ours : nullptr;
}

HRESULT CMAPIFolder::CopyToOwnFolder(const ENTRYLIST& list, const StoreEntryId& target, ULONG_PTR ulUIParam,
                                     LPMAPIPROGRESS lpProgress, ULONG ulFlags) {
    // One server copy per source folder, so that the result can say what happened: the failure
    // itself when nothing was copied (reporting every failure as partial would tell the caller
    // that some mail moved when none did), MAPI_W_PARTIAL_COMPLETION when some was.
    HRESULT failure = S_OK;
    std::vector<SBinary> copied;
    for (const std::vector<SBinary>& group : GroupBySourceFolder(list)) {
        ENTRYLIST part{static_cast<ULONG>(group.size()), const_cast<SBinary*>(group.data())};
        MessageSet set;
        set.messages = &part;
        const HRESULT result = BackEnd()->CopyMessages(EntryId(), target, ulFlags, 0, &set);
        FreeDeadObjects(&set);
        if (SUCCEEDED(result)) {
            copied.insert(copied.end(), group.begin(), group.end());
            continue;
        }
        failure = SUCCEEDED(failure) ? result : failure;
        if (result != kConnectionLost) {
            break;
        }
        // The copy may have been done before the answer was lost: look for the copies rather
        // than report (and, for a move, keep) messages that were in fact copied.
        const std::size_t before = copied.size();
        FindCopiesByMessageId(group, target, &copied);
        if (copied.size() - before != group.size()) {
            break;
        }
    }
    const HRESULT outcome =
        copied.size() == list.cValues ? S_OK : (copied.empty() ? failure : MAPI_W_PARTIAL_COMPLETION);
    if ((ulFlags & MESSAGE_MOVE) == 0 || copied.empty()) {
        return outcome;
    }
    // A move gives up exactly the sources whose copies are known to exist. The deletion works on
    // our own copy of the entries: the caller's list may go with a notification's receiver.
    std::vector<StoreEntryId> entries(copied.size());
    for (std::size_t k = 0; k < copied.size(); ++k) {
        entries[k] = CopyStoreEntryId(copied[k].lpb);
        copied[k].lpb = reinterpret_cast<LPBYTE>(&entries[k]);
    }
    ENTRYLIST own{static_cast<ULONG>(copied.size()), copied.data()};
    const HRESULT deleted = DeleteListedMessages(own, ulUIParam, lpProgress, ulFlags & MESSAGE_DIALOG);
    return FAILED(deleted) ? deleted : outcome;
}

HRESULT CMAPIFolder::DeleteMessages(LPENTRYLIST lpMsgList, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress,
                                    ULONG ulFlags) {
    return RunMapiMethod(
        Generic(), "CMAPIFolder::DeleteMessages", kProfileFldDeleteMessages, MethodLock::kNone,
        [&]() -> HRESULT {
            if (lpMsgList == nullptr || !AllMessageEntries(*lpMsgList)) {
                return MAPI_E_INVALID_PARAMETER;
            }
            return S_OK;
        },
        [&]() -> HRESULT { return DeleteListedMessages(*lpMsgList, ulUIParam, lpProgress, ulFlags); });
}

// The body of DeleteMessages, which a move calls too: a failure's own code stays for
// GetLastError rather than becoming another method's MAPI_E_EXTENDED_ERROR.
HRESULT CMAPIFolder::DeleteListedMessages(const ENTRYLIST& list, ULONG_PTR uiParam, LPMAPIPROGRESS progress,
                                          ULONG flags) {
    if ((Access() & MAPI_ACCESS_DELETE) == 0) {
        return E_ACCESSDENIED;
    }
    if (list.cValues == 0) {
        return MAPI_W_PARTIAL_COMPLETION;
    }
    for (ULONG k = 1; k < list.cValues; ++k) {
        if (EntryAt(list, k).type != EntryAt(list, k - 1).type) {
            return MAPI_E_NO_SUPPORT;  // normal and associated messages are never mixed
        }
    }
    HeldReference<IMAPIProgress> dialog;
    if ((flags & MESSAGE_DIALOG) != 0 && progress == nullptr && store_->Support() != nullptr) {
        if (FAILED(store_->Support()->DoProgressDialog(uiParam, 1 | MAPI_TOP_LEVEL, &dialog.object))) {
            dialog.object = nullptr;
        }
    }
    CBackEnd::ScopedLock lock(BackEnd());
    const bool associated = (EntryAt(list, 0).type & kEntryIdAssociated) != 0;
    StoreEntryId folder = EntryId();
    folder.type = static_cast<BYTE>(MAPI_FOLDER | (associated ? kEntryIdAssociated : 0));
    // The server expunges only messages marked \\Deleted: without the mark the expunge
    // answers OK and deletes nothing, and a move would leave every message twice.
    for (std::vector<SBinary>& group : GroupBySourceFolder(list)) {
        ENTRYLIST part{static_cast<ULONG>(group.size()), group.data()};
        StoreEntryId holder = folder;
        holder.objectNumber = EntryAt(part, 0).folderNumber;
        const HRESULT marked = BackEnd()->SetMessageFlags(holder, &part, 1, kFlagDeleted);
        if (FAILED(marked)) {
            return marked;
        }
    }
    MessageSet set;
    set.messages = &list;
    set.openObjects = &store_->OpenObjects();
    set.deleteFlags = 1;
    HRESULT deleted = BackEnd()->DeleteMessages(folder, kDeleteListed, &set, false);
    FreeDeadObjects(&set);
    if (deleted == kConnectionLost) {
        // Expunging listed UIDs twice does no harm, while a cut expunge would leave the
        // deletion unknown; the back end reconnects for the second attempt.
        deleted = BackEnd()->DeleteMessages(folder, kDeleteListed, &set, false);
        FreeDeadObjects(&set);
    }
    // The message kept for its next opening may be one of these (gone from the server, or maybe
    // gone when the expunge failed): opened again before the server's push of the deletion came,
    // it would be handed out as if it were still there.
    store_->MessageCache().DropIfListed(&list);
    if (FAILED(deleted)) {
        return deleted;
    }
    for (ULONG k = 0; k < list.cValues; ++k) {
        const StoreEntryId message = EntryAt(list, k);
        store_->RaiseObjectEvent(fnevObjectDeleted, message, EntryId(), MAPI_MESSAGE, false, nullptr);
        const bool unread = !associated && ShowsUnread(message);
        (void)UpdateContents(ContentChange::kRemoved, associated, unread, message, nullptr, false);
    }
    SizedSPropTagArray<3> counts = {3, {PR_CONTENT_COUNT, PR_CONTENT_UNREAD, PR_ASSOC_CONTENT_COUNT}};
    store_->RaiseObjectEvent(fnevObjectModified, EntryId(), ParentId(), MAPI_FOLDER, false,
                             reinterpret_cast<LPSPropTagArray>(&counts));
    UpdateParentHierarchyRows();
    return S_OK;
}

// One without a Message-ID, or whose look-up fails, counts as not copied: its source is kept, so
// that it may exist twice but is never lost.
void CMAPIFolder::FindCopiesByMessageId(const std::vector<SBinary>& group, const StoreEntryId& target,
                                        std::vector<SBinary>* copied) {
    for (const SBinary& entry : group) {
        const std::string id =
            MessageIdOf(BackEnd(), store_->NamedProps(), *reinterpret_cast<const StoreEntryId*>(entry.lpb));
        ULONG uid = 0;
        if (!id.empty() && BackEnd()->FindMessageById(target, id.c_str(), &uid) == S_OK) {
            copied->push_back(entry);
        }
    }
}

bool CMAPIFolder::ShowsUnread(const StoreEntryId& message) {
    if (contents_ == nullptr) {
        return false;
    }
    BYTE key[8];
    std::memcpy(key, &message.objectNumber, 4);
    const DWORD folder = EntryId().objectNumber;
    std::memcpy(key + 4, &folder, 4);
    SPropValue index{};
    index.ulPropTag = PR_INSTANCE_KEY;
    index.Value.bin.cb = sizeof key;
    index.Value.bin.lpb = key;
    LPSRow row = nullptr;
    ULONG position = 0;
    if (FAILED(contents_->HrQueryRow(&index, &row, &position)) || row == nullptr) {
        return false;
    }
    bool unread = false;
    for (ULONG k = 0; k < row->cValues; ++k) {
        if (row->lpProps[k].ulPropTag == PR_MESSAGE_FLAGS) {
            unread = (row->lpProps[k].Value.l & MSGFLAG_READ) == 0;
        }
    }
    MAPIFreeBuffer(row);
    return unread;
}

// ---- Search criteria

HRESULT CMAPIFolder::SetSearchCriteria(LPSRestriction lpRestriction, LPENTRYLIST lpContainerList,
                                       ULONG ulSearchFlags) {
    return RunMapiMethod(
        Generic(), "CMAPIFolder::SetSearchCriteria", kProfileFldSetSearchCriteria, MethodLock::kNone,
        [&]() -> HRESULT { return S_OK; },
        [&]() -> HRESULT {
            CBackEnd::ScopedLock lock(BackEnd());
            if (!IsSearchFolder()) {
                return MAPI_E_NOT_INITIALIZED;
            }
            if ((ulSearchFlags & STOP_SEARCH) != 0) {
                // The folder counts as stopped whatever the server answered: the caller asked to stop.
                (void)BackEnd()->StopSearch(EntryId());
                typeWord_ |= kFolderSearchStopped;
                return RaiseFolderEvent(fnevSearchComplete, EntryId(), ParentId(), EntryId());
            }
            if (lpRestriction == nullptr) {
                return S_OK;
            }
            const HRESULT result =
                BackEnd()->SetSearchCriteria(EntryId(), lpRestriction, lpContainerList, ulSearchFlags);
            if (SUCCEEDED(result)) {
                typeWord_ &= ~(kFolderSearchStopped | kFolderSearchIdle);
            }
            return result;
        });
}

HRESULT CMAPIFolder::GetSearchCriteria(ULONG ulFlags, LPSRestriction* lppRestriction,
                                       LPENTRYLIST* lppContainerList, ULONG* lpulSearchState) {
    return RunMapiMethod(
        Generic(), "CMAPIFolder::GetSearchCriteria", kProfileFldGetSearchCriteria, MethodLock::kNone,
        [&]() -> HRESULT { return S_OK; },
        [&]() -> HRESULT {
            CBackEnd::ScopedLock lock(BackEnd());
            if (!IsSearchFolder()) {
                return MAPI_E_NOT_INITIALIZED;
            }
            return BackEnd()->GetSearchCriteria(EntryId(), ulFlags, lppRestriction, lppContainerList,
                                                lpulSearchState, false);
        });
}

// ---- Message status

HRESULT CMAPIFolder::GetMessageStatus(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags,
                                      ULONG* lpulMessageStatus) {
    return RunMapiMethod(
        Generic(), "CMAPIFolder::GetMessageStatus", kProfileFldGetMessageStatus, MethodLock::kNone,
        [&]() -> HRESULT { return lpulMessageStatus == nullptr ? MAPI_E_INVALID_PARAMETER : S_OK; },
        [&]() -> HRESULT {
            // The size is checked too: a shorter identifier would be read past its end.
            StoreEntryId message;
            if (!ReadEntryId(cbEntryID, lpEntryID, MAPI_MESSAGE, &message)) {
                return MAPI_E_INVALID_ENTRYID;
            }
            CBackEnd::ScopedLock lock(BackEnd());
            PropValueList props;
            const HRESULT opened =
                BackEnd()->OpenObject(ulFlags | kOpenInternal, message, store_->NamedProps(), &props, nullptr,
                                      nullptr, nullptr, false);
            if (FAILED(opened)) {
                return opened;
            }
            const SPropValue* status = props.GetEntry(PR_MSG_STATUS, nullptr);
            if (status == nullptr || PROP_TYPE(status->ulPropTag) != PT_LONG) {
                return MAPI_E_NOT_FOUND;
            }
            *lpulMessageStatus = status->Value.ul;
            return S_OK;
        });
}

HRESULT CMAPIFolder::SetMessageStatus(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulNewStatus,
                                      ULONG ulNewStatusMask, ULONG* lpulOldStatus) {
    return RunMapiMethod(
        Generic(), "CMAPIFolder::SetMessageStatus", kProfileFldSetMessageStatus, MethodLock::kNone,
        [&]() -> HRESULT { return lpEntryID == nullptr ? MAPI_E_INVALID_PARAMETER : S_OK; },
        [&]() -> HRESULT {
            CBackEnd::ScopedLock lock(BackEnd());
            ULONG type = 0;
            LPUNKNOWN object = nullptr;
            const HRESULT opened =
                store_->OpenEntry(cbEntryID, lpEntryID, nullptr, MAPI_MODIFY, &type, &object);
            if (FAILED(opened)) {
                return opened;
            }
            HeldReference<IUnknown> held;
            held.object = object;
            if (type != MAPI_MESSAGE) {
                return S_OK;
            }
            auto* message = static_cast<CMessage*>(static_cast<IMessage*>(object));
            const SPropValue* status = message->Props()->GetEntry(PR_MSG_STATUS, nullptr);
            if (status == nullptr || PROP_TYPE(status->ulPropTag) != PT_LONG) {
                return S_OK;
            }
            const ULONG old = status->Value.ul;
            if (lpulOldStatus != nullptr) {
                *lpulOldStatus = old;
            }
            if (ulNewStatusMask == 0) {
                return S_OK;
            }
            const ULONG updated = (ulNewStatus & ulNewStatusMask) | (old & ~ulNewStatusMask);
            if (updated == old) {
                return S_OK;
            }
            SPropValue value{};
            value.ulPropTag = PR_MSG_STATUS;
            value.Value.ul = updated;
            (void)message->Props()->Set(&value, kPropChanged);
            // A status that did not reach the server must not pass for a stored one.
            return message->SaveChanges(0);
        });
}

}  // namespace sorvan
