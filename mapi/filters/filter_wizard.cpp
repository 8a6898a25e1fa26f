/*
 * Runs a mail-filter wizard as a chain of modal dialogs: pick a template, choose conditions,
 * choose actions, then name, enable and save the filter. A page keeps its working filter in
 * filter_; the later pages start from a copy of the one handed to them. MoveTo opens the following
 * page from inside the handler of the page just ended and, on IDOK, can take that page's filter
 * back, so edits travel inward by copy and outward by adoption. The free functions translate
 * between a filter's tests and actions and the rows of the kind tables. List callbacks are static
 * and find their page through one process-wide pointer per page class. The shared context carries
 * the owner dialog, which saves new filters, and the noConditions flag that routes around the
 * conditions page.
 */
#include "mapi/filters/filter_wizard.h"

#include "lib/base/text/ascii_case.h"
#include "lib/filters/action.h"
#include "lib/filters/expression.h"
#include "lib/filters/filter_names.h"
#include "mapi/filters/filter_description.h"
#include "mapi/filters/filters_dlg.h"
#include "mapi/filters/link_editing.h"
#include "mapi/runtime/branding.h"
#include "mapi/runtime/language_strings.h"
#include "platform/ui/list_controls.h"
#include "platform/ui/message_box.h"
#include "platform/win32/utf.h"

