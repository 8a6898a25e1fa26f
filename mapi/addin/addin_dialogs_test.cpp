// The notification settings and quota dialogs under the scripted user, and the quota's texts.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "mapi/addin/quota_dialog.h"
#include "mapi/addin/systray_dialog.h"
#include "platform/ui/testing/user.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using namespace std::chrono_literals;

// The order counts: Seen and the case tables use the same indexes, with the master box at 0 and
// the four categories after it.
constexpr int kBoxes[] = {CSystryDlg::kMasterBox, CSystryDlg::kSyncBox, CSystryDlg::kPasswordBox,
                          CSystryDlg::kConnectionBox, CSystryDlg::kQuotaBox};

// What a person sees of the settings dialog: five check states and four enabled states.
struct Seen {
    // In the order of kBoxes.
    bool checked[5];
    // Shifted by one: enabled[0] belongs to kBoxes[1], because the master box's own enabled state
    // is not recorded.
    bool enabled[4];
};

// The states are read one at a time while the dialog runs on another thread, so a look taken
// during a change can mix old and new states. Callers that have just clicked must wait for the
// states to settle.
Seen Look(HWND dialog) {
    Seen seen{};
    for (int i = 0; i < 5; ++i) {
        seen.checked[i] = ui::test::IsChecked(dialog, kBoxes[i]);
        if (i > 0) {
            seen.enabled[i - 1] = ui::test::IsControlEnabled(dialog, kBoxes[i]);
        }
    }
    return seen;
}

// The list may hold at most five values, as it indexes seen.checked. One flag is enough for the
// four enabled states, since the categories are enabled or disabled together.
void ExpectSeen(const Seen& seen, std::initializer_list<bool> checked, bool enabled) {
    int i = 0;
    for (bool expected : checked) {
        EXPECT_EQ(seen.checked[i], expected) << "box " << kBoxes[i];
        ++i;
    }
    for (bool state : seen.enabled) {
        EXPECT_EQ(state, enabled);
    }
}

