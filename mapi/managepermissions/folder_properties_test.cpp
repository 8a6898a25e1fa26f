/*
 * Drives the folder properties dialog through its real windows, with a fake back end behind the
 * permissions page and a fake profile context behind the synchronisation page. Each test scripts
 * the server's answers, runs DoModal on a second thread, and from the test thread finds the
 * windows by template number, reads them and presses their buttons. What the pages send or write
 * is logged as short text lines, which are compared once the dialog has closed. The logs of server
 * calls and message boxes are shared between threads and kept under one mutex, and the dialog's
 * result is taken through a future.
 */
#include "mapi/managepermissions/folder_properties.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mapi/common/backend/fake_back_end.h"
#include "mapi/managepermissions/folder_permissions.h"
#include "mapi/runtime/language_strings.h"
#include "platform/ui/list_controls.h"
#include "platform/ui/message_box.h"
#include "platform/ui/tab_control.h"
#include "platform/ui/testing/user.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using namespace std::chrono_literals;
using Page = CFolderPermissions;
using Sync = CFolderSync;
using Props = CFolderPropertiesDlg;

// A null argument is logged as "(null)", so a call made with a null identifier or rights text
// shows up in the comparison instead of being dereferenced.
std::string Narrow(const char16_t* text) {
    return text != nullptr ? win32::Utf16ToUtf8(text) : std::string("(null)");
}

// A string that cannot be loaded becomes an empty one, since a std::string must not be built from
// null.
std::string Text(UINT id) {
    const char* text = LoadLanguageString(id);
    return text != nullptr ? text : "";
}

// The profile context's answers for one folder, and what the page wrote.
struct FakeSyncAccess final : FolderSyncAccess {
    // Kept outside the fake because the page owns the fake and destroys it with the dialog, while
    // the test reads the writes afterwards. The constructor allows the short brace lists in the
    // case tables; it leaves out subfolders, which therefore stays true unless a test sets it.
    struct State {
        State(ULONG kind, std::uint64_t date, std::uint64_t size, bool root = false, bool nonMail = false)
            : kind(kind), date(date), size(size), root(root), nonMail(nonMail) {}
        ULONG kind = 256;
        std::uint64_t date = 0;
        std::uint64_t size = 0;
        bool root = false;
        bool nonMail = false;
        bool subfolders = true;
        std::vector<std::string> writes;  // "kind K sub S" and "clean"
    };
    // Does not own the state: it must outlive the dialog. The tests declare it before the future,
    // whose destructor waits for the dialog's thread, so this holds on an early return too.
    explicit FakeSyncAccess(State* state) : state(state) {}
    ULONG Kind() override { return state->kind; }
    std::uint64_t Date() override { return state->date; }
    std::uint64_t Size() override { return state->size; }
    bool IsRoot() override { return state->root; }
    bool NonMail() override { return state->nonMail; }
    bool HasSubfolders() override { return state->subfolders; }
    // The bool is written as 0 or 1, so excluding a folder without its subfolders logs "kind 2 sub
    // 0".
    HRESULT SetKind(ULONG kind, bool subfolders) override {
        state->writes.push_back("kind " + std::to_string(kind) + " sub " + std::to_string(subfolders));
        return S_OK;
    }
    HRESULT Clean() override {
        state->writes.push_back("clean");
        return S_OK;
    }
    State* state;
};

class FolderPropertiesTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_ = FakeBackEnd::Create();
        // The policy records the box's text and answers IDOK, so a test needs nobody to dismiss
        // it. It can run on the dialog's thread, hence the lock.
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

    // The server's list (and recursive flag) for the next load; a failed load with nullopt.
    void ScriptLoad(std::optional<AclMap> list, ULONG recursive = 0) {
        // The list and flag are captured by value because the script runs later, on a load made
        // after this method has returned.
        fake_->ScriptGetAcl([list, recursive](const StoreEntryId& folder, ULONG* flag,
                                              const char16_t* identifier, AclMap* acl) {
            // A load asks for the whole list, so no identifier is passed; 9 is the object number
            // MakePage gives its folder.
            EXPECT_EQ(identifier, nullptr);
            EXPECT_EQ(folder.objectNumber, 9u);
            if (!list.has_value()) {
                return E_ACCESSDENIED;
            }
            *flag = recursive;
            *acl = *list;
            return S_OK;
        });
    }
    // The next `count` change calls are logged; those `refuse` names are refused.
    void LogChanges(int count, const std::vector<std::string>& refuse = {}) {
        // Each round queues one set and one delete script, as a test does not say in advance which
        // kind comes next. A count of 3 thus covers up to three sets and three deletes, and unused
        // scripts are not checked.
        for (int i = 0; i < count; ++i) {
            fake_->ScriptSetAcl([this, refuse](const StoreEntryId&, ULONG flags, const char16_t* identifier,
                                               const char16_t* rights) {
                // The trailing number is the flags argument, in which the recursive box travels:
                // "r1" when ticked, "r0" when not.
                const std::string line =
                    "set " + Narrow(identifier) + " " + Narrow(rights) + " r" + std::to_string(flags);
                return Log(line, refuse);
            });
            fake_->ScriptDeleteAcl([this, refuse](const StoreEntryId&, const char16_t* identifier) {
                return Log("delete " + Narrow(identifier), refuse);
            });
        }
    }
    // Logs the call before deciding on it, so a refused change appears in the list as well.
    // Refusal needs the whole line to match, rights and flag included.
    HRESULT Log(const std::string& line, const std::vector<std::string>& refuse) {
        std::lock_guard guard(lock_);
        calls_.push_back(line);
        for (const std::string& refused : refuse) {
            if (line == refused) {
                return E_ACCESSDENIED;
            }
        }
        return S_OK;
    }
    // By default the owner and the current user are both 7, which makes it the user's own folder,
    // and the shared root 50 differs from the folder's 9. Passing 9 as sharedRoot makes the folder
    // the shared root itself.
    std::unique_ptr<Page> MakePage(ULONG owner = 7, ULONG currentUser = 7, ULONG sharedRoot = 50) {
        return std::make_unique<Page>(static_cast<CBackEnd*>(fake_),
                                      Page::Ids{owner, 9, currentUser, sharedRoot}, nullptr);
    }
    // Returns a copy taken under the lock, so the caller can compare it while the dialog's thread
    // goes on logging.
    std::vector<std::string> Calls() {
        std::lock_guard guard(lock_);
        return calls_;
    }
    std::vector<std::string> Boxes() {
        std::lock_guard guard(lock_);
        return boxes_;
    }
    // Reads the list control by messages, which works across threads of one process. The two
    // columns are joined with " | ", so a row whose second column is empty ends in that separator.
    static std::vector<std::string> Rows(HWND page) {
        const HWND list = GetDlgItem(page, Page::kList);
        std::vector<std::string> rows;
        const auto count = SendMessageW(list, LVM_GETITEMCOUNT, 0, 0);
        for (int row = 0; row < count; ++row) {
            std::string line;
            for (int column = 0; column < 2; ++column) {
                char16_t text[160] = {};
                LVITEMW item{};
                item.iSubItem = column;
                item.pszText = text;
                item.cchTextMax = 160;
                SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row),
                             reinterpret_cast<LPARAM>(&item));
                line += (column == 0 ? "" : " | ") + win32::Utf16ToUtf8(text);
            }
            rows.push_back(line);
        }
        return rows;
    }
    // Polls every 5 ms for at most 10 seconds, for effects that happen on the dialog's thread. The
    // condition is tested before the clock, so one that already holds returns at once.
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

    FakeBackEnd* fake_ = nullptr;
    ui::MessageBoxPolicy previous_;
    // Guards boxes_ and calls_, which are filled by callbacks from the dialog's side and read by
    // the test thread.
    std::mutex lock_;
    std::vector<std::string> boxes_;
    std::vector<std::string> calls_;
};

