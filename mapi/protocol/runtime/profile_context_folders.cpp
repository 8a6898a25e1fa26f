// Folder sync levels and the maintenance of the offline store: a folder's effective sync type,
// the level the folder properties page reads and writes, folder information (size, last sync
// date, kind), compaction and the resynchronisation of the whole mailbox.
//
// The offline store is a file the user's machine keeps, which another program may have written:
// every walk of its folder tree takes each folder once, skipping one met again (a parent link
// edited into a loop), and a walk folder by folder goes no deeper than kFolderDepthLimit levels. A folder's
// tables are read whole before the folder is changed, so that the changes cannot move a table's rows under
// the walk.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lib/base/codec/crc32.h"
#include "lib/base/core/log_hook.h"
#include "mapi/protocol/runtime/msg_store_sync.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/scoped_profile_lock.h"
#include "mapi/runtime/error_names.h"
#include "mapi/values/entry_id_list.h"
#include "mapi/values/mapi_folder_ptr.h"
#include "mapi/values/mapi_message_ptr.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace folder_levels {

constexpr ULONG kFolderSyncTypeTag = 0x32FB0003;
constexpr ULONG kFolderSyncDateTag = 0x32EF0014;
constexpr ULONG kFolderSyncKeyTag = 0x32E80014;
constexpr ULONG kModificationIdTags[] = {0x32F30003, 0x32F20003, 0x32F10003, 0x32F00003};
constexpr ULONG kAgeMask = 0xFFFFFF00;
constexpr ULONG kTypeBits = 0x0F;
constexpr ULONG kFullSync = 15;
constexpr ULONG kCompactRecursive = 2;
constexpr ULONG kRowsPerQuery = 100;
// How long a resynchronisation waits for another transition of the context (a connect, the
// synchroniser's start), and a compaction for the server stores to settle, before giving up with
// MAPI_E_BUSY.
constexpr auto kTransitionWait = std::chrono::seconds(120);
constexpr std::u16string_view kMailClass = u"IPF.Note";

using Bytes = std::vector<BYTE>;

struct StoreRelease {
    void operator()(IMsgStore* store) const { store->Release(); }
};
using OfflineStore = std::unique_ptr<IMsgStore, StoreRelease>;

struct TableRelease {
    void operator()(IMAPITable* table) const { table->Release(); }
};
using TableRef = std::unique_ptr<IMAPITable, TableRelease>;

LPENTRYID AsEntryId(const Bytes& id) {
    return reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data()));
}

std::uint32_t ShortId(ULONG size, const BYTE* id) {
    return size == 0 || id == nullptr ? 0 : Crc32Update(id, static_cast<std::int32_t>(size), 0, kCrc32Mask);
}
std::uint32_t ShortId(const HeldEntryId& id) {
    return ShortId(id.Size(), id.Data());
}

// The offline entry ID for an entry ID of either kind: a server one is translated, an offline
// one taken as it is.
HRESULT OfflineEntryId(ProfileContext& context, ULONG size, const BYTE* entryId, Bytes* out) {
    if (entryId == nullptr || size == 0) {
        return MAPI_E_INVALID_ENTRYID;
    }
    if (size != kStoreEntryIdSize) {
        out->assign(entryId, entryId + size);
        return S_OK;
    }
    ULONG translatedSize = 0;
    BYTE* translated = nullptr;
    if (HRESULT hr = context.ServerToOfflineEntryId(size, entryId, &translatedSize, &translated, nullptr);
        FAILED(hr)) {
        return hr;
    }
    out->assign(translated, translated + translatedSize);
    MAPIFreeBuffer(translated);
    return out->empty() ? MAPI_E_INVALID_ENTRYID : S_OK;
}

// Opens the folder of an entry ID of either kind in the offline store.
HRESULT OpenFolder(ProfileContext& context, IMsgStore* store, ULONG size, const BYTE* entryId, ULONG flags,
                   MapiFolderPtr* folder) {
    Bytes offlineId;
    if (HRESULT hr = OfflineEntryId(context, size, entryId, &offlineId); FAILED(hr)) {
        return hr;
    }
    return folder->OpenFromStore(store, static_cast<ULONG>(offlineId.size()), AsEntryId(offlineId), flags);
}