namespace sorvan {

namespace {

// The kind rows' boxes as the working filter checks them (one flag a row).
void SetKindBoxes(CCheckListCtrl* kinds, const std::vector<bool>& checked) {
    // Stops at the shorter of the list and the flags, so a list with fewer rows than the table, or
    // the reverse, is never indexed past its end.
    for (int row = 0; row < kinds->RowCount() && static_cast<std::size_t>(row) < checked.size(); ++row) {
        kinds->SetChecked(row, checked[static_cast<std::size_t>(row)]);
    }
}

using WMFilters::Action;
using WMFilters::Expression;
using WMFilters::Filter;

constexpr char kNewFilterName[] = "New Filter";

// Language strings are UTF-8 while the controls take UTF-16. The result is a new string, so a
// caller that hands its c_str() to a window message must keep the string alive until the call
// returns.
std::u16string PageText(std::uint32_t id) {
    return win32::Utf8ToUtf16(LanguageText(id));
}

// The templates' conditions and actions.
enum class TemplateAction { kNone, kMove, kFlag, kTrash, kForward, kRead, kVacation };
struct TemplateRecipe {
    // Language string id, used three ways: as the label's id, as the key BuildTemplateFilter looks
    // up, and as the source of the new filter's name.
    std::uint32_t text;
    std::int32_t field;  // 0: no condition
    TemplateAction action;
};
// The two blank templates have no entry here because BuildTemplateFilter answers them before it
// searches. The first entry with a matching text id is used, so ids must stay unique.
constexpr TemplateRecipe kTemplateRecipes[] = {
    {32902, WMFilters::kFieldFrom, TemplateAction::kMove},
    {32903, WMFilters::kFieldSubject, TemplateAction::kMove},
    {32904, WMFilters::kFieldTo, TemplateAction::kMove},
    {32905, WMFilters::kFieldFrom, TemplateAction::kFlag},
    {32906, WMFilters::kFieldFrom, TemplateAction::kTrash},
    {32907, WMFilters::kFieldSubject, TemplateAction::kTrash},
    {32908, WMFilters::kFieldFrom, TemplateAction::kForward},
    {32909, WMFilters::kFieldSubject, TemplateAction::kForward},
    {32910, WMFilters::kFieldFrom, TemplateAction::kRead},
    {32911, WMFilters::kFieldSubject, TemplateAction::kRead},
    {kTextTemplateVacation, 0, TemplateAction::kVacation},
    {32912, WMFilters::kFieldFrom, TemplateAction::kVacation},
};

std::int64_t Contains() {
    return WMFilters::NotAndOperator(0, WMFilters::kOperatorContains);
}

// The conditions of a field as its kind row adds them: the directive and the operator.
struct FieldCondition {
    std::int32_t directive;
    std::int32_t op;
};
// Address fields are tested with the address directive, the others with the header directive. Size
// starts as "over" and date as "equal"; the rest start as "contains". The custom header field does
// not get this far, since AddConditionOfField handles it first.
FieldCondition ConditionOfField(std::int32_t field) {
    switch (field) {
        case WMFilters::kFieldFrom:
        case WMFilters::kFieldToOrCc:
        case WMFilters::kFieldTo:
        case WMFilters::kFieldCc:
            return {WMFilters::kDirectiveAddress, WMFilters::kOperatorContains};
        case WMFilters::kFieldSize:
            return {WMFilters::kDirectiveHeader, WMFilters::kOperatorOver};
        case WMFilters::kFieldDate:
            return {WMFilters::kDirectiveHeader, WMFilters::kOperatorEq};
        default:
            return {WMFilters::kDirectiveHeader, WMFilters::kOperatorContains};
    }
}

// Gives null both when there is no test at the index and when the test is not an Expression;
// callers skip such tests.
const Expression* ConditionAt(const Filter& filter, std::int32_t i) {
    return dynamic_cast<const Expression*>(filter.Test(i));
}

// Read and unread share one row of the action kinds, so both states count as the same kind of
// mark.
bool IsReadMark(std::int32_t state) {
    return state == WMFilters::kMarkRead || state == WMFilters::kMarkUnread;
}

// The process-wide pointers through which the lists' callbacks reach their page.
CFiltersTmplDlg* liveTemplates = nullptr;
CFiltersConditionsDlg* liveConditions = nullptr;
CFiltersActionsDlg* liveActions = nullptr;
CFiltersFinishDlg* liveFinish = nullptr;

// Clears the pointer only while it still names this page. A page that is destroyed after another
// of its class has taken over leaves the newer one's pointer alone.
template <class Page>
void Clear(Page*& live, Page* page) {
    if (live == page) {
        live = nullptr;
    }
}

// The pages' templates, registered once.
void RegisterPageTemplates() {
    // The initialiser of a function-local static runs on the first call only, so later page
    // constructors pass straight through.
    static const bool registered = [] {
        using ui::ControlKind;
        const ui::ControlTemplate heading{FilterWizardPage::kHeading, ControlKind::kStatic};
        const ui::ControlTemplate description{FilterWizardPage::kDescription, ControlKind::kListView};
        const ui::ControlTemplate next{FilterWizardPage::kNext, ControlKind::kButton, 0, u"&Next >"};
        const ui::ControlTemplate back{FilterWizardPage::kBack, ControlKind::kButton, 0, u"< &Back"};
        const ui::ControlTemplate finish{FilterWizardPage::kFinish, ControlKind::kButton, 0, u"&Finish"};
        const ui::ControlTemplate cancel{IDCANCEL, ControlKind::kButton, 0, u"Cancel"};
        ui::RegisterDialogTemplate(CFiltersTmplDlg::IDD,
                                   {heading,
                                    {CFiltersTmplDlg::kTemplateList, ControlKind::kListBox},
                                    description,
                                    next,
                                    finish,
                                    cancel});
        ui::RegisterDialogTemplate(CFiltersConditionsDlg::IDD,
                                   {heading,
                                    {FilterWizardPage::kMatchMode, ControlKind::kComboBox, CBS_DROPDOWNLIST},
                                    {FilterWizardPage::kKindList, ControlKind::kListView},
                                    description,
                                    next,
                                    back,
                                    finish,
                                    cancel});
        ui::RegisterDialogTemplate(CFiltersActionsDlg::IDD,
                                   {heading,
                                    {FilterWizardPage::kKindList, ControlKind::kListView},
                                    description,
                                    next,
                                    back,
                                    finish,
                                    cancel});
        ui::RegisterDialogTemplate(
            CFiltersFinishDlg::IDD,
            {heading,
             description,
             {CFiltersFinishDlg::kName, ControlKind::kEdit},
             {CFiltersFinishDlg::kEnabled, ControlKind::kCheckBox, 0, u"&Turn this filter on"},
             {CFiltersFinishDlg::kRunNow, ControlKind::kCheckBox},
             {CFiltersFinishDlg::kChooseFolder, ControlKind::kButton, 0, u"&Folder..."},
             back,
             finish,
             cancel});
        return true;
    }();
    (void)registered;
}

// The kind list's common set-up: check boxes, links, full-row background, no hand cursor.
void SetUpKindList(CCheckListCtrl& list, HWND control) {
    list.Attach(control);
    list.SetCheckMode(1, true);
    list.SetLinksOn(true);
    list.SetFullRowBackground(true);
    list.SetNoHandCursor();
    list.SetupColumns(PageText(kTextFiltersColumn));
    list.FinishSetup();
}

void Enable(HWND dialog, int id, bool on) {
    ::EnableWindow(GetDlgItem(dialog, id), on ? TRUE : FALSE);
}

}  // namespace

// Builds the starting filter for a template row, or returns null when the text id belongs to no
// template, as with a heading row. Values such as folder, address or search text start empty and
// are filled in afterwards through the description's links.
std::unique_ptr<Filter> BuildTemplateFilter(std::uint32_t templateText, bool vacationNameFree) {
    if (templateText == kTextTemplateBlank || templateText == kTextTemplateBlankNoConditions) {
        auto blank = std::make_unique<Filter>();
        blank->SetName(kNewFilterName);
        blank->SetMode(WMFilters::kModeAllOf);
        return blank;
    }
    for (const TemplateRecipe& recipe : kTemplateRecipes) {
        if (recipe.text != templateText) {
            continue;
        }
        auto filter = std::make_unique<Filter>();
        filter->SetMode(WMFilters::kModeAllOf);
        // Only a vacation template takes the reserved vacation name, and only while it is free;
        // otherwise the template's own text becomes the name. The temporary string behind c_str()
        // lives until SetName returns.
        filter->SetName(recipe.action == TemplateAction::kVacation && vacationNameFree
                            ? WMFilters::kVacationName
                            : LanguageText(recipe.text).c_str());
        // The plain vacation template has field 0 and so gets its action with no condition at all.
        if (recipe.field != 0) {
            (void)AddConditionOfField(filter.get(), recipe.field);
        }
        switch (recipe.action) {
            case TemplateAction::kMove:
                (void)filter->AddAction(WMFilters::kActionFileInto, "", false);
                break;
            case TemplateAction::kFlag:
                (void)filter->AddMarkMessageAction("flagged");
                break;
            case TemplateAction::kTrash:
                (void)filter->AddAction(WMFilters::kActionTrash, nullptr, false);
                break;
            case TemplateAction::kForward:
                (void)filter->AddForwardAction("", "", false);
                break;
            case TemplateAction::kRead:
                (void)filter->AddMarkMessageAction("read");
                break;
            case TemplateAction::kVacation:
                (void)filter->AddVacationAction(WMFilters::kDefaultDays, nullptr, nullptr);
                break;
            case TemplateAction::kNone:
                break;
        }
        return filter;
    }
    return nullptr;
}

// Returns one flag for each row of kConditionKindTable, in table order. Several conditions on one
// field set the same flag, so two "From" tests still tick a single box.
std::vector<bool> CheckedConditionRows(const Filter& filter) {
    std::vector<bool> checked(kConditionKindTable.size(), false);
    for (std::int32_t i = 0; i < filter.TestCount(); ++i) {
        const Expression* test = ConditionAt(filter, i);
        for (std::size_t row = 0; test != nullptr && row < kConditionKindTable.size(); ++row) {
            if (kConditionKindTable[row].field == test->GetField()) {
                checked[row] = true;
            }
        }
    }
    return checked;
}

// Finds the kind-table row an action belongs to, or -1 for a kind without a row. Mark actions need
// their state as well as their kind, because rows 1 (read or unread) and 2 (other marks) both make
// them; a search by kind alone would put them all on one row.
int ActionKindRowOf(const Action& action) {
    if (action.GetKind() == WMFilters::kActionMarkMessage) {
        return IsReadMark(action.GetMarkState()) ? 1 : 2;
    }
    for (std::size_t row = 0; row < kActionKindTable.size(); ++row) {
        if (kActionKindTable[row].kind == action.GetKind()) {
            return static_cast<int>(row);
        }
    }
    return -1;
}

// The action counterpart of CheckedConditionRows: one flag per row of kActionKindTable. Actions
// with no row of their own are passed over and tick nothing.
std::vector<bool> CheckedActionRows(const Filter& filter) {
    std::vector<bool> checked(kActionKindTable.size(), false);
    for (std::int32_t i = 0; i < filter.ActionCount(); ++i) {
        const Action* action = filter.ActionAt(i);
        const int row = action != nullptr ? ActionKindRowOf(*action) : -1;
        if (row >= 0) {
            checked[static_cast<std::size_t>(row)] = true;
        }
    }
    return checked;
}

// Appends an empty condition for a field and reports whether it was added. Only fields listed in
// kConditionKindTable are accepted, which also turns away row data that is not a field, such as
// that of a heading. The filter's add calls return 0 on success.
bool AddConditionOfField(Filter* filter, std::int32_t field) {
    bool known = false;
    for (const ConditionKindRow& row : kConditionKindTable) {
        known = known || row.field == field;
    }
    if (filter == nullptr || !known) {
        return false;
    }
    // A custom header needs a header name as well as a value, so it goes through its own call,
    // with both left empty.
    if (field == WMFilters::kFieldCustomHeader) {
        return filter->AddHeaderCondition("", Contains(), "") == 0;
    }
    const FieldCondition condition = ConditionOfField(field);
    return filter->AddCondition(field, condition.directive, WMFilters::NotAndOperator(0, condition.op), "") ==
           0;
}

void RemoveConditionsOfField(Filter* filter, std::int32_t field) {
    // Walks from the last test to the first, so a removal shifts only indexes already visited.
    // With tests 0, 1 and 2, removing 2 leaves 1 and 0 where they were. A null filter starts at -1
    // and the loop does not run.
    for (std::int32_t i = filter != nullptr ? filter->TestCount() - 1 : -1; i >= 0; --i) {
        const Expression* test = ConditionAt(*filter, i);
        if (test != nullptr && test->GetField() == field) {
            (void)filter->RemoveTest(i);
        }
    }
}

// Appends a fresh action for a kind row, with empty or default values. The case numbers are
// positions in kActionKindTable and must agree with ActionKindRowOf, so reordering the table means
// changing both.
bool AddActionOfRow(Filter* filter, int row) {
    if (filter == nullptr || row < 0 || static_cast<std::size_t>(row) >= kActionKindTable.size()) {
        return false;
    }
    switch (row) {
        case 0:
            return filter->AddAction(WMFilters::kActionFileInto, "", false) == 0;
        case 1:
            return filter->AddMarkMessageAction("read") == 0;
        case 2:
            return filter->AddMarkMessageAction("flagged") == 0;
        case 3:
            return filter->AddAction(WMFilters::kActionTrash, nullptr, false) == 0;
        case 4:
            return filter->AddAction(WMFilters::kActionDiscard, nullptr, false) == 0;
        case 5:
            return filter->AddAction(WMFilters::kActionFileIntoCopy, "", true) == 0;
        case 6:
            return filter->AddForwardAction("", "", false) == 0;
        case 7:
            return filter->AddRedirectAction("") == 0;
        case 8:
            return filter->AddVacationAction(WMFilters::kDefaultDays, nullptr, nullptr) == 0;
        // Takes row 9 and whatever the table may hold after it; rows outside the table were
        // refused above.
        default:
            return filter->AddTagSubjectAction(true, "") == 0;
    }
}

// Removes every action that ActionKindRowOf places on the row, so clearing row 1 drops both read
// and unread marks but keeps the flag marks of row 2. It runs backwards for the same reason as
// RemoveConditionsOfField.
void RemoveActionsOfRow(Filter* filter, int row) {
    for (std::int32_t i = filter != nullptr ? filter->ActionCount() - 1 : -1; i >= 0; --i) {
        const Action* action = filter->ActionAt(i);
        if (action != nullptr && ActionKindRowOf(*action) == row) {
            (void)filter->RemoveAction(i);
        }
    }
}

// The pages in common.

FilterWizardPage::FilterWizardPage(UINT templateId, FilterWizardContext* context, int startedFromTemplates,
                                   CWnd* parent)
    : CDialog(templateId, parent), context_(context), startedFromTemplates_(startedFromTemplates) {
    // Registered in the constructor so that the page's template exists before DoModal needs it.
    RegisterPageTemplates();
}

FilterWizardPage::~FilterWizardPage() {
    description_.Detach();
}

// Called from each page's OnInitDialog after the base class's, when the controls exist to attach
// to. The pages then add their own link and command callbacks to the description list.
void FilterWizardPage::CommonSetUp(bool firstRowBox) {
    SetBrandingIcons(m_hWnd);
    description_.Attach(GetDlgItem(kDescription));
    description_.SetCheckMode(0, firstRowBox);
    description_.SetLinksOn(true);
    description_.SetFullRowBackground(false);
    description_.SetupColumns(PageText(kTextFiltersColumn));
    description_.FinishSetup();
}

// Rebuilds the description list from filter_. The flags choose which half is greyed and which rows
// get no menu, so the conditions page can show the actions without offering their commands, and
// the actions page the reverse.
void FilterWizardPage::Describe(bool greyTests, bool greyActions, bool menuLessTests, bool menuLessActions) {
    description_.DeleteAllRows();
    // Greyed and menu-less marks are kept by row index, so those of the previous rows must go
    // before new rows reuse the indexes.
    description_.ClearGreyed();
    description_.ClearMenuLess();
    const DescriptionMarks marks{greyTests, greyActions, menuLessTests, menuLessActions};
    for (const DescriptionRow& line : DescribeFilterRows(filter_.get(), marks)) {
        const int index =
            description_.AddRow(win32::Utf8ToUtf16(line.text), static_cast<LPARAM>(line.itemData));
        // A negative index means the row was not added, and there is then nothing to mark.
        if (index >= 0 && line.greyed) {
            description_.MarkGreyed(index);
        }
        if (index >= 0 && line.menuLess) {
            description_.MarkMenuLess(index);
        }
    }
}

// Validates the chosen halves of filter_ and shows the reason in a message box when they fail.
// Handlers call it before moving on and stay on the page when it returns false.
bool FilterWizardPage::Check(bool tests, bool actions) {
    std::uint32_t message = 0;
    if (ValidateFilter(filter_.get(), tests, actions, &message)) {
        return true;
    }
    // Validation may fail without naming a message; a general text is then shown instead of an
    // empty box.
    const std::u16string text = PageText(message != 0 ? message : kTextFiltersSaveFailed);
    const std::u16string caption = PageText(kTextFiltersCaption);
    (void)MessageBoxW(m_hWnd, reinterpret_cast<LPCWSTR>(text.c_str()),
                      reinterpret_cast<LPCWSTR>(caption.c_str()), MB_OK | MB_ICONERROR);
    return false;
}

// Ends this page and runs the next one inside the same handler. The ended page's DoModal returns
// only after this call does, so the pages nest on the stack and the page object outlives the one
// it opened. The result is settled before next runs: a cancel further on does not change it, and
// only leaves filter_ as it was.
INT_PTR FilterWizardPage::MoveTo(FilterWizardPage& next, int result, bool adopt) {
    EndDialog(result);
    ShowWindow(m_hWnd, SW_HIDE);  // ended: only the page that follows shows
    const INT_PTR answer = next.DoModal();
    // The filter is moved out of the next page. When pages are chained this repeats at each level,
    // so the last page's filter reaches the page the caller opened.
    if (adopt && answer == IDOK) {
        if (std::unique_ptr<Filter> taken = next.TakeFilter()) {
            filter_ = std::move(taken);
        }
    }
    return answer;
}

// Lets the user edit one linked value of filter_ in place. Returns false when there is no filter
// or nothing was edited, and the callers then skip the redraw.
bool FilterWizardPage::EditLink(int row, const LinkBox& link) {
    if (filter_ == nullptr) {
        return false;
    }
    // The wizard's own owner comes first, then the filters dialog currently open. With neither,
    // the editors get a default, empty context.
    SSFiltersDlg* owner =
        context_ != nullptr && context_->owner != nullptr ? context_->owner : SSFiltersDlg::Current();
    LinkEditorContext editors;
    if (owner != nullptr) {
        editors = owner->LinkContext();
    }
    return EditDescriptionLink(row, link, filter_.get(), editors);
}

CCheckListCtrl* FilterWizardPage::ListById(int id) {
    return id == kDescription ? &description_ : nullptr;
}

LRESULT FilterWizardPage::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // A posted click: wParam holds the list's control id, the low word of lParam the row and the
    // high word the link index, with 0xFFFF for the check box. A low word of 3 and a high word of
    // 0xFFFF clicks the box of row 3. The ids are resolved by ListById, which the later pages
    // extend with their kind list.
    if (message == kWizardListClick) {
        if (CCheckListCtrl* list = ListById(static_cast<int>(wParam))) {
            (void)list->ClickRow(LOWORD(lParam),
                                 HIWORD(lParam) == 0xFFFF ? CCheckListCtrl::kClickBox : HIWORD(lParam));
        }
        return 0;
    }
    if (message == kWizardRowCommand) {
        (void)description_.ChooseRowCommand(LOWORD(wParam), HIWORD(wParam), static_cast<int>(lParam));
        return 0;
    }
    return CDialog::WindowProc(message, wParam, lParam);
}

