// The folder wrapper's folder operations: CreateFolder, CopyFolder (copy and move) and
// DeleteFolder. The change is made in the local store and the synchroniser is told to repeat it
// on the server; the server goes first where the local store cannot stand in for it (search
// folders, other users' folders, copies of synchronised folders).
#include <cstring>
#include <string>
#include <vector>

#include "lib/base/thread/thread.h"
#include "mapi/offline/folder_wrapper.h"
#include "mapi/offline/folder_wrapper_frame.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/protocol/runtime/msg_store_sync.h"
#include "mapi/values/interface_ptr.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {

namespace {

using folder_wrapper::Prefix;
using folder_wrapper::ReadBinary;

// The progress window's countdown while a server copy comes down: short for the user-interface
// thread, long elsewhere.
constexpr std::int32_t kCopyCountdownMainThread = 5;
constexpr std::int32_t kCopyCountdownOtherThread = 60;
// The local delete after a move to another store made on the server.
constexpr ULONG kMovedSourceDeleteFlags = 5;

// Depth below the root's children: the root and its children 0, their children 1, and so on.
ULONG FolderDepth(MapiFolderPtr& folder) {
    // The subtraction is guarded because the type is unsigned and 0 - 1 would wrap to a huge
    // depth. Steps of 0 and 1 both give 0, and 2 gives 1.
    const ULONG steps = folder.GetDepth();
    return steps > 0 ? steps - 1 : 0;
}

// A folder opened through `opener` (a store or a container) with the given flags; null and the
// error otherwise.
template <class Opener>
HRESULT OpenFolderIn(Opener* opener, const std::vector<BYTE>& entryId, ULONG flags, LPMAPIFOLDER* out) {
    *out = nullptr;
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    HRESULT hr = opener->OpenEntry(static_cast<ULONG>(entryId.size()),
                                   reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(entryId.data())), &IID_IMAPIFolder,
                                   flags, &type, &object);
    if (SUCCEEDED(hr) && object != nullptr) {
        void* folder = nullptr;
        // QueryInterface hands out a reference of its own, so the opened object is released
        // whether or not the query works. The caller owns the folder returned.
        hr = object->QueryInterface(IID_IMAPIFolder, &folder);
        object->Release();
        *out = SUCCEEDED(hr) ? static_cast<LPMAPIFOLDER>(folder) : nullptr;
    }
    return hr;
}

// Whether the object carries offline changes not yet sent: no server counterpart, or offline
// records that are not empty.
bool HasUnsentChanges(LPMAPIPROP object) {
    // The values come back in the order of these tags, and the test below relies on it by index.
    SizedSPropTagArray<4> tags{4,
                               {PR_REMOTE_OBJECT_ENTRYID, PR_OFFLINE_MODIFIED_PROPERTIES, PR_OFFLINE_ACTIONS,
                                PR_OFFLINE_REMOVED_ENTRYIDS}};
    ULONG count = 0;
    LPSPropValue values = nullptr;
    // Starts as true so that a failed read counts as unsent changes; the callers must not discard
    // an object on the strength of an unreadable answer.
    bool unsent = true;
    if (SUCCEEDED(object->GetProps(tags.AsTagArray(), 0, &count, &values)) && values != nullptr &&
        count == 4) {
        // GetProps gives an absent property an error tag in its slot, so each tag is compared
        // before its value is used. An object with a server ID, an action value of 0 and neither
        // list present counts as sent; one without a server ID is unsent whatever the rest says.
        unsent =
            values[0].ulPropTag != PR_REMOTE_OBJECT_ENTRYID ||
            (values[1].ulPropTag == PR_OFFLINE_MODIFIED_PROPERTIES && values[1].Value.MVl.cValues != 0) ||
            (values[2].ulPropTag == PR_OFFLINE_ACTIONS && values[2].Value.ul != 0) ||
            (values[3].ulPropTag == PR_OFFLINE_REMOVED_ENTRYIDS && values[3].Value.MVbin.cValues != 0);
    }
    MAPIFreeBuffer(values);
    return unsent;
}

// Whether anything in the local folder's subtree (the folder, its messages, its subfolders)
// carries changes the server has not seen. A walk that fails answers true.
bool SubtreeHasUnsentChanges(MapiFolderPtr& folder, ULONG level) {
    // Reaching the depth limit answers true as well, which both ends the recursion and stays on
    // the careful side for a tree too deep to examine.
    if (level >= kFolderDepthLimit || folder.Get() == nullptr || HasUnsentChanges(folder.Get())) {
        return true;
    }
    // Ordinary and associated messages are listed in separate contents tables, so both have to be
    // walked.
    for (const ULONG associated : {ULONG{0}, ULONG{MAPI_ASSOCIATED}}) {
        LPMAPITABLE table = nullptr;
        if (FAILED(folder.Get()->GetContentsTable(associated, &table)) || table == nullptr) {
            return true;
        }
        SizedSPropTagArray<1> columns{1, {PR_ENTRYID}};
        LPSRowSet rows = nullptr;
        const HRESULT hr = HrQueryAllRows(table, columns.AsTagArray(), nullptr, nullptr, 0, &rows);
        table->Release();
        if (FAILED(hr) || rows == nullptr) {
            return true;
        }
        bool unsent = false;
        for (ULONG i = 0; i < rows->cRows && !unsent; ++i) {
            const SPropValue& id = rows->aRow[i].lpProps[0];
            // A row without an entry ID can't be opened and checked, so it is treated as unsent.
            if (id.ulPropTag != PR_ENTRYID) {
                unsent = true;
                break;
            }
            ULONG type = 0;
            LPUNKNOWN message = nullptr;
            // Each message is opened in turn, because the offline records are read from the
            // message itself. One that can't be opened counts as unsent.
            if (FAILED(folder.Get()->OpenEntry(id.Value.bin.cb, reinterpret_cast<LPENTRYID>(id.Value.bin.lpb),
                                               nullptr, 0, &type, &message)) ||
                message == nullptr) {
                unsent = true;
                break;
            }
            unsent = HasUnsentChanges(reinterpret_cast<LPMAPIPROP>(message));
            message->Release();
        }
        // The rows are freed before the result is acted on, so leaving early does not leak them.
        FreeProws(rows);
        if (unsent) {
            return true;
        }
    }
    MapiFolderPtr child;
    HRESULT hr = folder.FirstChild(&child, 0, false);
    while (SUCCEEDED(hr)) {
        // Depth first: the first unsent object anywhere below ends the whole walk.
        if (SubtreeHasUnsentChanges(child, level + 1)) {
            return true;
        }
        hr = folder.NextChild(&child, 0);
    }
    // The walk is complete only when the search for the next child ends with "not found". Any
    // other error means some subfolders were not seen, and the answer is then true.
    return hr != MAPI_E_NOT_FOUND;
}

}  // namespace