TEST_F(FolderPropertiesTest, AnUnreadableListShowsWhyInOneRow) {
    struct Case {
        ULONG owner, currentUser, sharedRoot;
        UINT row;
        bool myRights;
    };
    // The first case also has the current user as owner, yet expects the shared root's text: being
    // the shared root (9 is the folder itself) takes precedence over ownership.
    const Case cases[] = {{7, 7, 9, Page::kTextSharedRoot, false},
                          {7, 7, 50, Page::kTextOwnFolder, true},
                          {8, 7, 50, Page::kTextOthersFolder, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        ScriptLoad(std::nullopt);
        auto run = std::async(std::launch::async, [&] {
            Props dialog(MakePage(c.owner, c.currentUser, c.sharedRoot), nullptr);
            return dialog.DoModal();
        });
        HWND page = ui::test::WaitForDialog(Page::IDD, 10s);
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(Rows(page), std::vector<std::string>{Text(c.row) + " | "});
        // Without a readable list there is nothing to edit, so even the recursive box and the list
        // itself must be disabled.
        for (const int id : {Page::kAdd, Page::kEdit, Page::kRemove, Page::kRecursive, Page::kList}) {
            EXPECT_FALSE(ui::test::IsControlEnabled(page, id)) << id;
        }
        // The user's own rights can still be asked for when the list cannot be read, except on the
        // shared root.
        EXPECT_EQ(ui::test::IsControlEnabled(page, Page::kMyRights), c.myRights);
        // The error form's first column: twice its header text's width with 150 more.
        const auto width = SendMessageW(GetDlgItem(page, Page::kList), LVM_GETCOLUMNWIDTH, 0, 0);
        EXPECT_GE(width, 300);
        EXPECT_EQ(width % 2, 0);
        EXPECT_GT(SendMessageW(GetDlgItem(page, Page::kList), LVM_GETCOLUMNWIDTH, 1, 0), 50);
        HWND dialog = ui::test::WaitForDialog(Props::IDD, 10s);
        ASSERT_TRUE(ui::test::PressButton(dialog, IDCANCEL));
        EXPECT_EQ(run.get(), IDCANCEL);
    }
    EXPECT_TRUE(Calls().empty());
}

TEST_F(FolderPropertiesTest, OkSendsTheCollectedChangesInIdentifierOrder) {
    // ann@example.org is removed and sent to DeleteAcl whole; dan is added and bob edited through
    // the editor; carl's text has one set only: no row, but the rows after it keep their places.
    ScriptLoad(AclMap{
        {"ann@example.org", "lr \"\""}, {"bob", "lri \"\""}, {"carl", "lr"}, {"eve", "\"\" lrswikxtea"}});
    ScriptLoad(AclMap{});
    LogChanges(3);
    PendingAclChanges seen;
    auto run = std::async(std::launch::async, [&] {
        auto page = MakePage();
        // Stands in for the entry editor. Add calls it with an empty identifier and Edit with the
        // selected one, which is how the lambda chooses between adding dan and changing bob.
        page->SetEntryEditor(
            [](const std::u16string& identifier, AclEntries* entries, PendingAclChanges* pending) {
                if (identifier.empty()) {
                    (void)SaveAclEntry(u"dan", RightsPair{0x0013, 0}, entries, pending);
                } else {
                    (void)SaveAclEntry(identifier, RightsPair{0x031B, 0x0400}, entries, pending);
                }
            });
        Props dialog(std::move(page), nullptr);
        return dialog.DoModal();
    });
    HWND page = ui::test::WaitForDialog(Page::IDD, 10s);
    ASSERT_NE(page, nullptr);
    // The normal form's first column: its header text's width with 90 more.
    const auto width = SendMessageW(GetDlgItem(page, Page::kList), LVM_GETCOLUMNWIDTH, 0, 0);
    // The header's width depends on its text and font, so only bounds are checked. The upper one
    // lies below the 300 the error form has at least, which tells the two forms apart.
    EXPECT_GT(width, 90);
    EXPECT_LE(width, 199);
    EXPECT_EQ(Rows(page), (std::vector<std::string>{"ann@example.org | " + Text(15075),
                                                    "bob | " + Text(15076), "eve | " + Text(15079)}));
    const HWND list = GetDlgItem(page, Page::kList);
    ASSERT_TRUE(ui::ClickListItem(list, 0, 0));
    ASSERT_TRUE(ui::test::PressButton(page, Page::kRemove));
    ASSERT_TRUE(ui::test::PressButton(page, Page::kAdd));
    ASSERT_TRUE(ui::ClickListItem(list, 0, 0));  // bob, first once ann is gone
    ASSERT_TRUE(ui::test::PressButton(page, Page::kEdit));
    // The list had three rows at the start too, so the count alone would prove nothing; the first
    // row must also have changed from ann to bob.
    EXPECT_TRUE(WaitUntil([&] { return Rows(page).size() == 3 && Rows(page)[0].rfind("bob", 0) == 0; }));
    HWND dialog = ui::test::WaitForDialog(Props::IDD, 10s);
    ASSERT_TRUE(ui::test::PressButton(dialog, IDOK));
    EXPECT_EQ(run.get(), IDOK);
    // The order is by identifier, not by action: dan was added before bob was edited but is sent
    // after him. The masks go out as text: 0x0013 with an empty second set becomes lri "", and
    // 0x031B with 0x0400 becomes lrwite a.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"delete ann@example.org", "set bob lrwite a r0",
                                                 "set dan lri \"\" r0"}));
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(FolderPropertiesTest, RemovedAndAddedAgainIsOneSetAndTheRecursiveBoxTravelsAlone) {
    struct Case {
        const char* name;
        AclMap list;
        bool readd;
        std::vector<std::string> calls;
    };
    // The recursive flag has no call of its own and needs a set to carry it. With the box alone
    // ticked, amy's entry is sent again with her rights unchanged and r1; an empty list has no
    // entry to carry it, so nothing is sent.
    const Case cases[] = {
        {"removed, then added again: only the set", {{"bob", "lr \"\""}}, true, {"set bob lri \"\" r1"}},
        {"the box alone: the first entry unchanged",
         {{"amy", "l \"\""}, {"bob", "lr \"\""}},
         false,
         {"set amy l \"\" r1"}},
        {"the box alone on an empty list: nothing", {}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard guard(lock_);
            // The fixture and its log are shared by all cases of the loop, so each must start with
            // an empty log.
            calls_.clear();
        }
        ScriptLoad(c.list);
        ScriptLoad(c.list);
        LogChanges(2);
        auto run = std::async(std::launch::async, [&] {
            auto made = MakePage();
            // Ignores the identifier it is given and saves bob each time, so that Add brings back
            // the very entry just removed. The pending delete must then give way to the set.
            made->SetEntryEditor([](const std::u16string&, AclEntries* entries, PendingAclChanges* pending) {
                (void)SaveAclEntry(u"bob", RightsPair{0x0013, 0}, entries, pending);
            });
            Props dialog(std::move(made), nullptr);
            return dialog.DoModal();
        });
        HWND page = ui::test::WaitForDialog(Page::IDD, 10s);
        ASSERT_NE(page, nullptr);
        if (c.readd) {
            ASSERT_TRUE(ui::ClickListItem(GetDlgItem(page, Page::kList), 0, 0));
            ASSERT_TRUE(ui::test::PressButton(page, Page::kRemove));
            ASSERT_TRUE(ui::test::PressButton(page, Page::kAdd));
        }
        // The scripted loads answer with the flag 0, so one press ticks the box and the sets go
        // out with r1.
        ASSERT_TRUE(ui::test::PressButton(page, Page::kRecursive));
        HWND dialog = ui::test::WaitForDialog(Props::IDD, 10s);
        ASSERT_TRUE(ui::test::PressButton(dialog, IDOK));
        EXPECT_EQ(run.get(), IDOK);
        EXPECT_EQ(Calls(), c.calls);
    }
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(FolderPropertiesTest, ARefusedSetIsReportedAndKeptForTheNextOk) {
    // One load is scripted for opening the page and one for each of the two OKs. The second still
    // holds the old rights, as a server that refused the change would answer; the third holds the
    // new ones.
    ScriptLoad(AclMap{{"bob", "lr \"\""}});
    ScriptLoad(AclMap{{"bob", "lr \"\""}});
    ScriptLoad(AclMap{{"bob", "lri \"\""}});
    // The scripts are used in order: the first set is refused and the next, identical one is
    // accepted.
    LogChanges(1, {"set bob lri \"\" r0"});
    LogChanges(1);
    auto run = std::async(std::launch::async, [&] {
        auto made = MakePage();
        made->SetEntryEditor(
            [](const std::u16string& identifier, AclEntries* entries, PendingAclChanges* pending) {
                (void)SaveAclEntry(identifier, RightsPair{0x0013, 0}, entries, pending);
            });
        Props dialog(std::move(made), nullptr);
        return dialog.DoModal();
    });
    HWND page = ui::test::WaitForDialog(Page::IDD, 10s);
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(ui::ClickListItem(GetDlgItem(page, Page::kList), 0, 0));
    ASSERT_TRUE(ui::test::PressButton(page, Page::kEdit));
    HWND dialog = ui::test::WaitForDialog(Props::IDD, 10s);
    ASSERT_TRUE(ui::test::PressButton(dialog, IDOK));
    // The box is raised on the dialog's thread, so the test waits for it before pressing OK again;
    // otherwise the two attempts could not be told apart.
    EXPECT_TRUE(WaitUntil([&] { return !Boxes().empty(); }));
    EXPECT_EQ(Boxes(), std::vector<std::string>{Text(Page::kTextApplyFailed)});
    // Still open, the set still pending: the second OK sends it again.
    ASSERT_TRUE(ui::test::PressButton(dialog, IDOK));
    EXPECT_EQ(run.get(), IDOK);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"set bob lri \"\" r0", "set bob lri \"\" r0"}));
}

