/*
 * Drives the dialog as a user would, against a fake back end with scripted answers. Each test runs
 * DoModal on a second thread, because it blocks until the dialog closes, and presses the buttons
 * from its own thread. The fixture records the change calls in calls_ and the message boxes in
 * boxes_, and the tests compare these with the lines they expect. The dialog loads its list as it
 * opens, so the answers are scripted before it starts.
 */
#include "mapi/managepermissions/manage_user_permissions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mapi/common/backend/fake_back_end.h"
#include "mapi/runtime/language_strings.h"
#include "platform/ui/list_controls.h"
#include "platform/ui/message_box.h"
#include "platform/ui/testing/user.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using namespace std::chrono_literals;
using Dlg = CManageUserPermissions;

// A null string gets a text of its own, so that a log line tells it from an empty one.
std::string Narrow(const char16_t* text) {
    return text != nullptr ? win32::Utf16ToUtf8(text) : std::string("(null)");
}

// Looking the expected texts up by id keeps the tests independent of their wording; an id without
// a string gives an empty text.
std::string Text(UINT id) {
    const char* text = LoadLanguageString(id);
    return text != nullptr ? text : "";
}

class ManageUserPermissionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_ = FakeBackEnd::Create();
        // No real box opens: the request is kept as "caption: text" and answered with OK at once.
        // This runs on the dialog's thread while the test may be reading boxes_, hence the lock.
        previous_ = ui::SetMessageBoxPolicy([this](const ui::MessageBoxRequest& box) {
            std::lock_guard guard(lock_);
            boxes_.push_back(win32::Utf16ToUtf8(box.caption) + ": " + win32::Utf16ToUtf8(box.text));
            return IDOK;
        });
    }
    void TearDown() override {
        ui::SetMessageBoxPolicy(previous_);
        fake_->Release();
    }

    // The server's list, and its public free/busy flag, for each load.
    void ScriptLoad(AclMap list, ULONG publicFreeBusy) {
        fake_->ScriptGetAcl(
            [list](const StoreEntryId& folder, ULONG*, const char16_t* identifier, AclMap* acl) {
                // A null identifier asks for the whole list; 7 and 1 are the owner and folder ids
                // the tests give the dialog.
                EXPECT_EQ(identifier, nullptr);
                EXPECT_EQ(folder.owner, 7u);
                EXPECT_EQ(folder.objectNumber, 1u);
                *acl = list;
                return S_OK;
            });
        fake_->ScriptGetPublicFreeBusy([publicFreeBusy](ULONG* setting) {
            *setting = publicFreeBusy;
            return S_OK;
        });
    }
    // Every later change call is logged, refused when `refuse` says so.
    void LogChanges(int count, std::function<bool(const std::string&)> refuse) {
        // Each round scripts one answer for each of the three change calls. All of them write to
        // the same calls_, so the order between removals, sets and the box can be checked as well.
        for (int i = 0; i < count; ++i) {
            fake_->ScriptSetAcl([this, refuse](const StoreEntryId&, ULONG flags, const char16_t* identifier,
                                               const char16_t* rights) {
                const std::string line =
                    "set " + Narrow(identifier) + " " + Narrow(rights) + " r" + std::to_string(flags);
                calls_.push_back(line);
                return refuse(line) ? E_ACCESSDENIED : S_OK;
            });
            fake_->ScriptDeleteAcl([this, refuse](const StoreEntryId&, const char16_t* identifier) {
                const std::string line = "delete " + Narrow(identifier);
                calls_.push_back(line);
                return refuse(line) ? E_ACCESSDENIED : S_OK;
            });
            fake_->ScriptSetPublicFreeBusy([this, refuse](ULONG setting) {
                const std::string line = "public " + std::to_string(setting);
                calls_.push_back(line);
                return refuse(line) ? E_ACCESSDENIED : S_OK;
            });
        }
    }

    // Reads the list back as shown, one line a row, with the four cells joined by " | ". A cell's
    // text is cut at 127 characters, as the buffer also holds the terminator.
    static std::vector<std::string> Rows(HWND dialog) {
        const HWND list = GetDlgItem(dialog, Dlg::kList);
        std::vector<std::string> rows;
        const auto count = SendMessageW(list, LVM_GETITEMCOUNT, 0, 0);
        for (int row = 0; row < count; ++row) {
            std::string line;
            for (int column = 0; column < 4; ++column) {
                char16_t text[128] = {};
                LVITEMW item{};
                item.iSubItem = column;
                item.pszText = text;
                item.cchTextMax = 128;
                SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row),
                             reinterpret_cast<LPARAM>(&item));
                line += (column == 0 ? "" : " | ") + win32::Utf16ToUtf8(text);
            }
            rows.push_back(line);
        }
        return rows;
    }
    std::vector<std::string> Boxes() {
        std::lock_guard guard(lock_);
        return boxes_;
    }

    FakeBackEnd* fake_ = nullptr;
    std::vector<std::string> calls_;  // written on the dialog's thread, read after it ended
    ui::MessageBoxPolicy previous_;
    std::mutex lock_;
    std::vector<std::string> boxes_;
};

