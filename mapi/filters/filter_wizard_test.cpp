// The filter wizard: its templates and kind rows as tables, and its pages run modally on this
// thread while a scripted user on another works them as a person would (buttons, kind rows' boxes,
// the description's context menu, the template list, the match mode); what the first page hands
// back and what the pages showed on the way.
#include "mapi/filters/filter_wizard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "lib/filters/action.h"
#include "lib/filters/expression.h"
#include "lib/filters/filter_names.h"
#include "mapi/filters/UI/check_list_markup.h"
#include "mapi/filters/filter_description.h"
#include "mapi/filters/filters_dlg.h"
#include "mapi/runtime/language_strings.h"
#include "platform/outlook/stand_in.h"
#include "platform/ui/list_controls.h"
#include "platform/ui/message_box.h"
#include "platform/ui/testing/user.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using namespace WMFilters;
using namespace std::chrono_literals;

// "field directive negation operator value" of every test.
std::vector<std::string> Conditions(const Filter& filter) {
    std::vector<std::string> out;
    for (std::int32_t i = 0; i < filter.TestCount(); ++i) {
        const auto* test = dynamic_cast<const Expression*>(filter.Test(i));
        if (test != nullptr) {
            out.push_back(std::to_string(test->GetField()) + " " + std::to_string(test->GetDirective()) +
                          " " + std::to_string(test->GetNegation()) + " " +
                          std::to_string(test->GetOperator()) + " " +
                          (test->GetValue() != nullptr ? test->GetValue() : "-"));
        }
    }
    return out;
}

// "kind" of every action, with the mark state ("13:2"), the days ("6:7") or the flags
// ("5:a0" attachment, "2:c1" copy, "10:b1" before).
std::vector<std::string> Actions(const Filter& filter) {
    std::vector<std::string> out;
    for (std::int32_t i = 0; i < filter.ActionCount(); ++i) {
        const Action* action = filter.ActionAt(i);
        std::string text = std::to_string(action->GetKind());
        switch (action->GetKind()) {
            case kActionMarkMessage:
                text += ":" + std::to_string(action->GetMarkState());
                break;
            case kActionVacation:
                text += ":" + std::to_string(action->GetDays());
                break;
            case kActionForward:
                text += std::string(":a") + (action->GetAttachment() ? "1" : "0");
                break;
            case kActionFileIntoCopy:
                text += std::string(":c") + (action->GetCopy() ? "1" : "0");
                break;
            case kActionTagSubject:
                text += std::string(":b") + (action->GetBefore() ? "1" : "0");
                break;
            default:
                break;
        }
        out.push_back(text);
    }
    return out;
}

// The sixteen templates: the filter each builds, and the vacation naming rule.
TEST(FilterWizardTables, Templates) {
    struct Case {
        std::uint32_t text;
        std::vector<std::string> conditions;
        std::vector<std::string> actions;
    };
    const Case cases[] = {
        {32902, {"6 2 0 1 "}, {"1"}},
        {32903, {"1 3 0 1 "}, {"1"}},
        {32904, {"2 2 0 1 "}, {"1"}},
        {32905, {"6 2 0 1 "}, {"13:2"}},
        {32906, {"6 2 0 1 "}, {"3"}},
        {32907, {"1 3 0 1 "}, {"3"}},
        {32908, {"6 2 0 1 "}, {"5:a0"}},
        {32909, {"1 3 0 1 "}, {"5:a0"}},
        {32910, {"6 2 0 1 "}, {"13:0"}},
        {32911, {"1 3 0 1 "}, {"13:0"}},
        {32983, {}, {"6:7"}},
        {32912, {"6 2 0 1 "}, {"6:7"}},
        {32914, {}, {}},
        {32915, {}, {}},
    };
    std::size_t seen = 0;
    for (const FilterTemplateRow& row : kFilterTemplateTable) {
        SCOPED_TRACE(row.text);
        if (row.heading) {
            EXPECT_EQ(BuildTemplateFilter(row.text, true), nullptr);
            continue;
        }
        const auto c = std::find_if(std::begin(cases), std::end(cases),
                                    [&](const Case& k) { return k.text == row.text; });
        ASSERT_NE(c, std::end(cases));
        ++seen;
        for (const bool vacationFree : {true, false}) {
            const std::unique_ptr<Filter> filter = BuildTemplateFilter(row.text, vacationFree);
            ASSERT_NE(filter, nullptr);
            EXPECT_EQ(Conditions(*filter), c->conditions);
            EXPECT_EQ(Actions(*filter), c->actions);
            EXPECT_EQ(filter->GetMode(), kModeAllOf);
            EXPECT_EQ(filter->GetId(), 0);
            EXPECT_TRUE(filter->IsEnabled());
            const bool vacation = row.text == 32983 || row.text == 32912;
            const bool blank = row.text == 32914 || row.text == 32915;
            const std::string name = blank                      ? "New Filter"
                                     : vacation && vacationFree ? "ASYNC_WM_VACATION"
                                                                : LanguageText(row.text);
            EXPECT_EQ(std::string(filter->GetName()), name);
        }
    }
    EXPECT_EQ(seen, std::size(cases));
    EXPECT_EQ(BuildTemplateFilter(12345, true), nullptr);
}

