// The rule editor run modally on the test's thread and worked by the scripted user from a thread
// of its own: the page flow as a table (which page each Next, Back and Finish leads to, the
// buttons each page leaves enabled, the messages of a refused step), and a description drawn
// again when its page is shown.
#include "mapi/serverrules/rules_editor_dlg.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "mapi/managepermissions/dialog_texts.h"
#include "mapi/serverrules/link_dialogs.h"
#include "platform/ui/message_box.h"
#include "platform/ui/rich_edit.h"
#include "platform/ui/testing/user.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using namespace std::chrono_literals;

// Message boxes as "caption|text", answered OK; the user's thread waits for them.
class Boxes {
public:
    Boxes() {
        previous_ = ui::SetMessageBoxPolicy([this](const ui::MessageBoxRequest& request) {
            std::lock_guard guard(lock_);
            shown_.push_back(win32::Utf16ToUtf8(request.caption) + "|" + win32::Utf16ToUtf8(request.text));
            changed_.notify_all();
            return IDOK;
        });
    }
    ~Boxes() { ui::SetMessageBoxPolicy(previous_); }

    std::size_t Count() {
        std::lock_guard guard(lock_);
        return shown_.size();
    }
    // Box `index` once it was shown; empty when it was not within the wait.
    std::string WaitFor(std::size_t index) {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, 20s, [this, index] { return shown_.size() > index; });
        return shown_.size() > index ? shown_[index] : std::string();
    }
    std::vector<std::string> All() {
        std::lock_guard guard(lock_);
        return shown_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> shown_;
    ui::MessageBoxPolicy previous_;
};

std::string Box(std::uint32_t caption, std::uint32_t text) {
    return win32::Utf16ToUtf8(DialogText(caption)) + "|" + win32::Utf16ToUtf8(DialogText(text));
}

// Runs the editor on `rule` here while `user` works it with the editor's window.
INT_PTR RunEditor(ServerRule& rule, const std::function<void(HWND)>& user) {
    CRulesEditorDlg editor(rule);
    std::thread person([&user] {
        const HWND window = ui::test::WaitForDialog(static_cast<int>(CRulesEditorDlg::IDD), 20s);
        ASSERT_NE(window, nullptr);
        user(window);
        if (!ui::test::WaitForWindowGone(window, 10s)) {
            ADD_FAILURE() << "the editor stayed open";
            (void)ui::test::PressButton(window, IDCANCEL);
        }
    });
    const INT_PTR result = editor.DoModal();
    person.join();
    return result;
}

// The text of a page's rich edit control, asked of its thread.
std::u16string Description(HWND page, int id) {
    const HWND control = GetDlgItem(page, id);
    const auto length = static_cast<std::size_t>(SendMessageW(control, WM_GETTEXTLENGTH, 0, 0));
    std::u16string text(length + 1, u'\0');
    const auto copied = static_cast<std::size_t>(
        SendMessageW(control, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data())));
    text.resize(std::min(copied, length));
    return text;
}

constexpr UINT kPages[] = {CConditionsDlg::IDD, CActionsDlg::IDD, CFinishRuleDlg::IDD};

// The buttons enabled on each page: Back, Next, Finish.
std::string Buttons(HWND editor) {
    std::string out;
    for (const int id : {CRulesEditorDlg::kBack, CRulesEditorDlg::kNext, static_cast<int>(IDOK)}) {
        out += ui::test::IsControlEnabled(editor, id) ? '1' : '0';
    }
    return out;
}

// The one page visible, 0 when there is not exactly one.
UINT VisiblePage() {
    UINT visible = 0;
    for (const UINT page : kPages) {
        if (ui::FindDialog(static_cast<int>(page)) != nullptr) {
            if (visible != 0) {
                return 0;
            }
            visible = page;
        }
    }
    return visible;
}

enum class Press { kNext, kBack, kFinish, kCancel };

struct Step {
    Press press;
    // The name typed on the name page before the press (null: none typed).
    const char16_t* name = nullptr;
    // Whether the button takes the press (a disabled one does not).
    bool taken = true;
    // The message box the press shows (0 for none), then the page shown after it.
    std::uint32_t box = 0;
    UINT page = 0;
};

int ButtonOf(Press press) {
    switch (press) {
        case Press::kNext:
            return CRulesEditorDlg::kNext;
        case Press::kBack:
            return CRulesEditorDlg::kBack;
        case Press::kFinish:
            return IDOK;
        case Press::kCancel:
            break;
    }
    return IDCANCEL;
}

