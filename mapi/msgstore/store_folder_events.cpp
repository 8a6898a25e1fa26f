// The store's own side of the server's changes: OpenFolderEvents over the folders open in the
// store (CMsgStore::OpenObjects), and the watched set computed from them. Folder entry IDs are
// compared by owner and folder number alone: the watcher's carry the folder number twice, the
// store's once.
#include "mapi/msgstore/store_folder_events.h"

#include <cstring>
#include <vector>

#include "mapi/common/contents/contents_table_data.h"
#include "mapi/common/table/table_data.h"
#include "mapi/msgstore/server_folder.h"
#include "mapi/msgstore/server_message.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace {

bool SameFolder(const StoreEntryId& a, const StoreEntryId& b) {
    return (a.type & kEntryIdTypeMask) == MAPI_FOLDER && (b.type & kEntryIdTypeMask) == MAPI_FOLDER &&
           a.owner == b.owner && a.objectNumber == b.objectNumber;
}

constexpr ULONG kHierarchyShapes[] = {0, CONVENIENT_DEPTH, kHierarchyWithoutPropSets,
                                      CONVENIENT_DEPTH | kHierarchyWithoutPropSets};

}  // namespace

std::vector<CMAPIFolder*> StoreFolderEvents::Instances(const StoreEntryId& folder) {
    std::vector<CMAPIFolder*> found;
    OpenObjectList& list = store_->OpenObjects();
    for (CGenericProp* object = list.Next(0); object != nullptr; object = list.Next(1)) {
        if (SameFolder(object->EntryId(), folder)) {
            found.push_back(static_cast<CMAPIFolder*>(object));
        } else {
            list.Release(object);
        }
    }
    return found;
}

void StoreFolderEvents::Release(const std::vector<CMAPIFolder*>& folders) {
    for (CMAPIFolder* folder : folders) {
        store_->OpenObjects().Release(folder);
    }
}

bool StoreFolderEvents::Usable(CMAPIFolder* folder) {
    const bool stoppedSearch = folder->IsSearchFolder() && (folder->TypeWord() & kFolderSearchStopped) != 0;
    return !stoppedSearch && !store_->OpenObjects().IsMarkedDeleted(folder);
}

bool StoreFolderEvents::IsOpen(const StoreEntryId& folder) {
    const std::vector<CMAPIFolder*> found = Instances(folder);
    const bool open = !found.empty() && Usable(found.front());
    Release(found);
    return open;
}

bool StoreFolderEvents::ParentOf(const StoreEntryId& folder, StoreEntryId* parent) {
    const std::vector<CMAPIFolder*> found = Instances(folder);
    if (!found.empty()) {
        *parent = found.front()->ParentId();
    }
    Release(found);
    return !found.empty();
}

HRESULT StoreFolderEvents::UpdateContents(const StoreEntryId& parent, ULONG kind, bool associated,
                                          bool unread, const StoreEntryId& message) {
    const std::vector<CMAPIFolder*> found = Instances(parent);
    // A message this client deleted comes back as the server's push: counted down and told
    // again, it would leave the count one short and its deletion heard twice.
    if (kind == static_cast<ULONG>(ContentChange::kRemoved) && !associated && !found.empty() &&
        found.front()->ListedAsGone(message)) {
        Release(found);
        return MAPI_E_NOT_FOUND;
    }
    // The server does not say whether a deleted message was unread: its row does, while it is there.
    ULONG rowFlags = 0;
    if (kind == static_cast<ULONG>(ContentChange::kRemoved) && !associated && !found.empty() &&
        found.front()->NewMailDetails(message, &rowFlags, nullptr)) {
        unread = (rowFlags & MSGFLAG_READ) == 0;
    }
    // The folder tells its other open instances itself.
    const HRESULT result = found.empty()
                               ? MAPI_E_NOT_FOUND
                               : found.front()->UpdateContents(static_cast<ContentChange>(kind), associated,
                                                               unread, message, nullptr, false);
    Release(found);
    return result;
}

HRESULT StoreFolderEvents::SetMessageState(const StoreEntryId& parent, const StoreEntryId& message,
                                           bool associated, ULONG followUp, bool read) {
    const std::vector<CMAPIFolder*> found = Instances(parent);
    if (found.empty()) {
        return MAPI_E_NOT_FOUND;
    }
    StoreEntryId entry = message;
    SBinary id{kStoreEntryIdSize, reinterpret_cast<LPBYTE>(&entry)};
    ENTRYLIST one{1, &id};
    HRESULT result = found.front()->SetFlagStatus(&one, followUp);
    if (!associated) {
        const HRESULT marked =
            found.front()->SetReadFlags(&one, 0, nullptr, kReadFlagsLocalOnly | (read ? 0 : kClearReadFlag));
        result = SUCCEEDED(result) ? marked : result;
    }
    Release(found);
    return result;
}

