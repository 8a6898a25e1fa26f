/*
 * Serves a client's MAPI folder calls from a local folder and uses the matching server folder
 * mainly for access rights, a few server-only interfaces and server error details. Create runs the
 * constructor, which takes the references, and then Construct, which picks the online or offline
 * state and registers the wrapper with the profile. A typical slot opens a Frame, builds a log
 * prefix, refuses if detached or lacking access, notes which side an error would come from and
 * calls the local folder. Property and search changes are recorded and saved before the
 * synchroniser hears of them. The server folder, its ID, the allowed access and the may-open flag
 * share remoteMutex_.
 */
#include "mapi/offline/folder_wrapper.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "lib/base/core/log_hook.h"
#include "lib/base/log/log_print.h"
#include "lib/base/stream/stream_print.h"
#include "mapi/msgstore/store_interfaces.h"
#include "mapi/offline/folder_wrapper_frame.h"
#include "mapi/offline/message_wrapper.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/offline/read_flag_records.h"
#include "mapi/offline/transform/folder_criteria.h"
#include "mapi/offline/transform/offline_restrictions.h"
#include "mapi/protocol/runtime/entry_id_names.h"
#include "mapi/protocol/runtime/msg_store_sync.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/runtime/error_names.h"
#include "mapi/runtime/flag_names.h"
#include "mapi/values/mapi_prop_ptr.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/runtime_utilities.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/sync.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

using folder_wrapper::Gone;
using folder_wrapper::Logged;
using folder_wrapper::Prefix;

// Lock, bracket, access: the frame of every slot.
constexpr CMAPIFolderWrapper::SlotFrame kSlots[CMAPIFolderWrapper::kSlotCount] = {
    {"FldQueryInterface", false, false, 0},
    {"", false, false, 0},
    {"", false, false, 0},
    {"", false, true, 0},
    {"FldSaveChanges", true, true, MAPI_ACCESS_MODIFY},
    {"FldGetProps", false, true, 0},
    {"FldGetPropList", false, true, 0},
    {"FldOpenProperty", true, true, MAPI_ACCESS_MODIFY},
    {"FldSetProps", true, true, MAPI_ACCESS_MODIFY},
    {"FldDeleteProps", true, true, MAPI_ACCESS_MODIFY},
    {"FldCopyTo", false, true, 0},
    {"FldCopyProps", false, true, 0},
    {"FldGetNamesFromIDs", false, false, 0},
    {"FldGetIDsFromNames", false, false, 0},
    {"FldGetContentsTable", false, true, 0},
    {"FldGetHierarchyTable", false, true, 0},
    {"FldOpenEntry", true, true, MAPI_ACCESS_MODIFY},
    {"FldSetSearchCriteria", true, true, 0},
    {"FldGetSearchCriteria", true, true, 0},
    {"FldCreateMessage", true, true, MAPI_ACCESS_CREATE_CONTENTS | MAPI_ACCESS_CREATE_ASSOCIATED},
    {"FldCopyMessages", true, true, MAPI_ACCESS_DELETE},
    {"FldDeleteMessages", true, true, MAPI_ACCESS_DELETE},
    {"FldCreateFolder", true, true, MAPI_ACCESS_MODIFY | MAPI_ACCESS_CREATE_HIERARCHY},
    {"FldCopyFolder", true, true, MAPI_ACCESS_DELETE},
    {"FldDeleteFolder", true, true, MAPI_ACCESS_DELETE | MAPI_ACCESS_CREATE_HIERARCHY},
    {"FldSetReadFlags", true, true, 0},
    {"FldGetMessageStatus", true, true, 0},
    {"FldSetMessageStatus", true, true, 0},
    {"FldSaveContentsSort", true, true, MAPI_ACCESS_MODIFY},
    {"FldEmptyFolder", true, true,
     MAPI_ACCESS_DELETE | MAPI_ACCESS_CREATE_HIERARCHY | MAPI_ACCESS_CREATE_CONTENTS},
};

// One observer serves the whole process, null when none is set. It is atomic because slots on
// different threads read it without a lock while it may be replaced.
std::atomic<CMAPIFolderWrapper::FrameObserver> g_observer{nullptr};

constexpr ULONG kForegroundSearch = 0x10;
constexpr ULONG kBackgroundSearch = 0x20;

// The search flags' and states' words in their log order.
struct FlagWord {
    ULONG bit;
    const char* word;
};
constexpr FlagWord kSearchFlagWords[] = {
    {STOP_SEARCH, ":stop"},       {RESTART_SEARCH, ":restart"},       {RECURSIVE_SEARCH, ":recursive"},
    {SHALLOW_SEARCH, ":shallow"}, {kForegroundSearch, ":foreground"}, {kBackgroundSearch, ":background"}};
constexpr FlagWord kSearchStateWords[] = {{SEARCH_RUNNING, ":running"},
                                          {SEARCH_REBUILD, ":rebuild"},
                                          {SEARCH_RECURSIVE, ":recursive"},
                                          {SEARCH_FOREGROUND, ":foreground"}};

// Joins the words of the bits set in the value, in table order: RESTART_SEARCH | kForegroundSearch
// gives ":restart:foreground". Bits without a word add nothing and zero gives an empty string, so
// callers print the hex value beside it.
template <std::size_t N>
std::string Words(const FlagWord (&words)[N], ULONG value) {
    std::string text;
    for (const FlagWord& word : words) {
        if ((value & word.bit) != 0) {
            text += word.word;
        }
    }
    return text;
}

// Logs a hash for each container instead of the raw entry ID. A null list is reported as empty,
// while a list with a count of zero prints just the two brace lines.
void LogContainers(const char* prefix, const ENTRYLIST* containers) {
    if (containers == nullptr) {
        LogDebug("%s: Containers = empty", prefix);
        return;
    }
    LogDebug("%s: Containers = {", prefix);
    // The array pointer is tested along with the count, so a list that claims entries but carries
    // no array is not read.
    for (ULONG i = 0; i < containers->cValues && containers->lpbin != nullptr; ++i) {
        LogDebug("%s:   %08X", prefix, HashEntryId(containers->lpbin[i].cb, containers->lpbin[i].lpb));
    }
    LogDebug("%s: }", prefix);
}

}  // namespace

namespace folder_wrapper {

// The text buffer has a fixed size. vsnprintf cuts a longer prefix and still terminates it, so a
// long name shortens the log line and does no other harm.
Prefix::Prefix(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text_, sizeof text_, format, arguments);
    va_end(arguments);
}

// Formats into a second buffer first, because an argument may be this prefix's own current text,
// as when a prefix is extended with more detail. Printing straight into text_ would then read and
// write the same bytes, which vsnprintf does not allow.
void Prefix::Set(const char* format, ...) {
    char next[sizeof text_];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(next, sizeof next, format, arguments);
    va_end(arguments);
    std::memcpy(text_, next, sizeof text_);
}

// MAPI passes names as untyped pointers, and only the MAPI_UNICODE bit tells which width they
// have. The flags must therefore be the ones that came with the name. Null becomes printable text,
// so the result can go straight into a format string.
std::string NameForLog(const void* name, ULONG flags) {
    if (name == nullptr) {
        return "(null)";
    }
    if ((flags & MAPI_UNICODE) != 0) {
        return win32::Utf16ToUtf8(static_cast<const WCHAR*>(name));
    }
    return static_cast<const char*>(name);
}

// Reads 8-bit names as UTF-8. A null name and an empty one both give an empty string, so a caller
// that must tell them apart has to test the pointer first.
std::u16string WideName(const void* name, ULONG flags) {
    if (name == nullptr) {
        return {};
    }
    if ((flags & MAPI_UNICODE) != 0) {
        return std::u16string(static_cast<const WCHAR*>(name));
    }
    return win32::Utf8ToUtf16(static_cast<const char*>(name));
}

// Null is refused before the conversion, since WideName would turn it into an empty name. The
// check runs on the UTF-16 form in both cases, and the second argument passes on which width the
// caller used.
bool NameAllowed(const void* name, ULONG flags) {
    if (name == nullptr) {
        return false;
    }
    const std::u16string wide = WideName(name, flags);
    return IsValidFolderName(wide.c_str(), (flags & MAPI_UNICODE) != 0 ? -1 : 0);
}