// Kind rows: what checking adds, what unchecking removes (every condition of the field whatever
// its operator; for the two mark rows only their own states) and which rows a filter checks.
TEST(FilterWizardTables, KindRows) {
    Filter filter;
    for (const ConditionKindRow& row : kConditionKindTable) {
        ASSERT_TRUE(AddConditionOfField(&filter, row.field));
    }
    EXPECT_FALSE(AddConditionOfField(&filter, kFieldContentType));  // no row
    EXPECT_EQ(Conditions(filter),
              (std::vector<std::string>{"1 3 0 1 ", "6 2 0 1 ", "5 2 0 1 ", "2 2 0 1 ", "3 2 0 1 ",
                                        "7 3 0 1 ", "8 3 0 6 ", "9 3 0 8 ", "13 3 0 1 "}));
    EXPECT_EQ(CheckedConditionRows(filter), std::vector<bool>(9, true));
    ASSERT_EQ(filter.AddCondition(kFieldSubject, kDirectiveHeader, NotAndOperator(1, kOperatorIs), "x"), 0);
    RemoveConditionsOfField(&filter, kFieldSubject);
    EXPECT_EQ(filter.TestCount(), 8);
    EXPECT_FALSE(CheckedConditionRows(filter)[0]);

    Filter actions;
    for (int row = 0; row < static_cast<int>(kActionKindTable.size()); ++row) {
        ASSERT_TRUE(AddActionOfRow(&actions, row));
    }
    EXPECT_FALSE(AddActionOfRow(&actions, 10));
    EXPECT_EQ(Actions(actions),
              (std::vector<std::string>{"1", "13:0", "13:2", "3", "9", "2:c1", "5:a0", "4", "6:7", "10:b1"}));
    EXPECT_EQ(CheckedActionRows(actions), std::vector<bool>(10, true));
    ASSERT_EQ(actions.AddMarkMessageAction("unread"), 0);
    ASSERT_EQ(actions.AddMarkMessageAction("none"), 0);
    ASSERT_EQ(actions.AddMarkMessageAction("completed"), 0);
    RemoveActionsOfRow(&actions, 1);  // read and unread go; the flag marks stay
    EXPECT_EQ(Actions(actions), (std::vector<std::string>{"1", "13:2", "3", "9", "2:c1", "5:a0", "4", "6:7",
                                                          "10:b1", "13:4", "13:3"}));
    EXPECT_FALSE(CheckedActionRows(actions)[1]);
    EXPECT_TRUE(CheckedActionRows(actions)[2]);
    RemoveActionsOfRow(&actions, 2);
    EXPECT_EQ(Actions(actions),
              (std::vector<std::string>{"1", "3", "9", "2:c1", "5:a0", "4", "6:7", "10:b1"}));
    ASSERT_EQ(actions.AddRejectAction("no"), 0);
    EXPECT_EQ(ActionKindRowOf(*actions.ActionAt(8)), -1);  // a kind without a row checks nothing
}

