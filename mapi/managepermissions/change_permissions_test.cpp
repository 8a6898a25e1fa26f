/*
 * Drives the permissions dialog as a user would: the dialog tests run DoModal on a worker thread,
 * find the window from the test thread, work its controls by id, and then check the entry texts,
 * the recorded changes and the message boxes. A fake back end answers the effective-rights reads
 * and a message-box policy answers OK; both log what they get under one mutex, because the test
 * thread reads those logs while a dialog may still be running. The entries and pending changes
 * have no such lock, so they are read only after get() has ended the worker. One test opens no
 * window and checks the split into held and not-held rights directly.
 */
#include "mapi/managepermissions/change_permissions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mapi/common/backend/fake_back_end.h"
#include "mapi/managepermissions/effective_permissions.h"
#include "mapi/runtime/language_strings.h"
#include "platform/ui/list_controls.h"
#include "platform/ui/message_box.h"
#include "platform/ui/tab_control.h"
#include "platform/ui/testing/user.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using namespace std::chrono_literals;
using Dlg = CChangePermissions;

// Tests declare their entries and pending changes before the future: locals die in reverse order,
// and the destructor of a std::async future waits for its thread, so the dialog cannot outlive the
// objects it points to.
class ChangePermissionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_ = FakeBackEnd::Create();
        // Answering IDOK here keeps a refusal from blocking the dialog's thread on a real box; the
        // text is kept as UTF-8 so it compares directly with Text().
        previous_ = ui::SetMessageBoxPolicy([this](const ui::MessageBoxRequest& box) {
            std::lock_guard guard(lock_);
            boxes_.push_back(win32::Utf16ToUtf8(box.text));
            return IDOK;
        });
    }
    void TearDown() override {
        // The policy captures this fixture, so the previous one must be back before the fixture is
        // destroyed.
        ui::SetMessageBoxPolicy(previous_);
        fake_->Release();
    }

    // The dialog's target over the fake, which answers the effective-rights reads.
    Dlg::Target Target() const {
        // The store stays null and mailbox mode off; 7 and 9 are the folder numbers that the
        // scripted answer checks for.
        Dlg::Target target;
        target.backEnd = fake_;
        target.ownerId = 7;
        target.folderId = 9;
        return target;
    }
    // The server's entry for the next effective-rights read (none: an empty answer); the
    // identifier asked is logged.
    void ScriptEffective(AclMap answer) {
        // Each call scripts one more answer, used in order: the effective-tab test scripts two,
        // the first for the read at opening and the second for the read at the tab switch.
        fake_->ScriptGetAcl(
            [this, answer](const StoreEntryId& folder, ULONG*, const char16_t* identifier, AclMap* acl) {
                EXPECT_EQ(folder.owner, 7u);
                EXPECT_EQ(folder.objectNumber, 9u);
                std::lock_guard guard(lock_);
                // A null identifier is logged as a visible word, since converting a null pointer
                // to text is not possible.
                asked_.push_back(identifier != nullptr ? win32::Utf16ToUtf8(identifier) : "(none)");
                *acl = answer;
                return S_OK;
            });
    }
    std::vector<std::string> Asked() {
        std::lock_guard guard(lock_);
        return asked_;
    }
    // The names a list of the effective page shows.
    static std::vector<std::string> ListNames(HWND page, int id) {
        // The list belongs to another thread but to the same process, so it can write through the
        // pointer to this thread's buffer, and SendMessageW returns only when that is done. The
        // zeroed item selects column 0.
        std::vector<std::string> names;
        const HWND list = GetDlgItem(page, id);
        const auto count = SendMessageW(list, LVM_GETITEMCOUNT, 0, 0);
        for (int row = 0; row < count; ++row) {
            char16_t text[128] = {};
            LVITEMW item{};
            item.pszText = text;
            item.cchTextMax = 128;
            SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
            names.push_back(win32::Utf16ToUtf8(text));
        }
        return names;
    }
    static std::vector<std::string> Names(std::initializer_list<UINT> ids) {
        std::vector<std::string> names;
        for (const UINT id : ids) {
            names.push_back(Text(id));
        }
        return names;
    }
    // Polls every 5 ms for up to 10 seconds, for results the dialog's thread produces in its own
    // time. The condition is tested before the clock, so one that already holds returns true
    // without sleeping.
    template <class Ready>
    static bool WaitUntil(Ready ready) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!ready()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // Returns a copy made under the lock, so a test can poll it while the dialog's thread appends.
    std::vector<std::string> Boxes() {
        std::lock_guard guard(lock_);
        return boxes_;
    }
    static std::string Text(UINT id) { return LoadLanguageString(id); }
    // The user chooses item `index` of the preset selector.
    static void ChoosePreset(HWND dialog, int index) {
        // CB_SETCURSEL raises no CBN_SELCHANGE, so the notification is posted by hand. The
        // selection changes at once but the dialog handles the choice later from its queue, so a
        // test that needs the outcome has to wait for it.
        const HWND preset = GetDlgItem(dialog, Dlg::kPreset);
        SendMessageW(preset, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(Dlg::kPreset, CBN_SELCHANGE),
                     reinterpret_cast<LPARAM>(preset));
    }
    static LRESULT Selected(HWND dialog) {
        return SendMessageW(GetDlgItem(dialog, Dlg::kPreset), CB_GETCURSEL, 0, 0);
    }

    FakeBackEnd* fake_ = nullptr;
    ui::MessageBoxPolicy previous_;
    // Guards boxes_ and asked_, which the dialog's thread fills and the test thread reads.
    std::mutex lock_;
    std::vector<std::string> boxes_;
    std::vector<std::string> asked_;
};

