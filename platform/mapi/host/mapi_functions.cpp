/*
 * Implements MAPI helper functions over shared allocation and property helpers. Two calls size and
 * fill a flat copy of notifications: both run CopyNotification with ArenaMore, which finds its
 * state in a thread-local Arena, and the copy runs the count first. Another call checks a store's
 * standard folders: it reads the recorded identifiers, makes what is missing, then writes
 * identifiers and mask back to the store. The rest wrap a store entry identifier, turn a callback
 * into an advise sink and keep a process-wide initialize count.
 */
#include "platform/mapi/host/mapi_functions.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/mapi/com_object.h"
#include "platform/mapi/host/notification_hub.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/utf.h"

namespace mapi::host {
namespace {

std::atomic<ULONG> g_initializeCount{0};

// ScCopyNotifications and ScCountNotifications reuse the chained copy with an "allocate more"
// that hands out pieces of one block in turn (or only counts them): the function MAPI's copy
// takes has no context of its own, so the block is the calling thread's for the call.
struct Arena {
    // Base of the destination, or the scratch root while counting. It stays fixed; the position
    // moves in `used`.
    BYTE* next = nullptr;
    // Bytes taken from the start of the block, the leading NOTIFICATION array included.
    std::uint64_t used = 0;
    // Size that `used` may reach; not consulted while counting.
    std::uint64_t limit = 0;
    bool counting = false;
};
// Null outside an ArenaScope, and ArenaMore dereferences it unchecked, so ArenaMore may only be
// passed on while a scope is alive.
thread_local Arena* t_arena = nullptr;

// Rounds up to a multiple of 8: 13 becomes 16, 16 stays 16, 0 stays 0. Taking 64 bits keeps a size
// near the ULONG maximum from wrapping.
constexpr std::uint64_t Aligned(std::uint64_t size) {
    return (size + 7) & ~std::uint64_t{7};
}

// Has the signature of MAPIAllocateMore so that CopyNotification can take either. Counting and
// copying must round alike, or the counted size would not fit the copy.
SCODE ArenaMore(ULONG size, LPVOID, LPVOID* block) {
    Arena& arena = *t_arena;
    const std::uint64_t wanted = Aligned(size);
    if (arena.counting) {
        // The parts must exist for the copy to fill them: counted, then taken from MAPI memory
        // chained to the scratch root the counter keeps.
        arena.used += wanted;
        // An empty piece still gets a real one-byte block, though it adds nothing to the count.
        return MAPIAllocateMore(size == 0 ? 1 : size, arena.next, block);
    }
    // Compared by subtraction, which cannot underflow because `used` starts at or below `limit`
    // and grows only after this test.
    if (arena.limit - arena.used < wanted) {
        *block = nullptr;
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    *block = arena.next + arena.used;
    arena.used += wanted;
    return S_OK;
}

// Sets the calling thread's arena for the life of the object.
class ArenaScope {
public:
    explicit ArenaScope(Arena& arena) : saved_(t_arena) { t_arena = &arena; }
    ArenaScope(const ArenaScope&) = delete;
    ArenaScope& operator=(const ArenaScope&) = delete;
    ~ArenaScope() { t_arena = saved_; }

private:
    // The arena set before this one, put back at the end so that scopes can nest.
    Arena* saved_;
};

// Adapts a plain callback to the sink interface. The context is passed through untouched and not
// owned, so it must stay valid for as long as the callback uses it.
class CallbackSink final : public ComObject<IMAPIAdviseSink, IID_IMAPIAdviseSink> {
public:
    CallbackSink(LPNOTIFCALLBACK callback, LPVOID context) : callback_(callback), context_(context) {}
    ULONG OnNotify(ULONG count, LPNOTIFICATION notifications) override {
        return static_cast<ULONG>(callback_(context_, count, notifications));
    }

private:
    const LPNOTIFCALLBACK callback_;
    const LPVOID context_;
};

}  // namespace

ULONG MapiInitializeCount() {
    return g_initializeCount.load();
}

}  // namespace mapi::host

// Builds one block: 4 zero bytes, the 16-byte wrap UID, 2 zero bytes, the provider's DLL name with
// its terminator, zero padding to a multiple of 4, then the original identifier. The caller frees
// it with MAPIFreeBuffer. On failure the outputs are left as they were.
HRESULT WrapStoreEntryID(ULONG ulFlags, LPTSTR lpszDLLName, ULONG cbOrigEntry, LPENTRYID lpOrigEntry,
                         ULONG* lpcbWrappedEntry, LPENTRYID* lppWrappedEntry) {
    if (lpszDLLName == nullptr || lpOrigEntry == nullptr || lpcbWrappedEntry == nullptr ||
        lppWrappedEntry == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    const std::string name = (ulFlags & MAPI_UNICODE) != 0
                                 ? win32::Utf16ToUtf8(reinterpret_cast<const char16_t*>(lpszDLLName))
                                 : std::string(lpszDLLName);
    // A 10-character name gives 4 + 16 + 2 + 10 + 1 = 33, padded to 36, so the original identifier
    // starts at offset 36.
    std::uint64_t size = 4 + 16 + 2 + name.size() + 1;
    size = (size + 3) & ~std::uint64_t{3};
    // Summed in 64 bits so that a huge cbOrigEntry is caught by the test below instead of wrapping
    // to a small allocation.
    const std::uint64_t total = size + cbOrigEntry;
    if (total > std::numeric_limits<ULONG>::max()) {
        return MAPI_E_INVALID_PARAMETER;
    }
    void* block = nullptr;
    if (HRESULT hr = MAPIAllocateBuffer(static_cast<ULONG>(total), &block); FAILED(hr)) {
        return hr;
    }
    auto* bytes = static_cast<BYTE*>(block);
    // Zeroing the whole prefix also supplies the name's terminator and the padding, which the
    // copies below leave out.
    std::memset(bytes, 0, size);
    std::memcpy(bytes + 4, kStoreWrapUid.ab, 16);
    std::memcpy(bytes + 22, name.c_str(), name.size());
    if (cbOrigEntry != 0) {
        std::memcpy(bytes + size, lpOrigEntry, cbOrigEntry);
    }
    *lpcbWrappedEntry = static_cast<ULONG>(total);
    *lppWrappedEntry = static_cast<LPENTRYID>(block);
    return S_OK;
}

// Measures by making a real deep copy of each notification and throwing it away, so the size
// follows whatever CopyNotification allocates.
SCODE ScCountNotifications(int cNotifications, LPNOTIFICATION lpNotifications, ULONG* lpcb) {
    if (cNotifications < 0 || (cNotifications > 0 && lpNotifications == nullptr) || lpcb == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    // The copied parts are chained to this block, so one MAPIFreeBuffer releases them all, even
    // after a copy that failed midway.
    void* scratch = nullptr;
    if (HRESULT hr = MAPIAllocateBuffer(1, &scratch); FAILED(hr)) {
        return hr;
    }
    mapi::host::Arena arena;
    arena.counting = true;
    arena.next = static_cast<BYTE*>(scratch);
    // The array itself comes first in the flat layout: if it takes 100 bytes, the first part
    // starts at offset 104.
    arena.used = mapi::host::Aligned(std::uint64_t{sizeof(NOTIFICATION)} * static_cast<unsigned>(cNotifications));
    HRESULT hr = S_OK;
    {
        mapi::host::ArenaScope scope(arena);
        for (int i = 0; i < cNotifications && SUCCEEDED(hr); ++i) {
            NOTIFICATION copy{};
            hr = mapi::host::CopyNotification(lpNotifications[i], scratch, mapi::host::ArenaMore, copy);
        }
    }
    MAPIFreeBuffer(scratch);
    if (FAILED(hr)) {
        return hr;
    }
    if (arena.used > std::numeric_limits<ULONG>::max()) {
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    *lpcb = static_cast<ULONG>(arena.used);
    return S_OK;
}

// On entry *lpcb is the room at lpvDst; on success it becomes the bytes used, and when too small,
// the bytes needed. With a null lpcb no room is checked, so the caller must provide at least what
// ScCountNotifications reports.
SCODE ScCopyNotifications(int cNotification, LPNOTIFICATION lpNotifications, LPVOID lpvDst, ULONG* lpcb) {
    if (cNotification < 0 || (cNotification > 0 && lpNotifications == nullptr) || lpvDst == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    ULONG needed = 0;
    if (SCODE sc = ScCountNotifications(cNotification, lpNotifications, &needed); FAILED(sc)) {
        return sc;
    }
    if (lpcb != nullptr && *lpcb < needed) {
        *lpcb = needed;
        return MAPI_E_NOT_ENOUGH_MEMORY;
    }
    mapi::host::Arena arena;
    arena.next = static_cast<BYTE*>(lpvDst);
    arena.limit = needed;
    // Must match the starting value in ScCountNotifications; the parts then follow the array in
    // the same order as they were counted.
    arena.used = mapi::host::Aligned(std::uint64_t{sizeof(NOTIFICATION)} * static_cast<unsigned>(cNotification));
    auto* target = static_cast<LPNOTIFICATION>(lpvDst);
    HRESULT hr = S_OK;
    {
        mapi::host::ArenaScope scope(arena);
        for (int i = 0; i < cNotification && SUCCEEDED(hr); ++i) {
            hr = mapi::host::CopyNotification(lpNotifications[i], lpvDst, mapi::host::ArenaMore, target[i]);
        }
    }
    if (SUCCEEDED(hr) && lpcb != nullptr) {
        *lpcb = static_cast<ULONG>(arena.used);
    }
    return hr;
}

HRESULT HrAllocAdviseSink(LPNOTIFCALLBACK lpfnCallback, LPVOID lpvContext, LPMAPIADVISESINK* lppAdviseSink) {
    if (lpfnCallback == nullptr || lppAdviseSink == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *lppAdviseSink = new mapi::host::CallbackSink(lpfnCallback, lpvContext);
    return S_OK;
}

HRESULT MAPIInitialize(LPVOID) {
    ++mapi::host::g_initializeCount;
    return S_OK;
}

// Calls beyond the number of MAPIInitialize calls do nothing. A plain decrement would wrap from 0
// to the largest ULONG; here a failed exchange reloads `current`, and the loop tests it for zero
// again.
void MAPIUninitialize() {
    ULONG current = mapi::host::g_initializeCount.load();
    while (current != 0 && !mapi::host::g_initializeCount.compare_exchange_weak(current, current - 1)) {
    }
}

namespace mapi::host {
namespace {

// The folders of an IPM subtree; the Inbox is known by the receive folder of "", not by a tag.
struct IpmFolder {
    ULONG storeTag;  // 0: the Inbox
    // This folder's bit in PR_VALID_FOLDER_MASK.
    ULONG validBit;
    const char* name;
    // True: made below the IPM subtree. False: made below the store's root folder.
    bool underSubtree;
    // Required only when the caller passes MAPI_FULL_IPM_TREE.
    bool fullTreeOnly;
};
// The subtree must stay first: HrValidateIPMSubtree treats index 0 specially and needs that folder
// open before it makes those below it.
constexpr IpmFolder kIpmFolders[] = {
    {PR_IPM_SUBTREE_ENTRYID, FOLDER_IPM_SUBTREE_VALID, "Top of Information Store", false, false},
    {PR_IPM_WASTEBASKET_ENTRYID, FOLDER_IPM_WASTEBASKET_VALID, "Deleted Items", true, false},
    {PR_FINDER_ENTRYID, FOLDER_FINDER_VALID, "Finder", false, false},
    {0, FOLDER_IPM_INBOX_VALID, "Inbox", true, true},
    {PR_IPM_OUTBOX_ENTRYID, FOLDER_IPM_OUTBOX_VALID, "Outbox", true, true},
    {PR_IPM_SENTMAIL_ENTRYID, FOLDER_IPM_SENTMAIL_VALID, "Sent Items", true, true},
    {PR_VIEWS_ENTRYID, FOLDER_VIEWS_VALID, "Views", false, true},
    {PR_COMMON_VIEWS_ENTRYID, FOLDER_COMMON_VIEWS_VALID, "Common Views", false, true},
};

// The entry identifier the store records for a folder of the tree (empty when none).
std::vector<BYTE> RecordedFolderId(LPMDB store, const IpmFolder& folder) {
    std::vector<BYTE> id;
    if (folder.storeTag == 0) {
        ULONG cb = 0;
        LPENTRYID entry = nullptr;
        if (SUCCEEDED(store->GetReceiveFolder(nullptr, 0, &cb, &entry, nullptr)) && entry != nullptr) {
            id.assign(reinterpret_cast<const BYTE*>(entry), reinterpret_cast<const BYTE*>(entry) + cb);
        }
        MAPIFreeBuffer(entry);
        return id;
    }
    LPSPropValue value = nullptr;
    // A value of another type counts as no record, since the binary member of the union would be
    // meaningless.
    if (SUCCEEDED(HrGetOneProp(store, folder.storeTag, &value)) && PROP_TYPE(value->ulPropTag) == PT_BINARY) {
        id.assign(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
    }
    MAPIFreeBuffer(value);
    return id;
}

// A folder of the store opened to write (null when the identifier does not open as a folder).
LPMAPIFOLDER OpenFolder(LPMDB store, std::vector<BYTE>& id) {
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    if (FAILED(store->OpenEntry(static_cast<ULONG>(id.size()), id.empty() ? nullptr : reinterpret_cast<LPENTRYID>(id.data()),
                                nullptr, MAPI_MODIFY, &type, &object)) ||
        object == nullptr) {
        return nullptr;
    }
    // The cast below is sound only for a folder; an identifier can also open a message or another
    // object, which is released here.
    if (type != MAPI_FOLDER) {
        object->Release();
        return nullptr;
    }
    return static_cast<LPMAPIFOLDER>(object);
}

// The folder named `name` below `parent`, made when missing; its entry identifier.
HRESULT MakeFolder(LPMAPIFOLDER parent, const char* name, std::vector<BYTE>* id) {
    LPMAPIFOLDER made = nullptr;
    // OPEN_IF_EXISTS lets a repeated run pick up the existing folder instead of failing on its
    // name. Without MAPI_UNICODE the name is read as 8-bit text, which is what the cast pointer
    // holds.
    if (HRESULT hr = parent->CreateFolder(FOLDER_GENERIC, const_cast<LPTSTR>(name), nullptr, nullptr, OPEN_IF_EXISTS, &made);
        FAILED(hr)) {
        return hr;
    }
    LPSPropValue value = nullptr;
    HRESULT hr = HrGetOneProp(made, PR_ENTRYID, &value);
    if (SUCCEEDED(hr)) {
        id->assign(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
    }
    MAPIFreeBuffer(value);
    made->Release();
    return hr;
}

}  // namespace
}  // namespace mapi::host

// Returns early with no values when every required folder is recorded and nothing is forced.
// Otherwise it opens or makes folders in table order, stores the new identifiers and the mask, and
// hands back a copy of the properties it set.
HRESULT HrValidateIPMSubtree(LPMDB lpMDB, ULONG ulFlags, ULONG* lpcValues, LPSPropValue* lppValues,
                             LPMAPIERROR* lppMAPIError) {
    using mapi::host::kIpmFolders;
    // The outputs are cleared before any check, so every early return leaves them empty. No error
    // details are filled in later either.
    if (lppMAPIError != nullptr) {
        *lppMAPIError = nullptr;
    }
    if (lpcValues != nullptr) {
        *lpcValues = 0;
    }
    if (lppValues != nullptr) {
        *lppValues = nullptr;
    }
    if (lpMDB == nullptr || (lppValues != nullptr && lpcValues == nullptr)) {
        return MAPI_E_INVALID_PARAMETER;
    }
    if ((ulFlags & ~(MAPI_FORCE_CREATE | MAPI_FULL_IPM_TREE)) != 0) {
        return MAPI_E_UNKNOWN_FLAGS;
    }
    const bool force = (ulFlags & MAPI_FORCE_CREATE) != 0;
    const bool full = (ulFlags & MAPI_FULL_IPM_TREE) != 0;
    constexpr std::size_t kCount = std::size(kIpmFolders);
    // Runs parallel to kIpmFolders, as does `changed` below: the same index means the same folder.
    std::vector<std::vector<BYTE>> ids(kCount);
    bool complete = true;
    for (std::size_t i = 0; i < kCount; ++i) {
        ids[i] = mapi::host::RecordedFolderId(lpMDB, kIpmFolders[i]);
        if (ids[i].empty() && (full || !kIpmFolders[i].fullTreeOnly)) {
            complete = false;
        }
    }
    if (complete && !force) {
        return S_OK;
    }
    // A recorded folder is trusted, unless forced: then it must open, or it is made again.
    std::vector<BYTE> rootId;
    // An empty identifier makes OpenEntry return the store's root folder.
    LPMAPIFOLDER root = mapi::host::OpenFolder(lpMDB, rootId);
    if (root == nullptr) {
        return MAPI_E_NOT_FOUND;
    }
    LPMAPIFOLDER subtree = nullptr;
    std::vector<bool> changed(kCount, false);
    HRESULT hr = S_OK;
    for (std::size_t i = 0; i < kCount && SUCCEEDED(hr); ++i) {
        const auto& folder = kIpmFolders[i];
        const bool wanted = full || !folder.fullTreeOnly;
        // The subtree is opened even when not forced, because it may be needed as a parent. If it
        // does not open, an unforced call ends with MAPI_E_NOT_FOUND, while a forced one falls
        // through and makes it again.
        if (!ids[i].empty() && (!force || i == 0)) {
            if (i == 0) {
                subtree = mapi::host::OpenFolder(lpMDB, ids[i]);
                if (subtree != nullptr || !force) {
                    if (subtree == nullptr) {
                        hr = MAPI_E_NOT_FOUND;
                    }
                    continue;
                }
            } else {
                continue;
            }
        } else if (!ids[i].empty()) {
            if (LPMAPIFOLDER open = mapi::host::OpenFolder(lpMDB, ids[i]); open != nullptr) {
                open->Release();
                continue;
            }
        }
        // Clearing the identifier keeps the bit of an optional folder that failed its forced open
        // out of the mask.
        if (!wanted) {
            ids[i].clear();
            continue;
        }
        LPMAPIFOLDER parent = folder.underSubtree ? subtree : root;
        if (parent == nullptr) {
            hr = MAPI_E_NOT_FOUND;
            break;
        }
        hr = mapi::host::MakeFolder(parent, folder.name, &ids[i]);
        changed[i] = true;
        if (SUCCEEDED(hr) && i == 0) {
            // MakeFolder releases the folder it made and returns only the identifier, so the
            // subtree is opened again to serve as parent.
            subtree = mapi::host::OpenFolder(lpMDB, ids[i]);
        }
    }
    if (subtree != nullptr) {
        subtree->Release();
    }
    // Released before the result is tested, so that success and failure share one cleanup.
    root->Release();
    if (FAILED(hr)) {
        return hr;
    }
    // The store's record: the folders' entry identifiers, the Inbox as the receive folder of ""
    // and "IPM", and the mask of the folders there.
    std::vector<SPropValue> values;
    ULONG mask = 0;
    for (std::size_t i = 0; i < kCount; ++i) {
        if (ids[i].empty()) {
            continue;
        }
        // The mask covers kept folders as well as new ones; only the new ones have their
        // identifiers written again.
        mask |= kIpmFolders[i].validBit;
        if (!changed[i]) {
            continue;
        }
        if (kIpmFolders[i].storeTag == 0) {
            // The Inbox has no property tag, so it is recorded through these calls and adds no
            // entry to `values`.
            for (const char* cls : {"", "IPM"}) {
                if (hr = lpMDB->SetReceiveFolder(const_cast<LPTSTR>(cls), 0, static_cast<ULONG>(ids[i].size()),
                                                 reinterpret_cast<LPENTRYID>(ids[i].data()));
                    FAILED(hr)) {
                    return hr;
                }
            }
            continue;
        }
        SPropValue value{};
        value.ulPropTag = kIpmFolders[i].storeTag;
        value.Value.bin.cb = static_cast<ULONG>(ids[i].size());
        // Borrows the bytes held in `ids`, which must stay unchanged until SetProps and the copy
        // for the caller are done.
        value.Value.bin.lpb = ids[i].data();
        values.push_back(value);
    }
    // Added on every run that gets here: if a forced call finds all folders in order, the mask is
    // the only value set and returned.
    SPropValue maskValue{};
    maskValue.ulPropTag = PR_VALID_FOLDER_MASK;
    maskValue.Value.l = static_cast<LONG>(mask);
    values.push_back(maskValue);
    LPSPropProblemArray problems = nullptr;
    // A store that computes its mask answers a problem for it: the identifiers are what count.
    hr = lpMDB->SetProps(static_cast<ULONG>(values.size()), values.data(), &problems);
    MAPIFreeBuffer(problems);
    if (FAILED(hr)) {
        return hr;
    }
    // KEEP_OPEN_READWRITE leaves the caller's store object usable for further changes after the
    // save.
    if (hr = lpMDB->SaveChanges(KEEP_OPEN_READWRITE); FAILED(hr)) {
        return hr;
    }
    if (lppValues != nullptr) {
        LPSPropValue copy = nullptr;
        if (FAILED(MAPIAllocateBuffer(static_cast<ULONG>(values.size() * sizeof(SPropValue)),
                                      reinterpret_cast<LPVOID*>(&copy)))) {
            return MAPI_E_NOT_ENOUGH_MEMORY;
        }
        for (std::size_t i = 0; i < values.size(); ++i) {
            // Each value's data is chained to `copy`, so the caller frees everything with one
            // MAPIFreeBuffer, as the failure path does here. The store is already saved by now, so
            // an error at this point does not undo its changes.
            if (SCODE sc = PropCopyMore(&copy[i], &values[i], MAPIAllocateMore, copy); FAILED(sc)) {
                MAPIFreeBuffer(copy);
                return sc;
            }
        }
        *lpcValues = static_cast<ULONG>(values.size());
        *lppValues = copy;
    }
    return S_OK;
}