// Whether the store takes the two entry IDs for one object.
bool SameObject(IMsgStore* store, const Bytes& first, const HeldEntryId& second) {
    ULONG equal = 0;
    return SUCCEEDED(store->CompareEntryIDs(static_cast<ULONG>(first.size()), AsEntryId(first), second.Size(),
                                            second.EntryId(), 0, &equal)) &&
           equal != 0;
}

// The PR_ENTRYID column of every row of a table, read 100 rows at a time.
HRESULT EntryIdsOf(IMAPITable* table, std::vector<Bytes>* ids) {
    SPropTagArray columns{1, {PR_ENTRYID}};
    if (HRESULT hr = table->SetColumns(&columns, 0); FAILED(hr)) {
        return hr;
    }
    for (;;) {
        LPSRowSet rows = nullptr;
        if (HRESULT hr = table->QueryRows(kRowsPerQuery, 0, &rows); FAILED(hr)) {
            return hr;
        }
        const ULONG count = rows == nullptr ? 0 : rows->cRows;
        for (ULONG k = 0; k < count; ++k) {
            const SRow& row = rows->aRow[k];
            if (row.cValues >= 1 && row.lpProps[0].ulPropTag == PR_ENTRYID &&
                row.lpProps[0].Value.bin.cb != 0 && row.lpProps[0].Value.bin.lpb != nullptr) {
                const SBinary& bin = row.lpProps[0].Value.bin;
                ids->emplace_back(bin.lpb, bin.lpb + bin.cb);
            }
        }
        FreeProws(rows);
        if (count == 0) {
            return S_OK;
        }
    }
}

// The folder's subfolders (with CONVENIENT_DEPTH every level below it), each once and never the
// folder itself, in the table's order.
HRESULT SubfolderIds(LPMAPIFOLDER folder, bool deep, std::vector<Bytes>* ids) {
    ids->clear();
    LPMAPITABLE raw = nullptr;
    if (HRESULT hr = folder->GetHierarchyTable(MAPI_UNICODE | (deep ? CONVENIENT_DEPTH : 0), &raw);
        FAILED(hr)) {
        return hr;
    }
    const TableRef table(raw);
    std::vector<Bytes> rows;
    if (HRESULT hr = EntryIdsOf(table.get(), &rows); FAILED(hr)) {
        return hr;
    }
    EntryIdList seen;
    LPSPropValue own = nullptr;
    if (SUCCEEDED(HrGetOneProp(folder, PR_ENTRYID, &own))) {
        (void)seen.Add(own->Value.bin.cb, own->Value.bin.lpb);
    }
    MAPIFreeBuffer(own);
    for (Bytes& id : rows) {
        if (seen.Add(static_cast<ULONG>(id.size()), id.data()) == S_OK) {
            ids->push_back(std::move(id));
        }
    }
    return S_OK;
}

// The sum of PR_MESSAGE_SIZE over the folder's contents table; 0 when it cannot be read.
std::uint64_t FolderSize(LPMAPIFOLDER folder) {
    LPMAPITABLE raw = nullptr;
    if (FAILED(folder->GetContentsTable(MAPI_UNICODE, &raw))) {
        return 0;
    }
    const TableRef table(raw);
    SPropTagArray columns{1, {PR_MESSAGE_SIZE}};
    if (FAILED(table->SetColumns(&columns, 0))) {
        return 0;
    }
    std::uint64_t total = 0;
    for (;;) {
        LPSRowSet rows = nullptr;
        if (FAILED(table->QueryRows(kRowsPerQuery, 0, &rows))) {
            return total;
        }
        const ULONG count = rows == nullptr ? 0 : rows->cRows;
        for (ULONG k = 0; k < count; ++k) {
            const SRow& row = rows->aRow[k];
            if (row.cValues >= 1 && row.lpProps[0].ulPropTag == PR_MESSAGE_SIZE) {
                total += row.lpProps[0].Value.ul;
            }
        }
        FreeProws(rows);
        if (count == 0) {
            return total;
        }
    }
}

bool ReadsAsMailClass(LPMAPIFOLDER folder, bool* mail) {
    LPSPropValue value = nullptr;
    if (FAILED(HrGetOneProp(folder, PR_CONTAINER_CLASS_W, &value)) ||
        value->ulPropTag != PR_CONTAINER_CLASS_W || value->Value.lpszW == nullptr) {
        MAPIFreeBuffer(value);
        return false;
    }
    *mail = std::u16string_view(value->Value.lpszW) == kMailClass;
    MAPIFreeBuffer(value);
    return true;
}