// The templates page.

CFiltersTmplDlg::CFiltersTmplDlg(FilterWizardContext* context, CWnd* parent)
    : FilterWizardPage(IDD, context, 1, parent) {
    liveTemplates = this;
}

// The list is detached here because the control's window belongs to the dialog, not to this
// wrapper.
CFiltersTmplDlg::~CFiltersTmplDlg() {
    Clear(liveTemplates, this);
    templates_.Detach();
}

BOOL CFiltersTmplDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    CommonSetUp(false);
    description_.SetLinkCallback(&CFiltersTmplDlg::OnLink);
    templates_.Attach(GetDlgItem(kTemplateList));
    for (const FilterTemplateRow& row : kFilterTemplateTable) {
        (void)templates_.AddRow(PageText(row.text), row.heading);
    }
    // LB_SETCURSEL sends no LBN_SELCHANGE, so the handler is called by hand to build the first
    // filter and its description.
    templates_.SendMessage(LB_SETCURSEL, 1);
    OnSelectionChange();
    return TRUE;
}

// Static because the list takes a plain function; the page comes from liveTemplates. filter_ is
// null while a heading is selected, and there is nothing to edit then.
bool CFiltersTmplDlg::OnLink(int row, int /*linkIndex*/, const LinkBox& link) {
    CFiltersTmplDlg* page = liveTemplates;
    if (page == nullptr || page->filter_ == nullptr || !page->EditLink(row, link)) {
        return false;
    }
    page->Describe(false, false, false, false);
    return true;
}

