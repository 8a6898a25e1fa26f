// StoreFolderEvents: the store's own OpenFolderEvents, over the folders open in it, and the
// watched set they make (each open folder and each folder its hierarchy tables list). Installed by
// the store itself; tests may install another. Called under the back end's lock.
#pragma once

#include <string>
#include <vector>

#include "mapi/msgstore/ms_store.h"

namespace sorvan {

class CMAPIFolder;

class StoreFolderEvents final : public OpenFolderEvents {
public:
    explicit StoreFolderEvents(CMsgStore* store) : store_(store) {}

    bool IsOpen(const StoreEntryId& folder) override;
    bool ParentOf(const StoreEntryId& folder, StoreEntryId* parent) override;
    [[nodiscard]] HRESULT UpdateContents(const StoreEntryId& parent, ULONG kind, bool associated, bool unread,
                                         const StoreEntryId& message) override;
    [[nodiscard]] HRESULT SetMessageState(const StoreEntryId& parent, const StoreEntryId& message,
                                          bool associated, ULONG followUp, bool read) override;
    [[nodiscard]] HRESULT RemoveSubfolder(const StoreEntryId& parent, const StoreEntryId& folder) override;
    [[nodiscard]] HRESULT AddSubfolder(const StoreEntryId& parent, const StoreEntryId& folder) override;
    [[nodiscard]] HRESULT ReloadFolder(const StoreEntryId& folder) override;
    [[nodiscard]] HRESULT UpdateFolderCounts(const StoreEntryId& parent, const StoreEntryId& folder,
                                             bool associated, ULONG count, ULONG unread) override;
    [[nodiscard]] HRESULT RefreshFolder(const StoreEntryId& folder) override;
    bool NewMailDetails(const StoreEntryId& parent, const StoreEntryId& message, ULONG* flags,
                        std::string* messageClass) override;
    void MarkSearchComplete(const StoreEntryId& folder) override;
    std::vector<StoreEntryId> OpenFolders() override;
    [[nodiscard]] HRESULT ReloadTables(const StoreEntryId& folder) override;

    // Adds the open folders and the folders their hierarchy tables list; the result of the last
    // row read.
    [[nodiscard]] HRESULT WatchedFolders(WatchedFolderSet* folders);

private:
    // The open instances of the folder, a reference held on each.
    std::vector<CMAPIFolder*> Instances(const StoreEntryId& folder);
    void Release(const std::vector<CMAPIFolder*>& folders);
    // Neither a search folder whose search was stopped nor marked deleted.
    bool Usable(CMAPIFolder* folder);

    CMsgStore* store_;
};

}  // namespace sorvan
