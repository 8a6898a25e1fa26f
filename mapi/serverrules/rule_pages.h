// The rule editor's three pages, each a child dialog of the editor working on one borrowed rule:
// the conditions page and the actions page offer every type in a check list (a click on an
// item's image adds an element of that type) and show the rule's elements one a line in a
// read-only description whose parameters are links; a click on a link opens the parameter's
// dialog, a click on a line's image removes that line's element. The name page takes the rule's
// name and enabled state and shows the whole rule.
//
// Templates and controls:
//   148 CConditionsDlg  1058 condition types, 1059 description, 1098 any of, 1099 all of
//   149 CActionsDlg     1040 action types, 1041 description
//   151 CFinishRuleDlg  1065 name, 1066 enabled, 1068 description
// Enter and Escape inside a page do nothing: the editor's buttons drive the pages. A change the
// user makes to the rule marks it edited (the rules list then converts it when it saves).
// UI thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mapi/serverrules/link_controls.h"
#include "mapi/serverrules/server_rule.h"
#include "platform/outlook/outlook.h"

struct IMsgStore;

namespace sorvan {

enum RulePageText : std::uint32_t {
    kTextAnyOf = 15160,
    kTextAllOf = 15161,
    kTextForwardLabel = 4006,
    kTextReplyLabel = 4007,
    kTextRepliesLabel = 4008,
};

inline constexpr UINT kBitmapAddElement = 167;
inline constexpr UINT kBitmapRemoveElement = 168;

// What the folder choice of the move and copy actions uses: the host's application and the
// provider's store wrapper (each may be null: no folder can be chosen).
struct RulePageHost {
    outlook::_Application* application = nullptr;
    IMsgStore* store = nullptr;
};

// The link kind of a condition type or an action type (0 for a type without one).
int ConditionLinkKind(std::int32_t type);
int ActionLinkKind(std::int32_t type);

// The descriptions: each element one line (with a remove image first when asked), every
// parameter's first text a link where it is found in its line.
void DrawConditions(const ServerRule& rule, CLinkRichEditCtrl& description, bool images, bool clear);
void DrawActions(const ServerRule& rule, CLinkRichEditCtrl& description, bool images, bool clear);
// Conditions from line 1, then the actions, without images.
void DrawRule(const ServerRule& rule, CLinkRichEditCtrl& description);

class CRulePage : public CDialog {
public:
    CRulePage(UINT templateId, ServerRule& rule, const RulePageHost& host);

    CLinkRichEditCtrl& Description() { return description_; }
    ServerRule& Rule() { return rule_; }

protected:
    // Sets up the description control `id` (links told, read-only, scrolling).
    void SetupDescription(int id);
    // A click on the description at `position`.
    virtual void OnDescriptionClick(LONG position) = 0;
    // Runs the parameter editor of `link` on `item`.
    void EditCondition(RuleCondition& condition, CLinkRichEditCtrl::Link& link);
    void EditAction(RuleAction& action, CLinkRichEditCtrl::Link& link);

    void OnOK() override {}
    void OnCancel() override {}
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    ServerRule& rule_;
    RulePageHost host_;
    CLinkRichEditCtrl description_;
    int descriptionId_ = 0;
};

// The pages that add and remove elements.
class CElementsPage : public CRulePage {
public:
    // The description's line `firstLine` shows element 0.
    CElementsPage(UINT templateId, int listId, int firstLine, ServerRule& rule, const RulePageHost& host);
    CFLinkCheckListBox& CheckList() { return list_; }

protected:
    // Fills the check list with every type 1 to `lastType` that has a list text.
    void FillTypes(int lastType);
    virtual void AddElement(std::int32_t type) = 0;
    // Runs the parameter editor of element `index`; false when there is no such element.
    virtual bool EditElement(std::size_t index, CLinkRichEditCtrl::Link& link) = 0;
    // Removes and deletes element `index`; false when there is none.
    virtual bool RemoveElement(std::size_t index) = 0;
    // A link opens its parameter's editor; the image before an element removes its line and it.
    void OnDescriptionClick(LONG position) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    int listId_;
    int firstLine_;
    CFLinkCheckListBox list_{kBitmapAddElement};
};

class CConditionsDlg : public CElementsPage {
public:
    static constexpr UINT IDD = 148;
    static constexpr int kList = 1058;
    static constexpr int kDescription = 1059;
    static constexpr int kAnyOf = 1098;
    static constexpr int kAllOf = 1099;

    // Made as a child window of `editor`.
    CConditionsDlg(ServerRule& rule, CWnd* editor, const RulePageHost& host = {});
    BOOL OnInitDialog() override;

protected:
    void AddElement(std::int32_t type) override;
    bool EditElement(std::size_t index, CLinkRichEditCtrl::Link& link) override;
    bool RemoveElement(std::size_t index) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void OnMatchMode(int button);
};

class CActionsDlg : public CElementsPage {
public:
    static constexpr UINT IDD = 149;
    static constexpr int kList = 1040;
    static constexpr int kDescription = 1041;

    CActionsDlg(ServerRule& rule, CWnd* editor, const RulePageHost& host = {});
    BOOL OnInitDialog() override;

protected:
    void AddElement(std::int32_t type) override;
    bool EditElement(std::size_t index, CLinkRichEditCtrl::Link& link) override;
    bool RemoveElement(std::size_t index) override;
};

class CFinishRuleDlg : public CRulePage {
public:
    static constexpr UINT IDD = 151;
    static constexpr int kName = 1065;
    static constexpr int kEnabled = 1066;
    static constexpr int kDescription = 1068;

    CFinishRuleDlg(ServerRule& rule, CWnd* editor, const RulePageHost& host = {});
    BOOL OnInitDialog() override;
    // The name as typed.
    std::u16string TypedName() const;

protected:
    void OnDescriptionClick(LONG position) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
};

}  // namespace sorvan