// ---- CreateFolder

HRESULT CMAPIFolderWrapper::CreateSearchFolderOnServer(const char* text, ULONG type, LPTSTR name,
                                                       LPTSTR comment, LPCIID iid, ULONG flags,
                                                       LPMAPIFOLDER* created) {
    // Works in two steps: the folder is made on the server, then its local twin, and the two are
    // tied together by an ID mapping and stamped properties. The text is the caller's log prefix
    // and must not be empty, as its last character is cut off further down.
    Prefix prefix("%s", text);
    ProfileContext* context = Context();
    OpenRemoteFolder(prefix.Text());
    // Each path below releases this reference itself, so a new early return must do so too.
    LPMAPIFOLDER remote = RemoteFolder();
    if (remote == nullptr) {
        SetLastErrorSource(ErrorSource::kServer);
        const HRESULT status = RemoteStatus();
        LogError("%s: unable to open remote folder: %s", prefix.Text(), FormatResult(status).Text());
        // The stored status may be a success code even though no folder came back; the fallback
        // keeps the caller from taking a null folder for a success.
        return FAILED(status) ? status : MAPI_E_NETWORK_ERROR;
    }
    SetLastErrorSource(ErrorSource::kServer);
    LPMAPIFOLDER serverFolder = nullptr;
    HRESULT hr = remote->CreateFolder(type, name, comment, iid, flags, &serverFolder);
    if (FAILED(hr)) {
        // A server folder of that name: another client's, or one the synchroniser brought down
        // and never paired. Neither is this call's to delete.
        const std::u16string wide = folder_wrapper::WideName(name, flags);
        MapiFolderPtr existing;
        // Looks for the reason of the failure. If no folder of that name exists, the server's own
        // error is the answer; if one does, the next step finds out whether it is known locally.
        const HRESULT lookup = existing.OpenChildByName(remote, wide.c_str(), 0);
        remote->Release();
        if (FAILED(lookup)) {
            LogError("%s: unable to create remote folder: %s", prefix.Text(), FormatResult(lookup).Text());
            return hr;
        }
        const HeldEntryId& id = existing.EntryId();
        // With a mapping, the name belongs to a folder the local store already has, and the
        // server's error is passed on. Without one, the caller sees a collision with a folder that
        // is not visible locally.
        if (context->WaitForMappedId(id.Size(), id.Data(), 0)) {
            LogError("%s: unable to create remote folder: %s", prefix.Text(), FormatResult(hr).Text());
            return hr;
        }
        LogError(
            "%s: unable to create remote folder: %s; a server folder of that name exists without a local "
            "counterpart",
            prefix.Text(), FormatResult(MAPI_E_COLLISION).Text());
        return MAPI_E_COLLISION;
    }
    const std::vector<BYTE> serverId = ReadBinary(serverFolder, PR_ENTRYID);
    // Only the entry ID is needed from here on, because the folder handed to the caller is the
    // local one.
    serverFolder->Release();
    if (serverId.empty()) {
        remote->Release();
        LogError("%s: unable to get EID of created remote folder: %s", prefix.Text(),
                 FormatResult(MAPI_E_NOT_FOUND).Text());
        return MAPI_E_NOT_FOUND;
    }
    const std::uint32_t newFreid = HashEntryId(static_cast<ULONG>(serverId.size()), serverId.data());
    // The caller's text ends with a closing bracket, which is dropped so that the new ID lands
    // inside it: "FldCreateFolder(name=x, flags=0)" becomes "FldCreateFolder(name=x, flags=0,
    // newFREID=1234ABCD)".
    prefix.Set("%s, newFREID=%08X)", std::string(text, std::strlen(text) - 1).c_str(), newFreid);
    remote->Release();

    SetLastErrorSource(ErrorSource::kWrapper);
    LPMAPIFOLDER local = nullptr;
    // From here the server folder exists, and it is not taken back if the local side fails.
    hr = offline_.Get()->CreateFolder(type, name, comment, iid, flags, &local);
    if (FAILED(hr)) {
        // The synchroniser may have made the local copy meanwhile.
        ULONG localSize = 0;
        BYTE* localId = nullptr;
        // The local create failed, but a mapping from the new server ID to a local ID proves that
        // a local copy exists. That copy is opened and returned; only without a mapping is the
        // create's error reported.
        if (FAILED(context->ServerToOfflineEntryId(static_cast<ULONG>(serverId.size()), serverId.data(),
                                                   &localSize, &localId, nullptr))) {
            SetLastErrorSource(ErrorSource::kOffline);
            LogError("%s: unable to create offline folder: %s", prefix.Text(), FormatResult(hr).Text());
            return hr;
        }
        // Copied into a vector so that the MAPI buffer can be freed at once and no later return
        // has to think of it.
        const std::vector<BYTE> mapped(localId, localId + localSize);
        MAPIFreeBuffer(localId);
        prefix.Set("%s, newFLEID=%08X", prefix.Text(), HashEntryId(localSize, mapped.data()));
        const HRESULT opened = OpenFolderIn(offline_.Get(), mapped, MAPI_MODIFY, &local);
        if (FAILED(opened)) {
            SetLastErrorSource(ErrorSource::kOffline);
            LogError("%s: unable to open created offline folder: %s", prefix.Text(),
                     FormatResult(opened).Text());
            return opened;
        }
        LogInfo("%s: remote folder created; synchronized offline folder opened", prefix.Text());
        *created = local;
        return S_OK;
    }
    const std::vector<BYTE> localId = ReadBinary(local, PR_ENTRYID);
    // Without a local entry ID no mapping can be made. The folder is still returned, as it exists
    // on both sides, and the hierarchy check below runs in either case.
    if (!localId.empty()) {
        prefix.Set("%s, newFLEID=%08X", prefix.Text(),
                   HashEntryId(static_cast<ULONG>(localId.size()), localId.data()));
        (void)context->AddIdMapping(static_cast<ULONG>(localId.size()), localId.data(),
                                    static_cast<ULONG>(serverId.size()), serverId.data(), true);
        // The property values below point into this vector and into the server ID, so both must
        // live until SetProps has run.
        const std::vector<BYTE> parentId = RemoteEntryId();
        SPropValue values[3] = {};
        values[0].ulPropTag = PR_REMOTE_PARENT_ENTRYID;
        values[0].Value.bin.cb = static_cast<ULONG>(parentId.size());
        values[0].Value.bin.lpb = const_cast<BYTE*>(parentId.data());
        values[1].ulPropTag = PR_REMOTE_OBJECT_ENTRYID;
        values[1].Value.bin.cb = static_cast<ULONG>(serverId.size());
        values[1].Value.bin.lpb = const_cast<BYTE*>(serverId.data());
        values[2].ulPropTag = PR_OWNED_REMOTE_OBJECT;
        // The flag tells whether the server folder lies in the user's own store, judged by its
        // entry ID.
        values[2].Value.b =
            context->IsOwnStoreEntryId(static_cast<ULONG>(serverId.size()), serverId.data()) ? 1 : 0;
        (void)local->SetProps(3, values, nullptr);
        (void)local->SaveChanges(KEEP_OPEN_READWRITE);
        LogInfo("%s: folder created and EID mapping done", prefix.Text());
    } else {
        LogInfo("%s: folder created without EID mapping", prefix.Text());
    }
    // Asks the synchroniser to look at this folder, the parent of the new one.
    context->Synchroniser()->CheckOfflineHierarchy(OfflineEntryIdSize(), OfflineEntryIdBytes(), false);
    *created = local;
    return S_OK;
}

