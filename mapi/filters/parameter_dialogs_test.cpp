// The parameter dialogs and the link editor that opens them, each dialog run modally on the
// test's thread while a scripted user acts on it from a thread of its own.
#include "mapi/filters/parameter_dialogs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "lib/filters/action.h"
#include "lib/filters/expression.h"
#include "mapi/filters/filter_description.h"
#include "mapi/filters/link_editing.h"
#include "mapi/managepermissions/address_book_dlg.h"
#include "mapi/managepermissions/dialog_texts.h"
#include "platform/outlook/stand_in.h"
#include "platform/ui/list_controls.h"
#include "platform/ui/testing/user.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using namespace std::chrono_literals;
using namespace WMFilters;
// The limit for waits that should succeed. A window that appears ends its wait at once, so the
// full 20 seconds are spent only when a dialog fails to open or a picker fails to close.
constexpr auto kWait = 20s;

// Runs `open` (which shows one dialog made from `templateId` modally) while `user` acts on that
// dialog; a dialog the user left open is cancelled. What `open` answered.
template <typename Result>
Result Acting(int templateId, const std::function<Result()>& open, const std::function<void(HWND)>& user) {
    // DoModal keeps the calling thread inside the dialog until it closes, so the user has to be
    // started on a second thread before `open` is called.
    std::thread person([&] {
        // The dialog is found by its template id, so a picker nested in it, with an id of its own,
        // can be waited for separately by the same helper.
        const HWND window = ui::test::WaitForDialog(templateId, kWait);
        if (window == nullptr) {
            // Recorded without throwing, because this runs outside the test's own thread. The
            // early return lets the join below finish, and the caller then judges whatever `open`
            // answered.
            ADD_FAILURE() << "dialog " << templateId << " did not open";
            return;
        }
        user(window);
        // A script that pressed OK gets two seconds for the window to close, and only a dialog
        // still open after that receives Cancel. This also covers a script left early by an
        // ASSERT: without the Cancel, `open` would stay in its modal loop and the test would hang.
        if (!ui::test::WaitForWindowGone(window, 2s)) {
            (void)ui::test::PressButton(window, IDCANCEL);
        }
    });
    // Runs on the test's thread, so the dialog's window and its modal loop belong to that thread,
    // and the messages the user sends are handled there.
    const Result result = open();
    // Joined before returning, since the thread uses this function's parameters by reference. It
    // also means that what a script wrote into the test's variables can be read once Acting has
    // returned.
    person.join();
    return result;
}

// Takes the template id from the dialog itself, so the user waits for the very dialog that is run.
// The answer is DoModal's, IDOK or IDCANCEL in these tests.
INT_PTR RunModal(CDialog& dialog, const std::function<void(HWND)>& user) {
    return Acting<INT_PTR>(
        static_cast<int>(dialog.TemplateId()), [&] { return dialog.DoModal(); }, user);
}

// Expected texts are looked up by id, so a change of wording does not break these comparisons.
// Only the labels spelled out in TextConditionOpens and TestEditors depend on the wording.
std::u16string T(std::uint32_t id) {
    return DialogText(id);
}

// The texts of the dialog's combo box, in order.
std::vector<std::u16string> Entries(HWND dialog, int control = kParameterChoice) {
    // The box belongs to the dialog's thread. Each SendMessageW waits until that thread's modal
    // loop has handled the message, so the script reads a settled state and not one halfway
    // through a handler.
    const HWND box = GetDlgItem(dialog, control);
    std::vector<std::u16string> texts;
    const auto count = SendMessageW(box, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
        // CB_GETLBTEXTLEN does not count the terminator, while CB_GETLBTEXT writes one. It lands
        // on the null that a string keeps behind its last character, so the string has the exact
        // length and compares equal to a language text.
        std::u16string text(static_cast<std::size_t>(SendMessageW(box, CB_GETLBTEXTLEN, i, 0)), u'\0');
        SendMessageW(box, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text.data()));
        texts.push_back(text);
    }
    return texts;
}

// Keeps the order of the ids. The vectors are compared element by element, so the tests check the
// order of a list's entries as well as its contents.
std::vector<std::u16string> Texts(std::initializer_list<std::uint32_t> ids) {
    std::vector<std::u16string> texts;
    for (const std::uint32_t id : ids) {
        texts.push_back(T(id));
    }
    return texts;
}

// The selected entry's text; empty when none is selected.
std::u16string Selected(HWND dialog, int control = kParameterChoice) {
    const HWND box = GetDlgItem(dialog, control);
    const LRESULT item = SendMessageW(box, CB_GETCURSEL, 0, 0);
    // CB_GETCURSEL answers CB_ERR, which is -1, when nothing is selected. The empty text returned
    // for it is what the cases with `selected` 0 expect.
    if (item < 0) {
        return u"";
    }
    std::u16string text(static_cast<std::size_t>(SendMessageW(box, CB_GETLBTEXTLEN, item, 0)), u'\0');
    SendMessageW(box, CB_GETLBTEXT, item, reinterpret_cast<LPARAM>(text.data()));
    return text;
}

std::u16string Read(HWND dialog, int control) {
    std::u16string text;
    // EXPECT and not ASSERT, because an ASSERT can only be used in a function returning void.
    // After a failed read the caller's comparison still runs on what `text` holds.
    EXPECT_TRUE(ui::test::ReadText(dialog, control, &text));
    return text;
}

bool Visible(HWND dialog, int control) {
    // IsWindowVisible is true only when the control and all its parents are visible, so this is
    // meaningful only while the dialog itself is on screen.
    return IsWindowVisible(GetDlgItem(dialog, control)) != FALSE;
}

void Choose(HWND dialog, std::uint32_t text, int control = kParameterChoice) {
    // The entry is found by its text, so the id must be one that this dialog lists. On failure the
    // id is printed, which is easier to trace than the language text.
    EXPECT_TRUE(ui::test::ChooseComboItem(dialog, control, T(text))) << text;
}