// The two identifiers differ only from the at sign on, so an edit that cut the key would land on
// the wrong entry. An entry text is the granted letters, a space and the denied letters, with a
// pair of quotes for an empty half: granting i and denying x turns lr with nothing denied into
// "lri x".
TEST_F(ChangePermissionsTest, EditingAnEntryKeepsItsListedIdentifier) {
    AclEntries entries{{u"ann@example.org", u"lr \"\""}, {u"ann", u"l \"\""}};
    PendingAclChanges pending;
    ScriptEffective({});
    auto run = std::async(std::launch::async, [&] {
        Dlg dialog(Target(), &entries, &pending, u"ann@example.org");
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
    // The effective rights are asked for under the identifier as listed.
    EXPECT_EQ(Asked(), std::vector<std::string>{"ann@example.org"});
}

// Follows one entry through the preset selector: lr opens as item 1, item 2 plus the s box matches
// no preset and moves the selector to item 5, choosing item 5 empties the pair so OK is refused,
// and item 3 gives lrwite, which OK accepts.
TEST_F(ChangePermissionsTest, PresetsByItemAndTheChecksOfOk) {
    AclEntries entries{{u"bob", u"lr \"\""}};
    PendingAclChanges pending;
    ScriptEffective({{"bob", "lr \"\""}});
    auto run = std::async(std::launch::async, [&] {
        Dlg dialog(Target(), &entries, &pending, u"bob");
        return dialog.DoModal();
    });
    HWND dialog = ui::test::WaitForDialog(Dlg::IDD, 10s);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(Selected(dialog), 1);                    // Read
    ChoosePreset(dialog, 2);                           // Read and insert: its own pair, not Read's
    ASSERT_TRUE(ui::test::PressButton(dialog, 1113));  // allow s: a custom pair
    // The same deadline also bounds the wait for the refusal below, so the two loops together take
    // at most about 10 seconds.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Selected(dialog) != 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(Selected(dialog), 5);
    // Item 5 is already selected at this point, so only the posted notification tells the dialog
    // that the user chose it.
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
    // Exactly one box: the first OK was refused, and the second went through without a message.
    EXPECT_EQ(Boxes(), std::vector<std::string>{Text(Dlg::kTextNoRights)});
    EXPECT_EQ(win32::Utf16ToUtf8(entries[u"bob"]), "lrwite \"\"");
}

// Two dialogs work in turn on the same entries and pending changes. The first is cancelled and
// must leave both empty, so that whatever is found at the end comes from the second.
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
    // OK without a user shows a message and leaves the dialog open, which is why Cancel can still
    // be pressed on it.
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
    // The forced b is added to the listed lr, which makes lrb; that difference alone is enough for
    // OK to record a set.
    EXPECT_EQ(win32::Utf16ToUtf8(entries[u"carl"]), "lrb \"\"");
    EXPECT_EQ(pending, (PendingAclChanges{{u"carl", AclChange::kSet}}));
}

TEST(EffectiveRightsListsTest, OnlyTheGrantedHalfDecides) {
    struct Case {
        RightsPair pair;
        bool withBAndN;
        std::vector<UINT> held;
        std::vector<UINT> notHeld;
    };
    // The masks are sums of single bits. 0x0033 is 0x0001, 0x0002, 0x0010 and 0x0020, and the last
    // has no row, so three names are held. 0x1FFF grants everything, yet without b and n only ten
    // names appear. 0x0801 adds 0x0800, which is listed because the third field is true.
    const Case cases[] = {
        {{0, 0}, false, {}, {15084, 15085, 15086, 15087, 15088, 15089, 15090, 15091, 15092, 15093}},
        // p has no name; the denied half is not shown
        {{0x0033, 0x0004}, false, {15084, 15085, 15088}, {15086, 15087, 15089, 15090, 15091, 15092, 15093}},
        {{0x1FFF, 0}, false, {15084, 15085, 15086, 15087, 15088, 15089, 15090, 15091, 15092, 15093}, {}},
        {{0x0801, 0},
         true,
         {15084, 15094},
         {15085, 15086, 15087, 15088, 15089, 15090, 15091, 15092, 15093, 15095}},
    };
    for (const Case& c : cases) {
        // Puts the masks of the case into a failure message, since the loop shares its
        // expectations among the cases.
        SCOPED_TRACE(::testing::Message() << c.pair.granted << " " << c.pair.denied << " " << c.withBAndN);
        const EffectiveLists lists = EffectiveRightsLists(c.pair, c.withBAndN);
        EXPECT_EQ(lists.held, c.held);
        EXPECT_EQ(lists.notHeld, c.notHeld);
    }
}

// The grid edits the listed entry while the effective tab shows the server's answer, and neither
// may leak into the other: the s ticked before the switch is still there afterwards, and no right
// from the server reaches the saved text.
TEST_F(ChangePermissionsTest, TheEffectiveTabShowsTheServersRightsReadOnly) {
    AclEntries entries{{u"ann@example.org", u"lr \"\""}};
    PendingAclChanges pending;
    // This answer grants four rights and the next one three, so the wait for three rows below
    // cannot be satisfied by the read made at opening.
    ScriptEffective({{"ann@example.org", "lrsx t"}});
    ScriptEffective({{"ann@example.org", "lri \"\""}});
    auto run = std::async(std::launch::async, [&] {
        Dlg dialog(Target(), &entries, &pending, u"ann@example.org");
        return dialog.DoModal();
    });
    HWND dialog = ui::test::WaitForDialog(Dlg::IDD, 10s);
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(ui::test::PressButton(dialog, 1113));  // allow s: an unsaved change
    ASSERT_TRUE(ui::ClickTab(GetDlgItem(dialog, Dlg::kTab), 1));
    HWND page = ui::test::WaitForDialog(CEffectivePermisions::IDD, 10s);
    ASSERT_NE(page, nullptr);
    // Read again on the switch: the second answer; the grid's boxes are hidden meanwhile.
    EXPECT_TRUE(WaitUntil([&] { return ListNames(page, CEffectivePermisions::kHeld).size() == 3; }));
    EXPECT_EQ(ListNames(page, CEffectivePermisions::kHeld), Names({15084, 15085, 15088}));
    EXPECT_EQ(ListNames(page, CEffectivePermisions::kNotHeld),
              Names({15086, 15087, 15089, 15090, 15091, 15092, 15093}));
    // The note is visible because the s ticked in the grid has not been saved, so the server's
    // rights cannot include it yet.
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(page, CEffectivePermisions::kPendingNote)));
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, 1113)));
    EXPECT_FALSE(ui::test::IsControlEnabled(dialog, Dlg::kPick));
    // A box of the lists turned over is turned back at once.
    const HWND held = GetDlgItem(page, CEffectivePermisions::kHeld);
    // State image 1 is the empty box and 2 the ticked one. The list notifies its parent while it
    // handles the message, so the page has already put the tick back when SendMessageW returns and
    // no wait is needed.
    LVITEMW state{};
    state.stateMask = LVIS_STATEIMAGEMASK;
    state.state = INDEXTOSTATEIMAGEMASK(1);
    SendMessageW(held, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&state));
    EXPECT_EQ(SendMessageW(held, LVM_GETITEMSTATE, 0, LVIS_STATEIMAGEMASK), INDEXTOSTATEIMAGEMASK(2));
    ASSERT_TRUE(ui::ClickTab(GetDlgItem(dialog, Dlg::kTab), 0));
    EXPECT_TRUE(WaitUntil([&] { return IsWindowVisible(GetDlgItem(dialog, 1113)) != FALSE; }));
    EXPECT_TRUE(ui::test::IsChecked(dialog, 1113));
    ASSERT_TRUE(ui::test::PressButton(dialog, IDOK));
    EXPECT_EQ(run.get(), IDOK);
    EXPECT_EQ(win32::Utf16ToUtf8(entries[u"ann@example.org"]), "lrs \"\"");
    // One read at opening and one on the switch to the effective tab; going back to the grid adds
    // none.
    EXPECT_EQ(Asked(), (std::vector<std::string>{"ann@example.org", "ann@example.org"}));
    EXPECT_TRUE(Boxes().empty());
}