// One wizard run: the pages on this thread, the scripted user on another.
class FilterWizardTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = ui::SetMessageBoxPolicy([this](const ui::MessageBoxRequest& box) {
            std::lock_guard guard(lock_);
            boxes_.push_back(win32::Utf16ToUtf8(box.text));
            shown_.notify_all();
            return IDOK;
        });
    }
    void TearDown() override { ui::SetMessageBoxPolicy(previous_); }

    // Runs `modal` here while `user` works on another thread.
    INT_PTR Run(const std::function<INT_PTR()>& modal, const std::function<void()>& user) {
        std::thread worker([&] {
            user();
            // A script that went wrong leaves pages open: cancelled, so that the run ends.
            for (int round = 0; round < 8; ++round) {
                for (const int idd : {254, 255, 256, 257}) {
                    if (const HWND left = ui::test::WaitForDialog(idd, 1ms)) {
                        ADD_FAILURE() << "page " << idd << " left open";
                        (void)ui::test::PressButton(left, IDCANCEL);
                        (void)ui::test::WaitForWindowGone(left, 1s);
                    }
                }
            }
        });
        const INT_PTR result = modal();
        worker.join();
        return result;
    }

    static HWND Page(int idd) {
        HWND page = ui::test::WaitForDialog(idd, 10s);
        EXPECT_NE(page, nullptr) << "page " << idd << " did not show";
        return page;
    }
    // A button press that opens or ends a page: waited for through the next page or the end.
    static void Press(HWND page, int id) { EXPECT_TRUE(ui::test::PressButton(page, id)) << id; }
    static void Gone(HWND page) { EXPECT_TRUE(ui::test::WaitForWindowGone(page, 10s)); }
    // A click on a kind row's box, handled before this returns.
    static void Tick(HWND page, int row) {
        SendMessageW(page, kWizardListClick, FilterWizardPage::kKindList,
                     MAKELPARAM(row, CCheckListCtrl::kClickBox));
    }
    static void Command(HWND page, int row, int command) {
        SendMessageW(page, kWizardRowCommand, MAKEWPARAM(row, 0), command);
    }
    static void SelectTemplate(HWND page, int row) {
        const HWND list = GetDlgItem(page, CFiltersTmplDlg::kTemplateList);
        SendMessageW(list, LB_SETCURSEL, static_cast<WPARAM>(row), 0);
        SendMessageW(page, WM_COMMAND, MAKEWPARAM(CFiltersTmplDlg::kTemplateList, LBN_SELCHANGE),
                     reinterpret_cast<LPARAM>(list));
    }
    static void SelectMode(HWND page, int entry) {
        const HWND combo = GetDlgItem(page, FilterWizardPage::kMatchMode);
        SendMessageW(combo, CB_SETCURSEL, static_cast<WPARAM>(entry), 0);
        SendMessageW(page, WM_COMMAND, MAKEWPARAM(FilterWizardPage::kMatchMode, CBN_SELCHANGE),
                     reinterpret_cast<LPARAM>(combo));
    }
    // The kind rows' boxes, as "1" and "0".
    static std::string Boxes(HWND page) {
        const HWND list = GetDlgItem(page, FilterWizardPage::kKindList);
        std::string boxes;
        for (int row = 0; row < static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)); ++row) {
            const auto state = static_cast<UINT>(
                SendMessageW(list, LVM_GETITEMSTATE, static_cast<WPARAM>(row), LVIS_STATEIMAGEMASK));
            boxes += (state & LVIS_STATEIMAGEMASK) == INDEXTOSTATEIMAGEMASK(2) ? "1" : "0";
        }
        return boxes;
    }
    // The description's rows as shown.
    static std::vector<std::string> Description(HWND page) {
        const HWND list = GetDlgItem(page, FilterWizardPage::kDescription);
        std::vector<std::string> rows;
        for (int row = 0; row < static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)); ++row) {
            std::u16string buffer(1024, u'\0');
            LVITEMW item{};
            item.iSubItem = 1;
            item.pszText = reinterpret_cast<LPWSTR>(buffer.data());
            item.cchTextMax = 1024;
            const auto length = SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row),
                                             reinterpret_cast<LPARAM>(&item));
            buffer.resize(static_cast<std::size_t>(std::max<LRESULT>(length, 0)));
            rows.push_back(win32::Utf16ToUtf8(PlainRowText(buffer)));
        }
        return rows;
    }
    std::vector<std::string> Boxes() {
        std::lock_guard guard(lock_);
        return boxes_;
    }
    // Waits (bounded) until `count` message boxes have shown.
    void WaitForBoxes(std::size_t count) {
        std::unique_lock guard(lock_);
        EXPECT_TRUE(shown_.wait_for(guard, 10s, [&] { return boxes_.size() >= count; })) << count;
    }
    // Waits (bounded) until the page's text control shows `text`.
    static void WaitForText(HWND page, int id, const std::string& text) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        std::u16string shown;
        while (ui::test::ReadText(page, id, &shown) && win32::Utf16ToUtf8(shown) != text &&
               std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(win32::Utf16ToUtf8(shown), text);
    }

    std::mutex lock_;
    std::condition_variable shown_;
    std::vector<std::string> boxes_;
    ui::MessageBoxPolicy previous_;
};