// Starts over for the newly selected template: the description, the noConditions flag, the Finish
// button and filter_ are all reset before the row is examined, so an early return leaves nothing
// of the previous choice. Link edits made to the earlier template are dropped.
void CFiltersTmplDlg::OnSelectionChange() {
    description_.DeleteAllRows();
    if (context_ != nullptr) {
        context_->noConditions = 0;
    }
    Enable(m_hWnd, kFinish, true);
    filter_.reset();
    const auto row = static_cast<int>(templates_.SendMessage(LB_GETCURSEL));
    // LB_GETCURSEL gives LB_ERR (-1) when nothing is selected. The list was filled in table order,
    // so a valid row is also the index into kFilterTemplateTable.
    if (row < 0 || static_cast<std::size_t>(row) >= kFilterTemplateTable.size() ||
        templates_.IsHeading(row)) {
        return;
    }
    const std::uint32_t text = kFilterTemplateTable[static_cast<std::size_t>(row)].text;
    // Without an owner there is nobody to ask about an existing vacation filter, so the reserved
    // name counts as taken.
    const bool vacationNameFree =
        context_ != nullptr && context_->owner != nullptr && !context_->owner->HasVacationFilter();
    filter_ = BuildTemplateFilter(text, vacationNameFree);
    // A blank filter has nothing to finish yet: Finish is turned off and only the heading line is
    // shown. The variant without conditions also sets the flag that sends OnNext past the
    // conditions page.
    if (text == kTextTemplateBlank || text == kTextTemplateBlankNoConditions) {
        Enable(m_hWnd, kFinish, false);
        (void)description_.AddRow(PageText(kTextFilterHeading), 0);
        if (text == kTextTemplateBlankNoConditions && context_ != nullptr) {
            context_->noConditions = 1;
        }
        return;
    }
    Describe(false, false, false, false);
}

