// CManageUserPermissions: the access list of the user's own mailbox as a whole (template 177):
// who holds rights on every folder, with the two whole-mailbox letters b and n in columns of
// their own, and whether the user's free/busy information is public (box 1111). Removals and
// the free/busy box are collected and sent on OK; a failure keeps the dialog open with message
// 15051 (caption 15050), and the changes whose call failed stay pending for the next OK, so that
// nothing the user did is lost without a word.
//
// Adding and editing an entry go through the change-permissions dialog in mailbox mode (the
// store form's editor; SetEntryEditor replaces it, and the back-end form has none: Add and Edit
// then do nothing).
//
// Threading: the host's UI thread; each back-end call waits for the server.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "mapi/managepermissions/acl_changes.h"
#include "platform/ui/dialog.h"

namespace sorvan {

class CBackEnd;
class CMsgStoreWrapper;

class CManageUserPermissions : public CDialog {
public:
    static constexpr UINT IDD = 177;
    static constexpr int kList = 1182;
    static constexpr int kPublicFreeBusy = 1111;
    static constexpr int kAdd = 1147;
    static constexpr int kEdit = 1108;
    static constexpr int kRemove = 1145;
    static constexpr UINT kTextIdentifier = 15044;
    static constexpr UINT kTextColumnB = 15150;
    static constexpr UINT kTextColumnN = 15151;
    static constexpr UINT kTextColumnRights = 15152;
    static constexpr UINT kTextYes = 15100;
    static constexpr UINT kTextNo = 15101;
    static constexpr UINT kTextNoFolderRights = 15103;
    static constexpr UINT kTextUnreadable = 15153;
    static constexpr UINT kTextCaption = 15050;
    static constexpr UINT kTextRemoveFailed = 15049;
    static constexpr UINT kTextApplyFailed = 15051;
    static constexpr UINT kTextNoSelection = 15052;
    static constexpr UINT kTextNoSelectionCaption = 15104;

    // Opens the change-permissions dialog for `identifier` (empty: a new entry) in mailbox mode,
    // b forced when `publicFreeBusy`; it edits the collections in place.
    using EntryEditor = std::function<void(const std::u16string& identifier, bool publicFreeBusy,
                                           AclEntries* entries, PendingAclChanges* pending)>;

    // The mailbox of (ownerId, folderId) through the wrapper's connected server store, entries
    // edited in CChangePermissions; `store` is referenced for the object's life.
    CManageUserPermissions(CMsgStoreWrapper* store, ULONG ownerId, ULONG folderId, CWnd* parent = nullptr);
    // Over a given back end (referenced for the object's life; null: no connection).
    CManageUserPermissions(CBackEnd* backEnd, ULONG ownerId, ULONG folderId, CWnd* parent = nullptr);
    ~CManageUserPermissions() override;

    void SetEntryEditor(EntryEditor editor) { editor_ = std::move(editor); }

    BOOL OnInitDialog() override;

    const AclEntries& Entries() const { return entries_; }
    const PendingAclChanges& Pending() const { return pending_; }

protected:
    void OnOK() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    // The back end for one operation; `holder` keeps the server store alive meanwhile.
    CBackEnd* BackEnd(struct BackEndHold* holder) const;
    bool Load();
    void Refresh();
    void BuildColumns();
    std::u16string SelectedIdentifier() const;
    void OnAddOrEdit(bool edit);
    void OnRemove();

    CMsgStoreWrapper* store_ = nullptr;
    CBackEnd* backEnd_ = nullptr;
    ULONG ownerId_;
    ULONG folderId_;
    AclEntries entries_;
    PendingAclChanges pending_;
    bool loaded_ = false;
    bool freeBusyChanged_ = false;
    EntryEditor editor_;
};

}  // namespace sorvan