// Most folders are made locally first and left to the synchroniser. A search folder below a parent
// other than the root goes to the server first when a server store is at hand. Either way the
// caller gets a new wrapper around the local folder and owns it.
HRESULT CMAPIFolderWrapper::CreateFolder(ULONG ulFolderType, LPTSTR lpszFolderName, LPTSTR lpszFolderComment,
                                         LPCIID lpInterface, ULONG ulFlags, IMAPIFolder** lppFolder) {
    const std::string logName = folder_wrapper::NameForLog(lpszFolderName, ulFlags);
    SORVAN_FOLDER_PREFIX("FldCreateFolder(name=%s, type=%04X, flags=%08X)", logName.c_str(),
                         static_cast<unsigned>(ulFolderType), static_cast<unsigned>(ulFlags));
    // Counts calls and not successes, since it comes before any check.
    owner_->CountCreatedFolder();
    if (lppFolder == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lppFolder = nullptr;
    SetLastErrorSource(ErrorSource::kWrapper);
    SORVAN_FOLDER_LIVE();
    // The new folder would lie one level below this one, so a parent already at the limit is
    // refused.
    if (FolderDepth(offline_) >= kFolderWrapperMaxDepth) {
        LogWarning("%s: folder depth exceeded", prefix.Text());
        return MAPI_E_NO_ACCESS;
    }
    if (!folder_wrapper::NameAllowed(lpszFolderName, ulFlags)) {
        LogWarning("%s: name not allowed", prefix.Text());
        return MAPI_E_INVALID_PARAMETER;
    }
    Frame frame(this, kCreateFolder);
    ProfileContext* context = Context();
    LPMAPIFOLDER local = nullptr;
    bool serverFirst = false;
    if ((ulFolderType & FOLDER_SEARCH) != 0 && context != nullptr) {
        IMsgStore* server = RemoteStore();
        if (server != nullptr) {
            // The store is fetched only to learn whether the server is reachable; the reference is
            // given back at once.
            server->Release();
            const std::vector<BYTE> parent = ReadBinary(offline_.Get(), PR_PARENT_ENTRYID);
            ULONG same = 0;
            // The root is recognised by a parent ID that is its own. A missing parent ID or a
            // missing offline store is also taken as the root, which keeps the create local. If
            // the comparison itself fails, the folder counts as not being the root and the server
            // goes first.
            const bool root =
                parent.empty() || owner_->OfflineStore() == nullptr ||
                (SUCCEEDED(owner_->OfflineStore()->CompareEntryIDs(
                     static_cast<ULONG>(parent.size()),
                     reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(parent.data())), OfflineEntryIdSize(),
                     reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(OfflineEntryIdBytes())), 0, &same)) &&
                 same != 0);
            serverFirst = !root;
        }
    }
    if (serverFirst) {
        const HRESULT hr = CreateSearchFolderOnServer(prefix.Text(), ulFolderType, lpszFolderName,
                                                      lpszFolderComment, lpInterface, ulFlags, &local);
        // No local attempt follows a failure on the server, so the caller gets that error as it
        // is.
        if (FAILED(hr)) {
            return hr;
        }
    } else {
        // Access is checked here only for the local path; on the other path the server decides
        // when it is asked to create.
        if (!HasAccess(MAPI_ACCESS_MODIFY | MAPI_ACCESS_CREATE_HIERARCHY, prefix.Text())) {
            LogInfo("%s: unable to create folder: MAPI_E_NO_ACCESS", prefix.Text());
            return MAPI_E_NO_ACCESS;
        }
        SetLastErrorSource(ErrorSource::kOffline);
        const HRESULT hr = offline_.Get()->CreateFolder(ulFolderType, lpszFolderName, lpszFolderComment,
                                                        lpInterface, ulFlags, &local);
        // A success without a folder is turned into a general failure, as there would be nothing
        // to wrap.
        if (FAILED(hr) || local == nullptr) {
            LogError("%s: unable to create offline folder: %s", prefix.Text(),
                     FormatResult(FAILED(hr) ? hr : MAPI_E_CALL_FAILED).Text());
            return FAILED(hr) ? hr : MAPI_E_CALL_FAILED;
        }
        const std::vector<BYTE> newId = ReadBinary(local, PR_ENTRYID);
        if (!newId.empty()) {
            LogInfo("%s: offline folder created with newFLEID=%08X", prefix.Text(),
                    HashEntryId(static_cast<ULONG>(newId.size()), newId.data()));
        } else {
            LogInfo("%s: offline folder created", prefix.Text());
        }
        // The local folder is complete at this point. The synchroniser is asked to check the
        // parent, through which the new folder reaches the server; without a profile context this
        // step is left out.
        if (context != nullptr) {
            context->Synchroniser()->CheckOfflineHierarchy(OfflineEntryIdSize(), OfflineEntryIdBytes(),
                                                           false);
        }
    }
    // The local reference is released whether or not the wrapper could be made. If it could not,
    // the folder stays in the store although the call reports an error.
    CMAPIFolderWrapper* wrapper = Create(local, owner_);
    local->Release();
    if (wrapper == nullptr) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    *lppFolder = wrapper;
    return S_OK;
}