// A complete filter: Subject contains "alpha", moved to /Projects/Alpha.
std::unique_ptr<Filter> Complete() {
    auto filter = std::make_unique<Filter>(5);
    filter->SetName("Alpha");
    filter->SetMode(kModeAllOf);
    EXPECT_EQ(
        filter->AddCondition(kFieldSubject, kDirectiveHeader, NotAndOperator(0, kOperatorContains), "alpha"),
        0);
    EXPECT_EQ(filter->AddAction(kActionFileInto, "/Projects/Alpha", false), 0);
    return filter;
}

// The blank template without conditions: Finish disabled and the description only its heading;
// Next opens the actions page at once, a ticked Trash row, Finish, a name on the finish page and
// Finish there: every page hands the filter back to the one before.
TEST_F(FilterWizardTest, NoConditionsTemplateToFinish) {
    FilterWizardContext context;
    CFiltersTmplDlg wizard(&context);
    const INT_PTR result =
        Run([&] { return wizard.DoModal(); },
            [&] {
                const HWND templates = Page(CFiltersTmplDlg::IDD);
                EXPECT_TRUE(ui::test::IsControlEnabled(templates, FilterWizardPage::kFinish));
                SelectTemplate(templates, 13);  // a heading: the next row is chosen
                EXPECT_FALSE(ui::test::IsControlEnabled(templates, FilterWizardPage::kFinish));
                EXPECT_EQ(Description(templates), std::vector<std::string>{LanguageText(kTextFilterHeading)});
                SelectTemplate(templates, 15);
                Press(templates, FilterWizardPage::kNext);
                const HWND actions = Page(CFiltersActionsDlg::IDD);
                EXPECT_EQ(Boxes(actions), "0000000000");
                Tick(actions, 3);
                EXPECT_EQ(Boxes(actions), "0001000000");
                Press(actions, FilterWizardPage::kFinish);
                const HWND finish = Page(CFiltersFinishDlg::IDD);
                EXPECT_TRUE(ui::test::TypeText(finish, CFiltersFinishDlg::kName, u"Bin all"));
                Press(finish, FilterWizardPage::kFinish);
                Gone(templates);
            });
    EXPECT_EQ(result, IDOK);
    EXPECT_EQ(context.noConditions, 1);
    ASSERT_NE(wizard.WorkingFilter(), nullptr);
    EXPECT_EQ(std::string(wizard.WorkingFilter()->GetName()), "Bin all");
    EXPECT_EQ(Conditions(*wizard.WorkingFilter()), std::vector<std::string>{});
    EXPECT_EQ(Actions(*wizard.WorkingFilter()), std::vector<std::string>{"3"});
}

