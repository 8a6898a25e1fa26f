// The blacklist dialog run modally on the test's thread while a scripted user adds and removes
// addresses from a thread of its own; its e-mail dialog and message boxes as the user meets them.
#include "mapi/serverrules/blacklist_dlg.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/ui/list_controls.h"
#include "platform/ui/message_box.h"
#include "platform/ui/testing/user.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using namespace std::chrono_literals;

struct DialogRun {
    INT_PTR result = 0;
    std::vector<std::string> boxes;  // "caption|text"
};

// Runs the dialog over `blacklist` while `user` works it; the boxes it showed.
DialogRun RunBlacklist(std::vector<std::u16string>& blacklist, const std::function<void(HWND)>& user) {
    DialogRun run;
    // The handler holds a reference to the local `run`, so the previous policy must be back in
    // place before this function returns.
    const auto previous = ui::SetMessageBoxPolicy([&run](const ui::MessageBoxRequest& request) {
        run.boxes.push_back(win32::Utf16ToUtf8(request.caption) + "|" + win32::Utf16ToUtf8(request.text));
        return IDOK;
    });
    CBlacklistDlg dialog(blacklist);
    // DoModal blocks this thread until the dialog closes, so the scripted user needs a thread of
    // its own.
    std::thread person([&] {
        const HWND window = ui::test::WaitForDialog(static_cast<int>(CBlacklistDlg::IDD), 20s);
        ASSERT_NE(window, nullptr);
        user(window);
        // A failed ASSERT inside `user` leaves only that function, perhaps with the dialog still
        // open. Cancel is then pressed so that DoModal can return and the test fails instead of
        // hanging.
        if (!ui::test::WaitForWindowGone(window, 5s)) {
            ADD_FAILURE() << "the dialog stayed open";
            (void)ui::test::PressButton(window, IDCANCEL);
        }
    });
    run.result = dialog.DoModal();
    // The join comes before the return because the thread uses `window`, `user` and other state
    // through references to this frame.
    person.join();
    ui::SetMessageBoxPolicy(previous);
    return run;
}

// Add pressed and `text` typed into the e-mail dialog, confirmed.
void AddAddress(HWND dialog, const std::u16string& text) {
    ASSERT_TRUE(ui::test::PressButton(dialog, CBlacklistDlg::kAdd));
    const HWND email = ui::test::WaitForDialog(static_cast<int>(CLinkEmailDlg::IDD), 20s);
    ASSERT_NE(email, nullptr);
    ASSERT_TRUE(ui::test::TypeText(email, CLinkEmailDlg::kAddress, text));
    ASSERT_TRUE(ui::test::PressButton(email, IDOK));
    // Waiting until the e-mail dialog is gone keeps the next AddAddress from finding this one by
    // the same template id.
    ASSERT_TRUE(ui::test::WaitForWindowGone(email, 5s));
}

// Of the four attempts the first is stored without its display name. The second differs from it
// only in case and gives the first box, "bad>" gives the second, and the empty text is dropped
// without a box, so two boxes are expected for three refusals.
TEST(BlacklistDialogTest, AddKeepsTheBracketedAddressAndRefusesRepeatsAndInvalidOnes) {
    std::vector<std::u16string> blacklist{u"ann@example.org.uk"};
    const DialogRun run = RunBlacklist(blacklist, [](HWND dialog) {
        AddAddress(dialog, u"Ann <ann@example.org>");  // a longer listed address blocks no more
        AddAddress(dialog, u"ANN@Example.ORG");
        AddAddress(dialog, u"bad>");
        AddAddress(dialog, u"");
        ASSERT_TRUE(ui::test::PressButton(dialog, IDOK));
    });
    EXPECT_EQ(run.result, IDOK);
    EXPECT_EQ(blacklist, (std::vector<std::u16string>{u"ann@example.org.uk", u"ann@example.org"}));
    EXPECT_EQ(run.boxes, (std::vector<std::string>{"Filters|This address is already blocked.",
                                                   "Filters|This is not a valid e-mail address."}));
}

TEST(BlacklistDialogTest, RemovesTheSelectedItemsAndCancelKeepsTheList) {
    // Five items show whether the indexes are corrected during removal. Deleting 0 and then an
    // uncorrected 2 would take a and d, leaving b, c and e; the right result is b, d and e.
    const std::vector<std::u16string> five{u"a@x.org", u"b@x.org", u"c@x.org", u"d@x.org", u"e@x.org"};
    const auto removeFirstAndThird = [](HWND dialog) {
        const HWND list = GetDlgItem(dialog, CBlacklistDlg::kList);
        // LB_SETSEL takes the new state in wParam and the item index in lParam, and works only on
        // a multiple-selection list box.
        SendMessageW(list, LB_SETSEL, TRUE, 0);
        SendMessageW(list, LB_SETSEL, TRUE, 2);
        ASSERT_TRUE(ui::test::PressButton(dialog, CBlacklistDlg::kRemove));
    };
    std::vector<std::u16string> blacklist = five;
    DialogRun run = RunBlacklist(blacklist, [&](HWND dialog) {
        removeFirstAndThird(dialog);
        ASSERT_TRUE(ui::test::PressButton(dialog, IDCANCEL));
    });
    EXPECT_EQ(run.result, IDCANCEL);
    // The items were gone from the list box, yet the vector is untouched because only OK writes it
    // back.
    EXPECT_EQ(blacklist, five);

    // The second dialog is filled from the unchanged vector, so the same two indexes again mean a
    // and c.
    run = RunBlacklist(blacklist, [&](HWND dialog) {
        removeFirstAndThird(dialog);
        ASSERT_TRUE(ui::test::PressButton(dialog, CBlacklistDlg::kRemove));  // nothing selected now
        ASSERT_TRUE(ui::test::PressButton(dialog, IDOK));
    });
    EXPECT_EQ(run.result, IDOK);
    EXPECT_EQ(blacklist, (std::vector<std::u16string>{u"b@x.org", u"d@x.org", u"e@x.org"}));
    // Pressing Remove without a selection is silent too.
    EXPECT_TRUE(run.boxes.empty());
}

}  // namespace
}  // namespace sorvan
