// The filter wizard: four modal pages that make a new filter or edit one. The templates page
// (CFiltersTmplDlg) builds a first filter from a template, the conditions page
// (CFiltersConditionsDlg) and the actions page (CFiltersActionsDlg) add and remove conditions and
// actions by kind rows with check boxes and by the description's context menu, and set their values
// through the description's links (link_editing.h); the finish page (CFiltersFinishDlg) takes the
// name, the enabled flag and an optional run over a folder, and hands a new filter to the filters
// dialog, which saves it.
//
// Each page works on its own copy of the filter it is given. A forward move checks the copy,
// ends the page with OK and opens the next page from inside the same command; when that page ends
// with OK, the earlier page adopts its copy. So a page left by Cancel gives nothing back and the
// pages before it keep the filter they had.
//
// UI thread only; one wizard at a time per process (the list callbacks reach their page through
// one pointer per page class).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/filters/filter.h"
#include "mapi/filters/UI/check_list_ctrl.h"
#include "platform/ui/dialog.h"

namespace sorvan {

class SSFiltersDlg;

// The wizard's texts.
enum FilterWizardTextId : std::uint32_t {
    kTextTemplatesHeading = 32901,
    kTextTemplateBlankHeading = 32913,
    kTextTemplateBlank = 32914,
    kTextTemplateBlankNoConditions = 32915,
    kTextMatchAll = 32916,
    kTextMatchAny = 32917,
    kTextRowAddAnother = 32933,
    kTextRowRemove = 32934,
    kTextRunNowOn = 32946,  // "%s": the folder
    kTextTemplateVacation = 32983,
};

// What the pages of one wizard share: the filters dialog that takes a new filter and runs it (may
// be absent) and whether the filter has no conditions (the conditions page is then skipped).
struct FilterWizardContext {
    SSFiltersDlg* owner = nullptr;
    int noConditions = 0;
};

// The templates, in the order listed.
struct FilterTemplateRow {
    std::uint32_t text;
    bool heading;
};
inline constexpr std::array<FilterTemplateRow, 16> kFilterTemplateTable{{
    {32901, true},
    {32902, false},
    {32903, false},
    {32904, false},
    {32905, false},
    {32906, false},
    {32907, false},
    {32908, false},
    {32909, false},
    {32910, false},
    {32911, false},
    {32983, false},
    {32912, false},
    {32913, true},
    {32914, false},
    {32915, false},
}};

// The condition kinds of the conditions page: text and field.
struct ConditionKindRow {
    std::uint32_t text;
    std::int32_t field;
};
inline constexpr std::array<ConditionKindRow, 9> kConditionKindTable{{
    {32918, 1},
    {32919, 6},
    {32920, 5},
    {32921, 2},
    {32922, 3},
    {32923, 7},
    {32924, 8},
    {32925, 9},
    {32926, 13},
}};

// The action kinds of the actions page: text and kind. Rows 1 and 2 share the mark kind: row 1
// stands for the marks read and unread, row 2 for flagged, completed and none.
struct ActionKindRow {
    std::uint32_t text;
    std::int32_t kind;
};
inline constexpr std::array<ActionKindRow, 10> kActionKindTable{{
    {32935, 1},
    {32936, 13},
    {32937, 13},
    {32938, 3},
    {32939, 9},
    {32940, 2},
    {32941, 5},
    {32942, 4},
    {32943, 6},
    {32944, 10},
}};

// The filter of a template (its text id): named after the template's text, all of its tests,
// enabled, id 0, its conditions ":contains" an empty value. The vacation templates are named
// "ASYNC_WM_VACATION" when `vacationNameFree` (the account has no vacation filter yet). The two
// blank templates give an empty "New Filter"; a heading or an unknown text gives none.
std::unique_ptr<WMFilters::Filter> BuildTemplateFilter(std::uint32_t templateText, bool vacationNameFree);

// The kind rows a filter checks: per row of kConditionKindTable / kActionKindTable.
std::vector<bool> CheckedConditionRows(const WMFilters::Filter& filter);
std::vector<bool> CheckedActionRows(const WMFilters::Filter& filter);
// The condition of a field's kind row added (a field without a row adds nothing; false).
bool AddConditionOfField(WMFilters::Filter* filter, std::int32_t field);
// Every condition of the field removed, whatever its operator or value.
void RemoveConditionsOfField(WMFilters::Filter* filter, std::int32_t field);
// The action of an action kind row added; false for no such row.
bool AddActionOfRow(WMFilters::Filter* filter, int row);
// Every action the row stands for removed (for the mark rows, only the marks of the row's states).
void RemoveActionsOfRow(WMFilters::Filter* filter, int row);
// The kind row an action stands on; -1 for a kind without one.
int ActionKindRowOf(const WMFilters::Action& action);

// A user's action on a page's list, posted to the page (the rows are drawn on demand):
// kWizardListClick: wParam the list's id, lParam MAKELPARAM(row, part): part
// CCheckListCtrl::kClickBox for the row's check box, else the index of a link in the row.
// kWizardRowCommand: wParam MAKEWPARAM(row, segment) of the description, lParam the menu command
// (1 add another, 2 remove). The filters dialog takes kWizardListClick on its description too.
inline constexpr UINT kWizardListClick = WM_APP + 0x120;
inline constexpr UINT kWizardRowCommand = WM_APP + 0x121;

// What every page has: the working filter, the context, the description list, the shared
// set-up and the forward check.
class FilterWizardPage : public CDialog {
public:
    static constexpr int kHeading = 1219;
    static constexpr int kMatchMode = 1115;
    static constexpr int kKindList = 1241;
    static constexpr int kDescription = 1243;
    static constexpr int kNext = 1;
    static constexpr int kBack = 3;
    static constexpr int kFinish = 4;