// Back on the actions page of the template without conditions opens a new templates page and
// cancels the actions page: the first page keeps the template's blank filter.
TEST_F(FilterWizardTest, BackFromActionsWithoutConditions) {
    FilterWizardContext context;
    CFiltersTmplDlg wizard(&context);
    const INT_PTR result = Run([&] { return wizard.DoModal(); },
                               [&] {
                                   const HWND templates = Page(CFiltersTmplDlg::IDD);
                                   SelectTemplate(templates, 15);
                                   Press(templates, FilterWizardPage::kNext);
                                   const HWND actions = Page(CFiltersActionsDlg::IDD);
                                   Tick(actions, 4);
                                   Press(actions, FilterWizardPage::kBack);
                                   const HWND again = Page(CFiltersTmplDlg::IDD);
                                   EXPECT_NE(again, templates);
                                   Press(again, IDCANCEL);
                                   Gone(templates);
                               });
    EXPECT_EQ(result, IDOK);
    ASSERT_NE(wizard.WorkingFilter(), nullptr);
    EXPECT_EQ(std::string(wizard.WorkingFilter()->GetName()), "New Filter");
    EXPECT_EQ(wizard.WorkingFilter()->ActionCount(), 0);
}

// Finish on the templates page checks the template's filter as a finish does: the first template
// (its sender still to be given) is incomplete, so the check's message shows and the page stays.
TEST_F(FilterWizardTest, FinishFromTemplatesChecksTheFilter) {
    FilterWizardContext context;
    CFiltersTmplDlg wizard(&context);
    const INT_PTR result =
        Run([&] { return wizard.DoModal(); },
            [&] {
                const HWND templates = Page(CFiltersTmplDlg::IDD);
                EXPECT_TRUE(ui::test::IsControlEnabled(templates, FilterWizardPage::kFinish));
                Press(templates, FilterWizardPage::kFinish);
                WaitForBoxes(1);
                EXPECT_EQ(ui::test::WaitForDialog(CFiltersFinishDlg::IDD, 50ms), nullptr);
                EXPECT_EQ(ui::test::WaitForDialog(CFiltersTmplDlg::IDD, 1s), templates);
                Press(templates, IDCANCEL);
                Gone(templates);
            });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(Boxes().size(), 1u);
}

// Back on the conditions page of a run started from the templates cancels that page and opens a
// new templates page; the first page keeps the template's filter as it was when it moved on.
TEST_F(FilterWizardTest, BackFromConditionsToTemplates) {
    FilterWizardContext context;
    CFiltersTmplDlg wizard(&context);
    const INT_PTR result =
        Run([&] { return wizard.DoModal(); },
            [&] {
                const HWND templates = Page(CFiltersTmplDlg::IDD);
                SelectTemplate(templates, 2);  // 32903: by subject, moved
                Press(templates, FilterWizardPage::kNext);
                const HWND conditions = Page(CFiltersConditionsDlg::IDD);
                EXPECT_TRUE(ui::test::IsControlEnabled(conditions, FilterWizardPage::kBack));
                SelectMode(conditions, 1);
                Press(conditions, FilterWizardPage::kBack);
                const HWND again = Page(CFiltersTmplDlg::IDD);
                EXPECT_NE(again, templates);
                Press(again, IDCANCEL);
                Gone(templates);
            });
    EXPECT_EQ(result, IDOK);
    ASSERT_NE(wizard.WorkingFilter(), nullptr);
    EXPECT_EQ(wizard.WorkingFilter()->GetMode(), kModeAllOf);
    EXPECT_EQ(Conditions(*wizard.WorkingFilter()), std::vector<std::string>{"1 3 0 1 "});
    EXPECT_EQ(Actions(*wizard.WorkingFilter()), std::vector<std::string>{"1"});
}

