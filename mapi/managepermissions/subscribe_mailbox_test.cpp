// Other users' folders over a real store logon (alice) on the mailbox test server: the picker
// answered by the scripted user; bob's shares (granted through the control port) subscribed,
// listed and closed again; an unknown user and a user sharing nothing refused with their texts,
// the picker asked again; the unsubscribe list's OK without a selection sends nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/jobs/cron.h"
#include "mapi/managepermissions/address_book_dlg.h"
#include "mapi/managepermissions/subscribe_dlg.h"
#include "mapi/offline/testing/mailbox_store_logons.h"
#include "platform/ui/list_controls.h"
#include "platform/ui/message_box.h"
#include "platform/ui/testing/user.h"

namespace sorvan {
namespace {

using namespace std::chrono_literals;

// Gives each test a running cron for the picker and a message box policy that records boxes
// instead of showing them. The dialogs run on worker threads while the test thread plays the user.
class SubscribeMailboxTest : public testing::MailboxStoreLogonSuite<SubscribeMailboxTest> {
protected:
    void SetUp() override {
        MailboxStoreLogonSuite::SetUp();
        // A return from the base SetUp does not tell whether it skipped or failed, so both are
        // asked before anything is started.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        cron_.Start(2);
        // Called on the thread that raises the box, hence the lock. Answering IDOK at once lets
        // SubscribeToUser go on to its next picker without a scripted click.
        previous_ = ui::SetMessageBoxPolicy([this](const ui::MessageBoxRequest& box) {
            std::lock_guard guard(lock_);
            boxes_.push_back(box.caption + u": " + box.text);
            return IDOK;
        });
    }
    void TearDown() override {
        // The policy captures this, so it has to be replaced before the fixture is destroyed.
        ui::SetMessageBoxPolicy(previous_);
        cron_.Stop();
        MailboxStoreLogonSuite::TearDown();
    }

    void ControlOk(const std::string& request) {
        // Passes only when the reply contains this exact text, spacing included; the request is
        // printed on failure.
        ASSERT_NE(peer_->Control(request).find("\"ok\": true"), std::string::npos) << request;
    }

    // The picker answered with `typed` (empty: cancelled).
    static void AnswerPicker(const std::u16string& typed) {
        HWND picker = ui::test::WaitForDialog(CAddressBookDlg::IDD, 20s);
        ASSERT_NE(picker, nullptr);
        if (typed.empty()) {
            ASSERT_TRUE(ui::test::PressButton(picker, IDCANCEL));
        } else {
            ASSERT_TRUE(ui::test::TypeText(picker, CAddressBookDlg::kAddress, typed));
            ASSERT_TRUE(ui::test::PressButton(picker, IDOK));
        }
        // Waits until this picker is gone, so that the next call finds the newly opened one and
        // not the window just answered.
        ASSERT_TRUE(ui::test::WaitForWindowGone(picker, 10s));
    }

    std::vector<std::u16string> Boxes() {
        // Returns a copy made under the lock, so callers can compare it while a dialog thread may
        // still be adding boxes.
        std::lock_guard guard(lock_);
        return boxes_;
    }