void CFiltersTmplDlg::OnNext() {
    // The 1 given to the next page records that the wizard began at the templates, which is what
    // lets its Back button return here.
    if (context_ != nullptr && context_->noConditions != 0) {
        CFiltersActionsDlg next(filter_.get(), 1, context_);
        (void)MoveTo(next, IDOK, true);
        return;
    }
    CFiltersConditionsDlg next(filter_.get(), 1, context_);
    (void)MoveTo(next, IDOK, true);
}

void CFiltersTmplDlg::OnFinish() {
    if (!Check(true, true)) {
        return;
    }
    CFiltersFinishDlg next(filter_.get(), 1, context_);
    (void)MoveTo(next, IDOK, true);
}

LRESULT CFiltersTmplDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND && LOWORD(wParam) == kTemplateList && HIWORD(wParam) == LBN_SELCHANGE) {
        // The list's own handler runs first, so OnSelectionChange reads the selection as that
        // handler leaves it.
        templates_.OnSelChange();
        OnSelectionChange();
        return 0;
    }
    if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        switch (LOWORD(wParam)) {
            case kNext:
                OnNext();
                return 0;
            case kFinish:
                OnFinish();
                return 0;
            default:
                break;
        }
    }
    return FilterWizardPage::WindowProc(message, wParam, lParam);
}

// The conditions page.

CFiltersConditionsDlg::CFiltersConditionsDlg(const Filter* filter, int startedFromTemplates,
                                             FilterWizardContext* context, CWnd* parent)
    : FilterWizardPage(IDD, context, startedFromTemplates, parent) {
    if (filter != nullptr) {
        // Works on its own copy, so edits here do not touch the earlier page's filter unless
        // MoveTo adopts them after IDOK.
        filter_ = std::make_unique<Filter>(*filter, true, 0);
    } else {
        filter_ = std::make_unique<Filter>();
        filter_->SetMode(WMFilters::kModeAllOf);
    }
    liveConditions = this;
}

CFiltersConditionsDlg::~CFiltersConditionsDlg() {
    Clear(liveConditions, this);
    kinds_.Detach();
}