// Back on the finish page opens a new actions page (the finish page ending with OK); what is
// changed there and finished again reaches the caller.
TEST_F(FilterWizardTest, BackFromFinishToActions) {
    FilterWizardContext context;
    const std::unique_ptr<Filter> edited = Complete();
    CFiltersConditionsDlg page(edited.get(), 0, &context);
    const INT_PTR result = Run([&] { return page.DoModal(); },
                               [&] {
                                   const HWND conditions = Page(CFiltersConditionsDlg::IDD);
                                   Press(conditions, FilterWizardPage::kFinish);
                                   const HWND finish = Page(CFiltersFinishDlg::IDD);
                                   Press(finish, FilterWizardPage::kBack);
                                   const HWND actions = Page(CFiltersActionsDlg::IDD);
                                   EXPECT_EQ(Boxes(actions), "1000000000");
                                   Tick(actions, 3);
                                   Press(actions, FilterWizardPage::kFinish);
                                   const HWND again = Page(CFiltersFinishDlg::IDD);
                                   EXPECT_NE(again, finish);
                                   Press(again, FilterWizardPage::kFinish);
                                   Gone(conditions);
                               });
    EXPECT_EQ(result, IDOK);
    ASSERT_NE(page.WorkingFilter(), nullptr);
    const std::vector<std::string> actions = Actions(*page.WorkingFilter());
    EXPECT_EQ(actions.size(), 2u);
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "3"), 1);
    EXPECT_EQ(Conditions(*page.WorkingFilter()), std::vector<std::string>{"1 3 0 1 alpha"});
}

// Editing (not started from the templates): Back disabled on the conditions page, Finish enabled
// for a complete filter; Next, Back to a new conditions page whose match-mode change and the
// finish there reach the caller (what is made after going back is not lost).
TEST_F(FilterWizardTest, EditKeepsWhatIsMadeAfterGoingBack) {
    FilterWizardContext context;
    const std::unique_ptr<Filter> edited = Complete();
    CFiltersConditionsDlg page(edited.get(), 0, &context);
    const INT_PTR result =
        Run([&] { return page.DoModal(); },
            [&] {
                const HWND conditions = Page(CFiltersConditionsDlg::IDD);
                EXPECT_FALSE(ui::test::IsControlEnabled(conditions, FilterWizardPage::kBack));
                EXPECT_TRUE(ui::test::IsControlEnabled(conditions, FilterWizardPage::kFinish));
                EXPECT_EQ(Boxes(conditions), "100000000");
                Press(conditions, FilterWizardPage::kNext);
                const HWND actions = Page(CFiltersActionsDlg::IDD);
                EXPECT_EQ(Boxes(actions), "1000000000");
                Press(actions, FilterWizardPage::kBack);
                const HWND again = Page(CFiltersConditionsDlg::IDD);
                SelectMode(again, 1);
                Press(again, FilterWizardPage::kFinish);
                const HWND finish = Page(CFiltersFinishDlg::IDD);
                Press(finish, FilterWizardPage::kFinish);
                Gone(conditions);
            });
    EXPECT_EQ(result, IDOK);
    ASSERT_NE(page.WorkingFilter(), nullptr);
    EXPECT_EQ(page.WorkingFilter()->GetMode(), kModeAnyOf);
    EXPECT_EQ(page.WorkingFilter()->GetId(), 5);
    EXPECT_EQ(Conditions(*page.WorkingFilter()), std::vector<std::string>{"1 3 0 1 alpha"});
}

