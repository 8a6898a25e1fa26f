/*
 * Works on folders and messages of a logged-on MAPI store by entry identifier and hands back the
 * HRESULT. The folder whose method is needed is opened through OpenFolder into a holder, which
 * releases it when the function returns, and the call then runs without progress or window.
 * Renaming and retitling share SaveText, which sets one property and saves the object.
 * MakeClientFolders takes the longest path: it reads the Inbox's properties, makes or takes over
 * the folders not found through them, and gathers the new identifiers into one SetProps and one
 * SaveChanges at the end. Until those, the Inbox names nothing new, even if folders were already
 * made.
 */
#include "tools/sorvan/folder_operations.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <vector>

#include "mapi/values/mapi_prop_ptr.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/object_holder.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/store_functions.h"
#include "platform/win32/utf.h"

namespace sorvan::cli {
namespace {

using HeldFolder = Holder<IMAPIFolder>;

// Opens `id` for writing; on failure `folder` is left as it was. An identifier that opens as
// something other than a folder gives MAPI_E_INVALID_ENTRYID.
HRESULT OpenFolder(IMsgStore* store, const EntryIdBytes& id, HeldFolder* folder) {
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    const HRESULT result = OpenById(store, id, &IID_IMAPIFolder, MAPI_MODIFY, &type, &object);
    if (FAILED(result)) {
        return result;
    }
    // No holder owns the object yet, so a wrong type is released by hand. The cast to IMAPIFolder
    // below relies on this check.
    if (type != MAPI_FOLDER) {
        object->Release();
        return MAPI_E_INVALID_ENTRYID;
    }
    folder->reset(static_cast<IMAPIFolder*>(object));
    return S_OK;
}

// The text property `tag` of `object` set to `text` (UTF-8), then saved.
HRESULT SaveText(IMAPIProp* object, ULONG tag, const std::string& text) {
    // The property value only points at this buffer, so it has to live until SetProps has
    // returned. It is not const because LPWSTR wants writable text.
    std::u16string wide = win32::Utf8ToUtf16(text);
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.lpszW = reinterpret_cast<LPWSTR>(wide.data());
    LPSPropProblemArray problems = nullptr;
    HRESULT result = object->SetProps(1, &value, &problems);
    // SetProps can succeed as a call and still report a problem with a single property. Only one
    // property is set here, so a problem means the text was not taken, and the success becomes
    // MAPI_E_CALL_FAILED. The problem array is allocated by MAPI and freed here.
    if (problems != nullptr) {
        result = SUCCEEDED(result) ? MAPI_E_CALL_FAILED : result;
        MAPIFreeBuffer(problems);
    }
    return FAILED(result) ? result : object->SaveChanges(0);
}

// A one-entry list over `entry`.
struct OneEntry {
    // `list` points at `bin` and `bin` at the bytes of `entry`, all inside this object. A copy
    // would still point into the one it was copied from, so use it in place and keep it alive
    // during the MAPI call.
    explicit OneEntry(const EntryIdBytes& id) : entry(id) {
        bin.cb = static_cast<ULONG>(entry.size());
        bin.lpb = entry.data();
        list.cValues = 1;
        list.lpbin = &bin;
    }
    EntryIdBytes entry;
    SBinary bin{};
    ENTRYLIST list{};
};

// A client's default folders and the Inbox's property naming each; the Junk E-mail folder is one
// value (kJunkValue) of PR_ADDITIONAL_REN_ENTRYIDS, whose other values name folders of no concern here.
struct ClientFolder {
    const char* name;
    ULONG tag;
};
// MakeClientFolders uses a row's position here as the index into the tags it asks for, the
// properties it gets back and its `ids`, so the three follow this order.
constexpr ClientFolder kClientFolders[] = {{"Calendar", PR_IPM_APPOINTMENT_ENTRYID},
                                           {"Contacts", PR_IPM_CONTACT_ENTRYID},
                                           {"Drafts", PR_IPM_DRAFTS_ENTRYID},
                                           {"Journal", PR_IPM_JOURNAL_ENTRYID},
                                           {"Notes", PR_IPM_NOTE_ENTRYID},
                                           {"Tasks", PR_IPM_TASK_ENTRYID},
                                           {"Junk E-mail", PR_ADDITIONAL_REN_ENTRYIDS}};
constexpr std::size_t kClientFolderCount = std::size(kClientFolders);
// Counted from 0, so the value is there only when the property holds at least five.
constexpr ULONG kJunkValue = 4;

// The folder identifier `value` (read for `tag`) holds; false when it holds none.
bool NamedId(const SPropValue& value, ULONG tag, EntryIdBytes* id) {
    // GetProps puts an error tag in place of a property it could not read. Comparing the tags
    // first keeps the union from being read as a binary value when it holds an error code.
    if (value.ulPropTag != tag) {
        return false;
    }
    const SBinary* bin = &value.Value.bin;
    if (tag == PR_ADDITIONAL_REN_ENTRYIDS) {
        // With four values, 4 <= 4 holds and there is no Junk E-mail entry; with five, index 4 is
        // the last one.
        if (value.Value.MVbin.cValues <= kJunkValue || value.Value.MVbin.lpbin == nullptr) {
            return false;
        }
        bin = &value.Value.MVbin.lpbin[kJunkValue];
    }
    // An empty value counts as no folder. MakeClientFolders itself leaves such values when it has
    // to lengthen the list.
    if (bin->cb == 0 || bin->lpb == nullptr) {
        return false;
    }
    // The bytes are copied, so `id` stays valid after the property buffer is freed.
    id->assign(bin->lpb, bin->lpb + bin->cb);
    return true;
}

// Tells whether an identifier still leads to a folder, since a property can go on naming one that
// is gone. Opening without MAPI_MODIFY is enough for that.
bool OpensAsFolder(IMsgStore* store, const EntryIdBytes& id) {
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    if (FAILED(OpenById(store, id, &IID_IMAPIFolder, 0, &type, &object)) || object == nullptr) {
        return false;
    }
    object->Release();
    return type == MAPI_FOLDER;
}

// The child of `parent` named `name`, made unless there is one; its entry identifier.
HRESULT MakeOrTakeChild(IMAPIFolder* parent, const char* name, EntryIdBytes* id) {
    // UTF-16 text goes with MAPI_UNICODE in the call below; without that flag the LPTSTR would be
    // read as 8-bit text. OPEN_IF_EXISTS makes a folder of that name a success instead of a
    // collision.
    std::u16string wide = win32::Utf8ToUtf16(name);
    IMAPIFolder* created = nullptr;
    HRESULT result = parent->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(wide.data()), nullptr,
                                          nullptr, MAPI_UNICODE | OPEN_IF_EXISTS, &created);
    if (FAILED(result)) {
        return result;
    }
    // The holder takes over the reference, so the folder is released on the failure paths below as
    // well.
    const HeldFolder child(created);
    MapiPropPtr entry;
    result = entry.GetOneProp(PR_ENTRYID, child.get());
    if (SUCCEEDED(result) && !NamedId(entry.At(0), PR_ENTRYID, id)) {
        result = MAPI_E_NOT_FOUND;
    }
    return result;
}

}  // namespace