// A rights text holds two sets separated by a space, and "" is an empty one. The b and n of the
// first set show in columns of their own, while the preset comes from the pair as a whole: ann has
// b alone and so no folder rights, fay's b stands beside the preset for the other letters, and dan
// and eve get a preset from the second set although the first is empty.
TEST_F(ManageUserPermissionsTest, RowsShowBAndNAndTheWholeMailboxPresets) {
    ScriptLoad({{"ann", "b \"\""},
                {"bob", "lrn \"\""},
                {"carl", "lr"},
                {"dan", "\"\" lr"},
                {"eve", "\"\" lrswikxtea"},
                {"fay", "lrswikxteab \"\""}},
               1);
    auto run = std::async(std::launch::async, [&] {
        Dlg dialog(static_cast<CBackEnd*>(fake_), 7, 1);
        return dialog.DoModal();
    });
    HWND dialog = ui::test::WaitForDialog(Dlg::IDD, 10s);
    ASSERT_NE(dialog, nullptr);
    const std::string yes = Text(Dlg::kTextYes);
    const std::string no = Text(Dlg::kTextNo);
    EXPECT_EQ(Rows(dialog), (std::vector<std::string>{
                                "ann | " + yes + " | " + no + " | " + Text(Dlg::kTextNoFolderRights),
                                "bob | " + no + " | " + yes + " | " + Text(15075),
                                // carl's text has one set only: no row
                                "dan | " + no + " | " + no + " | " + Text(15080),
                                "eve | " + no + " | " + no + " | " + Text(15079),
                                "fay | " + yes + " | " + no + " | " + Text(15078),
                            }));
    EXPECT_TRUE(ui::test::IsChecked(dialog, Dlg::kPublicFreeBusy));
    ASSERT_TRUE(ui::test::PressButton(dialog, IDCANCEL));
    EXPECT_EQ(run.get(), IDCANCEL);
    EXPECT_EQ(fake_->CallCount(BackEndOp::kSetAcl) + fake_->CallCount(BackEndOp::kDeleteAcl) +
                  fake_->CallCount(BackEndOp::kSetPublicFreeBusy),
              0u);
    EXPECT_TRUE(Boxes().empty());
}

