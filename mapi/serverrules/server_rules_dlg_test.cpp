// The rules list dialog over a scripted back end, worked by the scripted user from a thread of
// its own: the locked rules' messages, the check box on a list sorted by name, delete and move
// renumbering, the saved script, a failed save answered No.
#include "mapi/serverrules/server_rules_dlg.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "lib/base/stream/string_stream.h"
#include "lib/filters/filter_set.h"
#include "lib/filters/testing/filter_set_generator.h"
#include "mapi/common/backend/fake_back_end.h"
#include "mapi/serverrules/rules_editor_dlg.h"
#include "platform/ui/list_controls.h"
#include "platform/ui/message_box.h"
#include "platform/ui/rich_edit.h"
#include "platform/ui/testing/user.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using namespace std::chrono_literals;
namespace wm = WMFilters;

std::string Script(bool onlyOne = false) {
    auto set = wm::FilterSet::Create("alice", "example.org");
    set->SetTrash(true);
    const auto add = [&set](std::int32_t id, const char* name, std::int32_t negation, std::int32_t op) {
        auto filter = std::make_unique<wm::Filter>(id);
        filter->SetName(name);
        EXPECT_EQ(filter->AddCondition(wm::kFieldSubject, wm::kDirectiveHeader,
                                       wm::NotAndOperator(negation, op), "x"),
                  0);
        EXPECT_EQ(filter->AddAction(wm::kActionTrash, nullptr, false), 0);
        EXPECT_EQ(set->AddFilter(filter, false), 0);
    };
    add(10, "delta", 0, wm::kOperatorContains);
    if (onlyOne) {
        return wm::testing::ScriptOf(*set);
    }
    add(11, "WM_Locked", 0, wm::kOperatorContains);
    add(12, "bravo", 1, wm::kOperatorIs);
    add(13, "charlie", 0, wm::kOperatorEndsWith);
    EXPECT_EQ(set->AddToBlacklist("spam@example.org"), 0);
    return wm::testing::ScriptOf(*set);
}

struct Server {
    FakeBackEnd* backEnd = FakeBackEnd::Create();
    std::string script;
    std::vector<std::string> saved;
    HRESULT writeResult = S_OK;

    explicit Server(bool onlyOne = false) : script(Script(onlyOne)) {
        backEnd->ScriptGetRules([this](IStream* stream) {
            ULONG written = 0;
            return stream->Write(script.data(), static_cast<ULONG>(script.size()), &written);
        });
        backEnd->ScriptSetRules([this](IStream* stream) {
            std::string text;
            char buffer[4096];
            ULONG read = 0;
            while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &read)) && read > 0) {
                text.append(buffer, read);
            }
            saved.push_back(text);
            return writeResult;
        });
    }
    ~Server() { backEnd->Release(); }
};

struct Outcome {
    INT_PTR result = 0;
    std::vector<std::string> boxes;  // the texts
};

Outcome RunRules(CServerRulesDlg& dialog, const std::function<void(HWND)>& user, int answer = IDOK) {
    Outcome outcome;
    const auto previous = ui::SetMessageBoxPolicy([&](const ui::MessageBoxRequest& request) {
        outcome.boxes.push_back(win32::Utf16ToUtf8(request.text));
        return (request.type & MB_YESNO) == MB_YESNO ? answer : IDOK;
    });
    std::thread person([&] {
        const HWND window = ui::test::WaitForDialog(static_cast<int>(CServerRulesDlg::IDD), 20s);
        ASSERT_NE(window, nullptr);
        user(window);
        if (!ui::test::WaitForWindowGone(window, 5s)) {
            ADD_FAILURE() << "the dialog stayed open";
            // A rule editor left open runs its loop inside the list's: it goes first.
            if (const HWND editor = ui::FindDialog(static_cast<int>(CRulesEditorDlg::IDD))) {
                (void)ui::test::PressButton(editor, IDCANCEL);
                (void)ui::test::WaitForWindowGone(editor, 5s);
            }
            (void)ui::test::PressButton(window, IDCANCEL);
        }
    });
    outcome.result = dialog.DoModal();
    person.join();
    ui::SetMessageBoxPolicy(previous);
    return outcome;
}