    Cron cron_{5};
    ui::MessageBoxPolicy previous_;
    std::mutex lock_;
    std::vector<std::u16string> boxes_;
};

// The names the unsubscribe dialog lists under the shared root, as the ribbon opens it, then OK
// on the row named `close` (none: OK without a selection).
std::vector<std::string> ListAndClose(CMsgStoreWrapper* wrapper, Cron* cron, const std::string& close,
                                      INT_PTR* answer) {
    const ULONG owner = wrapper->GetSharedRootOwnerID();
    const ULONG container = wrapper->GetSharedRootContainerID();
    std::vector<std::string> names;
    // DoModal blocks until the dialog closes, so it runs on a worker. The worker writes names, and
    // run.get() below orders that write before the return.
    auto run = std::async(std::launch::async, [&] {
        CSubscribeDlg dialog(wrapper, owner, container, cron);
        const INT_PTR result = dialog.DoModal();
        // The names come from the object, not the list box, so they can still be read after the
        // window is closed. They are those loaded at opening and still include a folder that this
        // OK unsubscribed.
        names = dialog.ListedNames();
        return result;
    });
    HWND dialog = ui::test::WaitForDialog(CSubscribeDlg::IDD, 20s);
    EXPECT_NE(dialog, nullptr);
    if (dialog != nullptr) {
        HWND list = GetDlgItem(dialog, CSubscribeDlg::kFolderList);
        if (!close.empty()) {
            // Widens character by character, which is right for ASCII names such as those used
            // here.
            const std::u16string wide(close.begin(), close.end());
            // The -1 starts the search at the top. LB_SELECTSTRING matches by prefix and selects
            // the first row that begins with the text; a negative result means none did.
            EXPECT_GE(SendMessageW(list, LB_SELECTSTRING, static_cast<WPARAM>(-1),
                                   reinterpret_cast<LPARAM>(wide.c_str())),
                      0);
        }
        EXPECT_TRUE(ui::test::PressButton(dialog, IDOK));
    }
    *answer = run.get();
    return names;
}

bool Contains(const std::vector<std::string>& names, const std::string& wanted) {
    for (const std::string& name : names) {
        if (name == wanted) {
            return true;
        }
    }
    return false;
}

// The picker's filler over the server's domain contacts: the list filled in delivery order, a
// distribution list and the public-folder body left out as the subscription asks.
TEST_F(SubscribeMailboxTest, ThePickerListsTheDomainContactsWithTheExclusions) {
    // Writes the contacts straight into the server's database before the logon, so they are there
    // when the picker asks. The Python code receives the server directory as argv[1] and the
    // database path as argv[2].
    const std::string fill =
        "/usr/bin/python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); "
        "from mailbox_peer import domain_contacts, store\n"
        "s = store.Store(sys.argv[2])\n"
        "with s.transaction() as db:\n"
        "    domain_contacts.fill(s, db, 2)\n' " +
        std::string(SORVAN_TESTS_DIR) + "/server " + peer_->Directory() + "/mailbox.sqlite3";
    ASSERT_EQ(std::system(fill.c_str()), 0) << fill;
    testing::LogonOutputs out;
    Logon(out, "demo");
    ASSERT_EQ(out.hr, S_OK);
    auto* wrapper = dynamic_cast<CMsgStoreWrapper*>(out.store);
    ASSERT_NE(wrapper, nullptr);
    AddressPickerOptions options;
    options.exclusions.distLists = true;
    options.exclusions.publicFolders = true;
    options.store = wrapper;
    auto run = std::async(std::launch::async, [&] {
        CAddressBookDlg dialog(options, nullptr, &cron_);
        return dialog.DoModal();
    });
    HWND dialog = ui::test::WaitForDialog(CAddressBookDlg::IDD, 20s);
    ASSERT_NE(dialog, nullptr);
    HWND list = GetDlgItem(dialog, CAddressBookDlg::kList);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The last contact delivered is the last numbered one.
    const auto lastRow = [&] {
        // An empty list makes the row index -1; the zeroed buffer then yields an empty text and
        // the wait goes on.
        const auto count = SendMessageW(list, LVM_GETITEMCOUNT, 0, 0);
        char16_t text[64] = {};
        LVITEMW item{};
        item.pszText = text;
        item.cchTextMax = 64;
        SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(count - 1), reinterpret_cast<LPARAM>(&item));
        return std::u16string(text);
    };
    // The rows arrive while the dialog is already open, so the list is polled. Running out of time
    // does not fail here; the comparison of names below does.
    while (lastRow() != u"Contact 00001" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    std::vector<std::u16string> names;
    for (LRESULT i = 0; i < SendMessageW(list, LVM_GETITEMCOUNT, 0, 0); ++i) {
        char16_t text[64] = {};
        LVITEMW item{};
        item.pszText = text;
        item.cchTextMax = 64;
        SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
        names.emplace_back(text);
    }
    // The rows are read before this, because the list box goes away with the dialog.
    ASSERT_TRUE(ui::test::PressButton(dialog, IDCANCEL));
    EXPECT_EQ(run.get(), IDCANCEL);
    const std::vector<std::u16string> expected = {u"Billing Account", u"Service Account", u"Announcements",
                                                  u"Reception",       u"Contact 00000",   u"Contact 00001"};
    // The users come first (as many as the server has), then the fixtures in order.
    ASSERT_GE(names.size(), expected.size());
    // Compares the last six names only. With nine rows that is rows 3 to 8; the size check above
    // keeps the iterator from going before the beginning.
    EXPECT_EQ(
        std::vector<std::u16string>(names.end() - static_cast<std::ptrdiff_t>(expected.size()), names.end()),
        expected);
    EXPECT_EQ(names.front(), u"Alice Example");
}

TEST_F(SubscribeMailboxTest, AliceOpensBobsSharesListsAndClosesThem) {
    testing::LogonOutputs out;
    Logon(out, "demo");
    ASSERT_EQ(out.hr, S_OK);
    auto* wrapper = dynamic_cast<CMsgStoreWrapper*>(out.store);
    ASSERT_NE(wrapper, nullptr);
    ControlOk(R"({"op": "create_folder", "user": "bob", "path": "Projects"})");
    ControlOk(R"({"op": "create_folder", "user": "bob", "path": "Projects/Plans"})");
    // Carol has a folder but grants nothing on it, so her refusal must differ from that of a user
    // who does not exist.
    ControlOk(R"({"op": "create_folder", "user": "carol", "path": "Kept"})");

    // The two IDs do not matter here: SubscribeToUser does not read them and this object is never
    // shown as a dialog.
    CSubscribeDlg subscribe(wrapper, 0xFFFFFFFF, 0xFFFFFFFF, &cron_);
    // An unknown user, then carol who shares nothing, then cancelled: each refusal asks again.
    {
        auto run = std::async(std::launch::async, [&] { return subscribe.SubscribeToUser(); });
        ASSERT_NO_FATAL_FAILURE(AnswerPicker(u"nobody@example.org"));
        ASSERT_NO_FATAL_FAILURE(AnswerPicker(u"carol"));
        // The empty answer presses Cancel, the only way out of the loop after two refusals.
        ASSERT_NO_FATAL_FAILURE(AnswerPicker(u""));
        EXPECT_EQ(run.get(), S_FALSE);
        // An exact comparison: one box for each refusal, in order, and none for the cancel.
        EXPECT_EQ(Boxes(), (std::vector<std::u16string>{
                               u"Open other users' folders: There is no such user on the mail server.",
                               u"Open other users' folders: This user shares no folders with you."}));
    }
    ControlOk(
        R"({"op": "set_acl", "owner": "bob", "path": "Projects", "identifier": "alice", "rights": "lr"})");
    ControlOk(R"({"op": "set_acl", "owner": "bob", "path": "Projects/Plans", "identifier": "alice", )"
              R"("rights": "lr"})");
    {
        auto run = std::async(std::launch::async, [&] { return subscribe.SubscribeToUser(); });
        // The full address is typed, so this also covers cutting it to "bob" before the request.
        ASSERT_NO_FATAL_FAILURE(AnswerPicker(u"bob@example.org"));
        EXPECT_EQ(run.get(), S_OK);
        // Still the two earlier refusals, as a success shows no box.
        EXPECT_EQ(Boxes().size(), 2u);
    }
    INT_PTR answer = 0;
    // An empty name selects no row, so OK closes the dialog without unsubscribing. The later
    // selection of "Projects" depends on that.
    std::vector<std::string> names = ListAndClose(wrapper, &cron_, "", &answer);
    EXPECT_EQ(answer, IDOK);
    ASSERT_TRUE(Contains(names, "Projects")) << names.size();
    // Listed in byte order of their names.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

    // A row that names no folder of the listing is refused and the list stays open.
    {
        const ULONG owner = wrapper->GetSharedRootOwnerID();
        const ULONG container = wrapper->GetSharedRootContainerID();
        auto run = std::async(std::launch::async, [&] {
            CSubscribeDlg dialog(wrapper, owner, container, &cron_);
            return dialog.DoModal();
        });
        HWND dialog = ui::test::WaitForDialog(CSubscribeDlg::IDD, 20s);
        ASSERT_NE(dialog, nullptr);
        HWND list = GetDlgItem(dialog, CSubscribeDlg::kFolderList);
        // Added behind the dialog's back and without item data, so the row reads as 0. OnOK turns
        // that into index -1 and refuses it without asking the server.
        const auto row = SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"Stray"));
        ASSERT_GE(row, 0);
        SendMessageW(list, LB_SETCURSEL, static_cast<WPARAM>(row), 0);
        ASSERT_TRUE(ui::test::PressButton(dialog, IDOK));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // The box is raised on the dialog's thread, so its arrival is polled rather than assumed
        // once the button is pressed.
        while (Boxes().size() < 3 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(Boxes().size(), 3u);
        EXPECT_EQ(Boxes().back(), u"Close other users' folders: The folder could not be closed.");
        EXPECT_TRUE(IsWindow(dialog));
        // The refusal left the dialog open, so it is cancelled here to let DoModal return and the
        // worker finish.
        ASSERT_TRUE(ui::test::PressButton(dialog, IDCANCEL));
        EXPECT_EQ(run.get(), IDCANCEL);
    }
    names = ListAndClose(wrapper, &cron_, "Projects", &answer);
    EXPECT_EQ(answer, IDOK);
    // Still contains "Projects", because the names date from the opening of this dialog, before OK
    // unsubscribed the folder.
    EXPECT_TRUE(Contains(names, "Projects"));
    // Only a new dialog lists the folders afresh and can show that the folder is gone.
    names = ListAndClose(wrapper, &cron_, "", &answer);
    EXPECT_FALSE(Contains(names, "Projects"));
    // Only the stray row added a box, so the successful unsubscribe and the OK without a selection
    // were silent.
    EXPECT_EQ(Boxes().size(), 3u);
}

}  // namespace
}  // namespace sorvan