// Both folders are opened before anything is changed, so a bad destination leaves the message
// where it is. The copy is asked of the source folder, and MESSAGE_MOVE makes it a move.
HRESULT MoveMessage(IMsgStore* store, const EntryIdBytes& source, const EntryIdBytes& message,
                    const EntryIdBytes& destination) {
    HeldFolder from;
    HeldFolder to;
    HRESULT result = OpenFolder(store, source, &from);
    if (SUCCEEDED(result)) {
        result = OpenFolder(store, destination, &to);
    }
    if (FAILED(result)) {
        return result;
    }
    OneEntry one(message);
    return from->CopyMessages(&one.list, nullptr, to.get(), 0, nullptr, MESSAGE_MOVE);
}

HRESULT DeleteMessage(IMsgStore* store, const EntryIdBytes& folder, const EntryIdBytes& message) {
    HeldFolder opened;
    const HRESULT result = OpenFolder(store, folder, &opened);
    if (FAILED(result)) {
        return result;
    }
    OneEntry one(message);
    return opened->DeleteMessages(&one.list, 0, nullptr, 0);
}

// Unlike MakeOrTakeChild this passes no OPEN_IF_EXISTS, so a name already in use below `parent` is
// returned as a failure.
HRESULT CreateFolderBelow(IMsgStore* store, const EntryIdBytes& parent, const std::string& name) {
    HeldFolder opened;
    const HRESULT result = OpenFolder(store, parent, &opened);
    if (FAILED(result)) {
        return result;
    }
    std::u16string wide = win32::Utf8ToUtf16(name);
    IMAPIFolder* created = nullptr;
    const HRESULT made = opened->CreateFolder(FOLDER_GENERIC, reinterpret_cast<LPTSTR>(wide.data()), nullptr,
                                              nullptr, MAPI_UNICODE, &created);
    // Only the creation is wanted; the reference to the new folder is dropped at once.
    if (created != nullptr) {
        created->Release();
    }
    return made;
}