// Returns a copy, so the caller has no MAPI buffer to free. A null object, a failed read, a value
// of another type and a zero-length value all give an empty vector; callers treat empty as "no
// ID".
std::vector<BYTE> ReadBinary(LPMAPIPROP object, ULONG tag) {
    std::vector<BYTE> bytes;
    LPSPropValue value = nullptr;
    // The returned tag must match in full. A property that could not be read may come back with an
    // error type in its tag, and the union would then hold an error code where a length and
    // pointer are expected.
    if (object != nullptr && HrGetOneProp(object, tag, &value) == S_OK && value != nullptr &&
        value->ulPropTag == tag && (value->Value.bin.cb == 0 || value->Value.bin.lpb != nullptr)) {
        bytes.assign(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
    }
    // Runs on every path, including the one where nothing was returned, because MAPIFreeBuffer
    // accepts null.
    MAPIFreeBuffer(value);
    return bytes;
}

// An empty optional means that the folder has no readable key, which keeps that case apart from a
// stored key of 0. The signed value is reinterpreted, so -1 would come out as 0xFFFFFFFFFFFFFFFF.
std::optional<std::uint64_t> ReadSyncKey(LPMAPIPROP folder) {
    std::optional<std::uint64_t> key;
    LPSPropValue value = nullptr;
    if (folder != nullptr && HrGetOneProp(folder, PR_FOLDER_SYNC_KEY, &value) == S_OK && value != nullptr &&
        value->ulPropTag == PR_FOLDER_SYNC_KEY) {
        key = static_cast<std::uint64_t>(value->Value.li.QuadPart);
    }
    MAPIFreeBuffer(value);
    return key;
}

}  // namespace folder_wrapper

using folder_wrapper::ReadBinary;

// The slot number indexes kSlots directly and without a range check. The table's rows must stay in
// the order of the Slot values, or a method would run with another method's lock and access rules.
const CMAPIFolderWrapper::SlotFrame& CMAPIFolderWrapper::FrameOf(Slot slot) {
    return kSlots[slot];
}

// Replaces the current observer; null removes it. The release store pairs with the acquire load in
// NotifyObserver, so whatever the caller prepared before setting it is visible to the thread that
// calls it.
void CMAPIFolderWrapper::SetFrameObserver(FrameObserver observer) {
    g_observer.store(observer, std::memory_order_release);
}

// The pointer is loaded once and then tested and called from the local copy, so a removal in
// between cannot lead to a call through null. An observer that was just removed may still receive
// a call already under way.
void folder_wrapper::NotifyObserver(CMAPIFolderWrapper::Slot slot, ProfileContext* context) {
    if (CMAPIFolderWrapper::FrameObserver observer = g_observer.load(std::memory_order_acquire);
        observer != nullptr) {
        observer(slot, context);
    }
}

// ---- Construction and destruction

CMAPIFolderWrapper* CMAPIFolderWrapper::Create(LPMAPIFOLDER offline, CMsgStoreWrapper* owner) {
    // Both are required: the constructor uses the owner at once, and the profile context is
    // reached through it.
    if (offline == nullptr || owner == nullptr) {
        return nullptr;
    }
    // The non-throwing form turns a lack of memory into a null result, which is returned to the
    // caller like the null for bad arguments.
    auto* wrapper = new (std::nothrow) CMAPIFolderWrapper(offline, owner);
    if (wrapper != nullptr) {
        // A separate step, so that the object is completely built before it is registered with the
        // profile, where other threads can find it.
        wrapper->Construct();
    }
    return wrapper;
}

// Takes the references and copies the entry ID, but contacts nobody. If the local folder yields no
// ID, entryId_ stays empty and the wrapper is later neither registered nor named in change
// reports.
CMAPIFolderWrapper::CMAPIFolderWrapper(LPMAPIFOLDER offline, CMsgStoreWrapper* owner)
    : GenericWrapper(offline), owner_(owner) {
    // Keeps the store wrapper alive for as long as this folder, since Context() goes through it.
    // The qualified call names GenericWrapper's count directly, and the destructor's last
    // statement gives back the same one.
    owner_->GenericWrapper::AddRef();
    (void)offline_.FromFolder(offline, true);
    const HeldEntryId& id = offline_.EntryId();
    if (id.Size() != 0) {
        entryId_.assign(id.Data(), id.Data() + id.Size());
    }
}

// Settles everything that depends on the profile: the log hashes, ownership, the online or offline
// state and the registration. The display name is for the log only and is read before the lock is
// taken, so that read does not lengthen the time the lock is held.
void CMAPIFolderWrapper::Construct() {
    std::string name;
    {
        LPSPropValue display = nullptr;
        if (HrGetOneProp(offline_.Get(), PR_DISPLAY_NAME_W, &display) == S_OK && display != nullptr &&
            display->Value.lpszW != nullptr) {
            name = win32::Utf16ToUtf8(display->Value.lpszW);
        }
        MAPIFreeBuffer(display);
    }
    ProfileContext* context = Context();
    {
        // Stays empty when there is no context. Otherwise the shared lock is held until
        // registration is done, so a thread holding it exclusively meets this folder either not at
        // all or with its state already chosen.
        std::shared_lock<std::shared_mutex> hold;
        if (context != nullptr) {
            hold = std::shared_lock<std::shared_mutex>(context->SyncAccessLock());
        }
        fleid_ = HashEntryId(static_cast<ULONG>(entryId_.size()), entryId_.data());
        // Without a profile context the folder counts as owned, and HasAccess then grants every
        // request without asking a server.
        owned_ = context == nullptr || context->IsOwnStoreObject(offline_.Get());
        if (owner_->HasServerConnection()) {
            (void)GoOnline();
        } else {
            (void)GoOffline();
        }
        // 0xFFFFFFFF stands for "no server ID known yet". GoOnline may already have stored a hash
        // through OpenRemoteFolder, and that one is kept; otherwise the ID saved on the local
        // folder supplies it.
        if (Freid() == 0xFFFFFFFF) {
            const std::vector<BYTE> remote = ReadBinary(offline_.Get(), PR_REMOTE_OBJECT_ENTRYID);
            if (!remote.empty()) {
                freid_.store(HashEntryId(static_cast<ULONG>(remote.size()), remote.data()));
            }
        }
        if (name.empty()) {
            LogDebug("[FLEID=%08X; FREID=%08X] Folder opened (noname)", fleid_, Freid());
        } else {
            LogDebug("[FLEID=%08X; FREID=%08X] Folder opened (name=%s)", fleid_, Freid(), name.c_str());
        }
        // The entry ID is the key for both the registration and the report, so a folder without
        // one skips both. registered_ remembers the outcome for the destructor, which must not
        // unregister an object that was never entered.
        if (context != nullptr && !entryId_.empty()) {
            (void)context->RegisterOpenObject(this);  // answers whether the ID was new
            registered_ = true;
            ReportChanged(static_cast<int>(OfflineChange::kSyncLevelChanged),
                          static_cast<ULONG>(entryId_.size()), entryId_.data());
        }
    }
}

