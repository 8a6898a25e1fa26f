// CFolderPermissions: the permissions page (template 108) of the folder properties dialog. It
// lists the access list of one server folder (a row per identifier with the preset of its
// rights), edits it in memory through the change-permissions dialog (Add, Edit, a double click,
// Remove, the recursive box) and sends the collected changes through the back end when the
// properties dialog is confirmed (Apply). My rights shows the user's own rights on the folder.
//
// A failed apply shows message 15051 (caption 15050) once; the changes whose call failed stay
// pending, so that a later Apply sends them again rather than losing them without a trace.
// In cached mode every set of a listed entry also makes the synchroniser read the folder's
// content again (its sync key dropped, the offline copy compacted, a content change announced).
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

// In cached mode, after a set of a folder's access list (server entry ID `entryId`): the folder's
// offline copy forgets its sync key, is compacted, and its content change is announced to the
// synchroniser, which then reads it again. Nothing without the wrapper's local store.
void ReadFolderContentAgain(CMsgStoreWrapper* store, const std::vector<BYTE>& entryId);

class CFolderPermissions : public CDialog {
public:
    static constexpr UINT IDD = 108;
    static constexpr int kList = 1203;
    static constexpr int kRecursive = 1207;
    static constexpr int kEdit = 1206;
    static constexpr int kRemove = 1155;
    static constexpr int kAdd = 1205;
    static constexpr int kMyRights = 1210;
    static constexpr UINT kTextIdentifier = 15044;
    static constexpr UINT kTextRights = 15045;
    static constexpr UINT kTextSharedRoot = 15046;
    static constexpr UINT kTextOthersFolder = 15047;
    static constexpr UINT kTextOwnFolder = 15048;
    static constexpr UINT kTextRemoveFailed = 15049;
    static constexpr UINT kTextCaption = 15050;
    static constexpr UINT kTextApplyFailed = 15051;
    static constexpr UINT kTextNoSelection = 15052;
    static constexpr UINT kTextNoSelectionCaption = 15053;
    // The property sheet's notice that a page changed, sent to the properties dialog's parent.
    static constexpr UINT kPageChanged = 0x0468;

    // Opens the change-permissions dialog for `identifier` (empty: a new entry); it edits the
    // collections in place.
    using EntryEditor = std::function<void(const std::u16string& identifier, AclEntries* entries,
                                           PendingAclChanges* pending)>;
    // Shows the user's own rights (the change-permissions dialog's view form).
    using RightsViewer = std::function<void(const RightsPair& rights)>;

    // What the page needs to know of the user and the profile for its error rows.
    struct Ids {
        ULONG ownerId = 0;
        ULONG folderId = 0;
        ULONG currentUserId = 0;
        ULONG sharedRootContainerId = 0;
    };

    // The folder through the wrapper's connected server store, entries edited in
    // CChangePermissions; `store` is referenced for the object's life. `entryId` is the folder's
    // server entry ID (for the cached mode's step).
    CFolderPermissions(CMsgStoreWrapper* store, ULONG ownerId, ULONG folderId, HWND propertiesDialog,
                       std::vector<BYTE> entryId);
    // Over a given back end (referenced for the object's life; null: no connection).
    CFolderPermissions(CBackEnd* backEnd, const Ids& ids, HWND propertiesDialog);
    ~CFolderPermissions() override;

    void SetEntryEditor(EntryEditor editor) { editor_ = std::move(editor); }
    void SetRightsViewer(RightsViewer viewer) { viewer_ = std::move(viewer); }
    // Runs after every set of a listed entry, whatever its result (the store form: the cached
    // mode's step).
    void SetAfterSet(std::function<void()> afterSet) { afterSet_ = std::move(afterSet); }
    // The properties dialog the page lives in (its change notices go to that dialog's parent).
    void SetPropertiesDialog(HWND dialog) { propertiesDialog_ = dialog; }

    BOOL OnInitDialog() override;
    // Sends the collected changes; false when something failed (the message was shown).
    bool Apply();

    const AclEntries& Entries() const { return entries_; }
    const PendingAclChanges& Pending() const { return pending_; }

protected:
    void OnCancel() override {}  // Escape inside the page does nothing
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    CBackEnd* BackEnd(struct FolderBackEndHold* holder) const;
    bool Load();
    void Refresh();
    void BuildColumns(bool errorForm);
    std::u16string SelectedIdentifier() const;
    void NotifyChanged();
    void OnAddOrEdit(bool edit, bool fromDoubleClick);
    void OnRemove();
    void OnMyRights();

    CMsgStoreWrapper* store_ = nullptr;
    CBackEnd* backEnd_ = nullptr;
    Ids ids_;
    HWND propertiesDialog_;
    std::vector<BYTE> entryId_;
    AclEntries entries_;
    PendingAclChanges pending_;
    bool recursiveChanged_ = false;
    bool loaded_ = false;
    EntryEditor editor_;
    RightsViewer viewer_;
    std::function<void()> afterSet_;
};

}  // namespace sorvan