// The conditions page: Finish disabled for an incomplete filter; a refused Next shows the
// check's message and stays; the row command adds another Subject condition; unchecking the
// Subject row removes every Subject condition, the edited one too; the remove command takes the
// row's condition.
TEST_F(FilterWizardTest, ConditionRowsAndCommands) {
    FilterWizardContext context;
    Filter filter(3);
    filter.SetName("Rows");
    ASSERT_EQ(filter.AddCondition(kFieldSubject, kDirectiveHeader, NotAndOperator(1, kOperatorIs), "b"), 0);
    ASSERT_EQ(filter.AddCondition(kFieldFrom, kDirectiveAddress, NotAndOperator(0, kOperatorContains), "c"),
              0);
    ASSERT_EQ(filter.AddCondition(kFieldBody, kDirectiveHeader, NotAndOperator(0, kOperatorContains), "d"),
              0);
    CFiltersConditionsDlg page(&filter, 0, &context);
    const INT_PTR result =
        Run([&] { return page.DoModal(); },
            [&] {
                const HWND conditions = Page(CFiltersConditionsDlg::IDD);
                EXPECT_FALSE(ui::test::IsControlEnabled(conditions, FilterWizardPage::kFinish));
                Command(conditions, 1, 1);  // another Subject condition, empty
                EXPECT_EQ(Description(conditions).size(), 5u);
                EXPECT_EQ(Boxes(conditions), "110001000");
                Press(conditions, FilterWizardPage::kNext);  // the empty one is refused
                WaitForBoxes(1);
                EXPECT_EQ(Page(CFiltersConditionsDlg::IDD), conditions);
                Tick(conditions, 0);
                EXPECT_EQ(Boxes(conditions), "010001000");
                Command(conditions, 2, 2);  // the Body condition goes
                EXPECT_EQ(Boxes(conditions), "010000000");
                Tick(conditions, 6);
                EXPECT_EQ(Boxes(conditions), "010000100");
                Press(conditions, IDCANCEL);
                Gone(conditions);
            });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(Boxes(), std::vector<std::string>{LanguageText(32960)});
    EXPECT_EQ(Conditions(*page.WorkingFilter()), (std::vector<std::string>{"6 2 0 1 c", "8 3 0 6 "}));
    EXPECT_EQ(Conditions(filter).size(), 3u) << "the caller's filter is not the page's";
}

// The actions page: the two mark rows apart (unchecking the read row keeps the flag marks), the
// row command adds another action of the row's kind (a flag mark through the flag row), the
// remove command takes the row's action.
TEST_F(FilterWizardTest, ActionRowsAndCommands) {
    FilterWizardContext context;
    Filter filter(3);
    filter.SetName("Marks");
    ASSERT_EQ(filter.AddMarkMessageAction("unread"), 0);
    ASSERT_EQ(filter.AddMarkMessageAction("flagged"), 0);
    ASSERT_EQ(filter.AddMarkMessageAction("none"), 0);
    CFiltersActionsDlg page(&filter, 0, &context);
    const INT_PTR result = Run([&] { return page.DoModal(); },
                               [&] {
                                   const HWND actions = Page(CFiltersActionsDlg::IDD);
                                   EXPECT_TRUE(ui::test::IsControlEnabled(actions, FilterWizardPage::kBack));
                                   EXPECT_EQ(Boxes(actions), "0110000000");
                                   Tick(actions, 1);
                                   EXPECT_EQ(Boxes(actions), "0010000000");
                                   Command(actions, 2, 1);  // rows: heading, flagged, none
                                   Command(actions, 1, 2);
                                   Tick(actions, 9);
                                   EXPECT_EQ(Boxes(actions), "0010000001");
                                   Press(actions, IDCANCEL);
                                   Gone(actions);
                               });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(Actions(*page.WorkingFilter()), (std::vector<std::string>{"13:4", "13:2", "10:b1"}));
}

