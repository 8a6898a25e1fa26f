// CFolderPropertiesDlg: the properties of one folder of the provider's store (template 207), a
// tab control over at most two pages: the permissions page (CFolderPermissions, when the
// server's access lists can be reached) and the synchronisation page (CFolderSync, in cached
// mode). OK applies each page in order, permissions first; Cancel discards what they collected.
//
// CFolderSync (template 106) shows when the folder was last synchronised and how large its
// offline copy is, and lets the user exclude it (and its subfolders) from the offline store or
// clean its offline copy at once. It works through the profile context only (FolderSyncAccess),
// never the server. OK writes the sync kind only when one of its boxes changed: writing anyway
// would reset an explicit kind (0, 1, 3) to the default and announce the folder again.
//
// Threading: the host's UI thread; the profile-context calls wait for what they ask.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mapi/managepermissions/folder_sync_page.h"
#include "platform/ui/dialog.h"

namespace sorvan {

class CFolderPermissions;
class CMsgStoreWrapper;
class ProfileContext;

// What the synchronisation page asks of the profile context for its folder. Queries that fail
// answer the defaults: kind 256, date and size 0, false.
class FolderSyncAccess {
public:
    virtual ~FolderSyncAccess() = default;
    virtual ULONG Kind() = 0;
    virtual std::uint64_t Date() = 0;  // a UTC file time, 0 when never synchronised
    virtual std::uint64_t Size() = 0;
    virtual bool IsRoot() = 0;
    virtual bool NonMail() = 0;
    virtual bool HasSubfolders() = 0;
    [[nodiscard]] virtual HRESULT SetKind(ULONG kind, bool subfolders) = 0;
    [[nodiscard]] virtual HRESULT Clean() = 0;
};

// Over the profile context (not owned; it outlives the page) for the folder's entry ID.
std::unique_ptr<FolderSyncAccess> ProfileFolderSyncAccess(ProfileContext* context, std::vector<BYTE> entryId);

class CFolderSync : public CDialog {
public:
    static constexpr UINT IDD = 106;
    static constexpr int kExclude = 1111;
    static constexpr int kSubfolders = 1112;
    static constexpr int kOrdinaryLabel = 1139;
    static constexpr int kOrdinaryText = 1140;
    static constexpr int kClean = 1147;
    static constexpr int kUnused = 1145;
    static constexpr int kHiddenCombo = 1115;
    static constexpr int kHiddenLabel = 1216;
    static constexpr int kDate = 1220;
    static constexpr int kSize = 1221;
    static constexpr UINT kTextExclude = 15054;
    static constexpr UINT kTextOrdinary = 15055;
    static constexpr UINT kTextNever = 15058;

    // `access` null: no folder was given (nothing read, nothing written).
    explicit CFolderSync(std::unique_ptr<FolderSyncAccess> access);
    ~CFolderSync() override;

    BOOL OnInitDialog() override;
    // Writes the sync kind when a box changed; false when that write failed.
    bool Apply();

protected:
    void OnCancel() override {}
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    std::unique_ptr<FolderSyncAccess> access_;
    SyncPageBoxes atStart_;
};

class CFolderPropertiesDlg : public CDialog {
public:
    static constexpr UINT IDD = 207;
    static constexpr int kTab = 1237;
    static constexpr UINT kTextTitle = 15019;
    static constexpr UINT kTextPermissionsTab = 15020;
    static constexpr UINT kTextSyncTab = 15021;

    // The folder of `entryId` (its 36-byte server entry ID) in the wrapper's store; the pages
    // are made at start from what the wrapper's profile offers. `store` referenced for the
    // object's life.
    CFolderPropertiesDlg(CMsgStoreWrapper* store, std::u16string folderName, std::vector<BYTE> entryId,
                         CWnd* parent = nullptr);
    // Over given pages (either may be null), owned by the dialog from here on.
    CFolderPropertiesDlg(std::unique_ptr<CFolderPermissions> permissions, std::unique_ptr<CFolderSync> sync,
                         CWnd* parent = nullptr);
    ~CFolderPropertiesDlg() override;

    BOOL OnInitDialog() override;

protected:
    void OnOK() override;
    void OnCancel() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void LayOut();

    CMsgStoreWrapper* store_ = nullptr;
    std::vector<BYTE> entryId_;
    std::unique_ptr<CFolderPermissions> permissions_;
    std::unique_ptr<CFolderSync> sync_;
    std::vector<CDialog*> pages_;  // in tab order
};

}  // namespace sorvan