// The box starts unticked: two clicks end where it began and still send 0, because the click and
// not the value marks it as changed. The added entry gets 0x0003 | 0x0800 = 0x0803, since the box
// was ticked by then, and goes out as lrb with an empty second set.
TEST_F(ManageUserPermissionsTest, OkSendsRemovalsEditsAndTheFreeBusyBox) {
    const struct Case {
        const char* name;
        int clicksOnBox;
        bool removeFirstRow;
        bool addEntry;
        std::vector<std::string> expected;
    } cases[] = {
        {"ticked and unticked: still sent", 2, false, false, {"public 0"}},
        {"removal, then the box", 1, true, false, {"delete ann@example.org", "public 1"}},
        // Public free/busy is ticked when the editor runs: it grants b.
        {"a new entry keyed by the picked text", 1, false, true, {"set zoe lrb \"\" r0", "public 1"}},
        {"nothing changed: nothing sent", 0, false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls_.clear();
        ScriptLoad({{"ann@example.org", "lr \"\""}}, 0);
        LogChanges(2, [](const std::string&) { return false; });
        auto run = std::async(std::launch::async, [&] {
            Dlg dialog(static_cast<CBackEnd*>(fake_), 7, 1);
            dialog.SetEntryEditor([](const std::u16string& identifier, bool publicFreeBusy,
                                     AclEntries* entries, PendingAclChanges* pending) {
                EXPECT_TRUE(identifier.empty());
                const RightsPair pair{0x0003u | (publicFreeBusy ? 0x0800u : 0u), 0};
                // The picked address is reduced to its key, here the part before the @, and the
                // expected set call names that key.
                EXPECT_TRUE(SaveAclEntry(AclKeyFromPicked(u"zoe@example.org"), pair, entries, pending));
            });
            return dialog.DoModal();
        });
        HWND dialog = ui::test::WaitForDialog(Dlg::IDD, 10s);
        ASSERT_NE(dialog, nullptr);
        // The box is clicked before Remove and Add so that their Refresh runs over a click not yet
        // sent. If Refresh put back the server's 0, the box would be unticked and OK would send
        // "public 0" instead of "public 1".
        for (int i = 0; i < c.clicksOnBox; ++i) {
            ASSERT_TRUE(ui::test::PressButton(dialog, Dlg::kPublicFreeBusy));
        }
        if (c.removeFirstRow) {
            ASSERT_TRUE(ui::ClickListItem(GetDlgItem(dialog, Dlg::kList), 0, 0));
            ASSERT_TRUE(ui::test::PressButton(dialog, Dlg::kRemove));
        }
        if (c.addEntry) {
            ASSERT_TRUE(ui::test::PressButton(dialog, Dlg::kAdd));
        }
        ASSERT_TRUE(ui::test::PressButton(dialog, IDOK));
        ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(run.get(), IDOK);
        EXPECT_EQ(calls_, c.expected);
        EXPECT_TRUE(Boxes().empty());
        // Drop what a case left unused.
        fake_->Release();
        fake_ = FakeBackEnd::Create();
    }
}

TEST_F(ManageUserPermissionsTest, ARefusedSetIsReportedAndKeptForTheNextOk) {
    ScriptLoad({{"ann", "lr \"\""}, {"bob", "lri \"\""}}, 0);
    bool refuse = true;
    // The flag is captured by reference, so the test can lift the refusal while the dialog stays
    // open. The removal of ann is accepted from the start.
    LogChanges(3, [&refuse](const std::string& line) { return refuse && line.rfind("set bob", 0) == 0; });
    fake_->SetRefusalText(u"over quota");
    auto run = std::async(std::launch::async, [&] {
        Dlg dialog(static_cast<CBackEnd*>(fake_), 7, 1);
        dialog.SetEntryEditor(
            [](const std::u16string& identifier, bool, AclEntries* entries, PendingAclChanges* pending) {
                EXPECT_EQ(identifier, u"bob");
                // 0x031B has six bits set and is sent as the six letters lrwite.
                EXPECT_TRUE(SaveAclEntry(identifier, {0x031B, 0}, entries, pending));
            });
        const INT_PTR result = dialog.DoModal();
        EXPECT_TRUE(dialog.Pending().empty());
        return result;
    });
    HWND dialog = ui::test::WaitForDialog(Dlg::IDD, 10s);
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(ui::ClickListItem(GetDlgItem(dialog, Dlg::kList), 1, 0));
    ASSERT_TRUE(ui::test::PressButton(dialog, Dlg::kEdit));
    ASSERT_TRUE(ui::ClickListItem(GetDlgItem(dialog, Dlg::kList), 0, 0));
    ASSERT_TRUE(ui::test::PressButton(dialog, Dlg::kRemove));
    ASSERT_TRUE(ui::test::PressButton(dialog, IDOK));
    // The dialog says so, with the server's words, and stays open.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The box is recorded on the dialog's thread, so the test polls for it, for 10 seconds at
    // most.
    while (Boxes().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_NE(run.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(Boxes(), std::vector<std::string>{Text(Dlg::kTextCaption) + ": " + Text(Dlg::kTextApplyFailed) +
                                                "\n\nover quota"});
    refuse = false;
    ASSERT_TRUE(ui::test::PressButton(dialog, IDOK));
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(run.get(), IDOK);
    // The removal is sent first although the edit was made first, and only once, as it succeeded.
    // The refused set stayed pending and is sent again by the second OK.
    EXPECT_EQ(calls_,
              (std::vector<std::string>{"delete ann", "set bob lrwite \"\" r0", "set bob lrwite \"\" r0"}));
}

// The first box comes from Load when the dialog opens, the second from Edit on the list left
// empty. No editor is set here, but OnAddOrEdit checks the selection before the editor, so the
// user is still told that no row is chosen.
TEST_F(ManageUserPermissionsTest, EditWithoutARowAndAnUnreadableList) {
    fake_->ScriptResult(BackEndOp::kGetAcl, E_FAIL);
    auto run = std::async(std::launch::async, [&] {
        Dlg dialog(static_cast<CBackEnd*>(fake_), 7, 1);
        return dialog.DoModal();
    });
    HWND dialog = ui::test::WaitForDialog(Dlg::IDD, 10s);
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(ui::test::PressButton(dialog, Dlg::kEdit));
    ASSERT_TRUE(ui::test::PressButton(dialog, IDCANCEL));
    EXPECT_EQ(run.get(), IDCANCEL);
    EXPECT_EQ(Boxes(), (std::vector<std::string>{
                           Text(Dlg::kTextCaption) + ": " + Text(Dlg::kTextUnreadable),
                           Text(Dlg::kTextNoSelectionCaption) + ": " + Text(Dlg::kTextNoSelection),
                       }));
}

}  // namespace
}  // namespace sorvan
