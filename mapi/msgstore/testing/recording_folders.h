// Test support: the open folders as the store's dispatch sees them (OpenFolderEvents), each call
// recorded as a line ("contents 3:112 kind 3 unread 5:40"), with the folders the test opens.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/testing/store_suite.h"

namespace sorvan::testing {

// An entry ID as "type:number" (the associated bit kept in the type).
inline std::string Text(const StoreEntryId& entry) {
    return std::to_string(entry.type & 0x4F) + ":" + std::to_string(entry.objectNumber);
}

// The open folders as the store's dispatch sees them; every call recorded.
class RecordingFolders final : public OpenFolderEvents {
public:
    bool IsOpen(const StoreEntryId& folder) override {
        std::lock_guard lock(mutex_);
        for (const auto& [open, parent] : open_) {
            if (open.objectNumber == folder.objectNumber) {
                return true;
            }
        }
        return false;
    }
    bool ParentOf(const StoreEntryId& folder, StoreEntryId* parent) override {
        std::lock_guard lock(mutex_);
        for (const auto& [open, itsParent] : open_) {
            if (open.objectNumber == folder.objectNumber) {
                *parent = itsParent;
                return true;
            }
        }
        return false;
    }
    HRESULT UpdateContents(const StoreEntryId& parent, ULONG kind, bool associated, bool unread,
                           const StoreEntryId& message) override {
        return Record("contents " + Text(parent) + " kind " + std::to_string(kind) +
                      (associated ? " assoc" : "") + (unread ? " unread " : " ") + Text(message));
    }
    HRESULT SetMessageState(const StoreEntryId& parent, const StoreEntryId& message, bool associated,
                            ULONG followUp, bool read) override {
        return Record("state " + Text(parent) + " " + Text(message) + (associated ? " assoc" : "") +
                      " follow-up " + std::to_string(followUp) + (read ? " read" : " unread"));
    }
    HRESULT RemoveSubfolder(const StoreEntryId& parent, const StoreEntryId& folder) override {
        return Record("remove " + Text(parent) + " " + Text(folder));
    }
    HRESULT AddSubfolder(const StoreEntryId& parent, const StoreEntryId& folder) override {
        return Record("add " + Text(parent) + " " + Text(folder));
    }
    HRESULT ReloadFolder(const StoreEntryId& folder) override { return Record("reload " + Text(folder)); }
    HRESULT UpdateFolderCounts(const StoreEntryId& parent, const StoreEntryId& folder, bool associated,
                               ULONG count, ULONG unread) override {
        return Record("counts " + Text(parent) + " " + Text(folder) + (associated ? " assoc " : " ") +
                      std::to_string(count) + "/" + std::to_string(unread));
    }
    HRESULT RefreshFolder(const StoreEntryId& folder) override { return Record("refresh " + Text(folder)); }
    bool NewMailDetails(const StoreEntryId&, const StoreEntryId& message, ULONG* flags,
                        std::string* messageClass) override {
        (void)Record("details " + Text(message));
        if (detailsClass_.empty()) {
            return false;
        }
        *flags = detailsFlags_;
        *messageClass = detailsClass_;
        return true;
    }
    void MarkSearchComplete(const StoreEntryId& folder) override { (void)Record("searched " + Text(folder)); }
    std::vector<StoreEntryId> OpenFolders() override {
        std::lock_guard lock(mutex_);
        std::vector<StoreEntryId> folders;
        for (const auto& [open, parent] : open_) {
            folders.push_back(open);
        }
        return folders;
    }
    HRESULT ReloadTables(const StoreEntryId& folder) override { return Record("tables " + Text(folder)); }

    // `folder` open below `parent`, both of `owner`.
    void Open(ULONG folder, ULONG parent, ULONG owner = kUser) {
        std::lock_guard lock(mutex_);
        open_.push_back({MakeStoreEntryId(kStoreProviderUid, MAPI_FOLDER, owner, folder, 0),
                         MakeStoreEntryId(kStoreProviderUid, MAPI_FOLDER, owner, parent, 0)});
    }
    void FailWith(HRESULT result) { failure_ = result; }
    void SetDetails(ULONG flags, std::string messageClass) {
        detailsFlags_ = flags;
        detailsClass_ = std::move(messageClass);
    }
    std::vector<std::string> Calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    HRESULT Record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        return failure_;
    }

    std::mutex mutex_;
    std::vector<std::pair<StoreEntryId, StoreEntryId>> open_;
    std::vector<std::string> calls_;
    HRESULT failure_ = S_OK;
    ULONG detailsFlags_ = 0;
    std::string detailsClass_;
};

}  // namespace sorvan::testing