// The given pair grants 0x0001, 0x0002 and 0x0010, which are the three names expected in the held
// list. The denied 0x0008 must not appear there.
TEST_F(ChangePermissionsTest, TheViewFormShowsGivenRightsWithoutReadingOrEditing) {
    auto run = std::async(std::launch::async, [&] {
        Dlg dialog(Target(), RightsPair{0x0013, 0x0008});
        return dialog.DoModal();
    });
    HWND dialog = ui::test::WaitForDialog(Dlg::IDD, 10s);
    ASSERT_NE(dialog, nullptr);
    HWND page = ui::test::WaitForDialog(CEffectivePermisions::IDD, 10s);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(ListNames(page, CEffectivePermisions::kHeld), Names({15084, 15085, 15088}));
    std::u16string label;
    // The page sets this label only in its view form, so the text shows which form was built.
    ASSERT_TRUE(ui::test::ReadText(page, CEffectivePermisions::kHeldLabel, &label));
    EXPECT_EQ(win32::Utf16ToUtf8(label), Text(CEffectivePermisions::kTextHeldLabel));
    // With the tab control disabled, the user cannot get from the given rights to the grid.
    EXPECT_FALSE(ui::test::IsControlEnabled(dialog, Dlg::kTab));
    EXPECT_FALSE(ui::test::IsControlEnabled(dialog, Dlg::kPick));
    EXPECT_FALSE(ui::test::IsControlEnabled(dialog, 1112));
    ASSERT_TRUE(ui::test::PressButton(dialog, IDOK));
    EXPECT_EQ(run.get(), IDOK);
    EXPECT_TRUE(Asked().empty());
    EXPECT_TRUE(Boxes().empty());
}