HRESULT MoveFolderInto(IMsgStore* store, const EntryIdBytes& parent, const EntryIdBytes& folder,
                       const EntryIdBytes& destination) {
    HeldFolder from;
    HeldFolder to;
    HRESULT result = OpenFolder(store, parent, &from);
    if (SUCCEEDED(result)) {
        result = OpenFolder(store, destination, &to);
    }
    if (FAILED(result)) {
        return result;
    }
    // LPENTRYID is not const, so the call gets a copy instead of the caller's bytes. The null name
    // in the call keeps the folder's present name.
    EntryIdBytes moved = folder;
    return from->CopyFolder(static_cast<ULONG>(moved.size()), reinterpret_cast<LPENTRYID>(moved.data()),
                            nullptr, to.get(), nullptr, 0, nullptr, FOLDER_MOVE);
}

HRESULT DeleteFolderBelow(IMsgStore* store, const EntryIdBytes& parent, const EntryIdBytes& folder,
                          bool withMessages) {
    HeldFolder opened;
    const HRESULT result = OpenFolder(store, parent, &opened);
    if (FAILED(result)) {
        return result;
    }
    EntryIdBytes target = folder;
    // DEL_FOLDERS is not passed whatever `withMessages` says, so the flag widens the deletion to
    // messages but not to subfolders.
    return opened->DeleteFolder(static_cast<ULONG>(target.size()), reinterpret_cast<LPENTRYID>(target.data()),
                                0, nullptr, withMessages ? DEL_MESSAGES : 0);
}

HRESULT RenameFolderAt(IMsgStore* store, const EntryIdBytes& folder, const std::string& name) {
    HeldFolder opened;
    const HRESULT result = OpenFolder(store, folder, &opened);
    return FAILED(result) ? result : SaveText(opened.get(), PR_DISPLAY_NAME_W, name);
}

HRESULT RetitleMessage(IMsgStore* store, const EntryIdBytes& message, const std::string& subject) {
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    const HRESULT result = OpenById(store, message, nullptr, MAPI_MODIFY, &type, &object);
    if (FAILED(result)) {
        return result;
    }
    // The holder takes the object before its type is checked, so one that is not a message is
    // released too. SaveText is reached only for MAPI_MESSAGE.
    const Holder<IMessage> opened(static_cast<IMessage*>(object));
    return type != MAPI_MESSAGE ? MAPI_E_INVALID_ENTRYID : SaveText(opened.get(), PR_SUBJECT_W, subject);
}

HRESULT EmptyFolderAt(IMsgStore* store, const EntryIdBytes& folder) {
    HeldFolder opened;
    const HRESULT result = OpenFolder(store, folder, &opened);
    if (FAILED(result)) {
        return result;
    }
    return opened->EmptyFolder(0, nullptr, 0);
}