TEST_F(FolderPropertiesTest, TheSyncPageShowsItsFolderAndWritesOnlyAChange) {
    struct Case {
        const char* name;
        FakeSyncAccess::State state;
        std::vector<int> clicks;  // the page's boxes and buttons, in order
        bool excludeShown, excludeEnabled, excludeTicked, cleanEnabled;
        std::vector<std::string> writes;
    };
    // The exclude box is ticked only for kind 2 exactly, so 258 (256 + 2) shows unticked. In the
    // fourth case Clean acts at once, before OK; then unticking exclude and ticking subfolders
    // yields the default kind, 256, with sub 1. In the last case the root hides the exclusion
    // boxes but keeps Clean enabled, and its excludeEnabled and excludeTicked values are not
    // looked at.
    const Case cases[] = {
        {"unchanged: nothing written", {1, 0, 1023}, {}, true, true, false, false, {}},
        {"the default flag over kind 2 shows unticked", {258, 0, 1024}, {}, true, true, false, false, {}},
        {"excluded now", {256, 0, 1536}, {Sync::kExclude}, true, true, false, false, {"kind 2 sub 0"}},
        {"excluded: the clean button",
         {2, 0, 0},
         {Sync::kClean, Sync::kExclude, Sync::kSubfolders},
         true,
         true,
         true,
         true,
         {"clean", "kind 256 sub 1"}},
        {"a non-mail folder", {4, 0, 0, false, true}, {}, true, false, false, false, {}},
        {"the IPM subtree", {2, 0, 1073741823, true}, {}, false, true, true, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because the fake appends its writes here while the case table stays constant.
        FakeSyncAccess::State state = c.state;
        auto run = std::async(std::launch::async, [&] {
            // With no permissions page the dialog has a single tab, and the synchronisation page
            // is the one shown at the start.
            Props dialog(nullptr, std::make_unique<Sync>(std::make_unique<FakeSyncAccess>(&state)));
            return dialog.DoModal();
        });
        HWND dialog = ui::test::WaitForDialog(Props::IDD, 10s);
        HWND page = ui::test::WaitForDialog(Sync::IDD, 10s);
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(SendMessageW(GetDlgItem(dialog, Props::kTab), TCM_GETITEMCOUNT, 0, 0), 1);
        EXPECT_EQ(IsWindowVisible(GetDlgItem(page, Sync::kExclude)) != FALSE, c.excludeShown);
        EXPECT_EQ(IsWindowVisible(GetDlgItem(page, Sync::kHiddenCombo)), FALSE);
        if (c.excludeShown) {
            EXPECT_EQ(ui::test::IsControlEnabled(page, Sync::kExclude), c.excludeEnabled);
            EXPECT_EQ(ui::test::IsChecked(page, Sync::kExclude), c.excludeTicked);
        }
        EXPECT_EQ(ui::test::IsControlEnabled(page, Sync::kClean), c.cleanEnabled);
        std::u16string text;
        ASSERT_TRUE(ui::test::ReadText(page, Sync::kSize, &text));
        // The sizes sit at unit boundaries: 1023 gives "1023 bytes", 1024 "1.00 KB (1024 bytes)",
        // 1536 "1.50 KB (1536 bytes)". 1073741823, one byte short of a GB, gives "1023.99 MB
        // (1073741823 bytes)", since the hundredths are cut off, not rounded up.
        EXPECT_EQ(win32::Utf16ToUtf8(text), FolderSizeText(c.state.size));
        ASSERT_TRUE(ui::test::ReadText(page, Sync::kDate, &text));
        // Every case has the date 0, which stands for never synchronised.
        EXPECT_EQ(win32::Utf16ToUtf8(text), Text(Sync::kTextNever));
        for (const int id : c.clicks) {
            ASSERT_TRUE(ui::test::PressButton(page, id));
        }
        ASSERT_TRUE(ui::test::PressButton(dialog, IDOK));
        EXPECT_EQ(run.get(), IDOK);
        // Read without a lock: run.get() has returned, so the dialog's thread has finished with
        // the state.
        EXPECT_EQ(state.writes, c.writes);
    }
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(FolderPropertiesTest, TwoPagesTwoTabsAndCancelSendsNothing) {
    // One load only, for opening the page, as this dialog is never confirmed with OK.
    ScriptLoad(AclMap{{"bob", "lr \"\""}});
    FakeSyncAccess::State state{256, 0, 10};
    auto run = std::async(std::launch::async, [&] {
        Props dialog(MakePage(), std::make_unique<Sync>(std::make_unique<FakeSyncAccess>(&state)));
        return dialog.DoModal();
    });
    HWND dialog = ui::test::WaitForDialog(Props::IDD, 10s);
    ASSERT_NE(dialog, nullptr);
    HWND page = ui::test::WaitForDialog(Page::IDD, 10s);
    ASSERT_NE(page, nullptr);
    const HWND tab = GetDlgItem(dialog, Props::kTab);
    EXPECT_EQ(SendMessageW(tab, TCM_GETITEMCOUNT, 0, 0), 2);
    ASSERT_TRUE(ui::ClickListItem(GetDlgItem(page, Page::kList), 0, 0));
    ASSERT_TRUE(ui::test::PressButton(page, Page::kRemove));
    // Tabs count from 0 with permissions first, so 1 is the synchronisation page.
    ASSERT_TRUE(ui::ClickTab(tab, 1));
    HWND sync = ui::test::WaitForDialog(Sync::IDD, 10s);
    ASSERT_NE(sync, nullptr);
    // The switch is carried out on the dialog's thread, so the test waits until the permissions
    // page is out of sight before using the other one.
    EXPECT_TRUE(WaitUntil([&] { return IsWindowVisible(page) == FALSE; }));
    ASSERT_TRUE(ui::test::PressButton(sync, Sync::kExclude));
    // By now both pages hold a change, bob's removal and the ticked exclude box; Cancel must drop
    // both, including the one on the page that is no longer shown.
    ASSERT_TRUE(ui::test::PressButton(dialog, IDCANCEL));
    EXPECT_EQ(run.get(), IDCANCEL);
    EXPECT_TRUE(Calls().empty());
    EXPECT_TRUE(state.writes.empty());
}

}  // namespace
}  // namespace sorvan
