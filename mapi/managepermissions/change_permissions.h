// CChangePermissions: the access-list entry of one identifier (template 175), edited in the grid
// of allow and deny boxes (rights_grid.h) and the preset selector. It changes nothing on the
// server: OK writes the new text into the caller's AclEntries and records a set in its
// PendingAclChanges; the caller sends them later.
//
// An edited entry keeps its identifier as listed; a new one takes the picker's text cut at its
// at sign as its key. A second tab shows the identifier's effective rights as the server reports
// them (read again whenever that tab is chosen); the combined rows' Details buttons split them
// into their two rights (PermissionDetailsDlg). The view form shows only given rights (My
// rights) on the effective tab, without editing anything.
//
// Threading: the host's UI thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mapi/managepermissions/acl_changes.h"
#include "mapi/managepermissions/rights_grid.h"
#include "platform/ui/dialog.h"

namespace sorvan {

class CBackEnd;
class CEffectivePermisions;
class CMsgStoreWrapper;
class Cron;

class CChangePermissions : public CDialog {
public:
    static constexpr UINT IDD = 175;
    static constexpr int kIdentifier = 1152;
    static constexpr int kPick = 1171;
    static constexpr int kPreset = 1119;
    static constexpr int kDetailsLookupRead = 1201;
    static constexpr int kDetailsDelete = 1200;
    static constexpr int kTab = 1109;
    // The allow and deny boxes of each GridRow, in its order.
    static constexpr int kAllowBoxes[kGridRowCount] = {1112, 1113, 1114, 1120, 1121,
                                                       1122, 1123, 1125, 1127, 1135};
    static constexpr int kDenyBoxes[kGridRowCount] = {1128, 1129, 1130, 1131, 1132,
                                                      1133, 1134, 1136, 1137, 1138};
    static constexpr UINT kTextCaption = 15050;
    static constexpr UINT kTextNoUser = 15052;
    static constexpr UINT kTextNoEntry = 10007;
    static constexpr UINT kTextNoEntryCaption = 15053;
    static constexpr UINT kTextNoRights = 15096;
    static constexpr UINT kTextNoRightsCaption = 15097;
    static constexpr UINT kTextGridTab = 15082;
    static constexpr UINT kTextEffectiveTab = 15099;
    static constexpr UINT kTextUnreadable = 10010;
    static constexpr UINT kTextUnreadableCaption = 15083;

    struct Target {
        CMsgStoreWrapper* store = nullptr;  // for the picker; referenced for the object's life
        // The back end the effective rights are read over (referenced for the object's life);
        // null: the store's connected one.
        CBackEnd* backEnd = nullptr;
        ULONG ownerId = 0;
        ULONG folderId = 0;
        bool mailboxMode = false;     // the whole mailbox: b and n editable
        bool bForced = false;         // in mailbox mode: b granted and locked
        bool domainContacts = false;  // the domain contacts folder: its short preset list
    };

    // `identifier` empty: a new entry, the user picks it first.
    CChangePermissions(const Target& target, AclEntries* entries, PendingAclChanges* pending,
                       std::u16string identifier, Cron* cron = nullptr, CWnd* parent = nullptr);
    // The view form: `rights` shown on the effective tab, nothing edited.
    CChangePermissions(const Target& target, const RightsPair& rights, CWnd* parent = nullptr);
    ~CChangePermissions() override;

    BOOL OnInitDialog() override;
    const RightsPair& Rights() const { return rights_; }

protected:
    void OnOK() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void ShowGrid();
    void EnableGrid(bool enable);
    void OnPick();
    void OnBox(int id);
    void OnPresetChosen();
    void OnDetails(bool lookupRead);
    void LayOut();
    // The identifier's effective rights from the server into effectivePair_; false when unread.
    bool ReadEffectiveRights();
    bool OnTabChanging();
    void OnTabChanged();

    Target target_;
    AclEntries* entries_;
    PendingAclChanges* pending_;
    std::u16string identifier_;
    Cron* cron_;
    RightsPair rights_;
    bool changed_ = false;
    bool gridEnabled_ = false;
    std::vector<RightsPreset> items_;
    std::optional<RightsPair> viewRights_;
    RightsPair effectivePair_;
    std::unique_ptr<CEffectivePermisions> effective_;
};

}  // namespace sorvan