    ~FilterWizardPage() override;

    // The working filter (may be null on the templates page).
    WMFilters::Filter* WorkingFilter() const { return filter_.get(); }
    // The working filter handed to the caller (after OK); the page no longer holds it.
    std::unique_ptr<WMFilters::Filter> TakeFilter() { return std::move(filter_); }
    int StartedFromTemplates() const { return startedFromTemplates_; }

protected:
    FilterWizardPage(UINT templateId, FilterWizardContext* context, int startedFromTemplates, CWnd* parent);

    // The icons and the description list (check mode 0; `firstRowBox` on the finish page).
    void CommonSetUp(bool firstRowBox);
    // The description of the working filter with these marks.
    void Describe(bool greyTests, bool greyActions, bool menuLessTests, bool menuLessActions);
    // The check of a forward move; on a refusal the message box shows and false comes back.
    bool Check(bool tests, bool actions);
    // Ends this page with `result` and runs `next` modally; on OK (when `adopt`) its filter becomes
    // this page's. `next`'s result.
    INT_PTR MoveTo(FilterWizardPage& next, int result, bool adopt);
    // The link editor's work for a click on the description; true when it took the click.
    bool EditLink(int row, const LinkBox& link);
    // The list behind a user's posted click.
    virtual CCheckListCtrl* ListById(int id);
    virtual void OnRowCommand(const std::u16string& /*command*/, int /*row*/) {}
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    std::unique_ptr<WMFilters::Filter> filter_;
    FilterWizardContext* context_;
    int startedFromTemplates_;
    CCheckListCtrl description_;
};

class CFiltersTmplDlg : public FilterWizardPage {
public:
    static constexpr UINT IDD = 254;
    static constexpr int kTemplateList = 1241;

    explicit CFiltersTmplDlg(FilterWizardContext* context, CWnd* parent = nullptr);
    ~CFiltersTmplDlg() override;
    BOOL OnInitDialog() override;

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    static bool OnLink(int row, int linkIndex, const LinkBox& link);
    void OnSelectionChange();
    void OnNext();
    void OnFinish();

    CListBoxEx templates_;
};

class CFiltersConditionsDlg : public FilterWizardPage {
public:
    static constexpr UINT IDD = 255;

    // `filter` is copied; none: a new empty filter (all of its tests).
    CFiltersConditionsDlg(const WMFilters::Filter* filter, int startedFromTemplates,
                          FilterWizardContext* context, CWnd* parent = nullptr);
    ~CFiltersConditionsDlg() override;
    BOOL OnInitDialog() override;

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    CCheckListCtrl* ListById(int id) override;
    void OnRowCommand(const std::u16string& command, int row) override;

private:
    static bool OnLink(int row, int linkIndex, const LinkBox& link);
    static void OnCheck(int row, int state);
    static void OnCommand(const std::u16string& command, int row, int segment);
    void Synchronise();
    void Rewrite();
    void OnMatchModeChange();
    void OnNext();
    void OnFinish();
    void OnBack();

    CCheckListCtrl kinds_;
};

class CFiltersActionsDlg : public FilterWizardPage {
public:
    static constexpr UINT IDD = 256;

    // `filter` is copied.
    CFiltersActionsDlg(const WMFilters::Filter* filter, int startedFromTemplates,
                       FilterWizardContext* context, CWnd* parent = nullptr);
    ~CFiltersActionsDlg() override;
    BOOL OnInitDialog() override;

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    CCheckListCtrl* ListById(int id) override;
    void OnRowCommand(const std::u16string& command, int row) override;

private:
    static bool OnLink(int row, int linkIndex, const LinkBox& link);
    static void OnCheck(int row, int state);
    static void OnCommand(const std::u16string& command, int row, int segment);
    void Synchronise();
    void Rewrite();
    void OnForward();
    void OnBack();

    CCheckListCtrl kinds_;
};

class CFiltersFinishDlg : public FilterWizardPage {
public:
    static constexpr UINT IDD = 257;
    static constexpr int kName = 1149;
    static constexpr int kEnabled = 1112;
    static constexpr int kRunNow = 1111;
    static constexpr int kChooseFolder = 1108;

    // `filter` is copied.
    CFiltersFinishDlg(const WMFilters::Filter* filter, int startedFromTemplates, FilterWizardContext* context,
                      CWnd* parent = nullptr);
    ~CFiltersFinishDlg() override;
    BOOL OnInitDialog() override;
    // The folder a run now goes over ("Inbox" until one is chosen).
    const std::u16string& Folder() const { return folder_; }

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    static bool OnLink(int row, int linkIndex, const LinkBox& link);
    void ShowRunNowText();
    void OnChooseFolder();
    void OnFinish();
    void OnBack();

    std::u16string folder_ = u"Inbox";
    std::u16string shownName_;
};

}  // namespace sorvan