HRESULT StoreFolderEvents::RemoveSubfolder(const StoreEntryId& parent, const StoreEntryId& folder) {
    const std::vector<CMAPIFolder*> found = Instances(parent);
    // A folder this client deleted comes back as the server's push: told again, its deletion
    // would be heard twice.
    bool tables = false;
    if (!found.empty() && !found.front()->HasSubfolderRow(folder, &tables) && tables) {
        Release(found);
        return MAPI_E_NOT_FOUND;
    }
    for (CMAPIFolder* open : found) {
        open->RemoveSubfolderRow(folder);
    }
    Release(found);
    return found.empty() ? MAPI_E_NOT_FOUND : S_OK;
}

HRESULT StoreFolderEvents::AddSubfolder(const StoreEntryId& parent, const StoreEntryId& folder) {
    const std::vector<CMAPIFolder*> found = Instances(parent);
    if (found.empty()) {
        return MAPI_E_NOT_FOUND;
    }
    // A folder this client created, listed already, comes back as the server's push: told again,
    // its creation would be heard twice.
    bool tables = false;
    if (found.front()->HasSubfolderRow(folder, &tables)) {
        Release(found);
        return MAPI_E_NOT_FOUND;
    }
    StoreEntryId wanted = folder;
    wanted.type = MAPI_FOLDER;
    PropValueList props;
    HRESULT result = store_->BackEnd()->OpenObject(MAPI_UNICODE | MAPI_MODIFY, wanted, store_->NamedProps(),
                                                   &props, nullptr, nullptr, nullptr, false);
    for (std::size_t k = 0; k < found.size() && SUCCEEDED(result); ++k) {
        result = found[k]->AddSubfolderRow(wanted, props);
    }
    Release(found);
    return result;
}

HRESULT StoreFolderEvents::ReloadFolder(const StoreEntryId& folder) {
    StoreEntryId wanted = folder;
    ULONG type = 0;
    LPUNKNOWN object = nullptr;
    const HRESULT opened = store_->OpenEntry(kStoreEntryIdSize, reinterpret_cast<LPENTRYID>(&wanted), nullptr,
                                             MAPI_BEST_ACCESS, &type, &object);
    if (FAILED(opened)) {
        return opened;
    }
    if (type == MAPI_FOLDER) {
        auto* fresh = static_cast<CMAPIFolder*>(static_cast<IMAPIFolder*>(object));
        fresh->PropagatePropsToTwins();
        fresh->UpdateParentHierarchyRows();
    }
    object->Release();
    return type == MAPI_FOLDER ? S_OK : MAPI_E_NOT_FOUND;
}

HRESULT StoreFolderEvents::UpdateFolderCounts(const StoreEntryId&, const StoreEntryId& folder,
                                              bool associated, ULONG count, ULONG unread) {
    const std::vector<CMAPIFolder*> found = Instances(folder);
    SPropValue values[2] = {};
    values[0].ulPropTag = associated ? PR_ASSOC_CONTENT_COUNT : PR_CONTENT_COUNT;
    values[0].Value.l = static_cast<LONG>(count);
    values[1].ulPropTag = PR_CONTENT_UNREAD;
    values[1].Value.l = static_cast<LONG>(unread);
    // Each instance gets the counts and keeps every other value it holds: an instance opened
    // later read newer ones from the server than an older instance still has.
    HRESULT result = S_OK;
    CMAPIFolder* counted = nullptr;
    for (CMAPIFolder* open : found) {
        if (!Usable(open) || open->Props() == nullptr) {
            continue;
        }
        for (ULONG k = 0; k < (associated ? 1u : 2u); ++k) {
            if (open->Props()->Set(&values[k], 0) != 0) {
                result = MAPI_E_NOT_ENOUGH_MEMORY;
            }
        }
        counted = counted == nullptr ? open : counted;
    }
    if (SUCCEEDED(result) && counted != nullptr) {
        counted->UpdateParentHierarchyRows();
    }
    // A folder that is not open itself: its row in the parent's hierarchy tables is rewritten
    // when it is next read.
    Release(found);
    return result;
}