BOOL CFiltersConditionsDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    CommonSetUp(false);
    std::uint32_t ignored = 0;
    // Coming from the templates, Finish stays on and Check reports what is lacking at the click.
    // For a filter opened directly it is on only if the filter is already valid, and Back is off
    // because no page came before.
    Enable(m_hWnd, kFinish,
           startedFromTemplates_ == 1 || ValidateFilter(filter_.get(), true, true, &ignored));
    Enable(m_hWnd, kBack, startedFromTemplates_ == 1);
    const HWND mode = GetDlgItem(kMatchMode);
    const std::u16string all = PageText(kTextMatchAll);
    const std::u16string any = PageText(kTextMatchAny);
    // "All" is added first and "any" second, so index 0 means all-of and 1 any-of for CB_SETCURSEL
    // below. The casts are sound because wchar_t is 16 bits wide on Windows.
    SendMessageW(mode, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(all.c_str()));
    SendMessageW(mode, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(any.c_str()));
    SendMessageW(mode, CB_SETCURSEL, filter_->GetMode() == WMFilters::kModeAllOf ? 0 : 1, 0);
    SetUpKindList(kinds_, GetDlgItem(kKindList));
    kinds_.SetCheckCallback(&CFiltersConditionsDlg::OnCheck);
    description_.SetLinkCallback(&CFiltersConditionsDlg::OnLink);
    description_.SetCommandCallback(&CFiltersConditionsDlg::OnCommand);
    description_.AddMenuCommand(PageText(kTextRowAddAnother), 0);
    description_.AddMenuCommand(PageText(kTextRowRemove), 0);
    // Each row carries its field as row data, which OnCheck reads back to know what to add or
    // remove.
    for (const ConditionKindRow& row : kConditionKindTable) {
        (void)kinds_.AddRow(PageText(row.text), row.field);
    }
    Synchronise();
    Rewrite();
    return TRUE;
}

// Sets the boxes from the filter, not from the clicks, so they stay right after changes made in
// the description list, such as removing the last condition of a field.
void CFiltersConditionsDlg::Synchronise() {
    SetKindBoxes(&kinds_, CheckedConditionRows(*filter_));
}

void CFiltersConditionsDlg::Rewrite() {
    Describe(false, true, false, true);
}

bool CFiltersConditionsDlg::OnLink(int row, int /*linkIndex*/, const LinkBox& link) {
    CFiltersConditionsDlg* page = liveConditions;
    if (page == nullptr || !page->EditLink(row, link)) {
        return false;
    }
    page->Synchronise();
    page->Rewrite();
    return true;
}

// Ticking a kind adds one empty condition; clearing it removes all conditions on that field. The
// boxes and the description are then rebuilt from the filter, so a refused add does not leave its
// box ticked.
void CFiltersConditionsDlg::OnCheck(int row, int state) {
    CFiltersConditionsDlg* page = liveConditions;
    if (page == nullptr) {
        return;
    }
    const auto field = static_cast<std::int32_t>(page->kinds_.RowData(row));
    if (state != 0) {
        (void)AddConditionOfField(page->filter_.get(), field);
    } else {
        RemoveConditionsOfField(page->filter_.get(), field);
    }
    page->Synchronise();
    page->Rewrite();
}

void CFiltersConditionsDlg::OnCommand(const std::u16string& command, int row, int /*segment*/) {
    if (CFiltersConditionsDlg* page = liveConditions) {
        page->OnRowCommand(command, row);
    }
}

// Commands arrive as their menu text, so the comparison must use the same language string that
// OnInitDialog registered. Condition rows begin below the heading at row 0, hence row - 1:
// removing row 3 removes test 2.
void CFiltersConditionsDlg::OnRowCommand(const std::u16string& command, int row) {
    if (command == PageText(kTextRowAddAnother)) {
        (void)AddConditionOfField(filter_.get(), static_cast<std::int32_t>(description_.RowData(row)));
    } else {
        (void)filter_->RemoveTest(row - 1);
    }
    Synchronise();
    Rewrite();
}

void CFiltersConditionsDlg::OnMatchModeChange() {
    // Compares the shown text instead of an index; whatever is not the "all" text counts as
    // any-of.
    filter_->SetMode(DialogItemText(m_hWnd, kMatchMode) == PageText(kTextMatchAll) ? WMFilters::kModeAllOf
                                                                                   : WMFilters::kModeAnyOf);
    Synchronise();
    Rewrite();
}

void CFiltersConditionsDlg::OnNext() {
    // Only the conditions are checked here, since the actions are chosen on the next page.
    if (!Check(true, false)) {
        return;
    }
    CFiltersActionsDlg next(filter_.get(), startedFromTemplates_, context_);
    (void)MoveTo(next, IDOK, true);
}

void CFiltersConditionsDlg::OnFinish() {
    if (!Check(true, true)) {
        return;
    }
    CFiltersFinishDlg next(filter_.get(), startedFromTemplates_, context_);
    (void)MoveTo(next, IDOK, true);
}

// Opens a fresh templates page without handing over the edits made here. Ending with IDCANCEL and
// adopting nothing keeps the page that opened this one from taking a filter from the abandoned
// branch.
void CFiltersConditionsDlg::OnBack() {
    if (startedFromTemplates_ != 1) {
        return;
    }
    CFiltersTmplDlg earlier(context_);
    (void)MoveTo(earlier, IDCANCEL, false);
}

CCheckListCtrl* CFiltersConditionsDlg::ListById(int id) {
    return id == kKindList ? &kinds_ : FilterWizardPage::ListById(id);
}