// The stored type of a level; levels 4 to 255 count as 1.
ULONG TypeOfLevel(ULONG level) {
    switch (level) {
        case 0:
            return 3;
        case 2:
            return 0;
        case 3:
            return kFullSync;
        default:
            return 7;
    }
}

// The frame of one resynchronisation: the visited folders, the first failure met.
struct ResyncWalk {
    EntryIdList visited;
    HRESULT firstFailure = S_OK;

    void Fail(HRESULT hr) {
        if (SUCCEEDED(firstFailure)) {
            firstFailure = hr;
        }
    }

    // Drops the folder's sync key and its messages' modification IDs; *children gets the
    // folder's subfolders. False when the folder is skipped.
    bool Folder(MapiFolderPtr& folder, std::vector<Bytes>* children) {
        children->clear();
        const HeldEntryId& id = folder.EntryId();
        const std::uint32_t folderId = ShortId(id);
        HRESULT hr = visited.Add(id.Size(), id.Data());
        if (hr == MAPI_E_COLLISION) {
            hr = MAPI_E_FOLDER_CYCLE;
        }
        if (FAILED(hr)) {
            LogWarning("[FLEID=%08X] resyncMailbox(): skip folder: %s", folderId, FormatResult(hr).Text());
            if (hr != MAPI_E_FOLDER_CYCLE) {
                Fail(hr);
            }
            return false;
        }
        SPropTagArray key{1, {kFolderSyncKeyTag}};
        if (hr = folder.Get()->DeleteProps(&key, nullptr); FAILED(hr)) {
            LogWarning("[FLEID=%08X] resyncMailbox(): cannot drop the sync key: %s", folderId,
                       FormatResult(hr).Text());
            Fail(hr);
        }
        folder.SetChanged(true);
        std::vector<Bytes> messages;
        LPMAPITABLE raw = nullptr;
        if (hr = folder.Get()->GetContentsTable(0, &raw); SUCCEEDED(hr)) {
            const TableRef table(raw);
            hr = EntryIdsOf(table.get(), &messages);
        }
        if (FAILED(hr)) {
            LogWarning("[FLEID=%08X] resyncMailbox(): cannot read the messages: %s", folderId,
                       FormatResult(hr).Text());
            Fail(hr);
        }
        ULONG processed = 0;
        for (const Bytes& messageId : messages) {
            if (Message(folder, folderId, messageId)) {
                ++processed;
            }
        }
        LogInfo("[FLEID=%08X] resyncMailbox(): folder with %u messages processed", folderId, processed);
        if (hr = SubfolderIds(folder.Get(), false, children); FAILED(hr)) {
            LogWarning("[FLEID=%08X] resyncMailbox(): cannot read the subfolders: %s", folderId,
                       FormatResult(hr).Text());
            Fail(hr);
        }
        if (hr = folder.Reset(); FAILED(hr)) {
            Fail(hr);
        }
        return true;
    }

    bool Message(MapiFolderPtr& folder, std::uint32_t folderId, const Bytes& messageId) {
        const std::uint32_t shortId = ShortId(static_cast<ULONG>(messageId.size()), messageId.data());
        MapiMessagePtr message;
        HRESULT hr = message.OpenFromFolder(folder.Get(), static_cast<ULONG>(messageId.size()),
                                            AsEntryId(messageId), MAPI_MODIFY);
        if (SUCCEEDED(hr)) {
            std::vector<BYTE> block(CbNewSPropTagArray(std::size(kModificationIdTags)));
            auto* tags = reinterpret_cast<SPropTagArray*>(block.data());
            tags->cValues = std::size(kModificationIdTags);
            std::copy(std::begin(kModificationIdTags), std::end(kModificationIdTags), tags->aulPropTag);
            hr = message.Get()->DeleteProps(tags, nullptr);
            if (SUCCEEDED(hr)) {
                message.SetChanged(true);
                hr = message.Reset();
            }
        }
        if (FAILED(hr)) {
            LogWarning("[FLEID=%08X; MLEID=%08X] resyncMailbox(): message not processed: %s", folderId,
                       shortId, FormatResult(hr).Text());
            Fail(hr);
            return false;
        }
        LogDebug("[FLEID=%08X; MLEID=%08X] resyncMailbox(): message processed", folderId, shortId);
        return true;
    }