std::uint32_t CaptionOf(std::uint32_t box) {
    switch (box) {
        case kTextLinksUnfilled:
            return kTextLinksUnfilledCaption;
        case kTextNoActions:
            return kTextNoActionsCaption;
        case kTextNoRuleName:
            return kTextNoRuleNameCaption;
        default:
            return kTextRuleInvalidCaption;
    }
}

std::unique_ptr<RuleCondition> Condition(std::int32_t type, const char16_t* value, bool given) {
    auto condition = std::make_unique<RuleCondition>(type);
    if (value != nullptr) {
        condition->SetParameterText(1, 0, value);
    }
    condition->ParameterAt(1)->SetGiven(given);
    return condition;
}

TEST(RulesEditorTest, PageFlowWithItsMessages) {
    struct Case {
        const char* title;
        std::function<void(ServerRule&)> make;
        std::vector<Step> steps;  // the last ends the editor
        INT_PTR result;
    };
    using P = Press;
    constexpr UINT kC = CConditionsDlg::IDD;
    constexpr UINT kA = CActionsDlg::IDD;
    constexpr UINT kN = CFinishRuleDlg::IDD;
    const std::vector<Case> cases = {
        {"a condition without its value stays; Back and Finish are off on the first page",
         [](ServerRule& rule) { rule.AppendCondition(Condition(1, nullptr, false)); },
         {{P::kNext, nullptr, true, kTextLinksUnfilled, kC},
          {P::kBack, nullptr, false, 0, kC},
          {P::kFinish, nullptr, false, 0, kC},
          {P::kCancel}},
         IDCANCEL},
        {"no conditions pass; no action stays; Back returns",
         [](ServerRule&) {},
         {{P::kNext, nullptr, true, 0, kA},
          {P::kNext, nullptr, true, kTextNoActions, kA},
          {P::kBack, nullptr, true, 0, kC},
          {P::kNext, nullptr, true, 0, kA},
          {P::kCancel}},
         IDCANCEL},
        {"an action without its address stays",
         [](ServerRule& rule) { rule.AppendAction(std::make_unique<RuleAction>(4)); },
         {{P::kNext, nullptr, true, 0, kA}, {P::kNext, nullptr, true, kTextLinksUnfilled, kA}, {P::kCancel}},
         IDCANCEL},
        {"a complete rule walks to the name page and back; an empty name stays; a name finishes",
         [](ServerRule& rule) {
             rule.AppendCondition(Condition(1, u"offer", true));
             rule.AppendAction(std::make_unique<RuleAction>(3));
         },
         {{P::kNext, nullptr, true, 0, kA},
          {P::kNext, nullptr, true, 0, kN},
          {P::kNext, nullptr, false, 0, kN},
          {P::kBack, nullptr, true, 0, kA},
          {P::kNext, nullptr, true, 0, kN},
          {P::kFinish, u"", true, kTextNoRuleName, kN},
          {P::kFinish, u"Offers"}},
         IDOK},
        {"a rule that does not make a valid filter stays on the name page",
         [](ServerRule& rule) {
             rule.AppendCondition(Condition(8, u"abc", true));  // not a size
             rule.AppendAction(std::make_unique<RuleAction>(3));
         },
         {{P::kNext, nullptr, true, 0, kA},
          {P::kNext, nullptr, true, 0, kN},
          {P::kFinish, nullptr, true, kTextRuleInvalid, kN},
          {P::kCancel}},
         IDCANCEL},
        {"a value whose text is not in its line has no link, and Next does not count it",
         [](ServerRule& rule) {
             rule.AppendCondition(Condition(1, u"", false));
             rule.AppendAction(std::make_unique<RuleAction>(9));
         },
         {{P::kNext, nullptr, true, 0, kA}, {P::kNext, nullptr, true, 0, kN}, {P::kCancel}},
         IDCANCEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        Boxes boxes;
        ServerRule rule(u"rule", u"0", true, 1);
        c.make(rule);
        std::vector<std::string> expected;
        const INT_PTR result = RunEditor(rule, [&](HWND editor) {
            ASSERT_NE(ui::test::WaitForDialog(static_cast<int>(kC), 10s), nullptr);
            EXPECT_EQ(Buttons(editor), "010");
            for (const Step& step : c.steps) {
                if (step.name != nullptr) {
                    ASSERT_TRUE(ui::test::TypeText(ui::FindDialog(static_cast<int>(kN)),
                                                   CFinishRuleDlg::kName, step.name));
                }
                const std::size_t before = boxes.Count();
                ASSERT_EQ(ui::test::PressButton(editor, ButtonOf(step.press)), step.taken);
                if (step.page == 0) {
                    break;  // the editor ends
                }
                if (step.box != 0) {
                    expected.push_back(Box(CaptionOf(step.box), step.box));
                    EXPECT_EQ(boxes.WaitFor(before), expected.back());
                } else if (step.taken) {
                    EXPECT_NE(ui::test::WaitForDialog(static_cast<int>(step.page), 10s), nullptr);
                }
                EXPECT_EQ(VisiblePage(), step.page);
                EXPECT_EQ(Buttons(editor), step.page == kC ? "010" : step.page == kA ? "110" : "101");
                if (step.press == P::kNext && step.page == kN && step.box == 0) {
                    EXPECT_EQ(ui::test::FocusedControl(editor), IDOK);
                }
                if (step.press == P::kBack && step.taken && step.page == kC) {
                    EXPECT_EQ(ui::test::FocusedControl(editor), CRulesEditorDlg::kNext);
                }
            }
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(boxes.All(), expected);
        if (result == IDOK) {
            EXPECT_EQ(rule.Name(), u"Offers");
            EXPECT_TRUE(rule.IsEdited());  // renamed
        }
    }
}

// A value changed on the name page shows on the conditions page once it is shown again: the
// page's description is drawn again, not kept from when the page was made.
TEST(RulesEditorTest, ShownPagesDrawTheRuleAgain) {
    Boxes boxes;
    ServerRule rule(u"rule", u"0", true, 1);
    rule.AppendCondition(Condition(1, u"offer", true));
    rule.AppendAction(std::make_unique<RuleAction>(3));
    const INT_PTR result = RunEditor(rule, [](HWND editor) {
        ASSERT_TRUE(ui::test::PressButton(editor, CRulesEditorDlg::kNext));
        ASSERT_TRUE(ui::test::PressButton(editor, CRulesEditorDlg::kNext));
        const HWND name = ui::test::WaitForDialog(static_cast<int>(CFinishRuleDlg::IDD), 10s);
        ASSERT_NE(name, nullptr);
        const std::u16string whole = Description(name, CFinishRuleDlg::kDescription);
        const auto at = whole.find(u"offer");
        ASSERT_NE(at, std::u16string::npos) << win32::Utf16ToUtf8(whole);
        EXPECT_EQ(whole.find(WCH_EMBEDDING), std::u16string::npos);  // no images on the name page
        // A click on the value's link opens the free-text dialog.
        POINTL point{};
        SendMessageW(GetDlgItem(name, CFinishRuleDlg::kDescription), EM_POSFROMCHAR,
                     reinterpret_cast<WPARAM>(&point), static_cast<LPARAM>(at));
        ASSERT_TRUE(PostMessageW(GetDlgItem(name, CFinishRuleDlg::kDescription), WM_LBUTTONDOWN, 0,
                                 MAKELPARAM(static_cast<WORD>(point.x), static_cast<WORD>(point.y))));
        const HWND value = ui::test::WaitForDialog(static_cast<int>(CLinkParameterDlg::IDD), 10s);
        ASSERT_NE(value, nullptr);
        ASSERT_TRUE(ui::test::TypeText(value, CLinkParameterDlg::kValue, u"deal"));
        ASSERT_TRUE(ui::test::PressButton(value, IDOK));
        ASSERT_TRUE(ui::test::WaitForWindowGone(value, 10s));
        ASSERT_TRUE(ui::test::PressButton(editor, CRulesEditorDlg::kBack));
        ASSERT_TRUE(ui::test::PressButton(editor, CRulesEditorDlg::kBack));
        const HWND conditions = ui::test::WaitForDialog(static_cast<int>(CConditionsDlg::IDD), 10s);
        ASSERT_NE(conditions, nullptr);
        const std::u16string shown = Description(conditions, CConditionsDlg::kDescription);
        EXPECT_NE(shown.find(std::u16string(1, WCH_EMBEDDING) + u" "), std::u16string::npos);  // images again
        EXPECT_NE(shown.find(u"deal"), std::u16string::npos) << win32::Utf16ToUtf8(shown);
        EXPECT_EQ(shown.find(u"offer"), std::u16string::npos);
        ASSERT_TRUE(ui::test::PressButton(editor, IDCANCEL));
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_TRUE(boxes.All().empty());
    EXPECT_EQ(rule.Condition(0)->ParameterTextAt(1, 0), u"deal");  // the caller's rule, changed in place
}

}  // namespace
}  // namespace sorvan
