// The folder wrapper's message operations: CreateMessage, CopyMessages (copy and move),
// DeleteMessages, SetReadFlags and EmptyFolder. Each works on the local store first and records
// what the synchroniser repeats on the server later: the server entry IDs of the messages this
// folder lost (its removed-entries record), the subfolders it lost (the store's record), the
// read-state changes, and change reports. The server folder is used directly only for messages
// known by their server entry IDs alone, for folders of other users and for other stores.
//
// The removed-entries record is written BEFORE the local store removes anything: a stop between
// the two leaves a record of a message that is still there, which the synchroniser drops when it
// finds the message locally, never a message gone without its record (the server copy would come
// back with the next download). When the local step fails, the records of what is still there
// are taken out again.
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "mapi/offline/folder_wrapper.h"
#include "mapi/offline/folder_wrapper_frame.h"
#include "mapi/offline/message_wrapper.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/offline/read_flag_records.h"
#include "mapi/protocol/runtime/msg_store_sync.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/error_names.h"
#include "mapi/values/entry_id_list.h"
#include "mapi/values/entry_list_of.h"
#include "mapi/values/interface_ptr.h"
#include "mapi/values/mapi_folder_ptr.h"
#include "mapi/values/mapi_prop_ptr.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/validate.h"

namespace sorvan {

namespace {

using folder_wrapper::Prefix;
using folder_wrapper::ReadBinary;
using Bytes = std::vector<BYTE>;

// The contents table is read this many rows at a time.
constexpr LONG kTableBatch = 256;

// A null pointer gives an empty vector whatever count came with it, so callers test only for
// empty(). The bytes are copied, which lets the result outlive the MAPI buffer or row set it was
// read from.
Bytes BytesOf(const SBinary& bin) {
    return bin.lpb != nullptr ? Bytes(bin.lpb, bin.lpb + bin.cb) : Bytes();
}

// A 36-byte server entry ID as the server store knows it: bytes 4 to 19 are its provider's UID,
// whatever the caller's copy held (the wrapper store shows its own there).
Bytes ServerForm(const SBinary& bin) {
    // Only an ID of exactly kStoreEntryIdSize bytes is rewritten; one of another length comes back
    // unchanged. The bytes before offset 4 and after offset 19 stay the caller's, so the ID still
    // names the same object.
    Bytes id = BytesOf(bin);
    if (id.size() == kStoreEntryIdSize) {
        std::memcpy(id.data() + 4, kStoreProviderUid.ab, sizeof kStoreProviderUid.ab);
    }
    return id;
}

// Whether both entry IDs name objects of one store (the UID in bytes 4 to 19).
bool SameStore(const Bytes& first, const Bytes& second) {
    // The length tests come first because the comparison reads up to byte 19. An ID of 19 bytes or
    // fewer matches nothing, not even itself, so CopyMessages would treat such a destination as
    // another store.
    return first.size() > 19 && second.size() > 19 &&
           std::memcmp(first.data() + 4, second.data() + 4, 16) == 0;
}

// The object of `entryId` opened through `container` (a folder or a store), or null.
template <class Opener>
LPMAPIPROP OpenIn(Opener* opener, const Bytes& entryId, ULONG flags) {
    // A null opener, an empty ID, a failed open and a success without an object all end as null,
    // so callers have one case to handle. On success the caller owns one reference and must
    // release it.
    if (opener == nullptr || entryId.empty()) {
        return nullptr;
    }
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    // OpenEntry takes a non-const ID, hence the const_cast. The null interface asks for the
    // object's standard interface, and for messages and folders that derives from IMAPIProp, on
    // which the cast of the result below rests.
    if (FAILED(opener->OpenEntry(static_cast<ULONG>(entryId.size()),
                                 reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(entryId.data())), nullptr,
                                 flags, &type, &object)) ||
        object == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<LPMAPIPROP>(object);
}

// Existence test used after a local step has failed: an object that opens is taken as still there.
// The open can fail for other reasons too, and then the object counts as gone and its record
// stays.
template <class Opener>
bool Opens(Opener* opener, const Bytes& entryId) {
    LPMAPIPROP object = OpenIn(opener, entryId, 0);
    if (object == nullptr) {
        return false;
    }
    object->Release();
    return true;
}

// The server entry ID a local object records for its server copy (empty: none).
template <class Opener>
Bytes RemoteIdOf(Opener* opener, const Bytes& entryId) {
    // An object that cannot be opened and one without a recorded server ID give the same empty
    // result. Callers treat both as having no server copy that would need a record.
    LPMAPIPROP object = OpenIn(opener, entryId, 0);
    if (object == nullptr) {
        return {};
    }
    Bytes remote = ReadBinary(object, PR_REMOTE_OBJECT_ENTRYID);
    object->Release();
    return remote;
}

}  // namespace

// ---- The record of what this folder lost

HRESULT CMAPIFolderWrapper::RecordRemoved(const std::vector<Bytes>& ids, std::vector<Bytes>* added) {
    // `added` ends up holding only the IDs that this call put into the record, so that a rollback
    // leaves older records alone. With ids {A, B} and A already recorded, `added` is {B}, and
    // undoing the call takes out B only.
    added->clear();
    if (ids.empty()) {
        return S_OK;
    }
    // The wrapper whose record takes the IDs: the one open last on this folder (all share it).
    ProfileContext* context = Context();
    GenericWrapper* target = this;
    std::vector<WrapperRef> open;
    if (context != nullptr) {
        context->GetOpenObjects(OfflineEntryIdSize(), OfflineEntryIdBytes(), &open);
        if (!open.empty()) {
            target = open.front().Get();
        }
    }
    EntryIdList list;
    for (const Bytes& id : ids) {
        // The record does not change during this loop, so an ID given twice lands in `added`
        // twice. That does no harm: when it is undone, the second removal may answer
        // MAPI_E_NOT_FOUND, which UnrecordRemoved accepts.
        if (!target->HasOfflineRmEntry(static_cast<ULONG>(id.size()), id.data())) {
            added->push_back(id);
        }
        // A collision only means that the list already holds this ID. On any other failure nothing
        // has been recorded yet, so `added` is cleared and there is nothing to undo.
        if (const HRESULT hr = list.Add(static_cast<ULONG>(id.size()), id.data());
            FAILED(hr) && hr != MAPI_E_COLLISION) {
            added->clear();
            return hr;
        }
    }
    HRESULT hr = S_OK;
    if (context != nullptr) {
        // With a profile context the whole list goes through it in one call, to the wrapper that
        // holds the shared record. Without one, this wrapper adds the IDs itself and then saves.
        hr = context->ApplyToOpenObject(this, list, true);
    } else {
        for (const Bytes& id : ids) {
            if (hr = AddOfflineRmEntry(static_cast<ULONG>(id.size()), id.data()); FAILED(hr)) {
                break;
            }
        }
        // The save runs only when every ID was added. After a break the failure stays in hr and
        // passes through to the rollback below.
        hr = SUCCEEDED(hr) ? SaveOfflineRmEntries() : hr;
    }
    if (FAILED(hr)) {
        // Nothing may stay half recorded in memory: the next save would write it.
        UnrecordRemoved("", *added);
        // The rollback has already been tried, so the caller gets an empty list and does not undo
        // the same IDs again.
        added->clear();
    }
    return hr;
}

// Takes IDs out of the removed-entries record again, as far as that works: it returns nothing,
// because its callers are already reporting another failure. An ID that is not in the record is no
// error. An empty prefix keeps it silent, which RecordRemoved uses for its own rollback.
void CMAPIFolderWrapper::UnrecordRemoved(const char* prefix, const std::vector<Bytes>& ids) {
    if (ids.empty()) {
        return;
    }
    ProfileContext* context = Context();
    for (const Bytes& id : ids) {
        const auto size = static_cast<ULONG>(id.size());
        const HRESULT hr = context != nullptr
                               ? context->RemoveOfflineRmEntryFromOpenObject(this, size, id.data())
                               : RemoveOfflineRmEntry(size, id.data());
        if (FAILED(hr) && hr != MAPI_E_NOT_FOUND && prefix[0] != '\0') {
            LogError("%s: unable to take the record of REID=%08X out: %s", prefix,
                     HashEntryId(size, id.data()), FormatResult(hr).Text());
        }
    }
    // Saved once after the loop, even when single removals failed, so that those which worked are
    // kept. The save goes the same way as the removals: through the context when there is one,
    // else through this wrapper.
    const HRESULT saved =
        context != nullptr ? context->SaveOfflineRmEntriesOfOpenObject(this) : SaveOfflineRmEntries();
    if (FAILED(saved) && prefix[0] != '\0') {
        LogError("%s: unable to save the removed entries: %s", prefix, FormatResult(saved).Text());
    }
}

// Cleans up after a local move or delete that failed, perhaps half way. localIds and remoteIds run
// in parallel, and `added` is what RecordRemoved reported. If three messages were recorded and
// only the second still opens, its record alone is taken out; the other two are gone locally and
// the server must still hear of them.
void CMAPIFolderWrapper::UnrecordStillPresent(const char* prefix, const std::vector<Bytes>& localIds,
                                              const std::vector<Bytes>& remoteIds,
                                              const std::vector<Bytes>& added) {
    std::vector<Bytes> present;
    for (std::size_t i = 0; i < localIds.size() && i < remoteIds.size(); ++i) {
        // A message without a server ID was not recorded, so it is skipped before the costlier
        // open. One that no longer opens through this folder has left it and keeps its record.
        if (remoteIds[i].empty() || !Opens(offline_.Get(), localIds[i])) {
            continue;
        }
        for (const Bytes& id : added) {
            // Searching `added` and not the whole record protects entries from earlier calls. The
            // ID pushed is the one from `added`, which is the form that was recorded.
            if (CompareStoreEntryIds(static_cast<ULONG>(id.size()), id.data(),
                                     static_cast<ULONG>(remoteIds[i].size()), remoteIds[i].data()) == 0) {
                present.push_back(id);
                break;
            }
        }
    }
    UnrecordRemoved(prefix, present);
}

// Tells the synchroniser, message by message, that these local IDs are gone from this folder,
// whose own ID goes along as the last pair of arguments. Callers use it only once the local store
// has removed them. Without a profile context there is no synchroniser to tell.
void CMAPIFolderWrapper::ReportRemovedMessages(const std::vector<Bytes>& offlineIds) {
    ProfileContext* context = Context();
    if (context == nullptr) {
        return;
    }
    for (const Bytes& id : offlineIds) {
        context->Synchroniser()->OfflineObjChanged(OfflineChange::kDeleted, static_cast<ULONG>(id.size()),
                                                   id.data(), OfflineEntryIdSize(), OfflineEntryIdBytes());
    }
}

// ---- CreateMessage

HRESULT CMAPIFolderWrapper::CreateMessage(LPCIID lpInterface, ULONG ulFlags, LPMESSAGE* lppMessage) {
    Frame frame(this, kCreateMessage);
    SORVAN_FOLDER_PREFIX("FldCreateMessage(flags=%08X)", static_cast<unsigned>(ulFlags));
    SORVAN_FOLDER_LIVE();
    SORVAN_FOLDER_ACCESS(FrameOf(kCreateMessage).access);
    if (lppMessage == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lppMessage = nullptr;
    SetLastErrorSource(ErrorSource::kOffline);
    LPMESSAGE created = nullptr;
    // The message is made in the local store alone; neither the server nor any record is touched
    // here. A success code without an object is turned into MAPI_E_CALL_FAILED below, so the
    // caller does not get S_OK with a null pointer.
    const HRESULT hr = offline_.Get()->CreateMessage(lpInterface, ulFlags, &created);
    if (FAILED(hr) || created == nullptr) {
        LogError("%s: unable to create offline message: %s", prefix.Text(),
                 FormatResult(FAILED(hr) ? hr : MAPI_E_CALL_FAILED).Text());
        return FAILED(hr) ? hr : MAPI_E_CALL_FAILED;
    }
    // The message wrapper records the new message and reports it at its first save.
    CMessageWrapper* wrapper = CMessageWrapper::Create(created, owner_, static_cast<ULONG>(entryId_.size()),
                                                       entryId_.data(), true, owned_);
    if (wrapper == nullptr) {
        LogError("%s: unable to create offline message: %s", prefix.Text(),
                 FormatResult(MAPI_E_NOT_ENOUGH_MEMORY).Text());
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    *lppMessage = wrapper;
    LogInfo("%s: message created", prefix.Text());
    // The local store's own code is returned and not a plain S_OK, so a success code with extra
    // meaning reaches the caller.
    return hr;
}

// ---- CopyMessages

HRESULT CMAPIFolderWrapper::SortMessages(const char* prefix, LPENTRYLIST list, std::vector<Bytes>* offline,
                                         std::vector<Bytes>* remoteOnly) {
    // Splits the caller's list by where the work must be done. Take three entries: a 36-byte
    // server ID with a local counterpart, a 36-byte one without, and a local ID of another length.
    // `offline` then gets the mapped first and the third, `remoteOnly` the second. A null list
    // gives two empty vectors and S_OK.
    ProfileContext* context = Context();
    for (ULONG i = 0; list != nullptr && i < list->cValues; ++i) {
        const SBinary& bin = list->lpbin[i];
        if (bin.cb == kStoreEntryIdSize && bin.lpb != nullptr) {
            // The lookup and the server folder both need the server provider's UID in the ID, so
            // it is normalised before either sees it.
            Bytes server = ServerForm(bin);
            ULONG size = 0;
            BYTE* mapped = nullptr;
            if (context != nullptr &&
                SUCCEEDED(context->ServerToOfflineEntryId(kStoreEntryIdSize, server.data(), &size, &mapped,
                                                          nullptr)) &&
                mapped != nullptr) {
                offline->emplace_back(mapped, mapped + size);
            } else {
                // No local counterpart is known, or there is no context to ask. Only the server
                // folder can handle this message.
                remoteOnly->push_back(std::move(server));
            }
            // The mapped ID was copied into `offline` above, so its buffer can go. It may still be
            // null here, which MAPIFreeBuffer accepts.
            MAPIFreeBuffer(mapped);
        } else if (bin.lpb != nullptr && bin.cb != 0) {
            // An ID of any other length is taken to be a local one without opening it. If it names
            // nothing, the local store's own call will say so.
            offline->push_back(BytesOf(bin));
        } else {
            // One empty or null entry fails the whole request. The vectors may be partly filled by
            // then, so callers must return without using them; up to that point no message has
            // been touched.
            LogError("%s: unable to build entryid list: %s", prefix,
                     FormatResult(MAPI_E_INVALID_ENTRYID).Text());
            return MAPI_E_INVALID_ENTRYID;
        }
    }
    return S_OK;
}

// Finds out what the destination is, then takes one of two roads. For another store, messages with
// a server copy go through the server folder and the rest through the local one. Within this
// store, the entries known only to the server are copied there first and the others locally. A
// failure on the server part ends the call before the local part starts.
HRESULT CMAPIFolderWrapper::CopyMessages(LPENTRYLIST lpMsgList, LPCIID lpInterface, LPVOID lpDestFolder,
                                         ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) {
    Frame frame(this, kCopyMessages);
    // Read before the parameters are validated, because the log prefix needs it; a null list
    // therefore counts as 0 here.
    const unsigned count = lpMsgList != nullptr ? static_cast<unsigned>(lpMsgList->cValues) : 0u;
    SORVAN_FOLDER_PREFIX("FldCopyMessages(count=%u, flags=%08X)", count, static_cast<unsigned>(ulFlags));
    SORVAN_FOLDER_LIVE();
    if (const HRESULT valid = HrValidateParameters(IMAPIFolder_CopyMessages, lpMsgList, lpInterface,
                                                   lpDestFolder, ulUIParam, lpProgress, ulFlags);
        FAILED(valid)) {
        return valid;
    }
    const bool move = (ulFlags & MESSAGE_MOVE) != 0;
    // The destination as a container.
    InterfacePtr container;
    if (lpInterface != nullptr) {
        const IID& iid = *lpInterface;
        if (lpDestFolder == nullptr || (iid != IID_IMAPIFolder && iid != IID_IMAPIContainer &&
                                        iid != IID_IMAPIProp && iid != IID_IUnknown)) {
            LogError("%s: unkown destination folder interface type", prefix.Text());
            return E_NOINTERFACE;
        }
        void* queried = nullptr;
        const HRESULT hr = static_cast<IUnknown*>(lpDestFolder)->QueryInterface(IID_IMAPIContainer, &queried);
        if (FAILED(hr) || queried == nullptr) {
            LogError("%s: unable to cast destination folder to MAPIContainer: %s", prefix.Text(),
                     FormatResult(FAILED(hr) ? hr : E_NOINTERFACE).Text());
            return FAILED(hr) ? hr : E_NOINTERFACE;
        }
        // QueryInterface has already counted this reference, so the holder takes it over. On the
        // other branch the pointer belongs to the caller, hence the different flag. There it is
        // used as a container without a query, so it must really point to one.
        container.Attach(static_cast<IUnknown*>(queried), false);
    } else if (lpDestFolder != nullptr) {
        container.Attach(static_cast<IUnknown*>(lpDestFolder), true);
    } else {
        LogError("%s: unkown destination folder interface type", prefix.Text());
        return E_NOINTERFACE;
    }
    auto* destination = static_cast<LPMAPICONTAINER>(container.Get());
    Bytes destinationId;
    {
        LPSPropValue value = nullptr;
        const HRESULT hr = HrGetOneProp(destination, PR_ENTRYID, &value);
        if (FAILED(hr) || value == nullptr || value->Value.bin.lpb == nullptr) {
            MAPIFreeBuffer(value);
            LogError("%s: unable to get destination folder entry id", prefix.Text());
            return FAILED(hr) ? hr : MAPI_E_NOT_FOUND;
        }
        // Copied before the buffer is freed, since the destination ID is needed to the end of the
        // call: to choose the road, to open the local folder and to report the change.
        destinationId = BytesOf(value->Value.bin);
        MAPIFreeBuffer(value);
    }
    const std::uint32_t destHash =
        HashEntryId(static_cast<ULONG>(destinationId.size()), destinationId.data());
    prefix.Set("[FLEID=%08X; FREID=%08X] FldCopyMessages(count=%u, flags=%08X, destFEID=%08X)", Fleid(),
               Freid(), count, static_cast<unsigned>(ulFlags), destHash);
    // A move takes messages out of this folder and so needs delete access here; a plain copy does
    // not. The test comes before any message is touched.
    if (move && !HasAccess(MAPI_ACCESS_DELETE, prefix.Text())) {
        LogInfo("%s: cannot move messages: MAPI_E_NO_ACCESS", prefix.Text());
        return MAPI_E_NO_ACCESS;
    }
    ProfileContext* context = Context();
    std::vector<Bytes> offline;
    std::vector<Bytes> remoteOnly;
    // The server-only entries copied (or moved) by the server folder into `target` (`words` name
    // the road in the log). Without the server folder a copy is the local store's, the caller's
    // whole request (*done: its result is the call's), and a move is refused.
    const auto copyServerOnly = [&](const char* words, LPCIID iid, LPVOID target, bool* done) -> HRESULT {
        const auto size = static_cast<unsigned>(remoteOnly.size());
        // Opening and fetching are two steps: a null from RemoteFolder means the open failed, and
        // RemoteStatus then holds the reason. The pointer fetched carries a reference, which is
        // released right after the copy.
        OpenRemoteFolder(prefix.Text());
        if (LPMAPIFOLDER remote = RemoteFolder(); remote != nullptr) {
            SetLastErrorSource(ErrorSource::kServer);
            EntryListOf list(remoteOnly);
            const HRESULT hr = remote->CopyMessages(list.Get(), iid, target, ulUIParam, lpProgress, ulFlags);
            remote->Release();
            if (FAILED(hr)) {
                LogError("%s: unable to copy %u messages %s: %s", prefix.Text(), size, words,
                         FormatResult(hr).Text());
            } else {
                LogInfo("%s: %u messages copied %s", prefix.Text(), size, words);
            }
            return hr;
        }
        *done = true;
        // The local road below writes no removed-entries record. A move on it would take messages
        // out of this folder without a trace for the synchroniser, while a copy removes nothing
        // and may go on.
        if (move) {
            LogError("%s: unable to open remote folder: %s", prefix.Text(),
                     FormatResult(RemoteStatus()).Text());
            return MAPI_E_NO_ACCESS;
        }
        SetLastErrorSource(ErrorSource::kOffline);
        // This passes the caller's whole list and not just remoteOnly, so it covers the `offline`
        // entries as well. That is why *done is set: going on to the local step would copy those
        // messages a second time.
        const HRESULT hr = offline_.Get()->CopyMessages(lpMsgList, lpInterface, lpDestFolder, ulUIParam,
                                                        lpProgress, ulFlags);
        if (FAILED(hr)) {
            LogError("%s: unable to copy %u messages from offline folder: %s", prefix.Text(), count,
                     FormatResult(hr).Text());
        } else {
            LogInfo("%s: %u messages copied from offline folder", prefix.Text(), count);
        }
        return hr;
    };

    if (!SameStore(entryId_, destinationId)) {
        // Another store: what the server has is copied by the server.
        LogDebug("%s: copy to other message store", prefix.Text());
        // SortMessages is not used here, because on this road the server is preferred even for
        // messages that exist locally. A 36-byte ID goes straight to the server list, and a local
        // ID is replaced by its server ID when it has one.
        for (ULONG i = 0; i < lpMsgList->cValues; ++i) {
            const SBinary& bin = lpMsgList->lpbin[i];
            if (bin.cb == kStoreEntryIdSize) {
                remoteOnly.push_back(ServerForm(bin));
                continue;
            }
            Bytes local = BytesOf(bin);
            // Both conditional expressions test the same thing, so the ID moved always fits its
            // list: the server ID goes to remoteOnly, or, without one, the local ID goes to
            // `offline`.
            Bytes remote = RemoteIdOf(offline_.Get(), local);
            (remote.empty() ? offline : remoteOnly)
                .push_back(remote.empty() ? std::move(local) : std::move(remote));
        }
        HRESULT last = S_OK;
        if (!remoteOnly.empty()) {
            bool done = false;
            last = copyServerOnly("from remote folder", lpInterface, lpDestFolder, &done);
            // `done` means the local store has already handled the full request. After a failure
            // the local messages are left alone, although the server may already have copied some
            // of its part.
            if (done || FAILED(last)) {
                return last;
            }
        }
        if (!offline.empty()) {
            SetLastErrorSource(ErrorSource::kOffline);
            EntryListOf list(offline);
            last = offline_.Get()->CopyMessages(list.Get(), lpInterface, lpDestFolder, ulUIParam, lpProgress,
                                                ulFlags);
            if (FAILED(last)) {
                LogError("%s: unable to copy %u offline messages from offline folder: %s", prefix.Text(),
                         static_cast<unsigned>(offline.size()), FormatResult(last).Text());
                return last;
            }
            LogInfo("%s: %u offline messages copied from offline folder", prefix.Text(),
                    static_cast<unsigned>(offline.size()));
            // The entries in `offline` on this road have no server ID, so the move needs no
            // removed-entries record. Reporting them as deleted is enough.
            if (move) {
                ReportRemovedMessages(offline);
            }
        }
        SetLastErrorSource(ErrorSource::kWrapper);
        return last;
    }

    // Within the local store.
    IMsgStore* offlineStore = owner_->OfflineStore();
    if (offlineStore == nullptr) {
        return MAPI_E_NO_ACCESS;
    }
    {
        LPSPropValue subtree = nullptr;
        ULONG same = 0;
        // The store compares the two IDs itself, because different bytes can name the same folder.
        // If the subtree property cannot be read or the comparison fails, `same` does not count
        // and the copy goes on as for an ordinary folder.
        const bool root = SUCCEEDED(HrGetOneProp(offlineStore, PR_IPM_SUBTREE_ENTRYID, &subtree)) &&
                          subtree != nullptr &&
                          SUCCEEDED(offlineStore->CompareEntryIDs(
                              subtree->Value.bin.cb, reinterpret_cast<LPENTRYID>(subtree->Value.bin.lpb),
                              static_cast<ULONG>(destinationId.size()),
                              reinterpret_cast<LPENTRYID>(destinationId.data()), 0, &same)) &&
                          same != 0;
        MAPIFreeBuffer(subtree);
        if (root) {
            LogWarning("%s: reject copy to root folder", prefix.Text());
            return MAPI_E_NO_ACCESS;
        }
    }
    // The destination is opened again from the local store, so that the local CopyMessages gets
    // that store's own folder object and not whatever object the caller passed. MAPI_MODIFY is
    // needed because messages will be added to it.
    MapiFolderPtr localDestination;
    if (const HRESULT hr =
            localDestination.OpenFromStore(offlineStore, static_cast<ULONG>(destinationId.size()),
                                           reinterpret_cast<LPENTRYID>(destinationId.data()), MAPI_MODIFY);
        FAILED(hr)) {
        LogError("%s: unable to open offline destination folder: %s", prefix.Text(), FormatResult(hr).Text());
        return hr;
    }
    // Without a profile context the destination counts as the user's own. A folder of another user
    // is accepted only while the server is connected, because the permission check further down
    // reads the server folder.
    const bool destinationOwned = context == nullptr || context->IsOwnStoreObject(localDestination.Get());
    if (!destinationOwned && !owner_->HasServerConnection()) {
        LogWarning("%s: reject copy to offline shared folder", prefix.Text());
        return MAPI_E_NO_ACCESS;
    }
    if (const HRESULT sorted = SortMessages(prefix.Text(), lpMsgList, &offline, &remoteOnly);
        FAILED(sorted)) {
        return sorted;
    }
    MapiFolderPtr remoteDestination;
    // The server's destination folder is needed in two cases only: to check permissions on another
    // user's folder, and to receive server-only messages. With an owned destination and only local
    // messages this block is skipped, so such a copy works without a server.
    if (!destinationOwned || !remoteOnly.empty()) {
        // The server folder is found through the ID recorded on its local counterpart. When that
        // is empty, there is no server folder to name as the target.
        const Bytes remoteDestinationId = ReadBinary(localDestination.Get(), PR_REMOTE_OBJECT_ENTRYID);
        if (remoteDestinationId.empty()) {
            LogWarning("%s: reject copy to unsynchronized offline folder", prefix.Text());
            return MAPI_E_NO_ACCESS;
        }
        prefix.Set(
            "[FLEID=%08X; FREID=%08X] FldCopyMessages(count=%u, flags=%08X, destFLEID=%08X, destFREID=%08X)",
            Fleid(), Freid(), count, static_cast<unsigned>(ulFlags), destHash,
            HashEntryId(static_cast<ULONG>(remoteDestinationId.size()), remoteDestinationId.data()));
        IMsgStore* server = RemoteStore();
        if (server == nullptr) {
            LogWarning("%s: remote message store not available", prefix.Text());
            return MAPI_E_NO_ACCESS;
        }
        const HRESULT opened = remoteDestination.OpenFromStore(
            server, static_cast<ULONG>(remoteDestinationId.size()),
            reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(remoteDestinationId.data())), MAPI_MODIFY);
        // Released before the result is tested, so that both the success and the failure path give
        // the store reference back.
        server->Release();
        if (FAILED(opened)) {
            LogError("%s: unable to open remote folder: %s", prefix.Text(), FormatResult(opened).Text());
            return opened;
        }
        if (!destinationOwned) {
            LPSPropValue access = nullptr;
            // Both create rights are required. The mask is 0x10 | 0x20 = 0x30, so an access value
            // of 0x12 leaves 0x10 and is refused, while 0x32 leaves 0x30 and passes. Only a value
            // that was actually read can refuse the copy here.
            const bool lacking =
                HrGetOneProp(remoteDestination.Get(), PR_ACCESS, &access) == S_OK && access != nullptr &&
                (access->Value.ul & (MAPI_ACCESS_CREATE_CONTENTS | MAPI_ACCESS_CREATE_ASSOCIATED)) !=
                    (MAPI_ACCESS_CREATE_CONTENTS | MAPI_ACCESS_CREATE_ASSOCIATED);
            MAPIFreeBuffer(access);
            if (lacking) {
                LogInfo("%s: reject copy due to lack of remote permissions", prefix.Text());
                return MAPI_E_NO_ACCESS;
            }
        }
    }
    HRESULT last = S_OK;
    if (!remoteOnly.empty()) {
        bool done = false;
        // Source and destination are both server folders here, so the server does the whole job. A
        // move done this way needs no removed-entries record, since there is nothing left to
        // repeat on the server.
        last = copyServerOnly("remote to remote", &IID_IMAPIFolder, remoteDestination.Get(), &done);
        if (done || FAILED(last)) {
            return last;
        }
    }
    if (offline.empty()) {
        SetLastErrorSource(ErrorSource::kWrapper);
        return last;
    }
    // A move records the server copies of what leaves this folder before it leaves.
    std::vector<Bytes> remoteOfOffline;
    // remoteOfEach keeps one slot per entry of `offline`, empty where there is no server copy,
    // because UnrecordStillPresent pairs the two by index. remoteOfOffline is the same without the
    // gaps. With messages A, B, C and B local only, they hold {a, empty, c} and {a, c}.
    std::vector<Bytes> remoteOfEach(offline.size());
    if (move) {
        for (std::size_t i = 0; i < offline.size(); ++i) {
            // The server ID must be read before the move, since afterwards the message may no
            // longer open through this folder.
            remoteOfEach[i] = RemoteIdOf(offline_.Get(), offline[i]);
            if (!remoteOfEach[i].empty()) {
                remoteOfOffline.push_back(remoteOfEach[i]);
            }
        }
    }
    std::vector<Bytes> recorded;
    // For a plain copy remoteOfOffline is empty and RecordRemoved returns S_OK at once, so both
    // kinds of request can share this path. For a move, failing here stops the call while all the
    // local messages are still in place.
    if (const HRESULT hr = RecordRemoved(remoteOfOffline, &recorded); FAILED(hr)) {
        LogError("%s: unable to record the removed entries: %s", prefix.Text(), FormatResult(hr).Text());
        return hr;
    }
    SetLastErrorSource(ErrorSource::kOffline);
    EntryListOf list(offline);
    last = offline_.Get()->CopyMessages(list.Get(), &IID_IMAPIFolder, localDestination.Get(), ulUIParam,
                                        lpProgress, ulFlags);
    if (FAILED(last)) {
        LogError("%s: unable to copy %u messages offline to offline: %s", prefix.Text(),
                 static_cast<unsigned>(offline.size()), FormatResult(last).Text());
        // The local store may have moved some messages before it failed. Only the records of those
        // still in this folder are taken out; for a plain copy there are none.
        UnrecordStillPresent(prefix.Text(), offline, remoteOfEach, recorded);
        return last;
    }
    LogInfo("%s: %u messages copied offline to offline", prefix.Text(),
            static_cast<unsigned>(offline.size()));
    SetLastErrorSource(ErrorSource::kWrapper);
    if (context != nullptr) {
        // The destination has gained messages whether this was a copy or a move, so it is always
        // reported as changed when there is a context. The source messages are reported as deleted
        // only for a move, below.
        context->Synchroniser()->OfflineObjChanged(
            OfflineChange::kContentModified, static_cast<ULONG>(destinationId.size()), destinationId.data());
    }
    if (move) {
        ReportRemovedMessages(offline);
    }
    return last;
}

// ---- DeleteMessages

HRESULT CMAPIFolderWrapper::DeleteMessages(LPENTRYLIST lpMsgList, ULONG_PTR ulUIParam,
                                           LPMAPIPROGRESS lpProgress, ULONG ulFlags) {
    Frame frame(this, kDeleteMessages);
    SORVAN_FOLDER_PREFIX("FldDeleteMessages(count=%u, flags=%08X)",
                         lpMsgList != nullptr ? static_cast<unsigned>(lpMsgList->cValues) : 0u,
                         static_cast<unsigned>(ulFlags));
    SORVAN_FOLDER_LIVE();
    if (const HRESULT valid =
            HrValidateParameters(IMAPIFolder_DeleteMessages, lpMsgList, ulUIParam, lpProgress, ulFlags);
        FAILED(valid)) {
        return valid;
    }
    if (!HasAccess(MAPI_ACCESS_DELETE, prefix.Text())) {
        LogInfo("%s: cannot delete messages: MAPI_E_NO_ACCESS", prefix.Text());
        return MAPI_E_NO_ACCESS;
    }
    std::vector<Bytes> offline;
    std::vector<Bytes> remoteOnly;
    if (const HRESULT sorted = SortMessages(prefix.Text(), lpMsgList, &offline, &remoteOnly);
        FAILED(sorted)) {
        return sorted;
    }
    std::vector<Bytes> remoteOfEach(offline.size());
    std::vector<Bytes> remoteOfOffline;
    for (std::size_t i = 0; i < offline.size(); ++i) {
        // Read while the messages still exist, because the server ID is stored on the message
        // itself. The slots stay in step with `offline` for the clean-up after a failed delete.
        remoteOfEach[i] = RemoteIdOf(offline_.Get(), offline[i]);
        if (!remoteOfEach[i].empty()) {
            remoteOfOffline.push_back(remoteOfEach[i]);
        }
    }
    LPMAPIFOLDER remote = nullptr;
    if (!remoteOnly.empty()) {
        // The server folder is opened before anything is recorded or deleted locally. If it cannot
        // be reached, the whole call fails with both stores untouched, instead of stopping after
        // half the list.
        OpenRemoteFolder(prefix.Text());
        remote = RemoteFolder();
        if (remote == nullptr) {
            SetLastErrorSource(ErrorSource::kServer);
            const HRESULT status = RemoteStatus();
            LogError("%s: unable to open remote folder: %s", prefix.Text(), FormatResult(status).Text());
            // RemoteStatus can hold a success code although there is no folder. MAPI_E_NOT_FOUND
            // then keeps the caller from taking the call for done.
            return FAILED(status) ? status : MAPI_E_NOT_FOUND;
        }
    }
    InterfacePtr remoteHolder;
    // The holder gives the server folder's reference back on every return below. Without
    // server-only messages the pointer is null, which also switches off the server step further
    // down.
    remoteHolder.Attach(remote, false);
    HRESULT last = S_OK;
    if (!offline.empty()) {
        std::vector<Bytes> recorded;
        if (const HRESULT hr = RecordRemoved(remoteOfOffline, &recorded); FAILED(hr)) {
            LogError("%s: unable to record the removed entries: %s", prefix.Text(), FormatResult(hr).Text());
            return hr;
        }
        SetLastErrorSource(ErrorSource::kOffline);
        EntryListOf list(offline);
        last = offline_.Get()->DeleteMessages(list.Get(), ulUIParam, lpProgress, ulFlags);
        if (FAILED(last)) {
            LogError("%s: unable to delete %u offline messages: %s", prefix.Text(),
                     static_cast<unsigned>(offline.size()), FormatResult(last).Text());
            // Some messages may be gone already. Their records stay, and those of messages that
            // still open are taken out, so the synchroniser does not delete server copies of
            // messages the user still has.
            UnrecordStillPresent(prefix.Text(), offline, remoteOfEach, recorded);
            return last;
        }
        LogInfo("%s: %u offline messages deleted", prefix.Text(), static_cast<unsigned>(offline.size()));
    }
    if (remote != nullptr) {
        SetLastErrorSource(ErrorSource::kServer);
        EntryListOf list(remoteOnly);
        // These messages have no local copy and no record, so the server deletes them directly. A
        // failure is logged and returned at the end, but does not skip the report below.
        last = remote->DeleteMessages(list.Get(), ulUIParam, lpProgress, ulFlags);
        if (FAILED(last)) {
            LogError("%s: unable to delete %u remote messages: %s", prefix.Text(),
                     static_cast<unsigned>(remoteOnly.size()), FormatResult(last).Text());
        } else {
            LogInfo("%s: %u remote messages deleted", prefix.Text(),
                    static_cast<unsigned>(remoteOnly.size()));
        }
    }
    // Runs even when the server step failed, because the local messages are gone by now and the
    // synchroniser has to know. The server-only ones are not in this list.
    ReportRemovedMessages(offline);
    return last;
}

// ---- SetReadFlags

HRESULT CMAPIFolderWrapper::SetReadFlags(LPENTRYLIST lpMsgList, ULONG_PTR ulUIParam,
                                         LPMAPIPROGRESS lpProgress, ULONG ulFlags) {
    Frame frame(this, kSetReadFlags);
    SORVAN_FOLDER_PREFIX("FldSetReadFlags(count=%u, flags=%08X)",
                         lpMsgList != nullptr ? static_cast<unsigned>(lpMsgList->cValues) : 0u,
                         static_cast<unsigned>(ulFlags));
    if (lpMsgList == nullptr) {
        // A null list means all messages of the folder, so the prefix built above, with its count
        // of 0, would mislead in the log.
        prefix.Set("[FLEID=%08X; FREID=%08X] FldSetReadFlags(all, flags=%08X)", Fleid(), Freid(),
                   static_cast<unsigned>(ulFlags));
    }
    SORVAN_FOLDER_LIVE();
    SetLastErrorSource(ErrorSource::kOffline);
    // The local store comes first, and its result is what the caller gets in the end. If it fails,
    // nothing is recorded or sent to the server. Later failures to reach the server or to record
    // the change are only logged, because the flags are set locally by then.
    const HRESULT hr = offline_.Get()->SetReadFlags(lpMsgList, ulUIParam, lpProgress, ulFlags);
    if (FAILED(hr)) {
        LogError("%s: unable to set offline read flags: %s", prefix.Text(), FormatResult(hr).Text());
        return hr;
    }
    // What the synchroniser replays on the server: neither the dialog nor the deferral.
    const ULONG recorded = ulFlags & ~(MESSAGE_DIALOG | MAPI_DEFERRED_ERRORS);
    std::vector<Bytes> all;
    LPENTRYLIST list = lpMsgList;
    // Declared out here because `list` will point into it. Built inside the block below, it would
    // be destroyed before FldSetLastReadFlags reads the list.
    std::optional<EntryListOf> allList;
    if (lpMsgList == nullptr) {
        // The store is fetched only to learn whether the server is available, so its reference
        // goes back at once. The work itself is done through the folder.
        if (IMsgStore* store = RemoteStore(); store != nullptr) {
            store->Release();
            const auto has = [this](ULONG tag) {
                MapiPropPtr value;
                return SUCCEEDED(value.GetOneProp(tag, offline_.Get()));
            };
            // Either property on the folder sends this change to the record as well, without a
            // direct server call. Such a call would reach the server ahead of read-state changes
            // recorded earlier.
            if (has(PR_FOLDER_LAST_READ_FLAGS)) {
                LogDebug("%s: last read flags property found; skip remote flags set", prefix.Text());
            } else if (has(PR_FOLDER_PENDING_LAST_READ_FLAGS)) {
                LogDebug("%s: pending last read flags property found; skip remote flags set", prefix.Text());
            } else {
                OpenRemoteFolder(prefix.Text());
                if (LPMAPIFOLDER remote = RemoteFolder(); remote != nullptr) {
                    SetLastErrorSource(ErrorSource::kServer);
                    const HRESULT remoteHr = remote->SetReadFlags(nullptr, ulUIParam, lpProgress, ulFlags);
                    remote->Release();
                    // The server already has the change, so there is nothing to record or report.
                    // In every other case of a whole-folder request the code falls through and
                    // records it message by message ID.
                    if (SUCCEEDED(remoteHr)) {
                        LogInfo("%s: offline and remote flags set", prefix.Text());
                        SetLastErrorSource(ErrorSource::kOffline);
                        return hr;
                    }
                    LogWarning("%s: unable to set remote flags: %s", prefix.Text(),
                               FormatResult(remoteHr).Text());
                } else {
                    LogWarning("%s: unable to open remote folder: %s", prefix.Text(),
                               FormatResult(RemoteStatus()).Text());
                }
            }
        } else {
            LogDebug("%s: skip remote flags set in offline mode", prefix.Text());
        }
        // S_FALSE is a success code, so FAILED() would miss it and the comparison must be exact.
        // The IDs gathered up to that point are left unused.
        if (ListAllMessages(prefix.Text(), &all) == S_FALSE) {
            return hr;  // the table could not be read: logged, nothing recorded
        }
        list = allList.emplace(all).Get();
    }
    HRESULT record = FldSetLastReadFlags(offline_, list, recorded);
    if (FAILED(record)) {
        // The change must still reach the server: each message keeps its own record then.
        LogWarning("%s: unable to set last read flags property: %s; recording per message", prefix.Text(),
                   FormatResult(record).Text());
        record = RecordReadFlagsPerMessage(prefix.Text(), list, recorded);
    }
    if (FAILED(record)) {
        LogError("%s: offline flags set, but unable to set last read flags property: %s", prefix.Text(),
                 FormatResult(record).Text());
    } else {
        LogInfo("%s: offline flags and last read flags property set", prefix.Text());
    }
    SetLastErrorSource(ErrorSource::kOffline);
    ReportChanged(static_cast<int>(OfflineChange::kModified), OfflineEntryIdSize(), OfflineEntryIdBytes());
    return hr;
}

// Fallback for when the folder's own record cannot be written. It goes through the whole list even
// after an error, so that one bad message does not cost the others their record, and returns the
// first failure it met.
HRESULT CMAPIFolderWrapper::RecordReadFlagsPerMessage(const char* prefix, LPENTRYLIST list, ULONG flags) {
    ProfileContext* context = Context();
    HRESULT first = S_OK;
    for (ULONG i = 0; list != nullptr && i < list->cValues; ++i) {
        const Bytes id = BytesOf(list->lpbin[i]);
        const std::uint32_t mleid = HashEntryId(static_cast<ULONG>(id.size()), id.data());
        LPMAPIPROP object = OpenIn(offline_.Get(), id, MAPI_MODIFY);
        if (object == nullptr) {
            // A message that does not open locally has nothing to carry the record. It is skipped
            // without counting as a failure.
            LogDebug("%s: no offline message MLEID=%08X to record read flags on", prefix, mleid);
            continue;
        }
        auto* message = reinterpret_cast<LPMESSAGE>(object);
        HRESULT hr = MsgSetLastReadFlags(message, mleid, flags);
        if (SUCCEEDED(hr)) {
            // The flags must be saved on the message before its action bit is set, or the bit
            // could announce a change that is not stored. KEEP_OPEN_READWRITE keeps the object
            // usable for the wrapper step that follows.
            hr = message->SaveChanges(KEEP_OPEN_READWRITE);
        }
        if (SUCCEEDED(hr)) {
            // The action bit goes through the message's open wrapper when there is one: its record
            // is the one that is saved last.
            std::vector<WrapperRef> open;
            if (context != nullptr) {
                context->GetOpenObjects(static_cast<ULONG>(id.size()), id.data(), &open);
            }
            if (!open.empty()) {
                open.front()->AddOfflineActions(GenericWrapper::MESSAGE_READ_FLAGS_SYNC);
                hr = open.front()->SaveModProps(true);
            } else {
                // Nobody has the message open, so a short-lived wrapper sets and saves the action
                // bit. The nothrow form turns lack of memory into an ordinary MAPI error, which
                // the loop handles like any other.
                auto* plain = new (std::nothrow) GenericWrapper(object);
                if (plain == nullptr) {
                    hr = MAPI_E_NOT_ENOUGH_MEMORY;
                } else {
                    plain->AddOfflineActions(GenericWrapper::MESSAGE_READ_FLAGS_SYNC);
                    hr = plain->SaveModProps(true);
                    plain->Release();
                }
            }
        }
        object->Release();
        if (FAILED(hr)) {
            LogError("%s: unable to record read flags on MLEID=%08X: %s", prefix, mleid,
                     FormatResult(hr).Text());
            // Keeps the first error; later ones are logged but do not replace it.
            first = SUCCEEDED(first) ? hr : first;
            continue;
        }
        // Reported only after flags and action bit are both saved, so the synchroniser finds the
        // record when it looks at the message.
        if (context != nullptr) {
            context->Synchroniser()->OfflineObjChanged(OfflineChange::kModified,
                                                       static_cast<ULONG>(id.size()), id.data(),
                                                       OfflineEntryIdSize(), OfflineEntryIdBytes());
        }
    }
    return first;
}

// Turns a request for the whole folder into explicit entry IDs. It returns S_OK with the full list
// or S_FALSE after any failure, which it has then logged itself. On S_FALSE `ids` may hold part of
// the folder and must not be used.
HRESULT CMAPIFolderWrapper::ListAllMessages(const char* prefix, std::vector<Bytes>* ids) {
    LPMAPITABLE table = nullptr;
    HRESULT hr = offline_.Get()->GetContentsTable(MAPI_UNICODE, &table);
    if (FAILED(hr) || table == nullptr) {
        SetLastErrorSource(ErrorSource::kOffline);
        LogError("%s: offline flags set, but unable to get contents table: %s", prefix,
                 FormatResult(FAILED(hr) ? hr : MAPI_E_CALL_FAILED).Text());
        return S_FALSE;
    }
    SizedSPropTagArray<1> columns{1, {PR_ENTRYID}};
    hr = table->SetColumns(columns.AsTagArray(), 0);
    if (FAILED(hr)) {
        LogError("%s: offline flags set, but unable to use contents table: %s", prefix,
                 FormatResult(hr).Text());
        table->Release();
        return S_FALSE;
    }
    // QueryRows may return fewer rows than asked for before the end is reached, so only an empty
    // batch ends the loop. A folder of 600 messages could come as 256, 256, 88 and then 0 rows.
    for (;;) {
        LPSRowSet rows = nullptr;
        hr = table->QueryRows(kTableBatch, 0, &rows);
        if (FAILED(hr) || rows == nullptr) {
            LogError("%s: offline flags set, but unable to scan contents table: %s", prefix,
                     FormatResult(FAILED(hr) ? hr : MAPI_E_CALL_FAILED).Text());
            table->Release();
            return S_FALSE;
        }
        const ULONG count = rows->cRows;
        for (ULONG i = 0; i < count; ++i) {
            const SRow& row = rows->aRow[i];
            // MAPI marks a column it could not deliver by changing the type in the tag, so
            // comparing the whole tag catches that too. One such row ends the scan, as a list with
            // a gap would leave a message out of the record unnoticed.
            if (row.cValues == 0 || row.lpProps == nullptr || row.lpProps[0].ulPropTag != PR_ENTRYID) {
                LogError("%s: offline flags set, but unable to process contents table: %s", prefix,
                         FormatResult(MAPI_E_CORRUPT_DATA).Text());
                FreeProws(rows);
                table->Release();
                return S_FALSE;
            }
            // The ID points into the row set, which is freed after this batch, so it has to be
            // copied here.
            ids->push_back(BytesOf(row.lpProps[0].Value.bin));
        }
        FreeProws(rows);
        if (count == 0) {
            break;
        }
    }
    table->Release();
    return S_OK;
}

// ---- EmptyFolder

HRESULT CMAPIFolderWrapper::EmptyFolder(ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) {
    Frame frame(this, kEmptyFolder);
    SORVAN_FOLDER_PREFIX("FldEmptyFolder(flags=%08X)", static_cast<unsigned>(ulFlags));
    SORVAN_FOLDER_LIVE();
    SORVAN_FOLDER_ACCESS(FrameOf(kEmptyFolder).access);
    // What goes that the server has: the messages (associated ones too when they go), and the
    // subfolders.
    std::vector<Bytes> offline;
    // Filled together with `offline`, one entry in each per row, so that UnrecordStillPresent can
    // pair them by index.
    std::vector<Bytes> remoteOfOffline;
    // A contents table shows either the ordinary or the associated messages, so the latter need a
    // table of their own. They are listed only with DEL_ASSOCIATED: without it they stay in the
    // folder, and a record would wrongly call for their deletion on the server.
    std::vector<ULONG> tableFlags{MAPI_UNICODE};
    if ((ulFlags & DEL_ASSOCIATED) != 0) {
        tableFlags.push_back(MAPI_UNICODE | MAPI_ASSOCIATED);
    }
    for (const ULONG flags : tableFlags) {
        LPMAPITABLE table = nullptr;
        HRESULT hr = offline_.Get()->GetContentsTable(flags, &table);
        if (FAILED(hr) || table == nullptr) {
            SetLastErrorSource(ErrorSource::kOffline);
            hr = FAILED(hr) ? hr : MAPI_E_CALL_FAILED;
            LogError("%s: unable to get contents table: %s", prefix.Text(), FormatResult(hr).Text());
            return hr;
        }
        InterfacePtr tableHolder;
        // The holder releases the table on each early return below and at the end of every pass.
        tableHolder.Attach(table, false);
        SizedSPropTagArray<2> columns{2, {PR_ENTRYID, PR_REMOTE_OBJECT_ENTRYID}};
        if (hr = table->SetColumns(columns.AsTagArray(), 0); FAILED(hr)) {
            LogError("%s: unable to use contents table: %s", prefix.Text(), FormatResult(hr).Text());
            return hr;
        }
        for (;;) {
            LPSRowSet rows = nullptr;
            hr = table->QueryRows(kTableBatch, 0, &rows);
            if (FAILED(hr) || rows == nullptr) {
                hr = FAILED(hr) ? hr : MAPI_E_CALL_FAILED;
                LogError("%s: unable to scan contents table: %s", prefix.Text(), FormatResult(hr).Text());
                return hr;
            }
            const ULONG count = rows->cRows;
            for (ULONG i = 0; i < count; ++i) {
                const SRow& row = rows->aRow[i];
                // A message without a server ID shows an error type in the second column's tag and
                // is passed over. The server has no copy of it, so there is nothing to record; it
                // is also left out of the deletion reports.
                if (row.cValues == 2 && row.lpProps != nullptr && row.lpProps[0].ulPropTag == PR_ENTRYID &&
                    row.lpProps[1].ulPropTag == PR_REMOTE_OBJECT_ENTRYID) {
                    offline.push_back(BytesOf(row.lpProps[0].Value.bin));
                    remoteOfOffline.push_back(BytesOf(row.lpProps[1].Value.bin));
                }
            }
            FreeProws(rows);
            if (count == 0) {
                break;
            }
        }
    }
    std::vector<Bytes> childLocal;
    std::vector<Bytes> children;
    // Runs in parallel with childLocal and children. The local ID tells later whether the
    // subfolder still exists, the server ID is what gets recorded, and the key goes into the
    // record with it.
    std::vector<std::optional<std::uint64_t>> childKeys;
    {
        MapiFolderPtr child;
        HRESULT hr = offline_.FirstChild(&child, 0, false);
        while (SUCCEEDED(hr)) {
            // A subfolder without a server ID is left out, because the server has nothing to
            // remove for it.
            Bytes remote = ReadBinary(child.Get(), PR_REMOTE_OBJECT_ENTRYID);
            if (!remote.empty()) {
                const HeldEntryId& id = child.EntryId();
                // The ID belongs to `child`, which NextChild moves on to the next folder, so its
                // bytes are copied. The sync key is read here as well, while the folder can still
                // be opened.
                childLocal.emplace_back(id.Data(), id.Data() + id.Size());
                children.push_back(std::move(remote));
                childKeys.push_back(folder_wrapper::ReadSyncKey(child.Get()));
            }
            hr = offline_.NextChild(&child, 0);
        }
        // The loop ends only on a failure code, and MAPI_E_NOT_FOUND is the normal one for no more
        // subfolders. Anything else means the list may be incomplete, and the call stops before
        // recording or removing anything.
        if (hr != MAPI_E_NOT_FOUND) {
            LogError("%s: unable to build children EID list: %s", prefix.Text(), FormatResult(hr).Text());
            return hr;
        }
    }
    // Recorded before anything goes.
    std::vector<Bytes> recorded;
    if (const HRESULT hr = RecordRemoved(remoteOfOffline, &recorded); FAILED(hr)) {
        LogError("%s: unable to build remote EID list: %s", prefix.Text(), FormatResult(hr).Text());
        return hr;
    }
    // Holds only the subfolders this call adds to the store's record. Those recorded earlier are
    // skipped below, so that undoing this call cannot take them out.
    std::vector<Bytes> recordedChildren;
    for (std::size_t i = 0; i < children.size(); ++i) {
        const Bytes& id = children[i];
        const auto size = static_cast<ULONG>(id.size());
        if (owner_->IsRemovedFolder(size, id.data())) {
            continue;
        }
        if (const HRESULT hr = owner_->AddRemovedFolder(size, id.data(), childKeys[i]); FAILED(hr)) {
            LogError("%s: unable to build children EID list: %s", prefix.Text(), FormatResult(hr).Text());
            // Nothing has been removed locally yet, so everything recorded by this call goes out
            // again: the subfolders added so far and all the message records. No test for what
            // still exists is needed at this stage.
            for (const Bytes& undone : recordedChildren) {
                (void)owner_->RemoveRemovedFolder(static_cast<ULONG>(undone.size()), undone.data());
            }
            UnrecordRemoved(prefix.Text(), recorded);
            return hr;
        }
        recordedChildren.push_back(id);
    }
    SetLastErrorSource(ErrorSource::kOffline);
    if (const HRESULT hr = offline_.Get()->EmptyFolder(ulUIParam, lpProgress, ulFlags); FAILED(hr)) {
        LogError("%s: unable to empty offline folder: %s", prefix.Text(), FormatResult(hr).Text());
        // The local store may have emptied part of the folder before failing, so messages and
        // subfolders are checked one by one from here on.
        UnrecordStillPresent(prefix.Text(), offline, remoteOfOffline, recorded);
        for (std::size_t i = 0; i < childLocal.size(); ++i) {
            const Bytes& id = children[i];
            bool ours = false;
            for (const Bytes& mine : recordedChildren) {
                ours = ours || mine == id;
            }
            // Both conditions matter. Suppose the first of three subfolders was recorded earlier,
            // the second is gone and the third still opens: only the third's record is taken out.
            // The first was not ours to undo, and the second must still be removed on the server.
            if (ours && Opens(offline_.Get(), childLocal[i])) {
                (void)owner_->RemoveRemovedFolder(static_cast<ULONG>(id.size()), id.data());
            }
        }
        return hr;
    }
    SetLastErrorSource(ErrorSource::kWrapper);
    ReportRemovedMessages(offline);
    // Subfolders are not reported singly as the messages are. The synchroniser is asked to check
    // the hierarchy at this folder, and only when at least one subfolder known to the server was
    // listed.
    if (ProfileContext* context = Context(); context != nullptr && !children.empty()) {
        context->Synchroniser()->CheckOfflineHierarchy(OfflineEntryIdSize(), OfflineEntryIdBytes(), false);
    }
    LogInfo("%s: folder emptied; %u messages and %u folders signaled for synchronization", prefix.Text(),
            static_cast<unsigned>(remoteOfOffline.size()), static_cast<unsigned>(children.size()));
    return S_OK;
}

}  // namespace sorvan