// ---- CopyFolder

HRESULT CMAPIFolderWrapper::CopyFolder(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface,
                                       LPVOID lpDestFolder, LPTSTR lpszNewFolderName, ULONG_PTR ulUIParam,
                                       LPMAPIPROGRESS lpProgress, ULONG ulFlags) {
    // Three routes follow. Within one store, the server does the copying for a synchronised folder
    // unless it is an own folder being moved; other copies and moves there are done locally and
    // left to the synchroniser. To another store, the server's source is used when it can be
    // opened, else the local one.
    const std::uint32_t srcHash = HashEntryId(cbEntryID, lpEntryID);
    const std::string newName =
        lpszNewFolderName != nullptr ? folder_wrapper::NameForLog(lpszNewFolderName, ulFlags) : std::string();
    SORVAN_FOLDER_PREFIX("FldCopyFolder(srcFEID=%08X, flags=%08X)", srcHash, static_cast<unsigned>(ulFlags));
    if (lpszNewFolderName != nullptr) {
        prefix.Set("[FLEID=%08X; FREID=%08X] FldCopyFolder(srcFEID=%08X, newName=%s, flags=%08X)", Fleid(),
                   Freid(), srcHash, newName.c_str(), static_cast<unsigned>(ulFlags));
        // The new name is checked before anything is opened, so a refused name has no effect on
        // either side.
        if (!folder_wrapper::NameAllowed(lpszNewFolderName, ulFlags)) {
            LogWarning("%s: name not allowed", prefix.Text());
            return MAPI_E_INVALID_PARAMETER;
        }
    }
    if (cbEntryID == 0 || lpEntryID == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    Frame frame(this, kCopyFolder);
    SORVAN_FOLDER_LIVE();
    ProfileContext* context = Context();
    const bool move = (ulFlags & FOLDER_MOVE) != 0;

    // The destination as a container.
    InterfacePtr destination;
    // Without an interface ID the pointer is taken as a plain IUnknown. A reference is added first
    // because the holder is to own one, just as it owns the one that QueryInterface returns in the
    // other branch.
    if (lpInterface == nullptr) {
        if (lpDestFolder == nullptr) {
            LogError("%s: unknown interface of destination folder", prefix.Text());
            return E_NOINTERFACE;
        }
        static_cast<IUnknown*>(lpDestFolder)->AddRef();
        destination.Attach(static_cast<IUnknown*>(lpDestFolder), false);
    } else if (lpDestFolder != nullptr &&
               (*lpInterface == IID_IMAPIFolder || *lpInterface == IID_IMAPIContainer ||
                *lpInterface == IID_IMAPIProp || *lpInterface == IID_IUnknown)) {
        // Whichever of the four accepted interfaces the caller named, the container interface is
        // asked for afresh instead of casting the pointer.
        void* asked = nullptr;
        const HRESULT hr = static_cast<IUnknown*>(lpDestFolder)->QueryInterface(IID_IMAPIContainer, &asked);
        if (FAILED(hr) || asked == nullptr) {
            LogError("%s: unable to get MAPIContainer interface for destination folder: %s", prefix.Text(),
                     FormatResult(FAILED(hr) ? hr : E_NOINTERFACE).Text());
            return FAILED(hr) ? hr : E_NOINTERFACE;
        }
        destination.Attach(static_cast<IUnknown*>(asked), false);
    } else {
        LogError("%s: unknown interface of destination folder", prefix.Text());
        return E_NOINTERFACE;
    }
    // The destination is known from here on by its entry ID, which decides between the routes and
    // lets the folder be reopened in the local store.
    const std::vector<BYTE> dstId = ReadBinary(destination.As<IMAPIContainer>(), PR_ENTRYID);
    if (dstId.empty()) {
        LogError("%s: unable to get destination EID: %s", prefix.Text(),
                 FormatResult(MAPI_E_NOT_FOUND).Text());
        return MAPI_E_NOT_FOUND;
    }
    const std::uint32_t dstHash = HashEntryId(static_cast<ULONG>(dstId.size()), dstId.data());
    if (lpszNewFolderName != nullptr) {
        prefix.Set(
            "[FLEID=%08X; FREID=%08X] FldCopyFolder(srcFEID=%08X, dstFEID=%08X, newName=%s, flags=%08X)",
            Fleid(), Freid(), srcHash, dstHash, newName.c_str(), static_cast<unsigned>(ulFlags));
    } else {
        prefix.Set("[FLEID=%08X; FREID=%08X] FldCopyFolder(srcFEID=%08X, dstFEID=%08X, flags=%08X)", Fleid(),
                   Freid(), srcHash, dstHash, static_cast<unsigned>(ulFlags));
    }

    // The source, read locally.
    const std::vector<BYTE> sourceId(reinterpret_cast<const BYTE*>(lpEntryID),
                                     reinterpret_cast<const BYTE*>(lpEntryID) + cbEntryID);
    // Opened through this folder's local store and kept for the depth check and the search for
    // unsent changes.
    MapiFolderPtr source;
    {
        LPMAPIFOLDER opened = nullptr;
        const HRESULT hr = OpenFolderIn(offline_.Get(), sourceId, MAPI_MODIFY, &opened);
        if (FAILED(hr)) {
            LogError("%s: unable to open source folder: %s", prefix.Text(), FormatResult(hr).Text());
            return hr;
        }
        (void)source.FromFolder(opened, false);
    }
    // Read before anything moves: afterwards the source may lie under another parent or be gone,
    // and the synchroniser still has to be told where it was.
    const std::vector<BYTE> sourceParent = ReadBinary(source.Get(), PR_PARENT_ENTRYID);
    const std::vector<BYTE> sourceRemote = ReadBinary(source.Get(), PR_REMOTE_OBJECT_ENTRYID);
    const bool synchronised = !sourceRemote.empty();

    // Only a move takes something away from this folder, so a plain copy needs no delete right.
    if (move && !HasAccess(MAPI_ACCESS_DELETE, prefix.Text())) {
        LogInfo("%s: cannot move folder: MAPI_E_NO_ACCESS", prefix.Text());
        return MAPI_E_NO_ACCESS;
    }

    // Bytes 4 to 19 of a MAPI entry ID are the 16-byte provider UID after four flag bytes; equal
    // UIDs are taken as the same store. Both IDs need at least 20 bytes for the comparison to stay
    // inside them, and a shorter one takes the route for another store.
    const bool sameStore =
        cbEntryID > 19 && dstId.size() > 19 && std::memcmp(sourceId.data() + 4, dstId.data() + 4, 16) == 0;
    if (sameStore) {
        IMsgStore* offlineStore = owner_->OfflineStore();
        if (offlineStore == nullptr) {
            LogError("%s: offline message store not available", prefix.Text());
            return MAPI_E_NO_ACCESS;
        }
        // The destination is opened again by ID in the offline store itself, since the caller may
        // have passed a wrapper and the local copy needs the folder behind it.
        MapiFolderPtr localDestination;
        {
            LPMAPIFOLDER opened = nullptr;
            const HRESULT hr = OpenFolderIn(offlineStore, dstId, MAPI_MODIFY, &opened);
            if (FAILED(hr)) {
                LogError("%s: unable to open destination parent folder: %s", prefix.Text(),
                         FormatResult(hr).Text());
                return hr;
            }
            (void)localDestination.FromFolder(opened, false);
        }
        // A destination of another user is checked on the server.
        MapiFolderPtr remoteDestination;
        std::vector<BYTE> remoteDestinationId;
        // Opens the server counterpart of the destination and fills the two variables above. It
        // can run at two places, but the second call is made only if the first left the folder
        // unopened. No connection, no server store or no server ID for the destination all end in
        // "no access".
        const auto openRemoteDestination = [&](bool checkRights) -> HRESULT {
            if (!owner_->HasServerConnection()) {
                LogWarning("%s: cannot copy in offline mode", prefix.Text());
                return MAPI_E_NO_ACCESS;
            }
            // This reference is released on the way out for a missing ID and again right after the
            // open, so the rights check runs without it.
            IMsgStore* server = RemoteStore();
            if (server == nullptr) {
                LogWarning("%s: remote message store not available", prefix.Text());
                return MAPI_E_NO_ACCESS;
            }
            remoteDestinationId = ReadBinary(localDestination.Get(), PR_REMOTE_OBJECT_ENTRYID);
            if (remoteDestinationId.empty()) {
                server->Release();
                LogWarning("%s: cannot get remote parent entry id: %s", prefix.Text(),
                           FormatResult(MAPI_E_NOT_FOUND).Text());
                return MAPI_E_NO_ACCESS;
            }
            prefix.Set(
                "[FLEID=%08X; FREID=%08X] FldCopyFolder(srcFEID=%08X, dstFLEID=%08X, dstRFEID=%08X, "
                "flags=%08X)",
                Fleid(), Freid(), srcHash, dstHash,
                HashEntryId(static_cast<ULONG>(remoteDestinationId.size()), remoteDestinationId.data()),
                static_cast<unsigned>(ulFlags));
            const HRESULT hr = remoteDestination.OpenFromStore(
                server, static_cast<ULONG>(remoteDestinationId.size()),
                reinterpret_cast<LPENTRYID>(remoteDestinationId.data()), MAPI_MODIFY);
            server->Release();
            if (FAILED(hr)) {
                LogError("%s: cannot open remote parent: %s", prefix.Text(), FormatResult(hr).Text());
                return hr;
            }
            // Asked for only when the destination belongs to another user. If the access property
            // can't be read, the folder is not treated as read-only, and a refusal is left to the
            // copy itself.
            if (checkRights) {
                LPSPropValue access = nullptr;
                const bool readOnly = HrGetOneProp(remoteDestination.Get(), PR_ACCESS, &access) == S_OK &&
                                      access != nullptr && (access->Value.ul & MAPI_ACCESS_MODIFY) == 0;
                MAPIFreeBuffer(access);
                if (readOnly) {
                    LogInfo("%s: remote destination folder is read-only", prefix.Text());
                    return MAPI_E_NO_ACCESS;
                }
            }
            return S_OK;
        };
        // This runs even for a source without a server ID, whose copy is then made locally: a
        // read-only destination of another user is thus refused before a local copy exists that
        // could not be sent.
        if (context != nullptr && !context->IsOwnStoreObject(localDestination.Get())) {
            const HRESULT hr = openRemoteDestination(true);
            if (FAILED(hr)) {
                return hr;
            }
        }
        ULONG levels = 0;
        // The whole subtree must fit: a destination at depth 3 with a source of 2 levels needs a
        // limit of at least 5. A depth that can't be determined is refused too.
        if (FAILED(source.SubtreeDepth(&levels)) ||
            FolderDepth(localDestination) + levels > kFolderWrapperMaxDepth) {
            LogWarning("%s: folder depth exceeded", prefix.Text());
            return MAPI_E_NO_ACCESS;
        }
        // Copying a synchronised folder goes to the server, and so does moving another user's
        // folder. Moving an own synchronised folder stays local, as does everything without a
        // server ID. Without a context the test below falls through to the local route.
        const bool serverCopies =
            synchronised &&
            (!move || context == nullptr ||
             !context->IsOwnStoreEntryId(static_cast<ULONG>(sourceRemote.size()), sourceRemote.data()));
        if (serverCopies && context != nullptr) {
            // For an own destination nothing has been opened yet, and its rights need no check.
            if (remoteDestination.Get() == nullptr) {
                const HRESULT hr = openRemoteDestination(false);
                if (FAILED(hr)) {
                    return hr;
                }
            }
            SetLastErrorSource(ErrorSource::kServer);
            OpenRemoteFolder(prefix.Text());
            LPMAPIFOLDER remote = RemoteFolder();
            if (remote == nullptr) {
                const HRESULT status = RemoteStatus();
                LogError("%s: unable to open remote folder: %s", prefix.Text(), FormatResult(status).Text());
                return FAILED(status) ? status : MAPI_E_NETWORK_ERROR;
            }
            // Both sides are named by server IDs here. The local store is not touched; the result
            // reaches it through the synchroniser.
            const HRESULT hr = remote->CopyFolder(
                static_cast<ULONG>(sourceRemote.size()),
                reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(sourceRemote.data())), &IID_IMAPIFolder,
                remoteDestination.Get(), lpszNewFolderName, ulUIParam, lpProgress, ulFlags);
            remote->Release();
            if (FAILED(hr)) {
                LogError("%s: unable to copy remote folder: %s", prefix.Text(), FormatResult(hr).Text());
                return hr;
            }
            LogInfo("%s: remote folder copied; start source and destination resync", prefix.Text());
            const std::shared_ptr<MsgStoreSync> sync = context->Synchroniser();
            // This folder and the destination are both checked, because a move changes the
            // children of the two.
            const std::vector<BYTE> thisRemote = RemoteEntryId();
            sync->CheckRemoteHierarchy(static_cast<ULONG>(thisRemote.size()), thisRemote.data(), false);
            sync->CheckRemoteHierarchy(static_cast<ULONG>(remoteDestinationId.size()),
                                       remoteDestinationId.data(), false);
            // The copy comes down through the synchroniser, which must not wait for this call.
            frame.Leave();
            // The progress window gets a shorter countdown on the user-interface thread, 5 against
            // 60 elsewhere. The call then returns success, as the server has already made the
            // copy.
            const bool mainThread = Thread::CurrentId() == Thread::MainThreadId();
            sync->ShowSyncProgress(false, true,
                                   mainThread ? kCopyCountdownMainThread : kCopyCountdownOtherThread);
            SetLastErrorSource(ErrorSource::kWrapper);
            return S_OK;
        }
        SetLastErrorSource(ErrorSource::kOffline);
        // For a move within the local store the flag is passed on, so the local store removes the
        // source itself and no separate delete follows.
        const HRESULT hr =
            offline_.Get()->CopyFolder(cbEntryID, lpEntryID, &IID_IMAPIFolder, localDestination.Get(),
                                       lpszNewFolderName, ulUIParam, lpProgress, ulFlags);
        if (FAILED(hr)) {
            LogError("%s: unable to copy offline folder: %s", prefix.Text(), FormatResult(hr).Text());
            return hr;
        }
        if (context != nullptr) {
            const std::shared_ptr<MsgStoreSync> sync = context->Synchroniser();
            // Two checks are enough when the old parent is known. Without it the place the folder
            // came from can't be named, so the whole hierarchy is gone through.
            if (!sourceParent.empty()) {
                LogInfo("%s: offline folder copied; start source and destination resync", prefix.Text());
                sync->CheckOfflineHierarchy(static_cast<ULONG>(sourceParent.size()), sourceParent.data(),
                                            false);
                sync->CheckOfflineHierarchy(static_cast<ULONG>(dstId.size()), dstId.data(), false);
            } else {
                LogInfo("%s: offline folder copied; start full resync", prefix.Text());
                sync->StartFullHierarchySync();
            }
        }
        return hr;
    }

    // Another store.
    LogDebug("%s: copy to other message store", prefix.Text());
    SetLastErrorSource(ErrorSource::kOffline);
    LPMAPIFOLDER remote = nullptr;
    // A synchronised source is preferably read from the server. If it can't be opened there, a
    // plain copy goes on with the local folder and only a warning is logged.
    if (synchronised) {
        OpenRemoteFolder(prefix.Text());
        remote = RemoteFolder();
        if (remote != nullptr) {
            LogDebug("%s: use remote source folder", prefix.Text());
            SetLastErrorSource(ErrorSource::kServer);
        } else {
            LogWarning("%s: unable to open remote folder: %s", prefix.Text(),
                       FormatResult(RemoteStatus()).Text());
        }
    }
    // A move must not fall back in that way: it would take the folder out of the local store while
    // the server still has it.
    if (move && synchronised && remote == nullptr) {
        LogError("%s: cannot move folder: unable to open remote source: %s", prefix.Text(),
                 FormatResult(RemoteStatus()).Text());
        SetLastErrorSource(ErrorSource::kWrapper);
        return MAPI_E_NO_ACCESS;
    }
    // The local source goes after a move made on the server: what the server has not seen of it
    // would go with it.
    if (move && remote != nullptr && SubtreeHasUnsentChanges(source, 0)) {
        // The refusal comes before the server is asked to do anything, so both copies of the
        // folder stay as they were.
        remote->Release();
        LogError("%s: cannot move folder: the source holds changes not yet synchronized", prefix.Text());
        SetLastErrorSource(ErrorSource::kWrapper);
        return MAPI_E_NO_ACCESS;
    }
    (void)source.Reset();
    // The caller's interface ID and destination pointer are passed through unchanged here, as the
    // destination belongs to a store this code does not manage.
    HRESULT hr = S_OK;
    if (remote != nullptr) {
        hr = remote->CopyFolder(static_cast<ULONG>(sourceRemote.size()),
                                reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(sourceRemote.data())),
                                lpInterface, lpDestFolder, lpszNewFolderName, ulUIParam, lpProgress, ulFlags);
    } else {
        hr = offline_.Get()->CopyFolder(cbEntryID, lpEntryID, lpInterface, lpDestFolder, lpszNewFolderName,
                                        ulUIParam, lpProgress, ulFlags);
    }
    // On failure the local source is left alone: the delete further down is reached only after the
    // copy has succeeded.
    if (FAILED(hr)) {
        if (remote != nullptr) {
            remote->Release();
        }
        LogError("%s: unable to copy folder: %s", prefix.Text(), FormatResult(hr).Text());
        return hr;
    }
    SetLastErrorSource(ErrorSource::kWrapper);
    if (!move) {
        LogInfo("%s: folder copied", prefix.Text());
    } else {
        // The server has moved its folder away, so the local one is deleted to match. Its result
        // is ignored, and the hierarchy check that follows looks at the old parent. When the local
        // store did the move, it removed the source itself.
        if (remote != nullptr) {
            (void)offline_.Get()->DeleteFolder(cbEntryID, lpEntryID, 0, nullptr, kMovedSourceDeleteFlags);
        }
        if (context != nullptr) {
            // Only the source side is checked, since the destination lies in another store.
            if (!sourceParent.empty()) {
                LogInfo("%s: folder moved; start source folder resync", prefix.Text());
                context->Synchroniser()->CheckOfflineHierarchy(static_cast<ULONG>(sourceParent.size()),
                                                               sourceParent.data(), false);
            } else {
                LogInfo("%s: folder moved; start full resync", prefix.Text());
                context->Synchroniser()->StartFullHierarchySync();
            }
        }
    }
    if (remote != nullptr) {
        remote->Release();
    }
    return hr;
}