// Opens the details dialog for both combined rows: the first run is accepted and adds r to l, the
// second is cancelled after a click and must leave no trace in the saved text.
TEST_F(ChangePermissionsTest, DetailsSplitACombinedRowAndCancelPutsItBack) {
    AclEntries entries{{u"bob", u"l \"\""}};
    PendingAclChanges pending;
    ScriptEffective({});
    auto run = std::async(std::launch::async, [&] {
        Dlg dialog(Target(), &entries, &pending, u"bob");
        return dialog.DoModal();
    });
    HWND dialog = ui::test::WaitForDialog(Dlg::IDD, 10s);
    ASSERT_NE(dialog, nullptr);
    // l alone: the combined row shows nothing and is locked.
    EXPECT_FALSE(ui::test::IsControlEnabled(dialog, 1112));
    EXPECT_FALSE(ui::test::IsChecked(dialog, 1112));
    ASSERT_TRUE(ui::test::PressButton(dialog, Dlg::kDetailsLookupRead));
    HWND details = ui::test::WaitForDialog(PermissionDetailsDlg::IDD, 10s);
    ASSERT_NE(details, nullptr);
    EXPECT_TRUE(ui::test::IsChecked(details, PermissionDetailsDlg::kAllowFirst));
    EXPECT_FALSE(ui::test::IsChecked(details, PermissionDetailsDlg::kAllowSecond));
    ASSERT_TRUE(ui::test::PressButton(details, PermissionDetailsDlg::kAllowSecond));  // r too
    ASSERT_TRUE(ui::test::PressButton(details, IDOK));
    // The window must be gone before the next details dialog is awaited, because both use the same
    // template id and the wait could find the old one.
    ASSERT_TRUE(ui::test::WaitForWindowGone(details, 10s));
    // The grid may take up the new pair only after the details window has closed, so the box is
    // polled instead of read once.
    EXPECT_TRUE(WaitUntil([&] { return ui::test::IsChecked(dialog, 1112); }));
    EXPECT_TRUE(ui::test::IsControlEnabled(dialog, 1112));
    // The details of t and e: deny t, then Cancel: the pair is as before.
    ASSERT_TRUE(ui::test::PressButton(dialog, Dlg::kDetailsDelete));
    details = ui::test::WaitForDialog(PermissionDetailsDlg::IDD, 10s);
    ASSERT_NE(details, nullptr);
    ASSERT_TRUE(ui::test::PressButton(details, PermissionDetailsDlg::kDenyFirst));
    ASSERT_TRUE(ui::test::PressButton(details, IDCANCEL));
    ASSERT_TRUE(ui::test::WaitForWindowGone(details, 10s));
    ASSERT_TRUE(ui::test::PressButton(dialog, IDOK));
    EXPECT_EQ(run.get(), IDOK);
    // The l was there at the start, r came from the accepted details, and the denied t was dropped
    // by Cancel.
    EXPECT_EQ(win32::Utf16ToUtf8(entries[u"bob"]), "lr \"\"");
    EXPECT_TRUE(Boxes().empty());
}

}  // namespace
}  // namespace sorvan