std::u16string CellText(HWND list, int row, int column) {
    std::u16string buffer(256, u'\0');
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = reinterpret_cast<LPWSTR>(buffer.data());
    item.cchTextMax = 256;
    const auto length =
        SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
    buffer.resize(static_cast<std::size_t>(length > 0 ? length : 0));
    return buffer;
}

int RowOf(HWND list, std::u16string_view name) {
    const auto count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
    for (int row = 0; row < count; ++row) {
        if (CellText(list, row, 1) == name) {
            return row;
        }
    }
    return -1;
}

// A click on the row, handled once a later posted message is.
void Click(HWND dialog, HWND list, int row) {
    ASSERT_TRUE(ui::ClickListItem(list, row, 1));
    (void)dialog;
}

// The set a script reads as (null when it does not).
std::unique_ptr<wm::FilterSet> ReadScript(const std::string& script) {
    StringStream text;
    if (text.Write(script.data(), static_cast<std::int32_t>(script.size())) !=
            static_cast<std::int32_t>(script.size()) ||
        text.Seek(0, 0) != 0) {
        return nullptr;
    }
    return wm::FilterSet::Load(&text, "alice", "example.org");
}

std::vector<std::string> Names(const RuleList& rules) {
    std::vector<std::string> names;
    for (const auto& rule : rules) {
        names.push_back(win32::Utf16ToUtf8(rule->Number() + u":" + rule->Name()));
    }
    return names;
}