HRESULT StoreFolderEvents::RefreshFolder(const StoreEntryId& folder) {
    const std::vector<CMAPIFolder*> found = Instances(folder);
    // Each instance took the subfolder change itself; copied over from one of them, an older
    // instance's values would replace the newer ones a later instance read from the server.
    if (!found.empty()) {
        found.front()->UpdateParentHierarchyRows();
    }
    Release(found);
    return found.empty() ? MAPI_E_NOT_FOUND : S_OK;
}

bool StoreFolderEvents::NewMailDetails(const StoreEntryId& parent, const StoreEntryId& message, ULONG* flags,
                                       std::string* messageClass) {
    const std::vector<CMAPIFolder*> found = Instances(parent);
    bool known = false;
    for (std::size_t k = 0; k < found.size() && !known; ++k) {
        known = found[k]->NewMailDetails(message, flags, messageClass);
    }
    Release(found);
    return known;
}

void StoreFolderEvents::MarkSearchComplete(const StoreEntryId& folder) {
    const std::vector<CMAPIFolder*> found = Instances(folder);
    for (CMAPIFolder* open : found) {
        open->MarkSearchComplete();
    }
    Release(found);
}

std::vector<StoreEntryId> StoreFolderEvents::OpenFolders() {
    std::vector<StoreEntryId> folders;
    OpenObjectList& list = store_->OpenObjects();
    for (CGenericProp* object = list.Next(0); object != nullptr; object = list.Next(1)) {
        const StoreEntryId& id = object->EntryId();
        bool seen = (id.type & kEntryIdTypeMask) != MAPI_FOLDER;
        for (const StoreEntryId& known : folders) {
            seen = seen || SameFolder(known, id);
        }
        if (!seen) {
            folders.push_back(id);
        }
        list.Release(object);
    }
    return folders;
}

HRESULT StoreFolderEvents::ReloadTables(const StoreEntryId& folder) {
    const std::vector<CMAPIFolder*> found = Instances(folder);
    HRESULT result = S_OK;
    for (CMAPIFolder* open : found) {
        // Folders made or removed while the watcher was away: the open folder list would miss
        // them (or keep them) for good.
        const HRESULT listed = open->ReloadHierarchyTables();
        result = SUCCEEDED(result) ? listed : result;
        CMTableData* contents = open->ContentsTableData();
        if (contents == nullptr) {
            continue;
        }
        const HRESULT loaded = contents->LoadUids(true);
        if (SUCCEEDED(loaded)) {
            contents->ClearRows();
            NOTIFICATION reload{};
            reload.ulEventType = fnevTableModified;
            reload.info.tab.ulTableEvent = TABLE_RELOAD;
            (void)contents->NotifyRowChanges(1, &reload);
        }
        result = SUCCEEDED(result) ? loaded : result;
    }
    Release(found);
    return result;
}

HRESULT StoreFolderEvents::WatchedFolders(WatchedFolderSet* folders) {
    HRESULT result = S_OK;
    OpenObjectList& list = store_->OpenObjects();
    for (CGenericProp* object = list.Next(0); object != nullptr; object = list.Next(1)) {
        const StoreEntryId& id = object->EntryId();
        if ((id.type & kEntryIdTypeMask) != MAPI_FOLDER) {
            list.Release(object);
            continue;
        }
        folders->insert({id.owner, id.objectNumber});
        auto* folder = static_cast<CMAPIFolder*>(object);
        // The folders its hierarchy tables list are watched too: their counts show there.
        for (ULONG shape : kHierarchyShapes) {
            CTableData* table = folder->HierarchyTableData(shape);
            for (ULONG row = 0; table != nullptr; ++row) {
                LPSRow found = nullptr;
                result = table->HrEnumRow(row, &found);
                if (FAILED(result) || found == nullptr) {
                    break;
                }
                for (ULONG k = 0; k < found->cValues; ++k) {
                    const SPropValue& value = found->lpProps[k];
                    if (value.ulPropTag == PR_ENTRYID && value.Value.bin.cb == kStoreEntryIdSize) {
                        StoreEntryId listed{};
                        std::memcpy(&listed, value.Value.bin.lpb, kStoreEntryIdSize);
                        folders->insert({listed.owner, listed.objectNumber});
                        break;
                    }
                }
                MAPIFreeBuffer(found);
            }
        }
        list.Release(object);
    }
    return result;
}

}  // namespace sorvan