// The order matters: the pending records are written while the local folder is still held, then
// the wrapper leaves the profile's list, then the local folder goes, then the server folder, and
// the owner last.
CMAPIFolderWrapper::~CMAPIFolderWrapper() {
    ProfileContext* context = Context();
    std::shared_lock<std::shared_mutex> hold;
    if (context != nullptr) {
        // The last reference may go while this thread holds the lock exclusively (the context's
        // walk over its open wrappers): the wait for it is bounded.
        hold = std::shared_lock<std::shared_mutex>(context->SyncAccessLock(), std::defer_lock);
        // Tries up to 500 times with a sleep of 1 ms between tries, so about half a second or
        // somewhat more. If the lock is still taken, destruction goes on without it, because
        // waiting for a lock this very thread holds would never end.
        for (int round = 0; round < 500 && !hold.try_lock(); ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // After ReleaseOffline both records have been dealt with and the local folder is gone, so
    // there is nothing left to write to.
    if (!Detached()) {
        if (const HRESULT hr = SaveModProps(true); FAILED(hr)) {
            LogError("[FLEID=%08X; FREID=%08X] unable to save offline modified properties: %s", fleid_,
                     Freid(), FormatResult(hr).Text());
        }
        if (const HRESULT hr = SaveOfflineRmEntries(); FAILED(hr)) {
            LogError("[FLEID=%08X; FREID=%08X] unable to save offline removed entries: %s", fleid_, Freid(),
                     FormatResult(hr).Text());
        }
    }
    if (registered_ && context != nullptr) {
        (void)context->UnregisterOpenObject(this);
    }
    SetOfflineObject(nullptr);
    (void)offline_.Reset();
    // Unlocks by hand because hold would otherwise outlive the owner's release below, and its
    // mutex is reached through that owner. The test is needed: unlocking without ownership throws,
    // which happens with no context or after the tries ran out.
    if (hold.owns_lock()) {
        hold.unlock();
    }
    {
        std::lock_guard<std::mutex> guard(remoteMutex_);
        (void)remote_.Reset();
    }
    // Must stay last. The owner may go with this reference, and Context() and the log calls above
    // depend on members that have to be valid until here.
    owner_->GenericWrapper::Release();
}

ProfileContext* CMAPIFolderWrapper::Context() const {
    return owner_->Context();
}

// Returns a counted store that the caller must release, or null when there is no context or no
// connection. The owner's SpoolerSide value selects which back end is asked for.
IMsgStore* CMAPIFolderWrapper::RemoteStore() const {
    ProfileContext* context = Context();
    return context != nullptr ? context->GetRemoteBackEnd(owner_->SpoolerSide()) : nullptr;
}

// Tells the synchroniser which local object changed. Without a context or an entry ID it does
// nothing, so callers need no test of their own. The kind travels as an int and must be one of the
// OfflineChange values.
void CMAPIFolderWrapper::ReportChanged(int kind, ULONG size, const BYTE* entryId) {
    ProfileContext* context = Context();
    if (context != nullptr && size != 0 && entryId != nullptr) {
        context->Synchroniser()->OfflineObjChanged(static_cast<OfflineChange>(kind), size, entryId);
    }
}

// ---- Online state and access

void CMAPIFolderWrapper::OpenRemoteFolder(const char* prefix) {
    // The mutex stays held through the server calls below, so a second thread waits for this
    // attempt and then finds canOpenRemote_ cleared instead of opening the folder again. It is not
    // recursive: callers must not hold it.
    std::lock_guard<std::mutex> guard(remoteMutex_);
    if (!canOpenRemote_) {
        return;
    }
    IMsgStore* store = RemoteStore();
    // The flag is left set here, so the next access check tries again once a store is available.
    if (store == nullptr) {
        LogDebug("%s: unable to open remote folder - remote message store not available", prefix);
        return;
    }
    // Cleared before the attempt, so a failed open is not repeated at every access check. GoOnline
    // sets it again, and so does the branch below that finds no server ID.
    canOpenRemote_ = false;
    // Needs no null test, because RemoteStore gives a store only when there is a context.
    ProfileContext* context = Context();
    std::vector<BYTE> remoteId;
    {
        ULONG size = 0;
        BYTE* mapped = nullptr;
        const auto idSize = static_cast<ULONG>(entryId_.size());
        HRESULT hr = context->OfflineToServerEntryId(idSize, entryId_.data(), &size, &mapped, nullptr);
        // The mapping may not have been recorded yet when a folder is new. One bounded wait and a
        // second lookup cover that case before the ID saved on the folder is tried.
        if (FAILED(hr) && context->WaitForOfflineEntryId(idSize, entryId_.data(), 1000)) {
            hr = context->OfflineToServerEntryId(idSize, entryId_.data(), &size, &mapped, nullptr);
        }
        if (SUCCEEDED(hr) && mapped != nullptr) {
            remoteId.assign(mapped, mapped + size);
            freid_.store(HashEntryId(size, mapped));
            LogDebug("%s: use mapped FREID=%08X", prefix, Freid());
        }
        MAPIFreeBuffer(mapped);
    }
    // The profile's map has priority. Only when it gives nothing is the server ID read from the
    // local folder itself, and the hash used in the logs follows whichever source was used.
    if (remoteId.empty()) {
        LPSPropValue value = nullptr;
        const HRESULT hr = offline_.Get() != nullptr
                               ? HrGetOneProp(offline_.Get(), PR_REMOTE_OBJECT_ENTRYID, &value)
                               : MAPI_E_INVALID_OBJECT;
        if (hr != S_OK || value == nullptr || value->Value.bin.lpb == nullptr) {
            LogWarning("%s: unable to get remote entry id: %s; retry later", prefix,
                       FormatResult(FAILED(hr) ? hr : MAPI_E_NOT_FOUND).Text());
            MAPIFreeBuffer(value);
            // A missing ID may turn up later, so another attempt is allowed. allowedAccess_ keeps
            // the value it had.
            canOpenRemote_ = true;
            store->Release();
            return;
        }
        remoteId.assign(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
        MAPIFreeBuffer(value);
        freid_.store(HashEntryId(static_cast<ULONG>(remoteId.size()), remoteId.data()));
        LogDebug("%s: use offline FREID=%08X", prefix, Freid());
    }
    // Stored before the open, so RemoteEntryId can answer from it even if the server refuses the
    // folder.
    remoteId_ = remoteId;
    // Asks for write access first. If that fails, a second open without MAPI_MODIFY follows, and
    // its success fixes the access at MAPI_ACCESS_READ, because the server has just declined more.
    HRESULT hr = remote_.OpenFromStore(store, static_cast<ULONG>(remoteId.size()),
                                       reinterpret_cast<LPENTRYID>(remoteId.data()), MAPI_MODIFY);
    if (SUCCEEDED(hr)) {
        LPSPropValue access = nullptr;
        if (HrGetOneProp(remote_.Get(), PR_ACCESS, &access) == S_OK && access != nullptr) {
            allowedAccess_ = access->Value.ul;
            LogDebug("%s: remote folder FREID=%08X opened with access %08X", prefix, Freid(), allowedAccess_);
        } else {
            // The folder did open for writing, so an unreadable PR_ACCESS is replaced by the
            // default access and not taken as a refusal.
            allowedAccess_ = DefaultAccess();
            LogDebug("%s: remote folder FREID=%08X opened with default access %08X", prefix, Freid(),
                     allowedAccess_);
        }
        MAPIFreeBuffer(access);
    } else {
        hr = remote_.OpenFromStore(store, static_cast<ULONG>(remoteId.size()),
                                   reinterpret_cast<LPENTRYID>(remoteId.data()), 0);
        if (SUCCEEDED(hr)) {
            allowedAccess_ = MAPI_ACCESS_READ;
            LogDebug("%s: remote folder FREID=%08X opened read-only", prefix, Freid());
        } else {
            // With both opens failed, allowedAccess_ keeps its earlier value and remote_ keeps the
            // error, which RemoteStatus hands to later callers.
            LogWarning("%s: unable to open remote folder FREID=%08X: %s", prefix, Freid(),
                       FormatResult(remote_.Result()).Text());
        }
    }
    store->Release();
}

// Owned folders pass at once. For others the server folder is opened on demand, which can make the
// first check slow. The mutex is taken only after OpenRemoteFolder has returned, since that takes
// it too.
bool CMAPIFolderWrapper::HasAccess(ULONG mask, const char* prefix) {
    if (owned_) {
        return true;
    }
    OpenRemoteFolder(prefix);
    std::lock_guard<std::mutex> guard(remoteMutex_);
    // Every requested bit must be present, not just one. With MAPI_ACCESS_MODIFY (1) and
    // MAPI_ACCESS_CREATE_HIERARCHY (8) the mask is 9; an allowed access of 3 leaves 1, which is
    // not 9, so the call is refused. A mask of 0 passes.
    return (allowedAccess_ & mask) == mask;
}

// A snapshot: another thread may go online or offline right after the lock is dropped.
ULONG CMAPIFolderWrapper::AllowedAccess() {
    std::lock_guard<std::mutex> guard(remoteMutex_);
    return allowedAccess_;
}

HRESULT CMAPIFolderWrapper::RemoteStatus() {
    std::lock_guard<std::mutex> guard(remoteMutex_);
    return remote_.Result();
}

// The reference is added while the mutex is held. Without it, GoOffline on another thread could
// drop the folder between reading the pointer and using it. The caller releases a non-null result.
LPMAPIFOLDER CMAPIFolderWrapper::RemoteFolder() {
    std::lock_guard<std::mutex> guard(remoteMutex_);
    LPMAPIFOLDER folder = remote_.Get();
    if (folder != nullptr) {
        folder->AddRef();
    }
    return folder;
}

// Prefers the ID found by the last open attempt and otherwise reads the one saved on the local
// folder, after the mutex is dropped. GoOffline clears the first, so offline the saved one
// answers. Empty means that neither exists.
std::vector<BYTE> CMAPIFolderWrapper::RemoteEntryId() {
    {
        std::lock_guard<std::mutex> guard(remoteMutex_);
        if (!remoteId_.empty()) {
            return remoteId_;
        }
    }
    return ReadBinary(offline_.Get(), PR_REMOTE_OBJECT_ENTRYID);
}

// Decides the allowed access in order of cost: the value cached on the local folder, then the
// fixed one for owned folders, then an actual open on the server. Without a server store it ends
// in GoOffline instead.
HRESULT CMAPIFolderWrapper::GoOnline() {
    const Prefix prefix("[FLEID=%08X; FREID=%08X] FldGoOnline", fleid_, Freid());
    if (Detached()) {
        return MAPI_E_INVALID_OBJECT;
    }
    {
        IMsgStore* store = RemoteStore();
        if (store == nullptr) {
            LogWarning("%s: not connected to server; switch to offline mode", prefix.Text());
            return GoOffline();
        }
        // The store was fetched only to learn that the server is reachable; OpenRemoteFolder
        // fetches its own.
        store->Release();
    }
    {
        std::lock_guard<std::mutex> guard(remoteMutex_);
        // Zero means "not decided yet" during this method, and the last step replaces it if
        // nothing else has.
        allowedAccess_ = 0;
        canOpenRemote_ = true;
    }
    LPMAPIFOLDER offline = offline_.Get();
    LPSPropValue type = nullptr;
    // For a search folder the state is only read for the log. Neither a running nor a stopped
    // search changes its criteria or the access chosen below.
    if (HrGetOneProp(offline, PR_FOLDER_TYPE, &type) == S_OK && type != nullptr &&
        type->Value.ul == FOLDER_SEARCH) {
        ULONG state = 0;
        const HRESULT hr = offline->GetSearchCriteria(MAPI_UNICODE, nullptr, nullptr, &state);
        if (FAILED(hr)) {
            LogWarning("%s: cannot get offline search criteria: %s", prefix.Text(), FormatResult(hr).Text());
        } else if ((state & SEARCH_RUNNING) != 0) {
            LogDebug("%s: search performed locally; keep offline searching criteria", prefix.Text());
        } else {
            LogDebug("%s: search is stopped; keep offline searching criteria", prefix.Text());
        }
    }
    MAPIFreeBuffer(type);

    SizedSPropTagArray<2> cachedTags{2, {PR_REMOTE_OBJECT_ACCESS, PR_PROP_SYNC_KEY}};
    ULONG count = 0;
    LPSPropValue cached = nullptr;
    ProfileContext* context = Context();
    const std::uint32_t session = context != nullptr ? context->Synchroniser()->SessionKey() : 0;
    bool done = false;
    // The cached access counts only if it was stored under the current session: session 7 with a
    // stored key of 7 uses it, a key of 6 does not, and session 0 never does. GetProps can succeed
    // with error entries in place of values, hence the test of both tags.
    if (SUCCEEDED(offline->GetProps(cachedTags.AsTagArray(), 0, &count, &cached)) && cached != nullptr &&
        count == 2 && cached[0].ulPropTag == PR_REMOTE_OBJECT_ACCESS &&
        cached[1].ulPropTag == PR_PROP_SYNC_KEY && session != 0 && cached[1].Value.ul == session) {
        // canOpenRemote_ stays set on this path, so for a folder that is not owned the first
        // HasAccess still opens the server folder and replaces the cached value with the current
        // one.
        std::lock_guard<std::mutex> guard(remoteMutex_);
        allowedAccess_ = cached[0].Value.ul;
        LogInfo("%s: switched to online mode with cachedAccess=%08X", prefix.Text(), allowedAccess_);
        done = true;
    }
    MAPIFreeBuffer(cached);
    // An owned folder needs no server call here, which keeps opening one's own folders quick when
    // nothing is cached.
    if (!done && owned_) {
        std::lock_guard<std::mutex> guard(remoteMutex_);
        allowedAccess_ = kOwnedFolderAccess;
        LogInfo("%s: switched to online mode with defaultAccess=%08X", prefix.Text(), allowedAccess_);
    } else if (!done) {
        // Called without the mutex, which OpenRemoteFolder takes itself. The guard afterwards
        // covers only the reading of its results.
        OpenRemoteFolder(prefix.Text());
        std::lock_guard<std::mutex> guard(remoteMutex_);
        if (remote_.Get() == nullptr) {
            LogWarning(
                "%s: cannot open remote shared folder: %s; switched to online mode with allowedAccess=%08X",
                prefix.Text(), FormatResult(remote_.Result()).Text(), allowedAccess_);
        } else {
            LogInfo("%s: remote shared folder opened; switched to online mode with allowedAccess=%08X",
                    prefix.Text(), allowedAccess_);
        }
    }
    std::lock_guard<std::mutex> guard(remoteMutex_);
    // Reached with zero when the server folder could not be opened, or when the cached or reported
    // access was itself zero. The default then applies, so zero is never left behind.
    if (allowedAccess_ == 0) {
        allowedAccess_ = DefaultAccess();
        LogInfo("%s: reset defaultAccess=%08X", prefix.Text(), allowedAccess_);
    }
    return S_OK;
}

// Drops the server folder and its ID and forbids opening it again, so HasAccess answers from the
// default access without network calls until GoOnline runs. The log hash of the server ID is kept.
HRESULT CMAPIFolderWrapper::GoOffline() {
    const Prefix prefix("[FLEID=%08X; FREID=%08X] FldGoOffline", fleid_, Freid());
    std::lock_guard<std::mutex> guard(remoteMutex_);
    (void)remote_.Reset();
    remoteId_.clear();
    canOpenRemote_ = false;
    allowedAccess_ = DefaultAccess();
    LogInfo("%s: switched to offline mode", prefix.Text());
    return S_OK;
}

HRESULT CMAPIFolderWrapper::ReleaseOffline() {
    // Only the wrapper's own reference goes: tables, streams and the synchroniser keep theirs
    // until they let go, and the store's close invalidates them.
    if (detached_.exchange(true, std::memory_order_acq_rel)) {
        // The exchange lets exactly one caller go on, so two threads closing at once cannot save
        // or release twice. Later calls succeed without doing anything.
        return S_OK;
    }
    // Both records are written to the local folder, so they must be saved before the reference is
    // dropped below. A failure is logged only: closing the store goes on regardless.
    if (const HRESULT hr = SaveModProps(true); FAILED(hr)) {
        LogError("[FLEID=%08X; FREID=%08X] FldReleaseOffline: unable to save offline modified properties: %s",
                 fleid_, Freid(), FormatResult(hr).Text());
    }
    if (const HRESULT hr = SaveOfflineRmEntries(); FAILED(hr)) {
        LogError("[FLEID=%08X; FREID=%08X] FldReleaseOffline: unable to save offline removed entries: %s",
                 fleid_, Freid(), FormatResult(hr).Text());
    }
    SetOfflineObject(nullptr);
    (void)offline_.Reset();
    LogInfo("[FLEID=%08X; FREID=%08X] FldReleaseOffline: offline folder released", fleid_, Freid());
    return S_OK;
}

// ---- IUnknown

HRESULT CMAPIFolderWrapper::QueryInterface(REFIID riid, void** object) {
    if (object == nullptr) {
        return E_INVALIDARG;
    }
    *object = nullptr;
    // The standard interfaces are answered by the wrapper itself, never by the local folder, so
    // the client cannot get past it. TryAddRef may refuse, and the result then stays null.
    if (riid == IID_IUnknown || riid == IID_IMAPIProp || riid == IID_IMAPIContainer ||
        riid == IID_IMAPIFolder) {
        if (!TryAddRef()) {
            return MAPI_E_INVALID_OBJECT;
        }
        *object = static_cast<IMAPIFolder*>(this);
        return S_OK;
    }
    // Handled apart because GenericWrapper is a different base, whose pointer may differ from the
    // IMAPIFolder one; the void result must hold exactly the type asked for.
    if (riid == IID_GenericWrapper) {
        if (!TryAddRef()) {
            return MAPI_E_INVALID_OBJECT;
        }
        *object = static_cast<GenericWrapper*>(this);
        return S_OK;
    }
    // These two interfaces are answered by the server folder, so the object returned is not this
    // wrapper and its calls do not pass through the frames here. A detached wrapper falls through
    // to E_NOINTERFACE.
    if ((riid == IID_SORVAN_IMAPIFolder || riid == IID_SORVAN_IMAPIProp) && !Detached()) {
        const Prefix prefix("[FLEID=%08X; FREID=%08X] FldQueryInterface", fleid_, Freid());
        OpenRemoteFolder(prefix.Text());
        LPMAPIFOLDER remote = RemoteFolder();
        if (remote == nullptr) {
            LogError("%s: unable to open remote folder: %s", prefix.Text(),
                     FormatResult(RemoteStatus()).Text());
            return E_NOINTERFACE;
        }
        // Set before the call, so a GetLastError that follows a failure asks the server folder.
        SetLastErrorSource(ErrorSource::kServer);
        const HRESULT hr = remote->QueryInterface(riid, object);
        remote->Release();
        return hr;
    }
    return E_NOINTERFACE;
}

// Returns 0 when the reference could not be taken. The count is read in a separate step and other
// threads may have changed it, so it is fit for diagnosis only.
ULONG CMAPIFolderWrapper::AddRef() {
    return TryAddRef() ? static_cast<ULONG>(ReferenceCount()) : 0;
}

ULONG CMAPIFolderWrapper::Release() {
    return GenericWrapper::Release();
}

// ---- IMAPIProp

HRESULT CMAPIFolderWrapper::GetLastError(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) {
    // Does without a Frame and without SetLastErrorSource: the recorded source of the previous
    // failure is just what this method needs. The bracket and the observer call are made by hand.
    const WrapperCallGuard bracket(Context());
    folder_wrapper::NotifyObserver(kGetLastError, Context());
    if (lppMAPIError != nullptr) {
        *lppMAPIError = nullptr;
    }
    switch (LastErrorSource()) {
        case ErrorSource::kServer: {
            LPMAPIFOLDER remote = RemoteFolder();
            if (remote == nullptr) {
                // The server folder that produced the error has been dropped meanwhile, for
                // instance by GoOffline, so its text can no longer be fetched.
                return MAPI_E_NETWORK_ERROR;
            }
            const HRESULT hr = remote->GetLastError(hResult, ulFlags, lppMAPIError);
            remote->Release();
            return hr;
        }
        case ErrorSource::kOffline:
            if (offline_.Get() != nullptr && !Detached()) {
                return offline_.Get()->GetLastError(hResult, ulFlags, lppMAPIError);
            }
            return MAPI_E_INVALID_OBJECT;
        // No side is recorded, so no provider has details to offer. MAPI_E_NO_ACCESS is handed
        // back as it came and anything else becomes E_FAIL, with the error pointer left null.
        default:
            return hResult == MAPI_E_NO_ACCESS ? MAPI_E_NO_ACCESS : E_FAIL;
    }
}

HRESULT CMAPIFolderWrapper::SaveChanges(ULONG ulFlags) {
    Frame frame(this, kSaveChanges);
    SORVAN_FOLDER_PREFIX("FldSaveChanges");
    SORVAN_FOLDER_LIVE();
    SORVAN_FOLDER_ACCESS(MAPI_ACCESS_MODIFY);
    // The record of changed tags goes to the folder ahead of its SaveChanges, so both are
    // committed by that one call. If it cannot be written, the client's changes are not committed
    // either and the error is returned.
    HRESULT hr = SaveModProps(false);
    if (FAILED(hr)) {
        LogError("%s: unable to save modifided props: %s", prefix.Text(), FormatResult(hr).Text());
        return hr;
    }
    SetLastErrorSource(ErrorSource::kOffline);
    hr = offline_.Get()->SaveChanges(ulFlags);
    if (FAILED(hr)) {
        LogError("%s: unable to save offline changes: %s", prefix.Text(), FormatResult(hr).Text());
        return hr;
    }
    LogInfo("%s: signal offline object changed", prefix.Text());
    // Reported only after the local save succeeded, so the synchroniser does not look for a change
    // that is not there yet.
    ReportChanged(static_cast<int>(OfflineChange::kModified), OfflineEntryIdSize(), OfflineEntryIdBytes());
    return hr;
}

HRESULT CMAPIFolderWrapper::GetProps(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues,
                                     LPSPropValue* lppPropArray) {
    // A request for this single property is a question about the wrapper, not the folder. It is
    // answered by the owner without the bracket and even when detached; asked for together with
    // other tags, it takes the ordinary path.
    const bool wrapperValue = lpPropTagArray != nullptr && lpPropTagArray->cValues == 1 &&
                              lpPropTagArray->aulPropTag[0] == PR_MSGSTORE_WRAPPER;
    Frame frame(this, kGetProps, false, !wrapperValue);
    SORVAN_FOLDER_PREFIX("FldGetProps(flags=%08X)", static_cast<unsigned>(ulFlags));
    if (lpcValues == nullptr || lppPropArray == nullptr) {
        // Both pointers are read again below when the values are adjusted, so they are checked
        // here and not left to the local folder.
        return MAPI_E_INVALID_PARAMETER;
    }
    if (wrapperValue) {
        return owner_->AnswerWrapperValue(lpcValues, lppPropArray, prefix.Text());
    }
    SORVAN_FOLDER_LIVE();
    SetLastErrorSource(ErrorSource::kOffline);
    HRESULT hr = offline_.Get()->GetProps(lpPropTagArray, ulFlags, lpcValues, lppPropArray);
    // The result code goes in as well as the values, since the owner's adjustment may change both;
    // its answer is what the client receives.
    hr = owner_->FixupOfflineProps(hr, *lpcValues, *lppPropArray, offline_.Get(), -1, false);
    return Logged(prefix.Text(), hr);
}

HRESULT CMAPIFolderWrapper::GetPropList(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) {
    Frame frame(this, kGetPropList);
    SORVAN_FOLDER_PREFIX("FldGetPropList(flags=%08X)", static_cast<unsigned>(ulFlags));
    SORVAN_FOLDER_LIVE();
    SetLastErrorSource(ErrorSource::kOffline);
    const HRESULT hr = offline_.Get()->GetPropList(ulFlags, lppPropTagArray);
    if (FAILED(hr)) {
        LogError("%s: failed: %s", prefix.Text(), FormatResult(hr).Text());
    } else {
        LogDebug("%s: ok, found %u properties", prefix.Text(),
                 lppPropTagArray != nullptr && *lppPropTagArray != nullptr
                     ? static_cast<unsigned>((*lppPropTagArray)->cValues)
                     : 0u);
    }
    return hr;
}

HRESULT CMAPIFolderWrapper::OpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions,
                                         ULONG ulFlags, LPUNKNOWN* lppUnk) {
    Frame frame(this, kOpenProperty);
    SORVAN_FOLDER_PREFIX("FldOpenProperty(PTAG=%08X, flags=%08X)", static_cast<unsigned>(ulPropTag),
                         static_cast<unsigned>(ulFlags));
    // Refused by tag before anything else, so the answer is the same whether the folder is
    // detached or not.
    if (ulPropTag == PR_MDB_PROVIDER || ulPropTag == PR_STORE_ENTRYID) {
        return MAPI_E_NO_SUPPORT;
    }
    SORVAN_FOLDER_LIVE();
    // The slot's access bits apply only to opens for writing. A plain read passes without them and
    // without a server open.
    if ((ulFlags & (MAPI_MODIFY | MAPI_CREATE)) != 0) {
        SORVAN_FOLDER_ACCESS(MAPI_ACCESS_MODIFY);
    }
    if (lppUnk == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    SetLastErrorSource(ErrorSource::kOffline);
    // The local object is kept in a variable until WrapObject has dealt with it, so the client
    // receives the owner's version. Passing this links it to the folder and property it came from.
    LPUNKNOWN opened = nullptr;
    HRESULT hr = offline_.Get()->OpenProperty(ulPropTag, lpiid, ulInterfaceOptions, ulFlags, &opened);
    hr = owner_->WrapObject(hr, &opened, ulFlags, ulPropTag, this);
    *lppUnk = opened;
    return Logged(prefix.Text(), hr);
}

HRESULT CMAPIFolderWrapper::SetProps(ULONG cValues, LPSPropValue lpPropArray,
                                     LPSPropProblemArray* lppProblems) {
    Frame frame(this, kSetProps);
    SORVAN_FOLDER_PREFIX("FldSetProps");
    SORVAN_FOLDER_LIVE();
    SORVAN_FOLDER_ACCESS(MAPI_ACCESS_MODIFY);
    if (cValues != 0 && lpPropArray == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    // Every name is checked before any property is set, so one bad display name rejects the whole
    // call with the folder unchanged. Both the wide and the 8-bit tag are covered, each read
    // through its own member of the union.
    for (ULONG i = 0; i < cValues; ++i) {
        const SPropValue& value = lpPropArray[i];
        const bool wide = value.ulPropTag == PR_DISPLAY_NAME_W;
        if ((wide || value.ulPropTag == PR_DISPLAY_NAME_A) &&
            !folder_wrapper::NameAllowed(
                wide ? static_cast<const void*>(value.Value.lpszW) : value.Value.lpszA,
                wide ? MAPI_UNICODE : 0)) {
            LogWarning("%s: mailbox name not allowed", prefix.Text());
            return MAPI_E_INVALID_PARAMETER;
        }
    }
    SetLastErrorSource(ErrorSource::kOffline);
    HRESULT hr = offline_.Get()->SetProps(cValues, lpPropArray, lppProblems);
    if (FAILED(hr)) {
        LogError("%s: unable to set offline properties: %s", prefix.Text(), FormatResult(hr).Text());
        return hr;
    }
    LogInfo("%s: offline properties set", prefix.Text());
    std::vector<ULONG> tags;
    tags.reserve(cValues);
    for (ULONG i = 0; i < cValues; ++i) {
        tags.push_back(lpPropArray[i].ulPropTag);
    }
    // The tags are recorded only after the local folder took the values, then saved, then
    // reported; the synchroniser thus finds the record when it reacts.
    AddModifiedPropTags(static_cast<ULONG>(tags.size()), tags.data());
    // A failure here is only logged, because the properties themselves are already set and
    // returning an error would tell the client otherwise.
    if (const HRESULT saved = SaveModProps(true); FAILED(saved)) {
        LogError("%s: unable to save modified props: %s", prefix.Text(), FormatResult(saved).Text());
    }
    ReportChanged(static_cast<int>(OfflineChange::kModified), OfflineEntryIdSize(), OfflineEntryIdBytes());
    return hr;
}

HRESULT CMAPIFolderWrapper::DeleteProps(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) {
    Frame frame(this, kDeleteProps);
    SORVAN_FOLDER_PREFIX("FldDeleteProps");
    SORVAN_FOLDER_LIVE();
    SORVAN_FOLDER_ACCESS(MAPI_ACCESS_MODIFY);
    SetLastErrorSource(ErrorSource::kOffline);
    const HRESULT hr = offline_.Get()->DeleteProps(lpPropTagArray, lppProblems);
    if (FAILED(hr)) {
        LogError("%s: unable to delete offline properties: %s", prefix.Text(), FormatResult(hr).Text());
        return hr;
    }
    LogInfo("%s: offline properties deleted", prefix.Text());
    if (lpPropTagArray != nullptr) {
        // Deleted tags join the same record as changed ones. Nothing is saved or reported here:
        // that is left to a later SaveChanges or SetProps, or to the end of the wrapper.
        AddModifiedPropTags(lpPropTagArray);
    }
    return hr;
}

HRESULT CMAPIFolderWrapper::CopyTo(ULONG ciidExclude, LPCIID rgiidExclude, LPSPropTagArray lpExcludeProps,
                                   ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, LPCIID lpInterface,
                                   LPVOID lpDestObj, ULONG ulFlags, LPSPropProblemArray* lppProblems) {
    Frame frame(this, kCopyTo);
    SORVAN_FOLDER_PREFIX("FldCopyTo");
    SORVAN_FOLDER_LIVE();
    SetLastErrorSource(ErrorSource::kOffline);
    // The copy runs entirely in the local folder. The destination object goes through as the
    // client passed it, and no change is recorded or reported for this folder.
    const HRESULT hr = offline_.Get()->CopyTo(ciidExclude, rgiidExclude, lpExcludeProps, ulUIParam,
                                              lpProgress, lpInterface, lpDestObj, ulFlags, lppProblems);
    if (FAILED(hr)) {
        LogError("%s: copy failed: %s", prefix.Text(), FormatResult(hr).Text());
    } else {
        LogInfo("%s: copy succeeded", prefix.Text());
    }
    return hr;
}

HRESULT CMAPIFolderWrapper::CopyProps(LPSPropTagArray lpIncludeProps, ULONG_PTR ulUIParam,
                                      LPMAPIPROGRESS lpProgress, LPCIID lpInterface, LPVOID lpDestObj,
                                      ULONG ulFlags, LPSPropProblemArray* lppProblems) {
    Frame frame(this, kCopyProps);
    SORVAN_FOLDER_PREFIX("FldCopyProps");
    SORVAN_FOLDER_LIVE();
    SetLastErrorSource(ErrorSource::kOffline);
    const HRESULT hr = offline_.Get()->CopyProps(lpIncludeProps, ulUIParam, lpProgress, lpInterface,
                                                 lpDestObj, ulFlags, lppProblems);
    if (FAILED(hr)) {
        LogError("%s: copy failed: %s", prefix.Text(), FormatResult(hr).Text());
    } else {
        LogInfo("%s: copy succeeded", prefix.Text());
    }
    return hr;
}

HRESULT CMAPIFolderWrapper::GetNamesFromIDs(LPSPropTagArray* lppPropTags, LPGUID lpPropSetGuid, ULONG ulFlags,
                                            ULONG* lpcPropNames, LPMAPINAMEID** lpppPropNames) {
    Frame frame(this, kGetNamesFromIDs);
    SORVAN_FOLDER_PREFIX("FldGetNamesFromIDs");
    SORVAN_FOLDER_LIVE();
    SetLastErrorSource(ErrorSource::kOffline);
    // Named-property IDs are numbered by each store, so they must be resolved by the local folder
    // whose tags the client sees; the server could number them differently.
    return Logged(prefix.Text(), offline_.Get()->GetNamesFromIDs(lppPropTags, lpPropSetGuid, ulFlags,
                                                                 lpcPropNames, lpppPropNames));
}

HRESULT CMAPIFolderWrapper::GetIDsFromNames(ULONG cPropNames, LPMAPINAMEID* lppPropNames, ULONG ulFlags,
                                            LPSPropTagArray* lppPropTags) {
    Frame frame(this, kGetIDsFromNames);
    SORVAN_FOLDER_PREFIX("FldGetIDsFromNames");
    SORVAN_FOLDER_LIVE();
    SetLastErrorSource(ErrorSource::kOffline);
    return Logged(prefix.Text(),
                  offline_.Get()->GetIDsFromNames(cPropNames, lppPropNames, ulFlags, lppPropTags));
}

// ---- IMAPIContainer

HRESULT CMAPIFolderWrapper::GetContentsTable(ULONG ulFlags, LPMAPITABLE* lppTable) {
    Frame frame(this, kGetContentsTable);
    SORVAN_FOLDER_PREFIX("FldGetContentsTable");
    SORVAN_FOLDER_LIVE();
    if (lppTable == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    SetLastErrorSource(ErrorSource::kOffline);
    HRESULT hr = offline_.Get()->GetContentsTable(ulFlags, lppTable);
    // Wraps the table even though it is local, and takes the failed result code too, so no
    // separate failure branch is needed. The third argument says whether the rows are associated
    // messages.
    hr = owner_->WrapLocalTable(hr, lppTable, (ulFlags & MAPI_ASSOCIATED) != 0, 0xFFFFFFFF, this);
    return Logged(prefix.Text(), hr);
}

HRESULT CMAPIFolderWrapper::GetHierarchyTable(ULONG ulFlags, LPMAPITABLE* lppTable) {
    Frame frame(this, kGetHierarchyTable);
    SORVAN_FOLDER_PREFIX("FldGetHierarchyTable");
    SORVAN_FOLDER_LIVE();
    if (lppTable == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    SetLastErrorSource(ErrorSource::kOffline);
    HRESULT hr = offline_.Get()->GetHierarchyTable(ulFlags, lppTable);
    hr = owner_->WrapLocalTable(hr, lppTable, false, 0xFFFFFFFF, this);
    return Logged(prefix.Text(), hr);
}

HRESULT CMAPIFolderWrapper::OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                                      ULONG* lpulObjType, LPUNKNOWN* lppUnk) {
    Frame frame(this, kOpenEntry);
    SORVAN_FOLDER_PREFIX("FldOpenEntry(EID=%08X)", HashEntryId(cbEntryID, lpEntryID));
    SORVAN_FOLDER_LIVE();
    // An ID of length zero is allowed with a null pointer and goes on to the local folder; a
    // length without a pointer is not.
    if (lppUnk == nullptr || (cbEntryID != 0 && lpEntryID == nullptr)) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lppUnk = nullptr;
    ULONG flags = ulFlags;
    if (!owned_ && (flags & (MAPI_MODIFY | MAPI_BEST_ACCESS)) != 0) {
        OpenRemoteFolder(prefix.Text());
        if ((AllowedAccess() & MAPI_ACCESS_MODIFY) == 0) {
            // A request for write access is refused here, because the local copy might grant it
            // although the server would later reject the change.
            if ((flags & MAPI_MODIFY) != 0) {
                LogInfo("%s: failed: MAPI_E_NO_ACCESS", prefix.Text());
                return MAPI_E_NO_ACCESS;
            }
            flags &= ~MAPI_BEST_ACCESS;
        }
    }
    const std::vector<BYTE>& storeId = owner_->StoreEntryId();
    // The store's own entry ID opens the client's existing store wrapper and not a new object.
    // Sizes are compared first, so memcmp reads no further than both IDs reach.
    if (cbEntryID != 0 && cbEntryID == storeId.size() &&
        std::memcmp(lpEntryID, storeId.data(), cbEntryID) == 0) {
        if (!owner_->TryAddRef()) {
            return MAPI_E_INVALID_OBJECT;
        }
        *lppUnk = static_cast<IMsgStore*>(owner_);
        if (lpulObjType != nullptr) {
            *lpulObjType = MAPI_STORE;
        }
        LogDebug("%s: MAPI_STORE opened", prefix.Text());
        return S_OK;
    }
    ULONG size = cbEntryID;
    const BYTE* bytes = reinterpret_cast<const BYTE*>(lpEntryID);
    BYTE* translated = nullptr;
    // IDs of this exact length are taken as server IDs and need translation, as the local folder
    // does not know them. Without a mapping the call fails with the lookup's error; the object is
    // not fetched from the server.
    if (cbEntryID == kStoreEntryIdSize) {
        ProfileContext* context = Context();
        ULONG localSize = 0;
        const HRESULT hr = context != nullptr ? context->ServerToOfflineEntryId(cbEntryID, bytes, &localSize,
                                                                                &translated, nullptr)
                                              : MAPI_E_NOT_FOUND;
        if (FAILED(hr)) {
            LogWarning("%s: mapped LEID not found: %s", prefix.Text(), FormatResult(hr).Text());
            return hr;
        }
        size = localSize;
        bytes = translated;
        LogDebug("%s: found mapped LEID=%08X", prefix.Text(), HashEntryId(size, bytes));
    }
    ULONG passed = flags;
    if ((passed & (MAPI_MODIFY | MAPI_BEST_ACCESS)) == 0) {
        passed |= MAPI_BEST_ACCESS;
    }
    SetLastErrorSource(ErrorSource::kOffline);
    ULONG type = 0;
    LPUNKNOWN opened = nullptr;
    HRESULT hr = offline_.Get()->OpenEntry(size, reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(bytes)),
                                           lpInterface, passed, &type, &opened);
    // Freed only after OpenEntry, since bytes points into this buffer when the ID was translated.
    // Otherwise it is null, which is fine to pass.
    MAPIFreeBuffer(translated);
    hr = owner_->WrapObject(hr, &opened, ulFlags, 0, nullptr);
    *lppUnk = opened;
    if (SUCCEEDED(hr) && lpulObjType != nullptr) {
        *lpulObjType = type;
    }
    if (FAILED(hr)) {
        LogError("%s: unable to open offline object: %s", prefix.Text(), FormatResult(hr).Text());
    } else {
        LogDebug("%s: offline object opened", prefix.Text());
    }
    return hr;
}

HRESULT CMAPIFolderWrapper::SetSearchCriteria(LPSRestriction lpRestriction, LPENTRYLIST lpContainerList,
                                              ULONG ulSearchFlags) {
    HRESULT hr = S_OK;
    {
        // The frame lives in this inner block so that it ends before the pause below. Failures
        // return from inside the block and so skip the pause.
        Frame frame(this, kSetSearchCriteria);
        SORVAN_FOLDER_PREFIX("FldSetSearchCriteria");
        SORVAN_FOLDER_LIVE();
        LogContainers(prefix.Text(), lpContainerList);
        const Prefix flagged("%s(flags=%08X%s)", prefix.Text(), static_cast<unsigned>(ulSearchFlags),
                             Words(kSearchFlagWords, ulSearchFlags).c_str());
        // The check for owned folders runs only when there is a restriction to extend and a local
        // store to ask. Its answer goes with the criteria, so the restriction finally stored can
        // depend on it.
        const bool ownedOnly =
            lpRestriction != nullptr && owner_->OfflineStore() != nullptr &&
            RestrictToOwnedFolders(owner_->OfflineStore(), lpContainerList, ulSearchFlags) != 0;
        LPSRestriction wrapped = nullptr;
        // Wrapping makes a new restriction and leaves the client's own untouched. If none is
        // needed, wrapped stays null and the original is passed on; the free further down covers
        // both cases.
        if (RestrictionNeedsWrapping(lpRestriction)) {
            hr = WrapOfflineRestriction(lpRestriction, &wrapped);
            if (FAILED(hr)) {
                LogError("%s: unable to wrap offline restriction: %s", flagged.Text(),
                         FormatResult(hr).Text());
                return hr;
            }
            LogDebug("%s: offline restriction wrapped", flagged.Text());
        } else {
            LogDebug("%s: no need to wrap offline restriction", flagged.Text());
        }
        SetLastErrorSource(ErrorSource::kOffline);
        hr = SetOfflineSearchCriteria(offline_.Get(), wrapped != nullptr ? wrapped : lpRestriction,
                                      lpContainerList, ulSearchFlags, ownedOnly);
        MAPIFreeBuffer(wrapped);
        if (FAILED(hr)) {
            LogError("%s: unable to set offline search criteria: %s", flagged.Text(),
                     FormatResult(hr).Text());
            return hr;
        }
        // Dropped only once the new criteria have been accepted, so a failed call leaves it in
        // place. The result is ignored, since the property may well be absent.
        SizedSPropTagArray<1> stored{1, {PR_SEARCH_FOLDER_RESTRICTION}};
        (void)offline_.Get()->DeleteProps(stored.AsTagArray(), nullptr);
        // Marks the change as an offline action, saves the record and then signals the
        // synchroniser, in that order. Saving may fail without failing the call, because the local
        // search already runs on the new criteria.
        AddOfflineActions(SEARCH_CRITERIA_CHANGED);
        if (const HRESULT saved = SaveModProps(true); FAILED(saved)) {
            LogError("%s: unable to save modified props: %s", flagged.Text(), FormatResult(saved).Text());
        }
        ReportChanged(static_cast<int>(OfflineChange::kModified), OfflineEntryIdSize(),
                      OfflineEntryIdBytes());
        LogInfo("%s: offline search criteria set", flagged.Text());
        frame.Leave();
    }
    // The local search starts meanwhile; the pause holds neither the lock nor the bracket, so
    // that connecting and the synchroniser's wake-ups do not wait for it.
    if ((ulSearchFlags & STOP_SEARCH) == 0) {
        ::Sleep(kSearchCriteriaPauseMs);
    }
    return hr;
}

HRESULT CMAPIFolderWrapper::GetSearchCriteria(ULONG ulFlags, LPSRestriction* lppRestriction,
                                              LPENTRYLIST* lppContainerList, ULONG* lpulSearchState) {
    Frame frame(this, kGetSearchCriteria);
    SORVAN_FOLDER_PREFIX("FldGetSearchCriteria");
    SORVAN_FOLDER_LIVE();
    ULONG localState = 0;
    // The state is needed for the log even when the client does not ask for it, so a local
    // variable stands in for a null pointer.
    ULONG* state = lpulSearchState != nullptr ? lpulSearchState : &localState;
    SetLastErrorSource(ErrorSource::kOffline);
    HRESULT hr = offline_.Get()->GetSearchCriteria(ulFlags, lppRestriction, lppContainerList, state);
    if (FAILED(hr)) {
        LogError("%s: unable to get offline search criteria: %s", prefix.Text(), FormatResult(hr).Text());
        return hr;
    }
    if (lppRestriction != nullptr) {
        const Prefix stated("%s(searchState=%08X%s)", prefix.Text(), static_cast<unsigned>(*state),
                            Words(kSearchStateWords, *state).c_str());
        // The stored restriction may carry the changes made by SetSearchCriteria; this turns it
        // back so the client sees what it set.
        hr = folder_wrapper::UnwrapStoredCriteria(lppRestriction);
        if (FAILED(hr)) {
            LogError("%s: unable to copy offline search restriction: %s", stated.Text(),
                     FormatResult(hr).Text());
            // The restriction has already been freed and cleared by then. Releasing the container
            // list as well means a failed call leaves the client with nothing to free.
            if (lppContainerList != nullptr) {
                MAPIFreeBuffer(*lppContainerList);
                *lppContainerList = nullptr;
            }
            return hr;
        }
        LogDebug("%s: got offline search criteria and restriction", stated.Text());
    }
    if (lppContainerList != nullptr) {
        LogContainers(prefix.Text(), *lppContainerList);
    }
    return hr;
}

namespace folder_wrapper {

// Reverses the message-flag mapping in place, then removes the owned-folders wrapper if there is
// one. Null and unwrapped restrictions succeed without a copy. On failure the restriction is freed
// and set to null, so the caller never holds a half-converted one.
HRESULT UnwrapStoredCriteria(LPSRestriction* restriction) {
    if (restriction == nullptr || *restriction == nullptr) {
        return S_OK;
    }
    UnmapRestrictionMessageFlags(*restriction);
    const SRestriction* inner = nullptr;
    // inner points into the tree that *restriction owns and cannot be freed or returned by itself,
    // which is why the unwrapped part is copied.
    if (!UnwrapOwnedSearchRestriction(*restriction, &inner) || inner == *restriction) {
        return S_OK;
    }
    RestrictionTransformer plain;
    LPSRestriction copy = nullptr;
    const HRESULT hr = CopyRestrictionTransformed(inner, &copy, &plain, nullptr);
    if (FAILED(hr)) {
        MAPIFreeBuffer(*restriction);
        *restriction = nullptr;
        return hr;
    }
    // The original may go only after the copy is complete, because inner was part of it.
    MAPIFreeBuffer(*restriction);
    *restriction = copy;
    return S_OK;
}

}  // namespace folder_wrapper

// ---- Message status (the message operations are in folder_wrapper_messages.cpp)

HRESULT CMAPIFolderWrapper::GetMessageStatus(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulFlags,
                                             ULONG* lpulMessageStatus) {
    // The length of the ID tells a server message from a local one. The lock is requested just for
    // server messages, overriding the table's entry, while the bracket is used for both.
    const bool server = cbEntryID == kStoreEntryIdSize;
    Frame frame(this, kGetMessageStatus, server, true);
    SORVAN_FOLDER_PREFIX("FldGetMessageStatus(MEID=%08X, flags=%08X)", HashEntryId(cbEntryID, lpEntryID),
                         static_cast<unsigned>(ulFlags));
    SORVAN_FOLDER_LIVE();
    if (lpulMessageStatus == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    // The local folder cannot look up a message it knows only by server ID, so the status is given
    // as 0. The call still fails if the last attempt to open the server folder failed.
    if (server) {
        *lpulMessageStatus = 0;
        const HRESULT status = RemoteStatus();
        if (FAILED(status)) {
            LogWarning("%s: remote folder not opened: %s", prefix.Text(), FormatResult(status).Text());
            return status;
        }
        LogDebug("%s: return dummy status for remote message", prefix.Text());
        return status;
    }
    SetLastErrorSource(ErrorSource::kOffline);
    const HRESULT hr = offline_.Get()->GetMessageStatus(cbEntryID, lpEntryID, ulFlags, lpulMessageStatus);
    if (FAILED(hr)) {
        LogError("%s: unable to get offline status: %s", prefix.Text(), FormatResult(hr).Text());
    } else {
        LogDebug("%s: message status: %08X", prefix.Text(), static_cast<unsigned>(*lpulMessageStatus));
    }
    return hr;
}

HRESULT CMAPIFolderWrapper::SetMessageStatus(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulNewStatus,
                                             ULONG ulNewStatusMask, ULONG* lpulOldStatus) {
    Frame frame(this, kSetMessageStatus);
    SORVAN_FOLDER_PREFIX("FldSetMessageStatus(MEID=%08X, newStatus=%08X, newStatusMask=%08X)",
                         HashEntryId(cbEntryID, lpEntryID), static_cast<unsigned>(ulNewStatus),
                         static_cast<unsigned>(ulNewStatusMask));
    SORVAN_FOLDER_LIVE();
    // A status for a server message is accepted but stored nowhere, matching GetMessageStatus,
    // which reports 0 for it. The result again reflects whether the server folder could be opened.
    if (cbEntryID == kStoreEntryIdSize) {
        SetLastErrorSource(ErrorSource::kServer);
        const HRESULT status = RemoteStatus();
        if (FAILED(status)) {
            LogWarning("%s: remote folder not opened: %s", prefix.Text(), FormatResult(status).Text());
            return status;
        }
        LogDebug("%s: ignore status for remote message", prefix.Text());
        return status;
    }
    SetLastErrorSource(ErrorSource::kOffline);
    const HRESULT hr =
        offline_.Get()->SetMessageStatus(cbEntryID, lpEntryID, ulNewStatus, ulNewStatusMask, lpulOldStatus);
    if (FAILED(hr)) {
        LogError("%s: unable to set offline status: %s", prefix.Text(), FormatResult(hr).Text());
    }
    return hr;
}

HRESULT CMAPIFolderWrapper::SaveContentsSort(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) {
    Frame frame(this, kSaveContentsSort);
    SORVAN_FOLDER_PREFIX("FldSaveContentsSort(flags=%08X)", static_cast<unsigned>(ulFlags));
    SORVAN_FOLDER_LIVE();
    SORVAN_FOLDER_ACCESS(MAPI_ACCESS_MODIFY);
    if (lpSortCriteria == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    // The copy below has room for exactly this many keys, so a larger count must be refused before
    // the loop; one key more than the limit gives MAPI_E_TOO_COMPLEX.
    if (lpSortCriteria->cSorts > kFolderWrapperMaxSortKeys) {
        LogWarning("%s: too many sort criteria: %u", prefix.Text(),
                   static_cast<unsigned>(lpSortCriteria->cSorts));
        return MAPI_E_TOO_COMPLEX;
    }
    // Sorts through a copy because MapMessageFlagsTag may replace a tag, and the client's own sort
    // order must not change. The category and expansion counts carry over as they are, since keys
    // keep their number and order.
    SizedSSortOrderSet<kFolderWrapperMaxSortKeys> copy{};
    copy.cSorts = lpSortCriteria->cSorts;
    copy.cCategories = lpSortCriteria->cCategories;
    copy.cExpanded = lpSortCriteria->cExpanded;
    for (ULONG i = 0; i < lpSortCriteria->cSorts; ++i) {
        copy.aSort[i].ulPropTag = MapMessageFlagsTag(lpSortCriteria->aSort[i].ulPropTag);
        copy.aSort[i].ulOrder = lpSortCriteria->aSort[i].ulOrder;
    }
    SetLastErrorSource(ErrorSource::kOffline);
    const HRESULT hr = offline_.Get()->SaveContentsSort(copy.AsSortOrderSet(), ulFlags);
    if (FAILED(hr)) {
        LogError("%s: failed: %s", prefix.Text(), FormatResult(hr).Text());
    } else {
        LogInfo("%s: ok", prefix.Text());
    }
    return hr;
}

// ---- The state dump

void CMAPIFolderWrapper::Dump(Stream& stream) {
    // Takes the profile's lock, then the call bracket, then remoteMutex_. Construct and GoOnline
    // also reach the mutex with the profile's lock already held, so reversing the order here could
    // deadlock.
    ProfileContext* context = Context();
    std::shared_lock<std::shared_mutex> hold;
    if (context != nullptr) {
        hold = std::shared_lock<std::shared_mutex>(context->SyncAccessLock());
    }
    const WrapperCallGuard bracket(context);
    GenericWrapper::Dump(stream);
    // Prints a held folder with its entry ID, or the result of the last open when there is none,
    // which tells why the folder is missing.
    const auto holder = [&](const char* key, const MapiFolderPtr& folder) {
        if (folder.Get() != nullptr) {
            StreamPrintLine(
                stream, "%-22s: %p - %s", key, static_cast<const void*>(folder.Get()),
                EntryIdDumpText(folder.EntryId().Size(), folder.EntryId().Data(), context).c_str());
        } else {
            StreamPrintLine(stream, "%-22s: null - %s", key, FormatResult(folder.Result()).Text());
        }
    };
    holder("OfflineFolderPtr", offline_);
    // Taken only now, as the lines above do not touch the server state, and held to the end so
    // that the access, the flag and the folder printed belong together.
    std::lock_guard<std::mutex> guard(remoteMutex_);
    holder("RemoteFolderPtr", remote_);
    char names[256];
    StreamPrintLine(stream, "%-22s: %08X (%s)", "AllowedAccess", static_cast<unsigned>(allowedAccess_),
                    MapiAccessFlagsText(allowedAccess_, names, sizeof names));
    StreamPrintLine(stream, "%-22s: %s", "OpenSyncNeeded", YesNo(true));
    StreamPrintLine(stream, "%-22s: %s", "CanOpenVynFolder", YesNo(canOpenRemote_));
    StreamPrintLine(stream, "%-22s: %s", "OwnedFolder", YesNo(owned_));
    StreamPrintLine(stream, "%-22s: %s", "OnlineSearchFolder", YesNo(false));
    StreamPrintLine(stream, "%-22s: %s", "Detached", YesNo(Detached()));
}

}  // namespace sorvan