LRESULT CFiltersConditionsDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND && LOWORD(wParam) == kMatchMode && HIWORD(wParam) == CBN_SELCHANGE) {
        OnMatchModeChange();
        return 0;
    }
    if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        switch (LOWORD(wParam)) {
            case kNext:
                OnNext();
                return 0;
            case kFinish:
                OnFinish();
                return 0;
            case kBack:
                OnBack();
                return 0;
            default:
                break;
        }
    }
    return FilterWizardPage::WindowProc(message, wParam, lParam);
}

// The actions page.

CFiltersActionsDlg::CFiltersActionsDlg(const Filter* filter, int startedFromTemplates,
                                       FilterWizardContext* context, CWnd* parent)
    : FilterWizardPage(IDD, context, startedFromTemplates, parent) {
    filter_ = filter != nullptr ? std::make_unique<Filter>(*filter, true, 0) : std::make_unique<Filter>();
    liveActions = this;
}

CFiltersActionsDlg::~CFiltersActionsDlg() {
    Clear(liveActions, this);
    kinds_.Detach();
}

BOOL CFiltersActionsDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    CommonSetUp(false);
    SetUpKindList(kinds_, GetDlgItem(kKindList));
    kinds_.SetCheckCallback(&CFiltersActionsDlg::OnCheck);
    description_.SetLinkCallback(&CFiltersActionsDlg::OnLink);
    description_.SetCommandCallback(&CFiltersActionsDlg::OnCommand);
    description_.AddMenuCommand(PageText(kTextRowAddAnother), 0);
    description_.AddMenuCommand(PageText(kTextRowRemove), 0);
    for (const ActionKindRow& row : kActionKindTable) {
        (void)kinds_.AddRow(PageText(row.text), row.kind);
    }
    // The boxes and the description both derive from filter_, so they are filled only after the
    // kind rows exist.
    Synchronise();
    Rewrite();
    Enable(m_hWnd, kBack, true);
    return TRUE;
}

void CFiltersActionsDlg::Synchronise() {
    SetKindBoxes(&kinds_, CheckedActionRows(*filter_));
}

void CFiltersActionsDlg::Rewrite() {
    Describe(true, false, true, false);
}

bool CFiltersActionsDlg::OnLink(int row, int /*linkIndex*/, const LinkBox& link) {
    CFiltersActionsDlg* page = liveActions;
    if (page == nullptr || !page->EditLink(row, link)) {
        return false;
    }
    page->Synchronise();
    page->Rewrite();
    return true;
}

// Passes the row itself, not the kind stored as its data, because the read and flag rows both make
// mark actions and only the row tells them apart.
void CFiltersActionsDlg::OnCheck(int row, int state) {
    CFiltersActionsDlg* page = liveActions;
    if (page == nullptr) {
        return;
    }
    if (state != 0) {
        (void)AddActionOfRow(page->filter_.get(), row);
    } else {
        RemoveActionsOfRow(page->filter_.get(), row);
    }
    page->Synchronise();
    page->Rewrite();
}

void CFiltersActionsDlg::OnCommand(const std::u16string& command, int row, int /*segment*/) {
    if (CFiltersActionsDlg* page = liveActions) {
        page->OnRowCommand(command, row);
    }
}

void CFiltersActionsDlg::OnRowCommand(const std::u16string& command, int row) {
    // Action rows carry kActionRowBase plus the action's index, so subtracting the base gives the
    // index: base + 2 is action 2. This does not depend on how many condition lines stand above.
    const auto index = static_cast<std::int32_t>(description_.RowData(row) - kActionRowBase);
    const Action* action = filter_->ActionAt(index);
    if (command == PageText(kTextRowAddAnother)) {
        // Adds a fresh action of the same row and does not copy the values of the existing one. A
        // null action, as for a row that is no action, adds nothing.
        if (action != nullptr) {
            (void)AddActionOfRow(filter_.get(), ActionKindRowOf(*action));
        }
    } else {
        (void)filter_->RemoveAction(index);
    }
    Synchronise();
    Rewrite();
}

// Serves both Next and Finish, because the finish page follows either way. Conditions are not
// checked again here; the finish page checks them before saving through the owner.
void CFiltersActionsDlg::OnForward() {
    if (!Check(false, true)) {
        return;
    }
    CFiltersFinishDlg next(filter_.get(), startedFromTemplates_, context_);
    (void)MoveTo(next, IDOK, true);
}

void CFiltersActionsDlg::OnBack() {
    // With the conditions page skipped on the way in, Back must skip it too and return to the
    // templates; what was chosen here is not carried over.
    if (context_ != nullptr && context_->noConditions != 0 && startedFromTemplates_ != 0) {
        CFiltersTmplDlg earlier(context_);
        (void)MoveTo(earlier, IDCANCEL, false);
        return;
    }
    // The conditions page opened again: what it and the pages after it make is kept (adopted),
    // or an edit made after going back would be lost to the caller.
    CFiltersConditionsDlg earlier(filter_.get(), startedFromTemplates_, context_);
    (void)MoveTo(earlier, IDOK, true);
}

CCheckListCtrl* CFiltersActionsDlg::ListById(int id) {
    return id == kKindList ? &kinds_ : FilterWizardPage::ListById(id);
}

LRESULT CFiltersActionsDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        switch (LOWORD(wParam)) {
            case kNext:
            case kFinish:
                OnForward();
                return 0;
            case kBack:
                OnBack();
                return 0;
            default:
                break;
        }
    }
    return FilterWizardPage::WindowProc(message, wParam, lParam);
}

// The finish page.