    // Depth first from the subtree, each folder before its subfolders, in their tables' order.
    void Run(IMsgStore* store, MapiFolderPtr& subtree) {
        struct Pending {
            Bytes id;
            ULONG depth;
        };
        std::vector<Pending> pending;
        std::vector<Bytes> children;
        auto queue = [&](ULONG depth) {
            for (auto it = children.rbegin(); it != children.rend(); ++it) {
                pending.push_back({std::move(*it), depth});
            }
        };
        if (Folder(subtree, &children)) {
            queue(1);
        }
        while (!pending.empty()) {
            Pending next = std::move(pending.back());
            pending.pop_back();
            const std::uint32_t folderId = ShortId(static_cast<ULONG>(next.id.size()), next.id.data());
            if (next.depth > kFolderDepthLimit) {
                LogWarning("[FLEID=%08X] resyncMailbox(): skip folder: %s", folderId,
                           FormatResult(MAPI_E_FOLDER_CYCLE).Text());
                continue;
            }
            MapiFolderPtr folder;
            if (HRESULT hr = folder.OpenFromStore(store, static_cast<ULONG>(next.id.size()),
                                                  AsEntryId(next.id), MAPI_MODIFY);
                FAILED(hr)) {
                LogWarning("[FLEID=%08X] resyncMailbox(): skip folder: %s", folderId,
                           FormatResult(hr).Text());
                Fail(hr);
                continue;
            }
            if (Folder(folder, &children)) {
                queue(next.depth + 1);
            }
        }
    }
};

}  // namespace folder_levels

ULONG ProfileContext::GetFolderSyncType(LPMAPIFOLDER folder, bool opened, ULONG* defaultFlag) {
    if (defaultFlag != nullptr) {
        *defaultFlag = 0;
    }
    if (folder == nullptr) {
        return 0;
    }
    const std::uint32_t age = DefaultSyncAge();
    LPSPropValue stored = nullptr;
    if (SUCCEEDED(HrGetOneProp(folder, folder_levels::kFolderSyncTypeTag, &stored)) &&
        stored->ulPropTag == folder_levels::kFolderSyncTypeTag) {
        const ULONG value = stored->Value.ul;
        MAPIFreeBuffer(stored);
        // A type stored under another age of the profile's cache level is stale.
        if ((value & folder_levels::kAgeMask) == age) {
            return opened || (value & folder_levels::kTypeBits) != 0 ? folder_levels::kFullSync : 0;
        }
    } else {
        MAPIFreeBuffer(stored);
    }
    if (!opened && !IsOwnStoreObject(folder)) {
        // Shared mail folders are not synchronised unless asked for.
        bool mail = false;
        if (!folder_levels::ReadsAsMailClass(folder, &mail) || mail) {
            return 0;
        }
    }
    if (defaultFlag != nullptr) {
        *defaultFlag = kDefaultCacheLevel;
    }
    return opened || (DefaultSyncType() & folder_levels::kTypeBits) != 0 ? folder_levels::kFullSync : 0;
}