TEST(ServerRulesDialogTest, LockedRulesCheckBoxOnASortedListAndTheSavedScript) {
    Server server;
    CServerRulesDlg dialog(server.backEnd);
    const Outcome outcome = RunRules(dialog, [](HWND window) {
        const HWND list = GetDlgItem(window, CServerRulesDlg::kList);
        Click(window, list, RowOf(list, u"WM_Locked"));
        ASSERT_TRUE(ui::test::PressButton(window, CServerRulesDlg::kDelete));
        ASSERT_TRUE(ui::test::PressButton(window, CServerRulesDlg::kEdit));
        // Sorted by name, "charlie" stands third (row 2, the place of "bravo" in the rules); its
        // own rule is switched off.
        ASSERT_TRUE(ui::ClickColumn(list, 1));
        // New, cancelled in the editor: no rule is added (and the sort was handled before).
        ASSERT_TRUE(ui::test::PressButton(window, CServerRulesDlg::kNew));
        const HWND editor = ui::test::WaitForDialog(static_cast<int>(CRulesEditorDlg::IDD), 20s);
        ASSERT_NE(editor, nullptr);
        ASSERT_TRUE(ui::test::PressButton(editor, IDCANCEL));
        ASSERT_TRUE(ui::test::WaitForWindowGone(editor, 10s));
        // Read once the list shows the sorted rows (under load its refill was seen still under way).
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (RowOf(list, u"charlie") != 2 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(RowOf(list, u"charlie"), 2);
        LVITEMW state{};
        state.state = INDEXTOSTATEIMAGEMASK(1);
        state.stateMask = LVIS_STATEIMAGEMASK;
        SendMessageW(list, LVM_SETITEMSTATE, 2, reinterpret_cast<LPARAM>(&state));
        ASSERT_TRUE(ui::test::PressButton(window, IDOK));
    });
    EXPECT_EQ(outcome.result, IDOK);
    // The click on the locked row says so too.
    EXPECT_EQ(outcome.boxes,
              (std::vector<std::string>{"This rule was made elsewhere and cannot be edited here.",
                                        "This rule was made elsewhere and cannot be deleted here.",
                                        "This rule was made elsewhere and cannot be edited here."}));
    ASSERT_EQ(server.saved.size(), 1u);
    // Only the check box changed: the script comes back with that one flag, the negated "is",
    // the locked filter, the blacklist, the trash flag and the account line as they were.
    auto before = ReadScript(server.script);
    ASSERT_NE(before, nullptr);
    before->FindFilter(13)->SetEnabled(false);
    EXPECT_EQ(server.saved[0], wm::testing::ScriptOf(*before));
}

TEST(ServerRulesDialogTest, DeleteAndMoveRenumberAndAFailedSaveAnsweredNoStays) {
    Server server;
    server.writeResult = E_FAIL;
    CServerRulesDlg dialog(server.backEnd);
    const Outcome outcome = RunRules(
        dialog,
        [](HWND window) {
            const HWND list = GetDlgItem(window, CServerRulesDlg::kList);
            Click(window, list, 0);
            ASSERT_TRUE(ui::test::PressButton(window, CServerRulesDlg::kMoveUp));    // the first: nothing
            ASSERT_TRUE(ui::test::PressButton(window, CServerRulesDlg::kMoveDown));  // delta below WM_Locked
            Click(window, list, 3);
            ASSERT_TRUE(ui::test::PressButton(window, CServerRulesDlg::kMoveDown));  // the last: nothing
            Click(window, list, 2);
            ASSERT_TRUE(ui::test::PressButton(window, CServerRulesDlg::kDelete));  // bravo
            // Sorted by name, the moved rules sort by their own names (upper case first).
            ASSERT_TRUE(ui::ClickColumn(list, 1));
            const auto until = std::chrono::steady_clock::now() + 10s;
            const auto sorted = [list] {
                return RowOf(list, u"WM_Locked") == 0 && RowOf(list, u"charlie") == 1 &&
                       RowOf(list, u"delta") == 2;
            };
            while (!sorted() && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(1ms);
            }
            EXPECT_TRUE(sorted()) << win32::Utf16ToUtf8(CellText(list, 0, 1) + u"," + CellText(list, 1, 1) +
                                                        u"," + CellText(list, 2, 1));
            ASSERT_TRUE(ui::test::PressButton(window, IDOK));  // fails, answered No: stays
            ASSERT_TRUE(ui::test::PressButton(window, IDCANCEL));
        },
        IDNO);
    EXPECT_EQ(outcome.result, IDCANCEL);
    EXPECT_EQ(outcome.boxes, (std::vector<std::string>{"The rules could not be saved. Close anyway?"}));
    EXPECT_EQ(Names(dialog.Rules()), (std::vector<std::string>{"0:WM_Locked", "1:delta", "2:charlie"}));
    EXPECT_EQ(server.saved.size(), 1u);
}

// The user of the rule editor: Next on each page until the name page, then Finish with `name`
// typed (none: the name as it stands); on the actions page the action of `addType` is added first
// (0: none), as a click on its item's image does.
void FinishEditor(const std::u16string* name, std::int32_t addType) {
    const HWND editor = ui::test::WaitForDialog(static_cast<int>(CRulesEditorDlg::IDD), 20s);
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(ui::test::PressButton(editor, CRulesEditorDlg::kNext));
    const HWND actions = ui::test::WaitForDialog(static_cast<int>(CActionsDlg::IDD), 10s);
    ASSERT_NE(actions, nullptr);
    if (addType != 0) {
        const HWND list = GetDlgItem(actions, CActionsDlg::kList);
        const auto count = static_cast<int>(SendMessageW(list, LB_GETCOUNT, 0, 0));
        int item = 0;
        while (item < count && SendMessageW(list, LB_GETITEMDATA, static_cast<WPARAM>(item), 0) != addType) {
            ++item;
        }
        ASSERT_LT(item, count);
        SendMessageW(list, LB_SETCURSEL, static_cast<WPARAM>(item), 0);
        SendMessageW(actions, WM_COMMAND, MAKEWPARAM(CActionsDlg::kList, CLBN_CHKCHANGE),
                     reinterpret_cast<LPARAM>(list));
    }
    ASSERT_TRUE(ui::test::PressButton(editor, CRulesEditorDlg::kNext));
    const HWND page = ui::test::WaitForDialog(static_cast<int>(CFinishRuleDlg::IDD), 10s);
    ASSERT_NE(page, nullptr);
    if (name != nullptr) {
        ASSERT_TRUE(ui::test::TypeText(page, CFinishRuleDlg::kName, *name));
    }
    ASSERT_TRUE(ui::test::PressButton(editor, IDOK));
    EXPECT_TRUE(ui::test::WaitForWindowGone(editor, 10s));
}

// New and Edit through the rule editor, saved: the new rule is converted and added last, the
// renamed rule converted in its place, and every rule nobody edited (a cancelled edit included)
// written back as loaded.
TEST(ServerRulesDialogTest, NewAndEditedRulesThroughTheEditorAreSaved) {
    Server server;
    CServerRulesDlg dialog(server.backEnd);
    const Outcome outcome = RunRules(dialog, [](HWND window) {
        const HWND list = GetDlgItem(window, CServerRulesDlg::kList);
        // Edit cancelled: nothing changes.
        Click(window, list, RowOf(list, u"charlie"));
        ASSERT_TRUE(ui::test::PressButton(window, CServerRulesDlg::kEdit));
        const HWND cancelled = ui::test::WaitForDialog(static_cast<int>(CRulesEditorDlg::IDD), 20s);
        ASSERT_NE(cancelled, nullptr);
        ASSERT_TRUE(ui::test::PressButton(cancelled, IDCANCEL));
        ASSERT_TRUE(ui::test::WaitForWindowGone(cancelled, 10s));
        // delta renamed.
        Click(window, list, RowOf(list, u"delta"));
        ASSERT_TRUE(ui::test::PressButton(window, CServerRulesDlg::kEdit));
        const std::u16string echo = u"echo";
        FinishEditor(&echo, 0);
        // A new rule that discards: its default name kept.
        ASSERT_TRUE(ui::test::PressButton(window, CServerRulesDlg::kNew));
        FinishEditor(nullptr, 9);
        // Both rows show what the rules hold once the list was refilled.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (SendMessageW(list, LVM_GETITEMCOUNT, 0, 0) != 5 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 5);
        EXPECT_EQ(RowOf(list, u"echo"), 0);
        EXPECT_EQ(CellText(list, 4, 0), u"4");
        ASSERT_TRUE(ui::test::PressButton(window, IDOK));
    });
    EXPECT_EQ(outcome.result, IDOK);
    EXPECT_TRUE(outcome.boxes.empty()) << ::testing::PrintToString(outcome.boxes);
    ASSERT_EQ(dialog.Rules().size(), 5u);
    const std::u16string made = dialog.Rules()[4]->Name();
    EXPECT_EQ(Names(dialog.Rules()),
              (std::vector<std::string>{"0:echo", "1:WM_Locked", "2:bravo", "3:charlie",
                                        "4:" + win32::Utf16ToUtf8(made)}));
    ASSERT_EQ(server.saved.size(), 1u);

    // The script expected: the loaded one with filter 10 renamed and a discarding filter last.
    auto expected = ReadScript(server.script);
    ASSERT_NE(expected, nullptr);
    expected->FindFilter(10)->SetName("echo");
    auto added = std::make_unique<wm::Filter>();
    added->SetName(win32::Utf16ToUtf8(made).c_str());
    added->SetMode(1);
    ASSERT_EQ(added->AddAction(wm::kActionDiscard, nullptr, false), 0);
    ASSERT_EQ(expected->AddFilter(added, false), 0);
    EXPECT_EQ(server.saved[0], wm::testing::ScriptOf(*expected));
}

// What the description control shows: its text (CR line ends) and how its links are drawn.
struct Shown {
    std::string text;
    int inactiveRuns = 0;  // runs underlined in the inactive links' colour
    bool anyLink = false;  // a character that still answers a click as a link
};

Shown ReadDescription(HWND window) {
    Shown shown;
    std::vector<ui::RichEditChar> chars;
    if (!ui::ReadRichEdit(GetDlgItem(window, CServerRulesDlg::kDescription), &chars)) {
        shown.text = "(no description control)";
        return shown;
    }
    std::u16string text;
    bool inRun = false;
    for (const ui::RichEditChar& c : chars) {
        text.push_back(c.character);
        const bool inactive = c.colour == kLinkInactive && (c.effects & CFE_UNDERLINE) != 0;
        shown.inactiveRuns += (inactive && !inRun) ? 1 : 0;
        inRun = inactive;
        shown.anyLink = shown.anyLink || (c.effects & CFE_LINK) != 0;
    }
    shown.text = win32::Utf16ToUtf8(text);
    return shown;
}

// Waits (bounded) for the description to show `text` with no link left active (the text is
// drawn before its links are marked); what it shows then.
Shown WaitForDescription(HWND window, const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    Shown shown = ReadDescription(window);
    while ((shown.text != text || shown.anyLink) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
        shown = ReadDescription(window);
    }
    return shown;
}

// The descriptions of the script's rules: each subject condition, then the move to the trash
// (the match mode's line empty).
const std::string kDelta = "\rthe subject contains x\rmove it to the Trash\r";
const std::string kBravo = "\rthe subject is not x\rmove it to the Trash\r";
const std::string kCharlie = "\rthe subject ends with x\rmove it to the Trash\r";

// The description below the list: a click on a row shows that row's rule with its links drawn
// inactive, a locked rule (clicked once or twice) empties it, Delete shows the row then selected
// or empties it when none is left, Edit's OK shows the edited rule.
TEST(ServerRulesDialogTest, TheDescriptionFollowsTheCurrentRow) {
    struct Case {
        const char* name;
        bool onlyOne;  // the script holds delta alone
        std::function<void(HWND window, HWND list)> steps;
        std::string text;  // shown at the end
        int links;         // inactive links shown at the end (and kept once the dialog is closed)
        int selected;      // the row selected at the end
        std::vector<std::string> boxes;
    };
    const std::string locked = "This rule was made elsewhere and cannot be edited here.";
    const Case cases[] = {
        {"a click",
         false,
         [](HWND window, HWND list) { Click(window, list, RowOf(list, u"charlie")); },
         kCharlie,
         2,
         3,
         {}},
        {"a locked rule, clicked twice",
         false,
         [](HWND window, HWND list) {
             Click(window, list, RowOf(list, u"bravo"));
             EXPECT_EQ(WaitForDescription(window, kBravo).text, kBravo);
             Click(window, list, RowOf(list, u"WM_Locked"));
             EXPECT_EQ(WaitForDescription(window, "").text, "");
             Click(window, list, RowOf(list, u"WM_Locked"));  // the current row: nothing
         },
         "",
         0,
         1,
         {locked}},
        {"the current row clicked again after another",
         false,
         [](HWND window, HWND list) {
             Click(window, list, RowOf(list, u"delta"));
             EXPECT_EQ(WaitForDescription(window, kDelta).text, kDelta);
             Click(window, list, RowOf(list, u"delta"));
             Click(window, list, RowOf(list, u"bravo"));
         },
         kBravo,
         2,
         2,
         {}},
        {"the last row deleted",
         false,
         [](HWND window, HWND list) {
             Click(window, list, 3);
             EXPECT_EQ(WaitForDescription(window, kCharlie).text, kCharlie);
             ASSERT_TRUE(ui::test::PressButton(window, CServerRulesDlg::kDelete));
         },
         kBravo,
         2,
         2,
         {}},
        {"the only row deleted",
         true,
         [](HWND window, HWND list) {
             Click(window, list, 0);
             EXPECT_EQ(WaitForDescription(window, kDelta).text, kDelta);
             ASSERT_TRUE(ui::test::PressButton(window, CServerRulesDlg::kDelete));
         },
         "",
         0,
         -1,
         {}},
        {"Edit finished",
         false,
         [](HWND window, HWND list) {
             Click(window, list, RowOf(list, u"delta"));
             EXPECT_EQ(WaitForDescription(window, kDelta).text, kDelta);
             ASSERT_TRUE(ui::test::PressButton(window, CServerRulesDlg::kEdit));
             FinishEditor(nullptr, 9);
         },
         kDelta + "delete it\r",
         2,
         0,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(c.onlyOne);
        CServerRulesDlg dialog(server.backEnd);
        const Outcome outcome = RunRules(dialog, [&c](HWND window) {
            const HWND list = GetDlgItem(window, CServerRulesDlg::kList);
            c.steps(window, list);
            const Shown shown = WaitForDescription(window, c.text);
            EXPECT_EQ(shown.text, c.text);
            EXPECT_EQ(shown.inactiveRuns, c.links);
            EXPECT_FALSE(shown.anyLink);
            EXPECT_EQ(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED),
                      c.selected);
            ASSERT_TRUE(ui::test::PressButton(window, IDCANCEL));
        });
        EXPECT_EQ(outcome.result, IDCANCEL);
        EXPECT_EQ(outcome.boxes, c.boxes);
        EXPECT_EQ(dialog.Description().Links().size(), static_cast<std::size_t>(c.links));
    }
}

}  // namespace
}  // namespace sorvan