CFiltersFinishDlg::CFiltersFinishDlg(const Filter* filter, int startedFromTemplates,
                                     FilterWizardContext* context, CWnd* parent)
    : FilterWizardPage(IDD, context, startedFromTemplates, parent) {
    // Copies like the other pages, so the name and enabled state set here reach the earlier pages
    // only by adoption.
    filter_ = filter != nullptr ? std::make_unique<Filter>(*filter, true, 0) : std::make_unique<Filter>();
    liveFinish = this;
}

CFiltersFinishDlg::~CFiltersFinishDlg() {
    Clear(liveFinish, this);
}

BOOL CFiltersFinishDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    CommonSetUp(true);
    description_.SetLinkCallback(&CFiltersFinishDlg::OnLink);
    // The text put into the box is remembered, because the displayed name may differ from the
    // stored one; OnFinish compares with it to tell whether the user typed a new name.
    shownName_ = win32::Utf8ToUtf16(FilterDisplayName(filter_->GetName()).value_or(std::string()));
    SetDialogItemText(m_hWnd, kName, shownName_);
    if (startedFromTemplates_ == 0 && IsVacationFilterName(filter_->GetName())) {
        Enable(m_hWnd, kName, false);  // the vacation filter's name is not the user's to change
    }
    SendMessageW(GetDlgItem(kEnabled), BM_SETCHECK, filter_->IsEnabled() ? BST_CHECKED : BST_UNCHECKED, 0);
    ShowRunNowText();
    // Nothing is greyed on this page, but no row has a menu: values can still be edited through
    // links, while conditions and actions cannot be added or removed.
    Describe(false, false, true, true);
    return TRUE;
}

// Puts the folder's name into the check box's label, so it must be called again whenever folder_
// changes.
void CFiltersFinishDlg::ShowRunNowText() {
    SetDialogItemText(m_hWnd, kRunNow,
                      win32::Utf8ToUtf16(LanguageText(kTextRunNowOn, win32::Utf16ToUtf8(folder_).c_str())));
}

bool CFiltersFinishDlg::OnLink(int row, int /*linkIndex*/, const LinkBox& link) {
    CFiltersFinishDlg* page = liveFinish;
    if (page == nullptr || !page->EditLink(row, link)) {
        return false;
    }
    page->Describe(false, false, true, true);
    return true;
}

void CFiltersFinishDlg::OnChooseFolder() {
    if (context_ == nullptr) {
        return;
    }
    // Without an owner the picker is given a default context.
    const LinkEditorContext host =
        context_->owner != nullptr ? context_->owner->LinkContext() : LinkEditorContext{};
    const std::u16string path = PickFolderPath(host.application, host.store);
    // A cancelled picker keeps the folder chosen before, which the check box names.
    if (!path.empty()) {
        folder_ = path;
        ShowRunNowText();
    }
}

// Writes the name and enabled state into filter_, then validates, saves a new filter, runs it if
// asked, and closes with IDOK. Without a context it closes at once and filter_ keeps its old name
// and state.
void CFiltersFinishDlg::OnFinish() {
    if (context_ == nullptr) {
        CDialog::OnOK();
        return;
    }
    const std::u16string typed = DialogItemText(m_hWnd, kName);
    // An unchanged box leaves the stored name alone, so a display name is not written over it. The
    // comparison ignores ASCII case, so "news" and "News" count as the same name.
    if (!AsciiEqualIgnoreCase(win32::Utf16ToUtf8(typed), win32::Utf16ToUtf8(shownName_))) {
        filter_->SetName(win32::Utf16ToUtf8(typed).c_str());
    }
    filter_->SetEnabled(SendMessageW(GetDlgItem(kEnabled), BM_GETCHECK, 0, 0) == BST_CHECKED);
    SSFiltersDlg* owner = context_->owner;
    // With no owner to save through, the filter is only handed back: IDOK lets the opener collect
    // it with TakeFilter.
    if (owner == nullptr) {
        CDialog::OnOK();
        return;
    }
    // A filter begun from the template without conditions would have none to validate, so only its
    // actions are checked.
    if (!Check(context_->noConditions == 0, true)) {
        return;
    }
    // Id 0 marks a filter that has not been saved yet; it is added through the owner, which
    // returns its new id. A filter with an id is not saved here and goes back to the opener
    // through IDOK.
    std::int32_t id = filter_->GetId();
    if (id == 0) {
        id = owner->AddFilterAndSave(*filter_);
        // The page stays open after a failed save, so the user's entries are kept for another try.
        if (id == -1) {
            return;  // the owner has told the user
        }
    }
    // Runs after the save because the run needs the filter's id. A null name is passed on as an
    // empty string.
    if (SendMessageW(GetDlgItem(kRunNow), BM_GETCHECK, 0, 0) == BST_CHECKED) {
        (void)RunFilterNowAndShow(owner->Store(), id, filter_->GetName() != nullptr ? filter_->GetName() : "",
                                  folder_);
    }
    CDialog::OnOK();
}

// Reopens the actions page on the current filter and adopts its outcome. The name typed here is
// not yet in filter_, since only OnFinish reads the box.
void CFiltersFinishDlg::OnBack() {
    CFiltersActionsDlg earlier(filter_.get(), startedFromTemplates_, context_);
    (void)MoveTo(earlier, IDOK, true);
}

LRESULT CFiltersFinishDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        switch (LOWORD(wParam)) {
            case kFinish:
                OnFinish();
                return 0;
            case kBack:
                OnBack();
                return 0;
            case kChooseFolder:
                OnChooseFolder();
                return 0;
            default:
                break;
        }
    }
    return FilterWizardPage::WindowProc(message, wParam, lParam);
}

}  // namespace sorvan