HRESULT ProfileContext::SetFolderSyncType(LPMAPIFOLDER folder, ULONG level) {
    if (folder == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    const std::uint32_t age = DefaultSyncAge();
    HRESULT hr = S_OK;
    if (level < kDefaultCacheLevel || !IsOwnStoreObject(folder)) {
        SPropValue value{};
        value.ulPropTag = folder_levels::kFolderSyncTypeTag;
        value.Value.ul =
            age + (level < kDefaultCacheLevel ? folder_levels::TypeOfLevel(level) : DefaultSyncType());
        hr = HrSetOneProp(folder, &value);
    } else {
        SPropTagArray tags{1, {folder_levels::kFolderSyncTypeTag}};
        hr = folder->DeleteProps(&tags, nullptr);
    }
    LPSPropValue id = nullptr;
    if (SUCCEEDED(HrGetOneProp(folder, PR_ENTRYID, &id)) && id->ulPropTag == PR_ENTRYID) {
        Synchroniser()->OfflineObjChanged(OfflineChange::kSyncLevelChanged, id->Value.bin.cb,
                                          id->Value.bin.lpb);
    }
    MAPIFreeBuffer(id);
    return hr;
}

HRESULT ProfileContext::GetFolderCacheLevel(ULONG size, const BYTE* entryId, ULONG* level) {
    if (level == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *level = 0;
    const folder_levels::OfflineStore store(GetOfflineMsgStore());
    if (store == nullptr) {
        return MAPI_E_NO_SUPPORT;
    }
    MapiFolderPtr folder;
    if (HRESULT hr = folder_levels::OpenFolder(*this, store.get(), size, entryId, MAPI_MODIFY, &folder);
        FAILED(hr)) {
        return hr;
    }
    ULONG defaultFlag = 0;
    const ULONG type = GetFolderSyncType(folder.Get(), false, &defaultFlag);
    if (type == DefaultSyncType() && defaultFlag == 0 && !IsOwnStoreObject(folder.Get())) {
        defaultFlag = kDefaultCacheLevel;
    }
    *level = (type == 0 ? 2 : 3) | defaultFlag;
    return S_OK;
}

HRESULT ProfileContext::SetFolderCacheLevel(ULONG size, const BYTE* entryId, ULONG level, bool recursive) {
    const folder_levels::OfflineStore store(GetOfflineMsgStore());
    if (store == nullptr) {
        return MAPI_E_NO_SUPPORT;
    }
    MapiFolderPtr folder;
    if (HRESULT hr = folder_levels::OpenFolder(*this, store.get(), size, entryId, MAPI_MODIFY, &folder);
        FAILED(hr)) {
        return hr;
    }
    HRESULT result = SetFolderSyncType(folder.Get(), level);
    if (!recursive) {
        return result;
    }
    std::vector<folder_levels::Bytes> below;
    HRESULT hr = folder_levels::SubfolderIds(folder.Get(), true, &below);
    if (FAILED(hr) && SUCCEEDED(result)) {
        result = hr;
    }
    for (const folder_levels::Bytes& id : below) {
        MapiFolderPtr child;
        hr = child.OpenFromStore(store.get(), static_cast<ULONG>(id.size()), folder_levels::AsEntryId(id),
                                 MAPI_MODIFY);
        if (SUCCEEDED(hr)) {
            hr = SetFolderSyncType(child.Get(), level);
        }
        if (FAILED(hr) && SUCCEEDED(result)) {
            result = hr;
        }
    }
    return result;
}

HRESULT ProfileContext::GetFolderSyncDate(ULONG size, const BYTE* entryId, std::uint64_t* time) {
    if (time == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *time = 0;
    const folder_levels::OfflineStore store(GetOfflineMsgStore());
    if (store == nullptr) {
        return MAPI_E_NO_SUPPORT;
    }
    MapiFolderPtr folder;
    if (HRESULT hr = folder_levels::OpenFolder(*this, store.get(), size, entryId, 0, &folder); FAILED(hr)) {
        return hr;
    }
    LPSPropValue value = nullptr;
    if (SUCCEEDED(HrGetOneProp(folder.Get(), folder_levels::kFolderSyncDateTag, &value)) &&
        value->ulPropTag == folder_levels::kFolderSyncDateTag) {
        *time = static_cast<std::uint64_t>(value->Value.li.QuadPart);
    }
    MAPIFreeBuffer(value);
    return S_OK;
}

HRESULT ProfileContext::GetFolderSize(ULONG size, const BYTE* entryId, std::uint64_t* bytes) {
    if (bytes == nullptr) {
        return MAPI_E_INVALID_PARAMETER;
    }
    *bytes = 0;
    const folder_levels::OfflineStore store(GetOfflineMsgStore());
    if (store == nullptr) {
        return MAPI_E_NO_SUPPORT;
    }
    folder_levels::Bytes offlineId;
    if (HRESULT hr = folder_levels::OfflineEntryId(*this, size, entryId, &offlineId); FAILED(hr)) {
        return hr;
    }
    MapiFolderPtr subtree;
    if (SUCCEEDED(subtree.OpenIPMSubtree(store.get(), 0)) &&
        folder_levels::SameObject(store.get(), offlineId, subtree.EntryId())) {
        std::vector<folder_levels::Bytes> below;
        if (HRESULT hr = folder_levels::SubfolderIds(subtree.Get(), true, &below); FAILED(hr)) {
            return hr;
        }
        std::uint64_t total = 0;
        for (const folder_levels::Bytes& id : below) {
            MapiFolderPtr folder;
            if (SUCCEEDED(folder.OpenFromStore(store.get(), static_cast<ULONG>(id.size()),
                                               folder_levels::AsEntryId(id), 0))) {
                total += folder_levels::FolderSize(folder.Get());
            }
        }
        *bytes = total;
        return S_OK;
    }
    MapiFolderPtr folder;
    if (HRESULT hr = folder.OpenFromStore(store.get(), static_cast<ULONG>(offlineId.size()),
                                          folder_levels::AsEntryId(offlineId), 0);
        FAILED(hr)) {
        return hr;
    }
    *bytes = folder_levels::FolderSize(folder.Get());
    return S_OK;
}

bool ProfileContext::IsRootFolder(ULONG size, const BYTE* entryId) {
    const folder_levels::OfflineStore store(GetOfflineMsgStore());
    folder_levels::Bytes offlineId;
    MapiFolderPtr subtree;
    return store != nullptr && SUCCEEDED(folder_levels::OfflineEntryId(*this, size, entryId, &offlineId)) &&
           SUCCEEDED(subtree.OpenIPMSubtree(store.get(), 0)) &&
           folder_levels::SameObject(store.get(), offlineId, subtree.EntryId());
}

bool ProfileContext::IsNonMailFolder(ULONG size, const BYTE* entryId) {
    const folder_levels::OfflineStore store(GetOfflineMsgStore());
    MapiFolderPtr folder;
    bool mail = true;
    return store != nullptr &&
           SUCCEEDED(folder_levels::OpenFolder(*this, store.get(), size, entryId, 0, &folder)) &&
           folder_levels::ReadsAsMailClass(folder.Get(), &mail) && !mail;
}

bool ProfileContext::HasSubfolders(ULONG size, const BYTE* entryId) {
    const folder_levels::OfflineStore store(GetOfflineMsgStore());
    MapiFolderPtr folder;
    if (store == nullptr ||
        FAILED(folder_levels::OpenFolder(*this, store.get(), size, entryId, 0, &folder))) {
        return false;
    }
    LPMAPITABLE raw = nullptr;
    if (FAILED(folder.Get()->GetHierarchyTable(MAPI_UNICODE, &raw))) {
        return false;
    }
    const folder_levels::TableRef table(raw);
    LPSRowSet rows = nullptr;
    const bool any = SUCCEEDED(table->QueryRows(1, 0, &rows)) && rows != nullptr && rows->cRows > 0;
    FreeProws(rows);
    return any;
}

namespace folder_levels {

// Subfolders first (depth first, children before their parent), then the folder itself: posted
// to a running synchroniser, else compacted at once. The first failure.
HRESULT CompactFolderTree(ProfileContext& context, IMsgStore* store, MapiFolderPtr& folder, bool recursive,
                          ULONG depth, EntryIdList& visited) {
    const HeldEntryId& id = folder.EntryId();
    if (HRESULT hr = visited.Add(id.Size(), id.Data()); FAILED(hr)) {
        return hr == MAPI_E_COLLISION ? MAPI_E_FOLDER_CYCLE : hr;
    }
    HRESULT result = S_OK;
    if (recursive && depth < kFolderDepthLimit) {
        std::vector<Bytes> children;
        result = SubfolderIds(folder.Get(), false, &children);
        for (const Bytes& childId : children) {
            MapiFolderPtr child;
            HRESULT hr = child.OpenFromStore(store, static_cast<ULONG>(childId.size()), AsEntryId(childId),
                                             MAPI_MODIFY);
            if (SUCCEEDED(hr)) {
                hr = CompactFolderTree(context, store, child, true, depth + 1, visited);
            }
            if (FAILED(hr) && SUCCEEDED(result)) {
                result = hr;
            }
        }
    } else if (recursive) {
        result = MAPI_E_FOLDER_CYCLE;
    }
    const std::shared_ptr<MsgStoreSync> sync = context.Synchroniser();
    HRESULT hr = S_OK;
    if (sync->IsRunning()) {
        sync->CompactOfflineFolder(id.Size(), id.Data());
    } else {
        hr = sync->CompactFolder(folder.Get(), context.GetFolderSyncType(folder.Get(), false, nullptr));
    }
    return FAILED(result) ? result : hr;
}

}  // namespace folder_levels

HRESULT ProfileContext::CompactOfflineFolders(ULONG size, const BYTE* entryId, ULONG_PTR, ULONG_PTR,
                                              ULONG flags) {
    if ((flags & ~folder_levels::kCompactRecursive) != 0) {
        return E_INVALIDARG;
    }
    const folder_levels::OfflineStore store(GetOfflineMsgStore());
    if (store == nullptr) {
        return MAPI_E_NO_SUPPORT;
    }
    folder_levels::Bytes offlineId;
    if (HRESULT hr = folder_levels::OfflineEntryId(*this, size, entryId, &offlineId); FAILED(hr)) {
        return hr;
    }
    // The server stores are dropped or restored under the write side: a short hold, but a wait
    // for it is bounded all the same.
    std::shared_lock access(SyncAccessLock(), std::defer_lock);
    const auto deadline = std::chrono::steady_clock::now() + folder_levels::kTransitionWait;
    while (!access.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            LogWarning("CompactOfflineFolders(): the server stores are still changing");
            return MAPI_E_BUSY;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    MapiFolderPtr folder;
    if (HRESULT hr = folder.OpenFromStore(store.get(), static_cast<ULONG>(offlineId.size()),
                                          folder_levels::AsEntryId(offlineId), MAPI_MODIFY);
        FAILED(hr)) {
        return hr;
    }
    EntryIdList visited;
    const bool recursive = (flags & folder_levels::kCompactRecursive) != 0;
    if (!IsRootFolder(static_cast<ULONG>(offlineId.size()), offlineId.data())) {
        return folder_levels::CompactFolderTree(*this, store.get(), folder, false, 0, visited);
    }
    (void)visited.Add(folder.EntryId().Size(), folder.EntryId().Data());
    std::vector<folder_levels::Bytes> children;
    if (HRESULT hr = folder_levels::SubfolderIds(folder.Get(), false, &children); FAILED(hr)) {
        return hr;
    }
    for (const folder_levels::Bytes& id : children) {
        MapiFolderPtr child;
        if (SUCCEEDED(child.OpenFromStore(store.get(), static_cast<ULONG>(id.size()),
                                          folder_levels::AsEntryId(id), MAPI_MODIFY))) {
            (void)folder_levels::CompactFolderTree(*this, store.get(), child, recursive, 1, visited);
        }
    }
    return S_OK;
}

bool ProfileContext::ResyncRunning() {
    ScopedProfileLock lock(*this, false);
    return resyncRunning_;
}

HRESULT ProfileContext::ResyncMailbox() {
    const folder_levels::OfflineStore store(GetOfflineMsgStore());
    if (store == nullptr) {
        LogError("resyncMailbox(): no offline message store");
        return MAPI_E_NO_SUPPORT;
    }
    {
        ScopedProfileLock lock(*this, true);
        if (resyncRunning_) {
            LogWarning("resyncMailbox(): resynchronize already running");
            return MAPI_E_BUSY;
        }
        // Marked before the wait for another transition, so that a second call meanwhile is
        // refused at once instead of queueing behind this one.
        resyncRunning_ = true;
        const auto deadline = std::chrono::steady_clock::now() + folder_levels::kTransitionWait;
        while (busy_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                resyncRunning_ = false;
                LogWarning("resyncMailbox(): another operation of the profile still runs");
                return MAPI_E_BUSY;
            }
            (void)Wait(static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
        }
        busy_ = true;
    }
    struct Finish {
        ProfileContext& context;
        bool& busy;
        bool& running;
        ~Finish() {
            ScopedProfileLock lock(context, true);
            running = false;
            busy = false;
        }
    } finish{*this, busy_, resyncRunning_};

    LogInfo("resyncMailbox(): called");
    const std::shared_ptr<MsgStoreSync> sync = Synchroniser();
    if (sync->IsRunning()) {
        sync->StopSync();
        LogInfo("resyncMailbox(): message store synchronizer stopped");
    }
    HRESULT result = S_OK;
    MapiFolderPtr subtree;
    if (HRESULT hr = subtree.OpenIPMSubtree(store.get(), MAPI_MODIFY); FAILED(hr)) {
        LogWarning("resyncMailbox(): unable to open root folder: %s", FormatResult(hr).Text());
        result = hr;
    } else {
        folder_levels::ResyncWalk walk;
        walk.Run(store.get(), subtree);
        result = walk.firstFailure;
    }
    if (SyncEnabled() && HasStore(kOfflineStore) && HasStore(kSpoolerSideWrapper) &&
        HasStore(kSpoolerSideServerStore)) {
        sync->StartSync();
        LogInfo("resyncMailbox(): message store synchronizer started");
    }
    LogInfo("resyncMailbox(): return %s", FormatResult(result).Text());
    return result;
}

}  // namespace sorvan
