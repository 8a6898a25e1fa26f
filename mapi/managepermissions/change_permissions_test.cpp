#include "mapi/managepermissions/change_permissions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mapi/runtime/language_strings.h"
#include "platform/ui/list_controls.h"
#include "platform/ui/message_box.h"
#include "platform/ui/testing/user.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using namespace std::chrono_literals;
using Dlg = CChangePermissions;

class ChangePermissionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = ui::SetMessageBoxPolicy([this](const ui::MessageBoxRequest& box) {
            std::lock_guard guard(lock_);
            boxes_.push_back(win32::Utf16ToUtf8(box.text));
            return IDOK;
        });
    }
    void TearDown() override { ui::SetMessageBoxPolicy(previous_); }

    std::vector<std::string> Boxes() {
        std::lock_guard guard(lock_);
        return boxes_;
    }
    static std::string Text(UINT id) { return LoadLanguageString(id); }
    // The user chooses item `index` of the preset selector.
    static void ChoosePreset(HWND dialog, int index) {
        const HWND preset = GetDlgItem(dialog, Dlg::kPreset);
        SendMessageW(preset, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(Dlg::kPreset, CBN_SELCHANGE),
                     reinterpret_cast<LPARAM>(preset));
    }
    static LRESULT Selected(HWND dialog) {
        return SendMessageW(GetDlgItem(dialog, Dlg::kPreset), CB_GETCURSEL, 0, 0);
    }

    ui::MessageBoxPolicy previous_;
    std::mutex lock_;
    std::vector<std::string> boxes_;
};

TEST_F(ChangePermissionsTest, EditingAnEntryKeepsItsListedIdentifier) {
    AclEntries entries{{u"ann@example.org", u"lr \"\""}, {u"ann", u"l \"\""}};
    PendingAclChanges pending;
    auto run = std::async(std::launch::async, [&] {
        Dlg dialog({}, &entries, &pending, u"ann@example.org");
        return dialog.DoModal();
    });
    HWND dialog = ui::test::WaitForDialog(Dlg::IDD, 10s);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(ui::test::IsChecked(dialog, 1112));
    // b and n are hidden outside mailbox mode.
    EXPECT_FALSE(ui::test::IsControlEnabled(dialog, 1127));
    ASSERT_TRUE(ui::test::PressButton(dialog, 1120));  // allow i
    ASSERT_TRUE(ui::test::PressButton(dialog, 1134));  // deny x
    ASSERT_TRUE(ui::test::PressButton(dialog, IDOK));
    EXPECT_EQ(run.get(), IDOK);
    EXPECT_EQ(win32::Utf16ToUtf8(entries[u"ann@example.org"]), "lri x");
    EXPECT_EQ(win32::Utf16ToUtf8(entries[u"ann"]), "l \"\"");
    EXPECT_EQ(pending, (PendingAclChanges{{u"ann@example.org", AclChange::kSet}}));
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(ChangePermissionsTest, PresetsByItemAndTheChecksOfOk) {
    AclEntries entries{{u"bob", u"lr \"\""}};
    PendingAclChanges pending;
    auto run = std::async(std::launch::async, [&] {
        Dlg dialog({}, &entries, &pending, u"bob");
        return dialog.DoModal();
    });
    HWND dialog = ui::test::WaitForDialog(Dlg::IDD, 10s);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(Selected(dialog), 1);                    // Read
    ChoosePreset(dialog, 2);                           // Read and insert: its own pair, not Read's
    ASSERT_TRUE(ui::test::PressButton(dialog, 1113));  // allow s: a custom pair
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Selected(dialog) != 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(Selected(dialog), 5);
    ChoosePreset(dialog, 5);  // Custom: the empty pair, which OK refuses outside mailbox mode
    ASSERT_TRUE(ui::test::PressButton(dialog, IDOK));
    // The selector is set by a message sent across threads, which may overtake posted ones: the
    // refusal is waited for first.
    while (Boxes().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ChoosePreset(dialog, 3);  // Modify
    ASSERT_TRUE(ui::test::PressButton(dialog, IDOK));
    EXPECT_EQ(run.get(), IDOK);
    EXPECT_EQ(Boxes(), std::vector<std::string>{Text(Dlg::kTextNoRights)});
    EXPECT_EQ(win32::Utf16ToUtf8(entries[u"bob"]), "lrwite \"\"");
}

TEST_F(ChangePermissionsTest, MailboxModeForcesBAndANewEntryNeedsAUser) {
    AclEntries entries;
    PendingAclChanges pending;
    auto run = std::async(std::launch::async, [&] {
        Dlg::Target target;
        target.mailboxMode = true;
        target.bForced = true;
        Dlg dialog(target, &entries, &pending, u"");
        return dialog.DoModal();
    });
    HWND dialog = ui::test::WaitForDialog(Dlg::IDD, 10s);
    ASSERT_NE(dialog, nullptr);
    // Nothing can be ticked before a user is picked; b shows granted and locked.
    EXPECT_FALSE(ui::test::IsControlEnabled(dialog, 1112));
    EXPECT_TRUE(ui::test::IsChecked(dialog, 1127));
    ASSERT_TRUE(ui::test::PressButton(dialog, IDOK));
    ASSERT_TRUE(ui::test::PressButton(dialog, IDCANCEL));
    EXPECT_EQ(run.get(), IDCANCEL);
    EXPECT_EQ(Boxes(), std::vector<std::string>{Text(Dlg::kTextNoUser)});
    EXPECT_TRUE(entries.empty());
    EXPECT_TRUE(pending.empty());

    // An entry edited in mailbox mode with b forced is saved even without a click.
    entries = {{u"carl", u"lr \"\""}};
    auto again = std::async(std::launch::async, [&] {
        Dlg::Target target;
        target.mailboxMode = true;
        target.bForced = true;
        Dlg dialog(target, &entries, &pending, u"carl");
        return dialog.DoModal();
    });
    dialog = ui::test::WaitForDialog(Dlg::IDD, 10s);
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(ui::test::PressButton(dialog, IDOK));
    EXPECT_EQ(again.get(), IDOK);
    EXPECT_EQ(win32::Utf16ToUtf8(entries[u"carl"]), "lrb \"\"");
    EXPECT_EQ(pending, (PendingAclChanges{{u"carl", AclChange::kSet}}));
}

}  // namespace
}  // namespace sorvan