// The finish page: the vacation filter shown by its display name and not to be renamed; a rename
// by letter case only keeps the name; another name is taken; the enabled box.
TEST_F(FilterWizardTest, FinishPageNames) {
    struct Case {
        const char* name;
        int started;
        std::u16string typed;  // empty: nothing typed
        bool nameEnabled;
        std::string shown;
        std::string finished;
    };
    const Case cases[] = {
        {"ASYNC_WM_VACATION", 0, u"", false, "Vacation reply", "ASYNC_WM_VACATION"},
        {"async_wm_vacation", 1, u"", true, "Vacation reply", "async_wm_vacation"},
        {"Alpha", 0, u"ALPHA", true, "Alpha", "Alpha"},
        {"Alpha", 0, u"Beta", true, "Alpha", "Beta"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + std::string(" ") + std::to_string(c.started));
        FilterWizardContext context;
        std::unique_ptr<Filter> filter = Complete();
        filter->SetName(c.name);
        CFiltersFinishDlg page(filter.get(), c.started, &context);
        const INT_PTR result =
            Run([&] { return page.DoModal(); },
                [&] {
                    const HWND finish = Page(CFiltersFinishDlg::IDD);
                    std::u16string shown;
                    EXPECT_TRUE(ui::test::ReadText(finish, CFiltersFinishDlg::kName, &shown));
                    EXPECT_EQ(win32::Utf16ToUtf8(shown), c.shown);
                    EXPECT_EQ(ui::test::IsControlEnabled(finish, CFiltersFinishDlg::kName), c.nameEnabled);
                    EXPECT_TRUE(ui::test::IsChecked(finish, CFiltersFinishDlg::kEnabled));
                    EXPECT_TRUE(ui::test::PressButton(finish, CFiltersFinishDlg::kEnabled));
                    if (!c.typed.empty()) {
                        EXPECT_TRUE(ui::test::TypeText(finish, CFiltersFinishDlg::kName, c.typed));
                    }
                    Press(finish, FilterWizardPage::kFinish);
                    Gone(finish);
                });
        EXPECT_EQ(result, IDOK);
        EXPECT_EQ(std::string(page.WorkingFilter()->GetName()), c.finished);
        EXPECT_FALSE(page.WorkingFilter()->IsEnabled());
    }
}

// The run-now folder: a picked folder names the check box and is kept when the picker is
// cancelled later; Finish with an owner whose save fails shows the owner's message and stays.
TEST_F(FilterWizardTest, FinishPageFolderAndFailedSave) {
    outlook::StandIn host(outlook::StandInOptions{});
    SSFiltersDlg owner(nullptr, host.Application());
    FilterWizardContext& context = owner.WizardContext();
    const std::unique_ptr<Filter> filter = Complete();
    filter->SetId(0);
    CFiltersFinishDlg page(filter.get(), 1, &context);
    const INT_PTR result =
        Run([&] { return page.DoModal(); },
            [&] {
                const HWND finish = Page(CFiltersFinishDlg::IDD);
                std::u16string text;
                EXPECT_TRUE(ui::test::ReadText(finish, CFiltersFinishDlg::kRunNow, &text));
                EXPECT_EQ(win32::Utf16ToUtf8(text), LanguageText(kTextRunNowOn, "Inbox"));
                host.AnswerFolderPicker(outlook::StandInPickedFolder{u"", u"\\\\Sorvan\\Projects\\Alpha"});
                Press(finish, CFiltersFinishDlg::kChooseFolder);
                const std::string named = LanguageText(kTextRunNowOn, "/Projects/Alpha");
                WaitForText(finish, CFiltersFinishDlg::kRunNow, named);
                host.AnswerFolderPicker(std::nullopt);
                Press(finish, CFiltersFinishDlg::kChooseFolder);
                Press(finish, CFiltersFinishDlg::kRunNow);
                Press(finish, FilterWizardPage::kFinish);  // no server: refused
                WaitForBoxes(1);
                EXPECT_TRUE(ui::test::ReadText(finish, CFiltersFinishDlg::kRunNow, &text));
                EXPECT_EQ(win32::Utf16ToUtf8(text), named);
                Press(finish, IDCANCEL);
                Gone(finish);
            });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(page.Folder(), u"/Projects/Alpha");
    const std::vector<std::string> boxes = Boxes();
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back(), LanguageText(kTextFiltersSaveFailed));
}

}  // namespace
}  // namespace sorvan
