// The job's cache of the server folder tree, and the pairing of a folder that appeared on one side
// while the synchroniser runs.
//
// RemoteFolderList: the server folders below the IPM subtree and the finder root, opened in one
// round trip each (CMsgStore::OpenAllFolders) and kept open, with the child IDs of every folder.
// A tree larger than the bulk-open limit (kBulkOpenLimit) is read through the root's hierarchy
// table instead (only the first folders up to the limit are held open then). Any failure while building
// leaves the list empty: the job then opens server folders one by one.
//
// CheckNewLocalFolder / CheckNewRemoteFolder: the job's new-folder step for one entry of
// newLocalFolders or newRemoteFolders. A counterpart already on the other side (the special map's
// folder, else the child of the same name and type) is paired with nothing written; otherwise the
// counterpart is created (under the first free name of "<name>", "<base>_<n>" ... twenty numbers)
// and the local folder is stamped with the pairing properties (PR_OFFLINE_ACTIONS 64 when the
// server folder was made from it, 128 when it was made from the server's). A server search folder
// never paired locally comes down as a local search folder with the server's criteria: another
// client's search folder is never deleted here. A parent without a sync object sets the job's
// parentMissing (the restarted hierarchy pass pairs the child). Every outcome is logged; a new
// folder object goes to the job through SyncJobAddNewObject.
//
// A pairing interrupted between the creation and the stamp is found again by name at the next
// attempt (FindCounterpartFolder), so no second folder appears.
//
// Threading: the job's thread only (the list has no lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mapi/values/entry_id_list.h"
#include "mapi/values/entry_id_map.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

class MsgStoreSyncJob;

class RemoteFolderList {
public:
    // Folders opened in one round trip at most; a larger tree is read through its hierarchy table.
    static constexpr ULONG kBulkOpenLimit = 10000;

    // `bulkOpenLimit`: the most folders one round trip may open (a smaller one lets a test take
    // the hierarchy-table path on a small tree).
    explicit RemoteFolderList(ULONG bulkOpenLimit = kBulkOpenLimit) : bulkOpenLimit_(bulkOpenLimit) {}
    RemoteFolderList(const RemoteFolderList&) = delete;
    RemoteFolderList& operator=(const RemoteFolderList&) = delete;
    ~RemoteFolderList() { Clear(); }

    // Clears the list, then reads the trees below the server store's PR_IPM_SUBTREE_ENTRYID and
    // PR_FINDER_ENTRYID (a store without them leaves the list empty). S_OK, or the first failure
    // (the list is empty then). A null store: MAPI_E_INVALID_PARAMETER, the list empty.
    HRESULT Build(IMsgStore* remoteStore);
    // Releases every held folder.
    void Clear();
    // The folder of `entryId` when the list holds it open: true with a new reference in *folder;
    // false with *folder null otherwise.
    bool Open(ULONG size, const BYTE* entryId, IMAPIFolder** folder) const;

    // The pairing of one new folder (see the head of this file). The list is cleared before a
    // folder is created on the server (the tree changes).
    void CheckNewLocalFolder(MsgStoreSyncJob& job, ULONG size, const BYTE* entryId);
    void CheckNewRemoteFolder(MsgStoreSyncJob& job, ULONG size, const BYTE* entryId);

    // What the list knows: folders with a record (open or known as a parent), folders held open,
    // and the child IDs recorded for a folder (null when it has no record).
    std::int32_t Count() const { return ids_.Count(); }
    std::int32_t OpenCount() const;
    const EntryIdList* ChildrenOf(ULONG size, const BYTE* entryId) const;
    // Hierarchy pass: whether the listing met the folder (with a record, or as a child).
    bool Lists(ULONG size, const BYTE* entryId) const;

private:
    struct Record {
        IMAPIFolder* folder = nullptr;  // held open when the bulk open returned it
        EntryIdList children;
    };
    // The record of an ID, made when absent; null when it cannot be.
    Record* RecordOf(ULONG size, const BYTE* entryId);
    HRESULT AddTree(IMsgStore* store, ULONG rootSize, const BYTE* rootId);

    ULONG bulkOpenLimit_;
    EntryIdList ids_;  // sorted; records_ runs parallel to it
    std::vector<std::unique_ptr<Record>> records_;
};

// The hierarchy pass's view of the list: false (nothing added) while the list is empty, else true
// with the children recorded for `entryId` added to *children (none without a record).
bool CachedChildrenOf(const RemoteFolderList& list, ULONG size, const BYTE* entryId, EntryIdList* children);
// Whether the server's tree holds the folder: an empty list is built from `remoteStore` first
// (emptied by a hierarchy change, it is read again once it is asked). False when it cannot be
// built; else true with *listed whether the listing met the folder.
bool CachedFolderListed(RemoteFolderList& list, IMsgStore* remoteStore, ULONG size, const BYTE* entryId,
                        bool* listed);

// The counterpart of a folder on the other side, under `targetParent` of `targetStore`: the folder
// `special` maps the source ID to (looked up on `sourceSide`) when it has the source's type and
// lives under the target parent, else the target parent's child named `displayName` when it has
// the source's type. True with its entry ID in *counterpart; false (and *counterpart empty) when
// there is none.
bool FindCounterpartFolder(EntryIdMap& special, EntryIdSide sourceSide, ULONG sourceSize,
                           const BYTE* sourceId, const std::u16string& displayName, ULONG folderType,
                           IMsgStore* targetStore, IMAPIFolder* targetParent, std::vector<BYTE>* counterpart);

// The names tried after `name` is refused: "<base>_<n>" for twenty numbers from the first, where a
// name "<base>_<n>" with n a whole number from 1 to 99 after its first '_' starts at n, any other
// name is the base and starts at 1.
std::vector<std::u16string> AlternativeFolderNames(const std::u16string& name);

}  // namespace sorvan