// The five plain operators come first, then their negated forms, each with the id one above its
// plain one: 4015 is negation 0 with "is", 4016 negation 1 with "is". The list is filled during
// static initialisation, so DialogText has to work that early.
const std::vector<std::u16string> kAllTextOperators =
    Texts({4011, 4013, 4015, 4017, 4019, 4012, 4014, 4016, 4018, 4020});

// The text condition's dialog: its operator entries (the body's only contains and does not
// contain), the entry its pair selects (none for a pair without one, which OK without a choice
// keeps), its label, and the address book only for address fields, the value field widened in
// its room otherwise.
TEST(ParameterDialogs, TextConditionOpens) {
    struct Case {
        std::int32_t field, negation, op;
        std::vector<std::u16string> entries;
        std::uint32_t selected;  // 0: none
        std::u16string label;
        bool addressBook;
    };
    // The second row traces a negated pair: negation 1 with contains selects 4012, the second of
    // the body's two entries, and OK turns that text back into 1 and contains. The body's "is" and
    // the To line's greater-than have no entry in their lists, so they open with nothing selected.
    const Case cases[] = {
        {kFieldSubject, 0, kOperatorContains, kAllTextOperators, 4011, u"Check the subject:", false},
        {kFieldBody, 1, kOperatorContains, Texts({4011, 4012}), 4012, u"Check the body:", false},
        {kFieldBody, 0, kOperatorIs, Texts({4011, 4012}), 0, u"Check the body:", false},
        {kFieldFrom, 1, kOperatorEndsWith, kAllTextOperators, 4020, u"Check the sender:", true},
        {kFieldToOrCc, 0, kOperatorStartsWith, kAllTextOperators, 4017, u"Check a recipient (To or Cc):",
         true},
        {kFieldTo, 0, kOperatorGt, kAllTextOperators, 0, u"Check the To line:", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        CLinkStringHeaderslDlg dialog(nullptr);
        // The field and the pair have to be set before DoModal: the label, the entries and the
        // address book button the script finds all depend on them.
        dialog.field = c.field;
        dialog.negation = c.negation;
        dialog.op = c.op;
        dialog.value = u"x@example.com";
        EXPECT_EQ(
            RunModal(dialog,
                     [&](HWND window) {
                         EXPECT_EQ(Entries(window), c.entries);
                         EXPECT_EQ(Selected(window), c.selected != 0 ? T(c.selected) : u"");
                         EXPECT_EQ(Read(window, CLinkStringHeaderslDlg::kLabel), c.label);
                         EXPECT_EQ(Read(window, CLinkStringHeaderslDlg::kValue), u"x@example.com");
                         EXPECT_EQ(Visible(window, CLinkStringHeaderslDlg::kAddressBook), c.addressBook);
                         // Hidden and disabled are separate states in Win32. A button that is
                         // hidden but still enabled can answer its access key, so both have to
                         // follow the field.
                         EXPECT_EQ(ui::test::IsControlEnabled(window, CLinkStringHeaderslDlg::kAddressBook),
                                   c.addressBook);
                         RECT field{};
                         // GetWindowRect answers in screen coordinates, so the 130 and 27 expected
                         // below are positions on the screen, not offsets inside the dialog.
                         GetWindowRect(GetDlgItem(window, CLinkStringHeaderslDlg::kValue), &field);
                         if (!c.addressBook) {
                             EXPECT_EQ(field.left, 130);
                             EXPECT_EQ(field.top, 27);
                             // The widened field is 255 wide and, by the next check, 103 high.
                             EXPECT_EQ(field.right - field.left, 420 - 165);
                             EXPECT_EQ(field.bottom - field.top, 180 - 77);
                         } else {
                             // The widening would have made the field 255 wide, so a width of 0
                             // shows that it did not run for an address field.
                             EXPECT_EQ(field.right - field.left, 0);  // where the template put it
                         }
                         // Has to be the last step of a script: the dialog closes on it, and its
                         // controls can no longer be read.
                         EXPECT_TRUE(ui::test::PressButton(window, IDOK));
                     }),
            IDOK);
        // For rows with a selection this shows that selecting an entry and reading it back are
        // exact inverses. For the two rows without one it shows that OK leaves the pair alone.
        EXPECT_EQ(dialog.negation, c.negation);
        EXPECT_EQ(dialog.op, c.op);
        EXPECT_EQ(dialog.value, u"x@example.com");
    }
}

// The user's choice and value come back; the address book's pick replaces the value; Cancel
// answers IDCANCEL.
TEST(ParameterDialogs, TextConditionAnswers) {
    // With neither an application nor a store the picker still has to open, only without contacts
    // to choose from. That is why the script types the address into it.
    CLinkStringHeaderslDlg dialog(nullptr);
    dialog.field = kFieldFrom;
    dialog.op = kOperatorContains;
    EXPECT_EQ(
        RunModal(dialog,
                 [&](HWND window) {
                     // 4018 is the negated "starts with", so both halves of the pair change: from
                     // 0 and contains to 1 and starts with.
                     Choose(window, 4018);
                     // This press must return while the button's handler is still running. The
                     // handler shows the picker modally, and the same script has to go on and
                     // operate that picker.
                     EXPECT_TRUE(ui::test::PressButton(window, CLinkStringHeaderslDlg::kAddressBook));
                     const HWND picker = ui::test::WaitForDialog(CAddressBookDlg::IDD, kWait);
                     // Leaves the script, not the test. Acting then cancels the outer dialog, so
                     // the run ends with IDCANCEL and a failed expectation instead of a hang.
                     ASSERT_NE(picker, nullptr);
                     EXPECT_TRUE(ui::test::TypeText(picker, CAddressBookDlg::kAddress, u"bob@example.com"));
                     EXPECT_TRUE(ui::test::PressButton(picker, IDOK));
                     // The picker's window disappears before the handler that opened it has put
                     // the address into the value field. Reading the field straight after this
                     // wait could still find the old text, hence the message sent next.
                     EXPECT_TRUE(ui::test::WaitForWindowGone(picker, kWait));
                     // Handled by the dialog's own loop, after the button's handler has ended.
                     (void)SendMessageW(window, WM_NULL, 0, 0);
                     EXPECT_EQ(Read(window, CLinkStringHeaderslDlg::kValue), u"bob@example.com");
                     EXPECT_TRUE(ui::test::PressButton(window, IDOK));
                 }),
        IDOK);
    EXPECT_EQ(dialog.negation, 1);
    EXPECT_EQ(dialog.op, kOperatorStartsWith);
    EXPECT_EQ(dialog.value, u"bob@example.com");

    CLinkStringHeaderslDlg cancelled(nullptr);
    cancelled.field = kFieldSubject;
    // Only the answer is checked: callers read the dialog's members after IDOK and not after a
    // cancel.
    EXPECT_EQ(RunModal(cancelled, [](HWND window) { EXPECT_TRUE(ui::test::PressButton(window, IDCANCEL)); }),
              IDCANCEL);
}

// The custom header's dialog lists all ten operators and answers name, pair and value.
TEST(ParameterDialogs, CustomHeader) {
    CLinkCustomlDlg dialog;
    dialog.headerName = u"X-Mailer";
    dialog.negation = 1;
    dialog.op = kOperatorMatches;
    dialog.value = u"Bulk*";
    EXPECT_EQ(RunModal(dialog,
                       [](HWND window) {
                           EXPECT_EQ(Entries(window), kAllTextOperators);
                           // Negation 1 with matches is 4014, one above the plain form 4013.
                           EXPECT_EQ(Selected(window), T(4014));
                           EXPECT_EQ(Read(window, CLinkCustomlDlg::kHeaderName), u"X-Mailer");
                           EXPECT_EQ(Read(window, CLinkCustomlDlg::kValue), u"Bulk*");
                           // 4015 is a plain entry, so the negation has to fall from 1 to 0
                           // together with the change of operator.
                           Choose(window, 4015);
                           // The name and the value get different texts, so an answer that mixed
                           // up the two edit fields would show.
                           EXPECT_TRUE(ui::test::TypeText(window, CLinkCustomlDlg::kHeaderName, u"X-Spam"));
                           EXPECT_TRUE(ui::test::TypeText(window, CLinkCustomlDlg::kValue, u"yes"));
                           EXPECT_TRUE(ui::test::PressButton(window, IDOK));
                       }),
              IDOK);
    EXPECT_EQ(dialog.headerName, u"X-Spam");
    EXPECT_EQ(dialog.negation, 0);
    EXPECT_EQ(dialog.op, kOperatorIs);
    EXPECT_EQ(dialog.value, u"yes");
}

// The size dialog: its operator and unit entries, the entry each operator selects (less than and
// greater than none, which OK without a choice keeps), and the byte count it answers; the
// negation always 0; a number that is not digits is 0 bytes, one too large keeps the value.
TEST(ParameterDialogs, Size) {
    // An empty `typed` leaves the number field alone and a `chosenUnit` of 0 leaves the unit, so
    // the opening number and unit are then the ones converted.
    struct Case {
        std::int32_t op;
        std::uint32_t selected;
        std::u16string number;
        std::uint32_t unit;
        std::uint32_t choose;  // 0: no choice
        std::u16string typed;
        std::uint32_t chosenUnit;
        std::int32_t answeredOp;
        std::u16string value;
    };
    // The first row opens on 10 kilobytes and is changed to 2 megabytes: 2 * 1024 * 1024 =
    // 2097152. In the last row 99999999999 gigabytes is about 1.07e20 bytes, beyond the 64-bit
    // range, so `value` stays "old" although the dialog answers IDOK.
    const Case cases[] = {
        {kOperatorOver, 4021, u"10", kTextSizeKilobytes, 0, u"2", kTextSizeMegabytes, kOperatorOver,
         u"2097152"},
        {kOperatorUnder, 4022, u"1", kTextSizeGigabytes, 32857, u"", 0, kOperatorGe, u"1073741824"},
        {kOperatorEq, 32852, u"7", kTextSizeBytes, 32853, u"", 0, kOperatorNe, u"7"},
        {kOperatorNe, 32853, u"7", kTextSizeBytes, 0, u"", 0, kOperatorNe, u"7"},
        {kOperatorLt, 0, u"3", kTextSizeKilobytes, 0, u"", 0, kOperatorLt, u"3072"},
        {kOperatorGt, 0, u"3", kTextSizeKilobytes, 0, u"", 0, kOperatorGt, u"3072"},
        {kOperatorLe, 32856, u"3", kTextSizeKilobytes, 4022, u"", 0, kOperatorUnder, u"3072"},
        {kOperatorGe, 32857, u"3", kTextSizeKilobytes, 0, u"lots", 0, kOperatorGe, u"0"},
        {kOperatorOver, 4021, u"3", kTextSizeKilobytes, 0, u"99999999999", kTextSizeGigabytes, kOperatorOver,
         u"old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        CLinkSizeDlg dialog;
        // Starts at 1 so that the 0 expected afterwards must come from the dialog. It is expected
        // even for less than and greater than, where no entry is selected and the operator itself
        // is kept.
        dialog.negation = 1;
        dialog.op = c.op;
        dialog.number = c.number;
        // The unit is handed over as its language text, not as an id, and must equal one of the
        // four entries exactly to be selected.
        dialog.unit = T(c.unit);
        // A marker: the row whose count is too large must leave it in place, while every other row
        // must replace it, "lots" with "0".
        dialog.value = u"old";
        EXPECT_EQ(RunModal(dialog,
                           [&](HWND window) {
                               EXPECT_EQ(Entries(window), Texts({4021, 4022, 32852, 32853, 32856, 32857}));
                               EXPECT_EQ(Entries(window, CLinkSizeDlg::kUnit),
                                         Texts({kTextSizeBytes, kTextSizeKilobytes, kTextSizeMegabytes,
                                                kTextSizeGigabytes}));
                               EXPECT_EQ(Selected(window), c.selected != 0 ? T(c.selected) : u"");
                               EXPECT_EQ(Selected(window, CLinkSizeDlg::kUnit), T(c.unit));
                               EXPECT_EQ(Read(window, CLinkSizeDlg::kNumber), c.number);
                               if (c.choose != 0) {
                                   Choose(window, c.choose);
                               }
                               if (!c.typed.empty()) {
                                   EXPECT_TRUE(ui::test::TypeText(window, CLinkSizeDlg::kNumber, c.typed));
                               }
                               if (c.chosenUnit != 0) {
                                   Choose(window, c.chosenUnit, CLinkSizeDlg::kUnit);
                               }
                               EXPECT_TRUE(ui::test::PressButton(window, IDOK));
                           }),
                  IDOK);
        EXPECT_EQ(dialog.negation, 0);
        EXPECT_EQ(dialog.op, c.answeredOp);
        EXPECT_EQ(dialog.value, c.value);
    }
}

SYSTEMTIME PickerDate(HWND dialog) {
    SYSTEMTIME date{};
    // The dialog's thread fills the local structure through the pointer. That works because both
    // threads share one process and SendMessageW returns only after the message has been handled.
    // GDT_VALID means that the picker holds a date.
    EXPECT_EQ(SendMessageW(GetDlgItem(dialog, CLinkDatelDlg::kPicker), DTM_GETSYSTEMTIME, 0,
                           reinterpret_cast<LPARAM>(&date)),
              static_cast<LRESULT>(GDT_VALID));
    return date;
}

// The date dialog opens on a stored date of either form, selects the operator's entry, and
// answers the picker's date as "dd MMM yyyy" with the English month names.
TEST(ParameterDialogs, Date) {
    struct Case {
        std::u16string stored;
        std::int32_t op;
        std::uint32_t selected;
        std::uint32_t choose;
        std::int32_t answeredOp;
        std::u16string answered;
    };
    // The second row opens "Sun, 5 Jan 2014" on 32984. The script chooses 32861, so the operator
    // becomes not equal, and the date comes back without its weekday and with a two-digit day. The
    // last row's operator has no entry and is kept, while its date is still rewritten in the
    // stored form.
    const Case cases[] = {
        {u"5 Jan 2014", kOperatorEq, 32860, 0, kOperatorEq, u"05 Jan 2014"},
        {u"Sun, 5 Jan 2014", kOperatorGe, 32984, 32861, kOperatorNe, u"05 Jan 2014"},
        {u"31 Dec 1999", kOperatorOver, 32858, 32985, kOperatorLe, u"31 Dec 1999"},
        {u"31 Dec 1999", kOperatorOver, 32858, 0, kOperatorGt, u"31 Dec 1999"},
        // Over and under show as after and before, and are answered so.
        {u"1 Sep 2030", kOperatorUnder, 32859, 0, kOperatorLt, u"01 Sep 2030"},
        {u"1 Sep 2030", kOperatorLt, 32859, 0, kOperatorLt, u"01 Sep 2030"},
        {u"1 Sep 2030", kOperatorGt, 32858, 0, kOperatorGt, u"01 Sep 2030"},
        {u"1 Sep 2030", kOperatorLe, 32985, 32858, kOperatorGt, u"01 Sep 2030"},
        {u"1 Sep 2030", kOperatorContains, 0, 0, kOperatorContains, u"01 Sep 2030"},
    };
    for (const Case& c : cases) {
        // Several rows share a date and differ only in the operator, so the trace names both.
        SCOPED_TRACE(win32::Utf16ToUtf8(c.stored) + " " + std::to_string(c.op));
        CLinkDatelDlg dialog;
        dialog.date = c.stored;
        // Starts at 1 for the same reason as in the size test: the 0 expected afterwards has to be
        // set by the dialog, even when no operator entry is selected.
        dialog.negation = 1;
        dialog.op = c.op;
        EXPECT_EQ(RunModal(dialog,
                           [&](HWND window) {
                               EXPECT_EQ(Entries(window), Texts({32858, 32984, 32859, 32985, 32860, 32861}));
                               EXPECT_EQ(Selected(window), c.selected != 0 ? T(c.selected) : u"");
                               EXPECT_EQ(ui::PickerFormat(GetDlgItem(window, CLinkDatelDlg::kPicker)),
                                         u"dd MMM yyyy");
                               // No row changes the date, so `answered` is both the date the
                               // picker must open on and the text OK must return.
                               EXPECT_EQ(StoredDateText(PickerDate(window)), c.answered);
                               if (c.choose != 0) {
                                   Choose(window, c.choose);
                               }
                               EXPECT_TRUE(ui::test::PressButton(window, IDOK));
                           }),
                  IDOK);
        EXPECT_EQ(dialog.negation, 0);
        EXPECT_EQ(dialog.op, c.answeredOp);
        EXPECT_EQ(dialog.date, c.answered);
        // What the dialog stores reads back as the same day.
        const std::optional<DateParts> back = ParseDateText(win32::Utf16ToUtf8(dialog.date));
        ASSERT_TRUE(back.has_value());
    }
}

// A stored text in neither form leaves the picker on its own date (today), which OK answers.
TEST(ParameterDialogs, DateUnreadableOpensOnToday) {
    CLinkDatelDlg dialog;
    dialog.date = u"2014-01-05";
    dialog.op = kOperatorEq;
    // Holds the day the picker really showed. Comparing with that, and not with the clock, keeps
    // the test valid when midnight passes during the run.
    std::u16string shown;
    EXPECT_EQ(RunModal(dialog,
                       [&](HWND window) {
                           shown = StoredDateText(PickerDate(window));
                           EXPECT_TRUE(ui::test::PressButton(window, IDOK));
                       }),
              IDOK);
    EXPECT_EQ(dialog.date, shown);
    // SYSTEMTIME lists year, month, day of the week and day in that order, so the 12 is December,
    // the 0 a weekday and the 9 the day. The weekday has no part in the text, and the single-digit
    // day gets its leading zero.
    EXPECT_EQ(StoredDateText(SYSTEMTIME{2014, 12, 0, 9, 0, 0, 0, 0}), u"09 Dec 2014");
}

// The mark dialog offers the family of the current state only: read and unread, or flagged,
// completed and no flag; a state of neither family offers nothing and keeps its state.
TEST(ParameterDialogs, Mark) {
    struct Case {
        std::int32_t state;
        std::vector<std::u16string> entries;
        std::u16string label;
        std::uint32_t selected;  // 0: none
        std::uint32_t choose;
        std::int32_t answered;
    };
    // In the third row a flagged mark opens on 32894, the script picks 32948 and the answer is
    // kMarkNone. The last row uses a state outside both families: the list and the label stay
    // empty, nothing can be chosen, and OK must return the same 9.
    const Case cases[] = {
        {kMarkRead, Texts({32892, 32893}), T(kTextMarkReadLabel), 32892, 32893, kMarkUnread},
        {kMarkUnread, Texts({32892, 32893}), T(kTextMarkReadLabel), 32893, 0, kMarkUnread},
        {kMarkFlagged, Texts({32894, 32895, 32948}), T(kTextMarkFlagLabel), 32894, 32948, kMarkNone},
        {kMarkCompleted, Texts({32894, 32895, 32948}), T(kTextMarkFlagLabel), 32895, 0, kMarkCompleted},
        {kMarkNone, Texts({32894, 32895, 32948}), T(kTextMarkFlagLabel), 32948, 32894, kMarkFlagged},
        {9, {}, u"", 0, 0, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        CLinkActionMarkDlg dialog;
        // Set before the dialog runs, because the state decides which family of entries and which
        // label it opens with.
        dialog.state = c.state;
        EXPECT_EQ(RunModal(dialog,
                           [&](HWND window) {
                               EXPECT_EQ(Entries(window), c.entries);
                               EXPECT_EQ(Read(window, CLinkActionMarkDlg::kLabel), c.label);
                               EXPECT_EQ(Selected(window), c.selected != 0 ? T(c.selected) : u"");
                               if (c.choose != 0) {
                                   Choose(window, c.choose);
                               }
                               EXPECT_TRUE(ui::test::PressButton(window, IDOK));
                           }),
                  IDOK);
        EXPECT_EQ(dialog.state, c.answered);
    }
}

// Redirect, tag subject and forward: the flag selects its entry, the texts show, and the answer
// carries the edits.
TEST(ParameterDialogs, RedirectTagAndForward) {
    // Each run starts on one setting and switches to the other. The selection check catches a flag
    // shown the wrong way round, and the final check catches an OK that ignores the choice.
    for (const bool copy : {true, false}) {
        CLinkActionRedirectDlg dialog;
        dialog.address = u"a@example.com";
        dialog.copy = copy;
        EXPECT_EQ(RunModal(dialog,
                           [&](HWND window) {
                               EXPECT_EQ(Entries(window), Texts({kTextKeepCopy, kTextKeepNoCopy}));
                               EXPECT_EQ(Selected(window), T(copy ? kTextKeepCopy : kTextKeepNoCopy));
                               EXPECT_EQ(Read(window, kParameterEdit), u"a@example.com");
                               Choose(window, copy ? kTextKeepNoCopy : kTextKeepCopy);
                               EXPECT_TRUE(ui::test::TypeText(window, kParameterEdit, u"b@example.com"));
                               EXPECT_TRUE(ui::test::PressButton(window, IDOK));
                           }),
                  IDOK);
        EXPECT_EQ(dialog.copy, !copy);
        EXPECT_EQ(dialog.address, u"b@example.com");
    }
    for (const bool before : {true, false}) {
        CLinkActionTagSubjectDlg dialog;
        dialog.text = u"[list]";
        dialog.before = before;
        EXPECT_EQ(RunModal(dialog,
                           [&](HWND window) {
                               // "Before" is listed first although its id, 4010, is the higher of
                               // the two.
                               EXPECT_EQ(Entries(window), Texts({kTextTagBefore, kTextTagAfter}));
                               EXPECT_EQ(Selected(window), T(before ? kTextTagBefore : kTextTagAfter));
                               EXPECT_EQ(Read(window, kParameterEdit), u"[list]");
                               Choose(window, before ? kTextTagAfter : kTextTagBefore);
                               EXPECT_TRUE(ui::test::TypeText(window, kParameterEdit, u"[x]"));
                               EXPECT_TRUE(ui::test::PressButton(window, IDOK));
                           }),
                  IDOK);
        EXPECT_EQ(dialog.before, !before);
        EXPECT_EQ(dialog.text, u"[x]");
    }
    // 32887 stands for the inline form and 32888 for the attachment, so `inlineForm` true must
    // select 32887.
    for (const bool inlineForm : {true, false}) {
        CLinkActionForwardDlg dialog;
        dialog.address = u"c@example.com";
        dialog.inlineForm = inlineForm;
        dialog.text = u"FYI";
        EXPECT_EQ(RunModal(dialog,
                           [&](HWND window) {
                               EXPECT_EQ(Entries(window), Texts({32887, 32888}));
                               EXPECT_EQ(Selected(window), T(inlineForm ? 32887 : 32888));
                               EXPECT_EQ(Read(window, kParameterEdit), u"c@example.com");
                               EXPECT_EQ(Read(window, kParameterText), u"FYI");
                               Choose(window, inlineForm ? 32888 : 32887);
                               // Only the text is edited. The address is left alone, so the checks
                               // below also show that an untouched field comes back unchanged.
                               EXPECT_TRUE(ui::test::TypeText(window, kParameterText, u"see below"));
                               EXPECT_TRUE(ui::test::PressButton(window, IDOK));
                           }),
                  IDOK);
        EXPECT_EQ(dialog.inlineForm, !inlineForm);
        EXPECT_EQ(dialog.address, u"c@example.com");
        EXPECT_EQ(dialog.text, u"see below");
    }
}

// The vacation dialog: 70 days and 1 day have entries of their own with the days field hidden;
// any other count opens on the typed-days entry with the number shown. Choosing an entry shows
// or hides the field; the typed entry answers the number typed (0 for text that is none).
TEST(ParameterDialogs, Vacation) {
    struct Case {
        std::int64_t days;
        std::uint32_t selected;
        bool shown;
        std::uint32_t choose;
        std::u16string typed;
        std::int64_t answered;
    };
    // In the fourth row the dialog opens on 7 typed days and the daily entry is chosen: the answer
    // is 1, although the number field was filled with 7. The last row shows that the dialog does
    // not limit the count: "soon" is answered as 0, and the range of 1 to 70 is applied by the
    // link editor (see ActionEditors).
    const Case cases[] = {
        {70, kTextVacationLongest, false, 0, u"", 70},
        {1, kTextVacationDaily, false, kTextVacationLongest, u"", 70},
        {7, kTextVacationDays, true, 0, u"", 7},
        {7, kTextVacationDays, true, kTextVacationDaily, u"", 1},
        {70, kTextVacationLongest, false, kTextVacationDays, u"12", 12},
        {70, kTextVacationLongest, false, kTextVacationDays, u"soon", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.days) + " " + std::to_string(c.choose));
        CLinkActionVacantionDlg dialog;
        dialog.days = c.days;
        dialog.subject = u"Away";
        dialog.text = u"Back on Monday.";
        EXPECT_EQ(
            RunModal(dialog,
                     [&](HWND window) {
                         EXPECT_EQ(Entries(window),
                                   Texts({kTextVacationLongest, kTextVacationDays, kTextVacationDaily}));
                         EXPECT_EQ(Selected(window), T(c.selected));
                         EXPECT_EQ(Visible(window, CLinkActionVacantionDlg::kDays), c.shown);
                         EXPECT_EQ(Visible(window, CLinkActionVacantionDlg::kDaysLabel), c.shown);
                         if (c.shown) {
                             // Both rows that open with the field shown use 7 days. A new row with
                             // another count needs its own number here.
                             EXPECT_EQ(Read(window, CLinkActionVacantionDlg::kDays), u"7");
                         }
                         EXPECT_EQ(Read(window, kParameterEdit), u"Away");
                         EXPECT_EQ(Read(window, kParameterText), u"Back on Monday.");
                         if (c.choose != 0) {
                             Choose(window, c.choose);
                             // The selection change reaches the dialog before the typing does.
                             EXPECT_TRUE(ui::test::TypeText(window, kParameterEdit, u"Out"));
                             // Checked in both directions: the field must appear when typed days
                             // are chosen and must vanish when the row that opened on 7 switches
                             // to daily.
                             EXPECT_EQ(Visible(window, CLinkActionVacantionDlg::kDays),
                                       c.choose == kTextVacationDays);
                         }
                         // Typing comes after the choice because the number field is hidden until
                         // the typed-days entry is selected. The rows with a text to type
                         // therefore all choose that entry.
                         if (!c.typed.empty()) {
                             EXPECT_TRUE(ui::test::TypeText(window, CLinkActionVacantionDlg::kDays, c.typed));
                         }
                         EXPECT_TRUE(ui::test::PressButton(window, IDOK));
                     }),
            IDOK);
        EXPECT_EQ(dialog.days, c.answered);
        // Rows with a choice also typed a new subject, so the same check shows that switching
        // entries does not lose an edit made in another field.
        EXPECT_EQ(dialog.subject, c.choose != 0 ? u"Out" : u"Away");
    }
}

// --- The link editor ---

// A filter with a group the description does not show, then one test of each edited field and
// one action of each kind.
std::unique_ptr<Filter> EveryKind() {
    // Both tests that use this filter depend on its order. The group takes test index 0 and the
    // description's heading takes row 0, so rows 1 to 4 and test indices 1 to 4 agree. The actions
    // begin at row 6 while ActionAt counts from 0, so row 6 is ActionAt(0).
    auto filter = std::make_unique<Filter>(3);
    filter->SetName("Every");
    auto* group = new AllofAnyofExpression(kModeAllOf);
    group->Add(new Expression(kFieldSubject, kDirectiveHeader, NotAndOperator(0, kOperatorIs), "hidden"));
    EXPECT_EQ(filter->AddExpression(group), 0);
    EXPECT_EQ(
        filter->AddCondition(kFieldSubject, kDirectiveHeader, NotAndOperator(0, kOperatorContains), "Alpha"),
        0);
    EXPECT_EQ(filter->AddHeaderCondition("X-List", NotAndOperator(0, kOperatorContains), "team"), 0);
    // Stored with a unit letter, so the size editor has to split it into 10 and kilobytes when it
    // opens.
    EXPECT_EQ(filter->AddCondition(kFieldSize, kDirectiveHeader, NotAndOperator(0, kOperatorOver), "10K"), 0);
    EXPECT_EQ(
        filter->AddCondition(kFieldDate, kDirectiveHeader, NotAndOperator(0, kOperatorEq), "Sun, 5 Jan 2014"),
        0);
    EXPECT_EQ(filter->AddVacationAction(7, "Away", "Back soon."), 0);
    // The last argument is the attachment flag. False means inline, so the forward dialog must
    // open on 32887.
    EXPECT_EQ(filter->AddForwardAction("f@example.com", "FYI", false), 0);
    // An action without parameters, for the click that is accepted but opens no dialog.
    EXPECT_EQ(filter->AddAction(kActionTrash, nullptr, false), 0);
    return filter;
}

const Expression& TestAt(const Filter& filter, std::int32_t i) {
    // Only for an index that holds a plain test. The cast yields null for a group, such as index 0
    // of the filter above.
    return *dynamic_cast<const Expression*>(filter.Test(i));
}

// Answers whether the link took the click, not whether something changed: a cancelled dialog still
// gives true. The template id names the editor that the link is expected to open.
bool Edit(Filter& filter, int row, std::u16string id, int templateId, const std::function<void(HWND)>& user) {
    return Acting<bool>(
        templateId,
        [&] {
            // Only the row and the link's id matter to these tests, so the box has no area and no
            // text. Moving `id` out is fine because Acting calls this function once.
            return EditDescriptionLink(row, LinkBox{{}, u"", std::move(id)}, &filter, {});
        },
        user);
}

// Each link opens its test's editor and writes the answer back: a text test's pair and value,
// a size as bytes, a date in the stored form, a header renamed to Subject becomes a subject
// test; rows count the shown tests (the group before them is not one).
TEST(DescriptionLinks, TestEditors) {
    // The steps share one filter and build on each other: the cancel step expects the "Beta"
    // stored before it, and the last edit of row 2 needs the header already renamed.
    std::unique_ptr<Filter> filter = EveryKind();
    EXPECT_TRUE(Edit(*filter, 1, u"2", CLinkStringHeaderslDlg::IDD, [](HWND window) {
        EXPECT_EQ(Read(window, CLinkStringHeaderslDlg::kValue), u"Alpha");
        // 4016 is the negated "is", so the test must end up with negation 1 and the operator "is".
        Choose(window, 4016);
        EXPECT_TRUE(ui::test::TypeText(window, CLinkStringHeaderslDlg::kValue, u"Beta"));
        EXPECT_TRUE(ui::test::PressButton(window, IDOK));
    }));
    EXPECT_EQ(TestAt(*filter, 1).GetNegation(), 1);
    EXPECT_EQ(TestAt(*filter, 1).GetOperator(), kOperatorIs);
    EXPECT_STREQ(TestAt(*filter, 1).GetValue(), "Beta");

    // Cancel takes the click and changes nothing.
    EXPECT_TRUE(Edit(*filter, 1, u"3", CLinkStringHeaderslDlg::IDD, [](HWND window) {
        EXPECT_TRUE(ui::test::TypeText(window, CLinkStringHeaderslDlg::kValue, u"Gamma"));
        EXPECT_TRUE(ui::test::PressButton(window, IDCANCEL));
    }));
    EXPECT_STREQ(TestAt(*filter, 1).GetValue(), "Beta");

    EXPECT_TRUE(Edit(*filter, 3, u"3", CLinkSizeDlg::IDD, [](HWND window) {
        EXPECT_EQ(Read(window, CLinkSizeDlg::kNumber), u"10");
        EXPECT_EQ(Selected(window, CLinkSizeDlg::kUnit), T(kTextSizeKilobytes));
        EXPECT_TRUE(ui::test::TypeText(window, CLinkSizeDlg::kNumber, u"2"));
        Choose(window, kTextSizeMegabytes, CLinkSizeDlg::kUnit);
        EXPECT_TRUE(ui::test::PressButton(window, IDOK));
    }));
    // The edited size is stored as a plain byte count without a unit letter, whatever form the old
    // value had: 2 megabytes become 2097152.
    EXPECT_STREQ(TestAt(*filter, 3).GetValue(), "2097152");

    EXPECT_TRUE(Edit(*filter, 4, u"2", CLinkDatelDlg::IDD, [](HWND window) {
        EXPECT_EQ(StoredDateText(PickerDate(window)), u"05 Jan 2014");
        Choose(window, 32858);
        EXPECT_TRUE(ui::test::PressButton(window, IDOK));
    }));
    // The date operator is stored as greater than, because entry 32858, "after", reads back as
    // that and not as over.
    EXPECT_EQ(TestAt(*filter, 4).GetOperator(), kOperatorGt);
    EXPECT_STREQ(TestAt(*filter, 4).GetValue(), "05 Jan 2014");

    EXPECT_TRUE(Edit(*filter, 2, u"1", CLinkCustomlDlg::IDD, [](HWND window) {
        EXPECT_EQ(Read(window, CLinkCustomlDlg::kHeaderName), u"X-List");
        EXPECT_TRUE(ui::test::TypeText(window, CLinkCustomlDlg::kHeaderName, u"Subject"));
        EXPECT_TRUE(ui::test::PressButton(window, IDOK));
    }));
    EXPECT_EQ(TestAt(*filter, 2).GetField(), kFieldSubject);
    EXPECT_STREQ(TestAt(*filter, 2).GetValue(), "team");
    // The row now opens the subject's own dialog.
    EXPECT_TRUE(Edit(*filter, 2, u"3", CLinkStringHeaderslDlg::IDD, [](HWND window) {
        EXPECT_EQ(Read(window, CLinkStringHeaderslDlg::kLabel), u"Check the subject:");
        EXPECT_TRUE(ui::test::PressButton(window, IDOK));
    }));

    // An emptied header name keeps the test a custom-header test.
    ASSERT_EQ(filter->AddHeaderCondition("X-Other", NotAndOperator(0, kOperatorContains), "v"), 0);
    EXPECT_TRUE(Edit(*filter, 5, u"2", CLinkCustomlDlg::IDD, [](HWND window) {
        EXPECT_TRUE(ui::test::TypeText(window, CLinkCustomlDlg::kHeaderName, u""));
        EXPECT_TRUE(ui::test::PressButton(window, IDOK));
    }));
    EXPECT_EQ(TestAt(*filter, 5).GetField(), kFieldCustomHeader);

    // The heading row, a row past the tests and a field without an editor edit nothing.
    const int before = ui::test::OpenDialogCount();
    // Called directly and not through Edit: no dialog may open here, and there is no user thread
    // that could close one.
    EXPECT_FALSE(EditDescriptionLink(0, LinkBox{{}, u"", u"2"}, filter.get(), {}));
    EXPECT_FALSE(EditDescriptionLink(7, LinkBox{{}, u"", u"2"}, filter.get(), {}));
    // Appended as index 6 behind the group, the four original tests and X-Other, so it is shown in
    // row 6.
    ASSERT_EQ(filter->AddExpression(new Expression(kFieldSenderInAddressbook, kDirectiveNone,
                                                   NotAndOperator(0, kOperatorIs), "x")),
              0);
    EXPECT_FALSE(EditDescriptionLink(6, LinkBox{{}, u"", u"3"}, filter.get(), {}));
    EXPECT_EQ(ui::test::OpenDialogCount(), before);
}

// Action links: the vacation's days kept within 1 and 70 (0 and 100 typed), the forward's inline
// choice stored as its attachment flag inverted; an action without parameters takes the click
// and changes nothing.
TEST(DescriptionLinks, ActionEditors) {
    std::unique_ptr<Filter> filter = EveryKind();
    // The three runs edit the same action, so each opens on what the one before stored: 7 days,
    // then 1, then 70.
    for (const auto& [days, stored] : {std::pair{u"0", 1}, std::pair{u"100", 70}, std::pair{u"12", 12}}) {
        // A C++17 lambda cannot capture a structured binding, so the text is copied into an
        // ordinary local first.
        const std::u16string typed = days;
        EXPECT_TRUE(Edit(*filter, 6, u"40", CLinkActionVacantionDlg::IDD, [&](HWND window) {
            // Needed in each run: after the first two the stored count is 1 and then 70, which
            // have entries of their own and open with the number field hidden.
            Choose(window, kTextVacationDays);
            EXPECT_TRUE(ui::test::TypeText(window, CLinkActionVacantionDlg::kDays, typed));
            EXPECT_TRUE(ui::test::TypeText(window, kParameterEdit, u"Gone"));
            EXPECT_TRUE(ui::test::PressButton(window, IDOK));
        }));
        // The typed 0 is raised to 1 and the 100 lowered to 70, while 12 lies in the range and
        // passes unchanged.
        EXPECT_EQ(filter->ActionAt(0)->GetDays(), stored);
        EXPECT_STREQ(filter->ActionAt(0)->GetSubject(), "Gone");
    }
    EXPECT_TRUE(Edit(*filter, 7, u"51", CLinkActionForwardDlg::IDD, [](HWND window) {
        EXPECT_EQ(Selected(window), T(32887));
        Choose(window, 32888);
        EXPECT_TRUE(ui::test::TypeText(window, kParameterEdit, u"g@example.com"));
        EXPECT_TRUE(ui::test::PressButton(window, IDOK));
    }));
    // Choosing 32888 makes the dialog's `inlineForm` false, which is stored inverted as an
    // attachment flag of true. The text, not edited here, must survive the write-back.
    EXPECT_TRUE(filter->ActionAt(1)->GetAttachment());
    EXPECT_STREQ(filter->ActionAt(1)->GetTarget(), "g@example.com");
    EXPECT_STREQ(filter->ActionAt(1)->GetText(), "FYI");

    const int before = ui::test::OpenDialogCount();
    EXPECT_TRUE(EditDescriptionLink(8, LinkBox{{}, u"", u"42"}, filter.get(), {}));
    // The same row with another id is refused, so the link's id counts and not only the row it is
    // in.
    EXPECT_FALSE(EditDescriptionLink(8, LinkBox{{}, u"", u"43"}, filter.get(), {}));
    EXPECT_EQ(ui::test::OpenDialogCount(), before);
}

// The mark, redirect and tag actions write back what their dialogs answer.
TEST(DescriptionLinks, MarkRedirectAndTag) {
    Filter filter(4);
    // A flag mark is needed here: with a read mark the dialog would list only 32892 and 32893, and
    // the 32895 chosen below would not be found.
    ASSERT_EQ(filter.AddMarkMessageAction("flagged"), 0);
    ASSERT_EQ(filter.AddRedirectAction("r@example.com"), 0);
    ASSERT_EQ(filter.AddTagSubjectAction(true, "[t]"), 0);
    // This filter has no tests, so its actions begin at row 1 instead of row 6, and row 1 is
    // ActionAt(0).
    EXPECT_TRUE(Edit(filter, 1, u"40", CLinkActionMarkDlg::IDD, [](HWND window) {
        Choose(window, 32895);
        EXPECT_TRUE(ui::test::PressButton(window, IDOK));
    }));
    EXPECT_EQ(filter.ActionAt(0)->GetMarkState(), kMarkCompleted);
    EXPECT_TRUE(Edit(filter, 2, u"51", CLinkActionRedirectDlg::IDD, [](HWND window) {
        Choose(window, kTextKeepCopy);
        EXPECT_TRUE(ui::test::TypeText(window, kParameterEdit, u"s@example.com"));
        EXPECT_TRUE(ui::test::PressButton(window, IDOK));
    }));
    EXPECT_TRUE(filter.ActionAt(1)->GetCopy());
    EXPECT_STREQ(filter.ActionAt(1)->GetTarget(), "s@example.com");
    EXPECT_TRUE(Edit(filter, 3, u"42", CLinkActionTagSubjectDlg::IDD, [](HWND window) {
        // The action was added with `true`, tag before the subject, so choosing the other entry
        // must turn the flag to false.
        Choose(window, kTextTagAfter);
        EXPECT_TRUE(ui::test::TypeText(window, kParameterEdit, u"[u]"));
        EXPECT_TRUE(ui::test::PressButton(window, IDOK));
    }));
    EXPECT_FALSE(filter.ActionAt(2)->GetBefore());
    // The tag text is read through GetSubject, the same accessor that answers the vacation's
    // subject in ActionEditors. Which of the two it holds depends on the kind of action.
    EXPECT_STREQ(filter.ActionAt(2)->GetSubject(), "[u]");
}

}  // namespace
}  // namespace sorvan