// A failure midway can leave folders made, and counted in *made, that the Inbox does not name yet.
// A second run finds them by name through MakeOrTakeChild and then names them.
HRESULT MakeClientFolders(IMsgStore* store, unsigned* made) {
    *made = 0;
    // The store's own tree first (the top folder, the Inbox, Outbox, Sent Items, Deleted Items),
    // as a client's logon validates it: a new local store has none yet.
    HRESULT result = HrValidateIPMSubtree(store, MAPI_FULL_IPM_TREE, nullptr, nullptr, nullptr);
    if (FAILED(result)) {
        return result;
    }
    ULONG size = 0;
    LPENTRYID received = nullptr;
    // A null message class asks for the default receive folder, which is the Inbox.
    result = store->GetReceiveFolder(nullptr, 0, &size, &received, nullptr);
    EntryIdBytes inboxId;
    if (SUCCEEDED(result) && received != nullptr) {
        const auto* bytes = reinterpret_cast<const BYTE*>(received);
        inboxId.assign(bytes, bytes + size);
    }
    // Freed ahead of the result check so that both outcomes pass here; MAPIFreeBuffer accepts
    // null.
    MAPIFreeBuffer(received);
    if (FAILED(result)) {
        return result;
    }
    HeldFolder inbox;
    if (result = inboxId.empty() ? MAPI_E_NOT_FOUND : OpenFolder(store, inboxId, &inbox); FAILED(result)) {
        return result;
    }
    SizedSPropTagArray<kClientFolderCount> tags{};
    tags.cValues = kClientFolderCount;
    for (std::size_t i = 0; i < kClientFolderCount; ++i) {
        tags.aulPropTag[i] = kClientFolders[i].tag;
    }
    MapiPropPtr named;
    if (result = named.GetProps(reinterpret_cast<LPSPropTagArray>(&tags), inbox.get(), 0, false);
        FAILED(result)) {
        return result;
    }
    // Opened when the first missing folder turns up and reused for the next ones, so a store that
    // has them all never opens it.
    HeldFolder top;
    std::vector<SPropValue> writes;
    // Sized once and kept until SetProps: the binaries in `writes` point at these bytes.
    std::vector<EntryIdBytes> ids(kClientFolderCount);
    // Declared outside the loop for the same reason. Its entries copied from the old property
    // still point into `named`, which also has to outlive SetProps.
    std::vector<SBinary> junkValues;
    for (std::size_t i = 0; i < kClientFolderCount; ++i) {
        const ClientFolder& folder = kClientFolders[i];
        if (NamedId(named.At(static_cast<ULONG>(i)), folder.tag, &ids[i]) && OpensAsFolder(store, ids[i])) {
            continue;
        }
        if (top == nullptr) {
            EntryIdBytes topId;
            if (result = ReadTopFolderId(store, &topId); SUCCEEDED(result)) {
                result = OpenFolder(store, topId, &top);
            }
            if (FAILED(result)) {
                return result;
            }
        }
        if (result = MakeOrTakeChild(top.get(), folder.name, &ids[i]); FAILED(result)) {
            return result;
        }
        ++*made;
        SPropValue value{};
        value.ulPropTag = folder.tag;
        SBinary fresh{static_cast<ULONG>(ids[i].size()), ids[i].data()};
        if (folder.tag == PR_ADDITIONAL_REN_ENTRYIDS) {
            // The other values stay as they were; missing ones before the Junk E-mail folder's stay empty.
            const SPropValue& before = named.At(static_cast<ULONG>(i));
            if (before.ulPropTag == folder.tag && before.Value.MVbin.lpbin != nullptr) {
                junkValues.assign(before.Value.MVbin.lpbin,
                                  before.Value.MVbin.lpbin + before.Value.MVbin.cValues);
            }
            // With two old values the list grows to five: 2 and 3 become empty and 4 gets the new
            // identifier. With seven it stays at seven and only number 4 is replaced.
            junkValues.resize(std::max<std::size_t>(junkValues.size(), kJunkValue + 1));
            junkValues[kJunkValue] = fresh;
            value.Value.MVbin.cValues = static_cast<ULONG>(junkValues.size());
            value.Value.MVbin.lpbin = junkValues.data();
        } else {
            value.Value.bin = fresh;
        }
        writes.push_back(value);
    }
    if (writes.empty()) {
        return S_OK;
    }
    if (result = inbox->SetProps(static_cast<ULONG>(writes.size()), writes.data(), nullptr); FAILED(result)) {
        return result;
    }
    // KEEP_OPEN_READWRITE leaves the Inbox writable after the save; its holder releases it on
    // return.
    return inbox->SaveChanges(KEEP_OPEN_READWRITE);
}

}  // namespace sorvan::cli