// DoModal blocks until the dialog closes, so each case runs it on a thread of its own while the
// test thread plays the user. A case checks the opening state, makes its clicks and then compares
// the result and the mask.
TEST(SystryDialogTest, OpensOnTheMaskAndWritesOnlyTheFourCategoriesOnOk) {
    struct Action {
        int press;  // a box to click, or IDOK / IDCANCEL
    };
    struct Case {
        const char* what;
        DWORD mask;
        std::initializer_list<bool> opened;  // master, sync, password, connection, quota
        bool openedEnabled;
        std::vector<int> clicks;  // then OK or Cancel last
        INT_PTR result;
        DWORD written;
    };
    // The mask is a sum of category bits. 21 is 16 + 4 + 1: sync and connection open checked, 16
    // belongs to no box, and OK writes back 5. Turning password off takes 2 from 15 and leaves 13;
    // checking quota alone gives 8.
    const Case cases[] = {
        {"mask 15, OK", 15, {true, true, true, true, true}, true, {IDOK}, IDOK, 15},
        {"mask 0, OK writes 0", 0, {false, false, false, false, false}, false, {IDOK}, IDOK, 0},
        {"mask 16: none of the four", 16, {false, false, false, false, false}, false, {IDOK}, IDOK, 0},
        {"mask 21: bit 16 lost", 21, {true, true, false, true, false}, true, {IDOK}, IDOK, 5},
        {"master off writes 0", 15, {true, true, true, true, true}, true, {CSystryDlg::kMasterBox, IDOK}, IDOK, 0},
        {"master on checks none", 0, {false, false, false, false, false}, false,
         {CSystryDlg::kMasterBox, CSystryDlg::kQuotaBox, IDOK}, IDOK, 8},
        {"a category turned off", 15, {true, true, true, true, true}, true, {CSystryDlg::kPasswordBox, IDOK}, IDOK, 13},
        {"cancel leaves the mask", 15, {true, true, true, true, true}, true, {CSystryDlg::kMasterBox, IDCANCEL},
         IDCANCEL, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before run, so it outlives the dialog's thread even when an assertion leaves
        // the test early: a future from std::async waits in its destructor.
        DWORD mask = c.mask;
        auto run = std::async(std::launch::async, [&mask] {
            CSystryDlg dialog(&mask);
            return dialog.DoModal();
        });
        HWND dialog = ui::test::WaitForDialog(CSystryDlg::IDD, 10s);
        ASSERT_NE(dialog, nullptr);
        ExpectSeen(Look(dialog), c.opened, c.openedEnabled);
        std::u16string master;
        ASSERT_TRUE(ui::test::ReadText(dialog, CSystryDlg::kMasterBox, &master));
        EXPECT_EQ(master, u"Show notifications in the notification area");
        for (int click : c.clicks) {
            // Read before the press: this is the state the master box will have once a click on it
            // has been handled.
            const bool on = !ui::test::IsChecked(dialog, CSystryDlg::kMasterBox);
            EXPECT_TRUE(ui::test::PressButton(dialog, click));
            if (click == CSystryDlg::kMasterBox) {
                // The dialog's thread reacts to the click before the next look.
                const auto deadline = std::chrono::steady_clock::now() + 10s;
                // Settled means that the four categories are enabled exactly when the master box
                // is on, and that none is checked. With mask 15 and a click on the master box, on
                // is false, so this waits for four disabled, empty boxes.
                auto settled = [&] {
                    const Seen now = Look(dialog);
                    for (int i = 0; i < 4; ++i) {
                        if (now.enabled[i] != on || now.checked[i + 1]) {
                            return false;
                        }
                    }
                    return true;
                };
                // A timeout only ends the loop; the expectations below then report which state is
                // wrong.
                while (!settled() && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(1ms);
                }
                const Seen seen = Look(dialog);
                for (bool enabled : seen.enabled) {
                    EXPECT_EQ(enabled, on);
                }
                // Starts at 1 because the master box itself may be checked.
                for (int i = 1; i < 5; ++i) {
                    EXPECT_FALSE(seen.checked[i]) << "clicking the master box checks or keeps none";
                }
            }
        }
        // The bounded wait comes first because get() would block for as long as the dialog stays
        // open. Once get() has returned, the dialog's thread no longer writes the mask, so it can
        // be read here.
        ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(run.get(), c.result);
        EXPECT_EQ(mask, c.written);
    }
}

// With a null mask there is nothing to read or write: the master box opens unchecked, and OK must
// still close the dialog with IDOK.
TEST(SystryDialogTest, WithoutAMaskOnlyTheTextsAreSet) {
    auto run = std::async(std::launch::async, [] {
        CSystryDlg dialog(nullptr);
        return dialog.DoModal();
    });
    HWND dialog = ui::test::WaitForDialog(CSystryDlg::IDD, 10s);
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(ui::test::IsChecked(dialog, CSystryDlg::kMasterBox));
    EXPECT_TRUE(ui::test::PressButton(dialog, IDOK));
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(run.get(), IDOK);
}

// Both forms must return the same percentage for a pair; they differ in their text and in when
// they write one.
TEST(QuotaPercentTest, DialogAndWarningForms) {
    struct Case {
        std::uint32_t used;
        std::uint32_t limit;
        std::uint32_t dialogResult;
        const char* dialogText;
        std::uint32_t warningResult;
        const char* warningText;  // null: left untouched
    };
    // Amounts are in kilobytes and percentages are rounded down and capped at 100: 1500 of 1000
    // gives 100, 5 of 1000 gives 0 and the text without a percentage. Warnings start at 90, so 899
    // of 1000 writes none. For 50000000 of 60000000, used times 100 no longer fits in 32 bits, so
    // a 32-bit product would miss the expected 83.
    const Case cases[] = {
        {950, 1000, 95, "950.00 KB used (95%) of 1000.00 KB.", 95, "Your mailbox is 95% full."},
        {1000, 1000, 100, "1000.00 KB used (100%) of 1000.00 KB.", 100,
         "Your mailbox is full. Delete or archive messages to receive new mail."},
        {1500, 1000, 100, "1.46 MB used (100%) of 1000.00 KB: your mailbox is full.", 100,
         "Your mailbox is full. Delete or archive messages to receive new mail."},
        {5, 1000, 0, "5.00 KB used; the limit is 1000.00 KB.", 0, nullptr},
        {0, 0, 0, "0.00 KB used; the limit is 0.00 KB.", 0, nullptr},
        {777, 0, 0, "777.00 KB used; the limit is 0.00 KB.", 0, nullptr},
        {3145728, 10485760, 30, "3.00 GB used (30%) of 10.00 GB.", 30, nullptr},
        {50000000, 60000000, 83, "47.68 GB used (83%) of 57.22 GB.", 83, nullptr},
        {899, 1000, 89, "899.00 KB used (89%) of 1000.00 KB.", 89, nullptr},
        {900, 1000, 90, "900.00 KB used (90%) of 1000.00 KB.", 90, "Your mailbox is 90% full."},
        {999, 1000, 99, "999.00 KB used (99%) of 1000.00 KB.", 99, "Your mailbox is 99% full."},
        {1023, 1024, 99, "1023.00 KB used (99%) of 1.00 MB.", 99, "Your mailbox is 99% full."},
        {1073741824, 2147483648u, 50, "1.00 TB used (50%) of 2.00 TB.", 50, nullptr},
        {0xFFFFFFFFu, 1, 100, "4.00 TB used (100%) of 1.00 KB: your mailbox is full.", 100,
         "Your mailbox is full. Delete or archive messages to receive new mail."},
        {1, 0xFFFFFFFFu, 0, "1.00 KB used; the limit is 4.00 TB.", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.used) + " of " + std::to_string(c.limit));
        std::u16string dialog = u"untouched";
        EXPECT_EQ(QuotaPercent(c.used, c.limit, QuotaForm::kDialog, &dialog), c.dialogResult);
        EXPECT_EQ(win32::Utf16ToUtf8(dialog), c.dialogText);
        // The marker text tells "nothing written" apart from "an empty text written".
        std::u16string warning = u"untouched";
        EXPECT_EQ(QuotaPercent(c.used, c.limit, QuotaForm::kWarning, &warning), c.warningResult);
        EXPECT_EQ(win32::Utf16ToUtf8(warning), c.warningText != nullptr ? c.warningText : "untouched");
        // A null text is allowed when only the percentage is wanted.
        EXPECT_EQ(QuotaPercent(c.used, c.limit, QuotaForm::kWarning, nullptr), c.warningResult);
    }
}

// The numbers are those of a row in the table above, so this checks that the dialog passes its
// first two arguments to the dialog form and shows the result.
TEST(QuotaDialogTest, ShowsTheStorageNumbersInItsText) {
    auto run = std::async(std::launch::async, [] {
        CUsedQuotaDlg dialog(50000000, 60000000, 12, 0);
        return dialog.DoModal();
    });
    HWND dialog = ui::test::WaitForDialog(CUsedQuotaDlg::IDD, 10s);
    ASSERT_NE(dialog, nullptr);
    std::u16string text;
    ASSERT_TRUE(ui::test::ReadText(dialog, CUsedQuotaDlg::kQuotaText, &text));
    EXPECT_EQ(text, u"47.68 GB used (83%) of 57.22 GB.");
    EXPECT_TRUE(ui::test::PressButton(dialog, IDOK));
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(run.get(), IDOK);
}

}  // namespace
}  // namespace sorvan
