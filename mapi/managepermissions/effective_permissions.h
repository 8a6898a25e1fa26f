// The read-only pages around the change-permissions grid: CEffectivePermisions (template 25001),
// two lists of the rights an identifier holds (ticked) and does not hold (unticked) as the
// server reports them, and PermissionDetailsDlg (template 180), which splits one combined row of
// the grid (l with r, t with e) into its two rights.
//
// Only the granted half of a pair decides the effective lists; the lists cannot be edited (any
// change of an item's box is undone at once).
//
// Threading: the host's UI thread.
#pragma once

#include <vector>

#include "mapi/common/backend/acl_rights.h"
#include "platform/ui/dialog.h"

namespace sorvan {

// The language strings of the rights the effective lists show, split by the granted half of
// `pair`, each list in alphabet order: l, r, s, w, i, k, x, t, e, a, and b and n with `withBAndN`.
struct EffectiveLists {
    std::vector<UINT> held;
    std::vector<UINT> notHeld;
};
EffectiveLists EffectiveRightsLists(const RightsPair& pair, bool withBAndN);

class CEffectivePermisions : public CDialog {
public:
    static constexpr UINT IDD = 25001;
    static constexpr int kHeld = 1107;
    static constexpr int kNotHeld = 1175;
    static constexpr int kPendingNote = 1211;
    static constexpr int kHeldLabel = 1177;
    static constexpr int kNotHeldLabel = 1179;
    static constexpr UINT kTextHeader = 15082;
    static constexpr UINT kTextHeldLabel = 10008;
    static constexpr UINT kTextNotHeldLabel = 10009;

    CEffectivePermisions(const RightsPair& pair, bool viewMode, bool mailboxMode);

    BOOL OnInitDialog() override;
    // Shows `pair` (the note while the grid has unsaved changes).
    void Fill(const RightsPair& pair);
    void SetPendingNote(bool note) { pendingNote_ = note; }

protected:
    void OnCancel() override {}
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void ResetBoxes(int listId);

    RightsPair pair_;
    bool viewMode_;
    bool mailboxMode_;
    bool pendingNote_ = false;
    bool resetting_ = false;
};

class PermissionDetailsDlg : public CDialog {
public:
    static constexpr UINT IDD = 180;
    static constexpr int kAllowFirst = 1111;
    static constexpr int kAllowSecond = 1112;
    static constexpr int kDenyFirst = 1127;
    static constexpr int kDenySecond = 1128;
    // The labels' controls of the two rights (the allow boxes carry the names).

    // Edits `pair` in place: `lookupRead` the rights l and r, else t and e. Cancel puts back the
    // pair it was given.
    PermissionDetailsDlg(RightsPair* pair, bool lookupRead, CWnd* parent = nullptr);

    BOOL OnInitDialog() override;
    bool Accepted() const { return accepted_; }

protected:
    void OnOK() override;
    void OnCancel() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void Show();

    RightsPair* pair_;
    RightsPair before_;
    bool lookupRead_;
    bool accepted_ = true;
};

}  // namespace sorvan