// ---- DeleteFolder

HRESULT CMAPIFolderWrapper::DeleteFolder(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG_PTR ulUIParam,
                                         LPMAPIPROGRESS lpProgress, ULONG ulFlags) {
    // Three cases are told apart: a folder the server does not know is simply deleted locally; an
    // own synchronised folder is recorded as removed and then deleted locally; another user's
    // folder is deleted on the server first.
    Frame frame(this, kDeleteFolder);
    const std::uint32_t delHash = HashEntryId(cbEntryID, lpEntryID);
    SORVAN_FOLDER_PREFIX("FldDeleteFolder(delFLEID=%08X, flags=%08X)", delHash,
                         static_cast<unsigned>(ulFlags));
    SORVAN_FOLDER_LIVE();
    if (cbEntryID == 0 || lpEntryID == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    // Both rights are asked for before the folder is opened, so a refusal changes nothing.
    if (!HasAccess(MAPI_ACCESS_DELETE | MAPI_ACCESS_CREATE_HIERARCHY, prefix.Text())) {
        LogInfo("%s: cannot delete folder: MAPI_E_NO_ACCESS", prefix.Text());
        return MAPI_E_NO_ACCESS;
    }
    const std::vector<BYTE> deletedId(reinterpret_cast<const BYTE*>(lpEntryID),
                                      reinterpret_cast<const BYTE*>(lpEntryID) + cbEntryID);
    LPMAPIFOLDER deleted = nullptr;
    // Opened without write access, just to read what is needed once the folder no longer exists.
    HRESULT hr = OpenFolderIn(offline_.Get(), deletedId, 0, &deleted);
    if (FAILED(hr)) {
        LogError("%s: unable to open deleted folder: %s", prefix.Text(), FormatResult(hr).Text());
        return hr;
    }
    // Server ID and sync key live on the folder itself and must be read before the delete. An
    // empty server ID means that the folder was never paired with one on the server.
    const std::vector<BYTE> serverId = ReadBinary(deleted, PR_REMOTE_OBJECT_ENTRYID);
    const std::optional<std::uint64_t> syncKey = folder_wrapper::ReadSyncKey(deleted);
    if (serverId.empty()) {
        deleted->Release();
        SetLastErrorSource(ErrorSource::kOffline);
        // No removal record is written and the synchroniser is not told, because the server has
        // nothing to delete.
        hr = offline_.Get()->DeleteFolder(cbEntryID, lpEntryID, ulUIParam, lpProgress, ulFlags);
        if (FAILED(hr)) {
            LogError("%s: unable to delete unsynchronized offline folder: %s", prefix.Text(),
                     FormatResult(hr).Text());
        } else {
            LogInfo("%s: unsynchronized offline folder deleted", prefix.Text());
        }
        return hr;
    }
    prefix.Set("[FLEID=%08X; FREID=%08X] FldDeleteFolder(delFLEID=%08X, delFREID=%08X, flags=%08X)", Fleid(),
               Freid(), delHash, HashEntryId(static_cast<ULONG>(serverId.size()), serverId.data()),
               static_cast<unsigned>(ulFlags));
    ProfileContext* context = Context();
    // Without a context ownership can't be asked, and the folder is treated as an own one. The
    // other branch may therefore rely on the context being there.
    const bool own = context == nullptr || context->IsOwnStoreObject(deleted);
    // Released before the delete, so this call no longer holds the folder open while it is being
    // removed.
    deleted->Release();
    if (own) {
        // The server ID is recorded before the folder goes: a stop in between leaves a record of
        // a folder still there, which the synchroniser drops when it finds the local partner,
        // never a deleted folder the server would bring back.
        hr = owner_->AddRemovedFolder(static_cast<ULONG>(serverId.size()), serverId.data(), syncKey);
        // If the record can't be written the folder is kept, as deleting it now would lose the
        // only trace of its server ID.
        if (FAILED(hr)) {
            LogError("%s: unable to record the deleted folder: %s", prefix.Text(), FormatResult(hr).Text());
            return hr;
        }
        SetLastErrorSource(ErrorSource::kOffline);
        hr = offline_.Get()->DeleteFolder(cbEntryID, lpEntryID, ulUIParam, lpProgress, ulFlags);
        // The folder is still there, so its record is taken out again. If that fails too, it is
        // only logged, and the caller gets the error of the delete, which is the one that explains
        // the outcome.
        if (FAILED(hr)) {
            LogError("%s: unable to delete offline folder: %s", prefix.Text(), FormatResult(hr).Text());
            if (const HRESULT undone =
                    owner_->RemoveRemovedFolder(static_cast<ULONG>(serverId.size()), serverId.data());
                FAILED(undone)) {
                LogError("%s: unable to take the record of the deleted folder out: %s", prefix.Text(),
                         FormatResult(undone).Text());
            }
            return hr;
        }
        LogInfo("%s: offline folder deleted (sync key %s)", prefix.Text(),
                syncKey.has_value() ? "kept" : "none");
    } else {
        // Such a delete is not queued for later: without a connection it is refused, and the local
        // copy stays.
        if (!owner_->HasServerConnection()) {
            LogWarning("%s: cannot delete shared folder in offline mode", prefix.Text());
            return MAPI_E_NO_ACCESS;
        }
        OpenRemoteFolder(prefix.Text());
        LPMAPIFOLDER remote = RemoteFolder();
        if (remote == nullptr) {
            const HRESULT status = RemoteStatus();
            LogError("%s: unable to open remote folder: %s", prefix.Text(), FormatResult(status).Text());
            return FAILED(status) ? status : MAPI_E_NETWORK_ERROR;
        }
        SetLastErrorSource(ErrorSource::kServer);
        // The server goes first because it decides whether this user may delete the folder. If it
        // refuses, the local copy is still untouched.
        hr = remote->DeleteFolder(static_cast<ULONG>(serverId.size()),
                                  reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(serverId.data())), ulUIParam,
                                  lpProgress, ulFlags);
        remote->Release();
        if (FAILED(hr)) {
            LogError("%s: unable to delete remote folder: %s", prefix.Text(), FormatResult(hr).Text());
            return hr;
        }
        LogInfo("%s: remote folder deleted; delete offline folder", prefix.Text());
        // The local delete runs without a progress object and with the dialog flag cleared, as the
        // user has already seen the operation on the server.
        hr = offline_.Get()->DeleteFolder(cbEntryID, lpEntryID, 0, nullptr, ulFlags & ~FOLDER_DIALOG);
        (void)hr;
        // The server's delete is what counts. A local copy that could not be removed does not turn
        // the call into a failure; the hierarchy check below still follows.
        hr = S_OK;
    }
    if (context != nullptr) {
        const std::shared_ptr<MsgStoreSync> sync = context->Synchroniser();
        // Reached by both synchronised cases and only after success. The deleted folder is
        // reported by its local entry ID, then this folder, its parent, is checked.
        sync->OfflineObjChanged(OfflineChange::kDeleted, cbEntryID, reinterpret_cast<const BYTE*>(lpEntryID));
        sync->CheckOfflineHierarchy(OfflineEntryIdSize(), OfflineEntryIdBytes(), false);
    }
    return hr;
}

}  // namespace sorvan
