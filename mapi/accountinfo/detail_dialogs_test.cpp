// The phone number, address and details dialogs, each run modally on the test's thread while a
// scripted user acts on it from a thread of its own.
#include "mapi/accountinfo/detail_dialogs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "mapi/accountinfo/account_info_dlg.h"
#include "mapi/accountinfo/country_tables.h"
#include "mapi/accountinfo/editor_texts.h"
#include "platform/ui/list_controls.h"
#include "platform/ui/testing/user.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using namespace std::chrono_literals;
// These tests check what the dialogs show when they open and what is in the caller's strings after
// OK or Cancel. A test builds a dialog over local strings and gives Run a lambda that plays the
// user: it reads controls, types and presses a button. Checks on the strings follow Run, which has
// joined the user's thread by then. The lambdas also read those strings while the dialog is up, as
// the test's own thread is then inside DoModal. The time zone is shared by the whole process, so
// the birthday tests set their own. The 20 seconds limit a wait and are no fixed delay.
constexpr auto kWait = 20s;

class DetailDialogTest : public ::testing::Test {
protected:
    // The fixture runs this before each test, so in one process the templates are registered many
    // times over, and registration has to tolerate that.
    void SetUp() override { RegisterAccountInfoTemplates(); }
    // Runs also after a failed ASSERT has ended a test in the middle of its table, so that a zone
    // set there does not carry over to the next test.
    void TearDown() override { (void)win32::SetMachineTimeZone(""); }

    // Runs `dialog` while `user` acts on its window; a dialog the user left open is cancelled.
    static INT_PTR Run(CDialog& dialog, UINT templateId, const std::function<void(HWND)>& user) {
        // The user's thread has to start first, because DoModal does not return until the dialog
        // closes. The lambda may hold references to this function's parameters since the thread is
        // joined before Run returns.
        std::thread person([&] {
            // The window is found by its template number. If DoModal fails without opening one,
            // this wait still runs to its limit, and the join below waits with it.
            const HWND window = ui::test::WaitForDialog(static_cast<int>(templateId), kWait);
            if (window == nullptr) {
                ADD_FAILURE() << "dialog " << templateId << " did not open";
                return;
            }
            user(window);
            // After a button press the window may need a moment to close, so it gets two seconds
            // before Cancel is pressed. A failed ASSERT inside `user` returns only from that
            // lambda and also ends up here; without the Cancel, DoModal would go on and the test
            // would hang.
            if (!ui::test::WaitForWindowGone(window, 2s)) {
                (void)ui::test::PressButton(window, IDCANCEL);
            }
        });
        const INT_PTR result = dialog.DoModal();
        // Joining before the return makes the caller's later reads of its strings follow
        // everything the user's thread did.
        person.join();
        return result;
    }
};

// A control that cannot be read is recorded as a failure, and the test goes on with whatever the
// text holds, so the user's script still reaches the button that closes the dialog.
std::u16string Read(HWND dialog, int control) {
    std::u16string text;
    EXPECT_TRUE(ui::test::ReadText(dialog, control, &text));
    return text;
}

// GetWindowTextW copies at most 255 characters and a terminator into the 256 and returns the
// length without the terminator. The resize cuts the string to that; a failed call returns 0 and
// gives an empty title.
std::u16string Title(HWND window) {
    std::u16string title(256, u'\0');
    title.resize(static_cast<std::size_t>(GetWindowTextW(window, title.data(), 256)));
    return title;
}

// SendMessageW returns only once the dialog's thread has handled the message, so the result is
// final and a pointer in `lParam` may refer to a local variable of the sender.
LRESULT Send(HWND dialog, int control, UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    return SendMessageW(GetDlgItem(dialog, control), message, wParam, lParam);
}

// The item's position serves as the row number in the table. With nothing selected CB_GETCURSEL
// returns CB_ERR, a negative value, which becomes the -1 that the cases use for no country.
std::int32_t CodeOfItem(LRESULT item) {
    return item >= 0 ? CallingCodeTable()[static_cast<std::size_t>(item)].callingCode : -1;
}

// Each stored number as the dialog shows it when it opens, and what OK without a change stores.
TEST_F(DetailDialogTest, ThePhoneDialogShowsTheStoredNumberAndOkComposesIt) {
    struct Case {
        const char16_t* stored;
        std::int32_t code;  // of the selected item, -1 for none
        const char16_t* area;
        const char16_t* number;
        const char16_t* extension;
        const char16_t* composed;
    };
    // The composed form is "+code", "(area)", " number" and " x extension", with empty parts left
    // out. So "+1 212 555 123" opens as 1, 212 and "555 123" and is stored as "+1(212) 555 123":
    // OK without a change can still rewrite the text. "x12" has only an extension and keeps the
    // separator's leading blank, " x 12".
    const Case cases[] = {
        {u"", -1, u"", u"", u"", u""},
        {u"+1 (264) 555-123", 1, u"264", u"555-123", u"", u"+1(264) 555-123"},
        {u"+1 212 555 123", 1, u"212", u"555 123", u"", u"+1(212) 555 123"},
        {u"+1212555123", 1, u"212", u"555123", u"", u"+1(212) 555123"},
        // One blank after a code without an area code: the text reads back the same.
        {u"+40 21 123 456", 40, u"", u"21 123 456", u"", u"+40 21 123 456"},
        {u"+881 234", 881, u"", u"234", u"", u"+881 234"},
        {u"+40", 40, u"", u"", u"", u"+40"},
        // Taken whole: no row for the area code, two blanks, no ")", a code no row carries.
        {u"+1(555) 123 456", -1, u"", u"+1(555) 123 456", u"", u"+1(555) 123 456"},
        {u"+1  (264) 555", -1, u"", u"+1  (264) 555", u"", u"+1  (264) 555"},
        {u"(21 123 456", -1, u"", u"(21 123 456", u"", u"(21 123 456"},
        {u"+88213 123", -1, u"", u"+88213 123", u"", u"+88213 123"},
        {u"(21) 123 456", -1, u"21", u"123 456", u"", u"(21) 123 456"},
        {u"072 123 456 x 12", -1, u"", u"072 123 456", u"12", u"072 123 456 x 12"},
        {u"072 123 456 X 12", -1, u"", u"072 123 456 X 12", u"", u"072 123 456 X 12"},
        {u"072 x 3 x 4", -1, u"", u"072 x 3", u"4", u"072 x 3 x 4"},
        {u"x12", -1, u"", u"", u"12", u" x 12"},
        {u"+40(21) 123 456 x 12", 40, u"21", u"123 456", u"12", u"+40(21) 123 456 x 12"},
        // An empty area code picks the first row with any; four digits of a code tried first.
        {u"+1() 555", 1, u"", u"555", u"", u"+1 555"},
        {u"+8816 123", 8816, u"", u"123", u"", u"+8816 123"},
        {u"12345", 1, u"234", u"5", u"", u"+1(234) 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(win32::Utf16ToUtf8(c.stored));
        // The dialog keeps a reference to this string, so it has to be a fresh copy for the case
        // and has to outlive the dialog.
        std::u16string number = c.stored;
        PhoneNumberDlg dialog(number);
        dialog.SetCaption(u"Mobile");
        const INT_PTR result = Run(dialog, kPhoneNumberTemplate, [&](HWND window) {
            EXPECT_EQ(Title(window), u"Mobile");
            // CodeOfItem is right only while item i is row i, so a row skipped while filling the
            // list would shift the codes after it. The count catches that.
            EXPECT_EQ(Send(window, kPhoneCountry, CB_GETCOUNT),
                      static_cast<LRESULT>(CallingCodeTable().size()));
            EXPECT_EQ(CodeOfItem(Send(window, kPhoneCountry, CB_GETCURSEL)), c.code);
            EXPECT_EQ(Read(window, kPhoneAreaCode), c.area);
            EXPECT_EQ(Read(window, kPhoneNumber), c.number);
            EXPECT_EQ(Read(window, kPhoneExtension), c.extension);
            EXPECT_TRUE(ui::test::PressButton(window, IDOK));
        });
        EXPECT_EQ(result, IDOK);
        EXPECT_EQ(number, c.composed);
    }
}

// The user's choices: the second of two rows with one name gives its own code; no country gives
// no code; Cancel changes nothing.
TEST_F(DetailDialogTest, ThePhoneDialogStoresTheChosenRow) {
    const auto table = CallingCodeTable();
    std::int64_t second = -1;
    // Looks for the first row that has an earlier row with the same name but another code. The
    // condition on `second` ends the outer loop, since the `break` leaves only the inner one.
    for (std::size_t i = 1; i < table.size() && second < 0; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            // Names may be null, and making a string_view from a null pointer is undefined, so
            // both are checked before the comparison.
            if (table[i].name != nullptr && table[j].name != nullptr &&
                std::u16string_view(table[i].name) == table[j].name &&
                table[i].callingCode != table[j].callingCode) {
                second = static_cast<std::int64_t>(i);
                break;
            }
        }
    }
    // Without such a pair of rows the test would prove nothing, and -1 would be used as an index
    // further down.
    ASSERT_GE(second, 0);
    std::u16string number;
    PhoneNumberDlg chosen(number);
    EXPECT_EQ(Run(chosen, kPhoneNumberTemplate,
                  [&](HWND window) {
                      // Selecting by message sends the dialog no selection notification, so OK has
                      // to read the list's current item itself. Looking the code up by the shown
                      // name would find the earlier row and store the wrong code.
                      EXPECT_EQ(Send(window, kPhoneCountry, CB_SETCURSEL, static_cast<WPARAM>(second)),
                                second);
                      EXPECT_TRUE(ui::test::TypeText(window, kPhoneNumber, u"34"));
                      EXPECT_TRUE(ui::test::PressButton(window, IDOK));
                  }),
              IDOK);
    EXPECT_EQ(number, win32::Utf8ToUtf16("+" + std::to_string(table[second].callingCode) + " 34"));

    number = u"+40 21 123 456";
    PhoneNumberDlg none(number);
    // CB_SETCURSEL with -1 clears the selection and returns CB_ERR even when it succeeds, so its
    // result is not checked.
    EXPECT_EQ(Run(none, kPhoneNumberTemplate,
                  [&](HWND window) {
                      (void)Send(window, kPhoneCountry, CB_SETCURSEL, static_cast<WPARAM>(-1));
                      EXPECT_TRUE(ui::test::PressButton(window, IDOK));
                  }),
              IDOK);
    // Opening moved the "+40" out of the text and into the country list. With the selection
    // cleared, only what stood in the number box is left to compose.
    EXPECT_EQ(number, u"21 123 456");

    number = u"+1 212 555 123";
    PhoneNumberDlg cancelled(number);
    EXPECT_EQ(Run(cancelled, kPhoneNumberTemplate,
                  [&](HWND window) {
                      EXPECT_TRUE(ui::test::TypeText(window, kPhoneNumber, u"999"));
                      EXPECT_TRUE(ui::test::PressButton(window, IDCANCEL));
                  }),
              IDCANCEL);
    EXPECT_EQ(number, u"+1 212 555 123");
}

// Two ways to open the dialog are covered: over a text that it splits, and over an empty text with
// the parts already filled, which must not be overwritten by a split of nothing.
TEST_F(DetailDialogTest, TheAddressDialogSplitsComposesAndKeepsTextsOutsideItsLists) {
    // Opened over a text: the split is the caller's at once, even when the user cancels.
    const std::u16string typed = u"12 Main St\r\nSpringfield, IL, 62701\r\nUnited States";
    std::u16string text = typed;
    AddressParts parts;
    AddressInfoDlg split(&text, parts);
    split.SetCaption(u"Home");
    // The expected parts come from the same splitting function, so this checks that the dialog
    // passes them on and shows them, not how a text is split.
    const AddressParts expected = SplitAddressText(typed);
    EXPECT_EQ(Run(split, kAddressTemplate,
                  [&](HWND window) {
                      EXPECT_EQ(Title(window), u"Home");
                      EXPECT_EQ(Send(window, kAddressCountry, CB_GETCOUNT),
                                static_cast<LRESULT>(CountryTable().size()));
                      EXPECT_EQ(Send(window, kAddressState, CB_GETCOUNT), 50);
                      EXPECT_EQ(Read(window, kAddressStreet), expected.street);
                      EXPECT_EQ(Read(window, kAddressCity), expected.city);
                      EXPECT_EQ(Read(window, kAddressState), expected.state);
                      EXPECT_EQ(Read(window, kAddressPostalCode), expected.postalCode);
                      EXPECT_EQ(Read(window, kAddressCountry), expected.country);
                      EXPECT_TRUE(ui::test::PressButton(window, IDCANCEL));
                  }),
              IDCANCEL);
    EXPECT_EQ(text, typed) << "Cancel composes nothing";
    EXPECT_EQ(parts, expected);
    // If the split gave nothing, the comparisons above would hold for empty parts as well; this
    // rules that out.
    EXPECT_FALSE(parts.street.empty());

    // A state code and a country outside the lists are shown and read back as they are; OK
    // composes the text from the five parts.
    struct Case {
        AddressParts stored;
        const char16_t* typedState;    // null: untouched
        const char16_t* typedCountry;  // null: untouched
        AddressParts confirmed;
    };
    const Case cases[] = {
        {{u"1 Elm Rd", u"Mobile", u"AL", u"36601", u"Atlantis"},
         nullptr,
         nullptr,
         {u"1 Elm Rd", u"Mobile", u"AL", u"36601", u"Atlantis"}},
        {{u"1 Elm Rd", u"Mobile", u"", u"", u""},
         u"ZZ",
         u"Far Away Land",
         {u"1 Elm Rd", u"Mobile", u"ZZ", u"", u"Far Away Land"}},
        {{}, nullptr, nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(win32::Utf16ToUtf8(c.stored.state + u"/" + c.stored.country));
        std::u16string composed = u"before";
        std::u16string empty;
        AddressParts edited = c.stored;
        // The account dialog hands an empty text when it holds the parts.
        AddressInfoDlg dialog(&empty, edited);
        // The text is empty here, so the boxes must show the stored parts as they are. A null
        // `typedState` or `typedCountry` leaves its box alone, and OK must then give back what was
        // stored.
        EXPECT_EQ(Run(dialog, kAddressTemplate,
                      [&](HWND window) {
                          EXPECT_EQ(Read(window, kAddressState), c.stored.state);
                          EXPECT_EQ(Read(window, kAddressCountry), c.stored.country);
                          if (c.typedState != nullptr) {
                              EXPECT_TRUE(ui::test::TypeText(window, kAddressState, c.typedState));
                          }
                          if (c.typedCountry != nullptr) {
                              EXPECT_TRUE(ui::test::TypeText(window, kAddressCountry, c.typedCountry));
                          }
                          EXPECT_TRUE(ui::test::PressButton(window, IDOK));
                      }),
                  IDOK);
        EXPECT_EQ(edited, c.confirmed);
        // `empty` was handed to the dialog as its text, so after OK it holds the composition of
        // the five parts.
        composed = empty;
        EXPECT_EQ(composed, ComposeAddressText(c.confirmed));
    }
}

// The birthday's text under zones west and east of UTC: what the picker shows, and what OK
// writes back from it.
TEST_F(DetailDialogTest, TheBirthdayUnderZonesWestAndEastOfUtc) {
    struct Case {
        const char* zone;
        const char16_t* stored;
        int year, month, day, hour;  // shown; year 0: no date
        const char16_t* written;     // by OK from what is shown
    };
    // In May New York is four hours behind UTC and Berlin two hours ahead. Midnight UTC on the
    // 17th is therefore 20:00 on the 16th in New York and 02:00 on the 17th in Berlin. For a date
    // alone, local midnight is written back: 04:00 UTC the same day for New York, 22:00 UTC the
    // day before for Berlin.
    const Case cases[] = {
        {"America/New_York", u"1980-05-17T00:00:00.000Z", 1980, 5, 16, 20, u"1980-05-17T00:00:00.000Z"},
        {"Europe/Berlin", u"1980-05-17T00:00:00.000Z", 1980, 5, 17, 2, u"1980-05-17T00:00:00.000Z"},
        {"UTC", u"1980-05-17T00:00:00.000Z", 1980, 5, 17, 0, u"1980-05-17T00:00:00.000Z"},
        // Another fraction is shown and written back as 000; the fraction may be absent.
        {"Europe/Berlin", u"1980-05-17T00:00:00.5Z", 1980, 5, 17, 2, u"1980-05-17T00:00:00.000Z"},
        {"America/New_York", u"1980-05-17T12:30:00Z", 1980, 5, 17, 8, u"1980-05-17T12:30:00.000Z"},
        // A date alone is that day in every zone; OK writes the zone's midnight of it.
        {"America/New_York", u"1980-05-17", 1980, 5, 17, 0, u"1980-05-17T04:00:00.000Z"},
        {"Europe/Berlin", u"1980-05-17", 1980, 5, 17, 0, u"1980-05-16T22:00:00.000Z"},
        {"Europe/Berlin", u"19800517", 1980, 5, 17, 0, u"1980-05-16T22:00:00.000Z"},
        {"UTC", u"2000-02-29", 2000, 2, 29, 0, u"2000-02-29T00:00:00.000Z"},
        // No date: empty, unreadable, a day that does not exist, out of range.
        {"UTC", u"", 0, 0, 0, 0, u""},
        {"UTC", u"soon", 0, 0, 0, 0, u""},
        {"UTC", u"1999-02-29", 0, 0, 0, 0, u""},
        {"UTC", u"1980-13-01T00:00:00.000Z", 0, 0, 0, 0, u""},
        {"UTC", u"1980-05-17T24:00:00.000Z", 0, 0, 0, 0, u""},
        {"UTC", u"1980-05-17T00:00:00.000", 0, 0, 0, 0, u""},
        {"UTC", u"1980-05-17 ", 0, 0, 0, 0, u""},
        {"UTC", u"198005170", 0, 0, 0, 0, u""},
        {"UTC", u"99999999999-05-17", 0, 0, 0, 0, u""},
        {"UTC", u"1500-05-17", 0, 0, 0, 0, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + win32::Utf16ToUtf8(c.stored));
        // Both conversions below use the machine's zone, so it has to be set first. If that fails,
        // the expected hours mean nothing and the test stops.
        ASSERT_TRUE(win32::SetMachineTimeZone(c.zone));
        const auto shown = BirthdayForDisplay(c.stored);
        // This must stop the test on a mismatch: a missing value where a date is expected would
        // otherwise skip the checks below without a failure.
        ASSERT_EQ(shown.has_value(), c.year != 0);
        if (!shown) {
            continue;
        }
        EXPECT_EQ(shown->wYear, c.year);
        EXPECT_EQ(shown->wMonth, c.month);
        EXPECT_EQ(shown->wDay, c.day);
        EXPECT_EQ(shown->wHour, c.hour);
        // The minutes are checked only through this text, as in the 12:30 row. Going back in the
        // same zone must give the same instant.
        EXPECT_EQ(BirthdayFromDisplay(*shown), c.written);
    }
}

// The personal details dialog: the nine boxes, the picker without a date unless the birthday
// reads as one, OK writing the birthday only from a date; Cancel writes nothing.
TEST_F(DetailDialogTest, ThePersonalDetailsDialog) {
    ASSERT_TRUE(win32::SetMachineTimeZone("America/New_York"));
    struct Case {
        const char16_t* stored;
        bool shown;
        const char16_t* afterOk;
    };
    const Case cases[] = {
        {u"1980-05-17T00:00:00.000Z", true, u"1980-05-17T00:00:00.000Z"},
        {u"", false, u""},
        {u"not a date", false, u"not a date"},
        {u"1980-05-17", true, u"1980-05-17T04:00:00.000Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(win32::Utf16ToUtf8(c.stored));
        std::array<std::u16string, kPersonalCount> fields;
        for (std::size_t i = 0; i < kPersonalBirthday; ++i) {
            // The blanks on both sides show that neither opening nor OK trims a box, and the index
            // shows when two boxes are swapped.
            fields[i] = u" field " + win32::Utf8ToUtf16(std::to_string(i)) + u" ";
        }
        fields[kPersonalBirthday] = c.stored;
        PersonalDetailsDlg dialog(fields, false);
        EXPECT_EQ(Run(dialog, kPersonalDetailsTemplate,
                      [&](HWND window) {
                          for (std::size_t i = 0; i < std::size(kDetailBoxes); ++i) {
                              // Comparing with the caller's array from this thread works because
                              // the dialog does not write to it before OK.
                              EXPECT_EQ(Read(window, kDetailBoxes[i]), fields[i]);
                          }
                          SYSTEMTIME time{};
                          // The picker returns GDT_NONE when it holds no date, so the return value
                          // alone tells whether the stored text was read as a birthday.
                          EXPECT_EQ(Send(window, kPersonalBirthdayPicker, DTM_GETSYSTEMTIME, 0,
                                         reinterpret_cast<LPARAM>(&time)),
                                    static_cast<LRESULT>(c.shown ? GDT_VALID : GDT_NONE));
                          EXPECT_TRUE(ui::test::TypeText(window, kDetailBoxes[kPersonalSpouse], u"Kim"));
                          EXPECT_TRUE(ui::test::PressButton(window, IDOK));
                      }),
                  IDOK);
        // A text that is no date survives OK unchanged, while a date alone is stored as a UTC
        // time: midnight of the 17th in New York becomes 04:00 UTC.
        EXPECT_EQ(fields[kPersonalBirthday], c.afterOk);
        EXPECT_EQ(fields[kPersonalSpouse], u"Kim");
        EXPECT_EQ(fields[kPersonalYahoo], u" field 0 ") << "blanks are kept";
    }

    // A date the user picks is written; Cancel writes nothing.
    std::array<std::u16string, kPersonalCount> fields;
    PersonalDetailsDlg picked(fields, false);
    EXPECT_EQ(Run(picked, kPersonalDetailsTemplate,
                  [&](HWND window) {
                      // The time fields stay zero, so the picked date means local midnight. In
                      // January New York is five hours behind UTC, which gives the 05:00 expected
                      // below, against 04:00 in the May cases.
                      SYSTEMTIME date{};
                      date.wYear = 1975;
                      date.wMonth = 1;
                      date.wDay = 2;
                      EXPECT_NE(Send(window, kPersonalBirthdayPicker, DTM_SETSYSTEMTIME, GDT_VALID,
                                     reinterpret_cast<LPARAM>(&date)),
                                0);
                      EXPECT_TRUE(ui::test::PressButton(window, IDOK));
                  }),
              IDOK);
    EXPECT_EQ(fields[kPersonalBirthday], u"1975-01-02T05:00:00.000Z");
    // Works on the same array, which now holds the picked date, so that Cancel has something to
    // leave alone after the user clears the picker.
    PersonalDetailsDlg cancelled(fields, false);
    EXPECT_EQ(Run(cancelled, kPersonalDetailsTemplate,
                  [&](HWND window) {
                      EXPECT_TRUE(ui::test::TypeText(window, kDetailBoxes[0], u"typed"));
                      (void)Send(window, kPersonalBirthdayPicker, DTM_SETSYSTEMTIME, GDT_NONE, 0);
                      EXPECT_TRUE(ui::test::PressButton(window, IDCANCEL));
                  }),
              IDCANCEL);
    EXPECT_EQ(fields[0], u"");
    EXPECT_EQ(fields[kPersonalBirthday], u"1975-01-02T05:00:00.000Z");

    // The shown date taken away empties the birthday; a text that never showed as a date stays.
    for (const char16_t* stored : {u"1975-01-02T05:00:00.000Z", u"not a date"}) {
        fields[kPersonalBirthday] = stored;
        PersonalDetailsDlg cleared(fields, false);
        EXPECT_EQ(Run(cleared, kPersonalDetailsTemplate,
                      [&](HWND window) {
                          SYSTEMTIME none{};
                          (void)Send(window, kPersonalBirthdayPicker, DTM_SETSYSTEMTIME, GDT_NONE,
                                     reinterpret_cast<LPARAM>(&none));
                          EXPECT_TRUE(ui::test::PressButton(window, IDOK));
                      }),
                  IDOK);
        // The picker ends without a date in both rounds. What differs is how it started: the first
        // text was shown as a date, so clearing it counts as the user's change; the second never
        // was, so OK must keep it. The leading 'n' tells the two apart.
        EXPECT_EQ(fields[kPersonalBirthday], stored[0] == u'n' ? stored : u"");
    }
}

TEST_F(DetailDialogTest, AReadOnlyAccountsDetailsAreDisabled) {
    std::array<std::u16string, kPersonalCount> personal;
    PersonalDetailsDlg personalDialog(personal, true);
    Run(personalDialog, kPersonalDetailsTemplate, [](HWND window) {
        for (const int id : kDetailBoxes) {
            EXPECT_FALSE(ui::test::IsControlEnabled(window, id)) << id;
        }
        EXPECT_FALSE(ui::test::IsControlEnabled(window, kPersonalBirthdayPicker));
        EXPECT_TRUE(ui::test::IsControlEnabled(window, IDOK));
        // OK stays available for a read-only account, and pressing it must not put a date into the
        // empty birthday.
        EXPECT_TRUE(ui::test::PressButton(window, IDOK));
    });
    EXPECT_EQ(personal[kPersonalBirthday], u"");
    std::array<std::u16string, kBusinessCount> business;
    BusinessDetailsDlg businessDialog(business, true);
    Run(businessDialog, kBusinessDetailsTemplate, [](HWND window) {
        for (const int id : kDetailBoxes) {
            EXPECT_FALSE(ui::test::IsControlEnabled(window, id)) << id;
        }
        EXPECT_FALSE(ui::test::IsControlEnabled(window, kBusinessFaxButton));
        // Pressing a disabled button has to report failure. If the press went through, the phone
        // number dialog would open over this one.
        EXPECT_FALSE(ui::test::PressButton(window, kBusinessFaxButton));
        EXPECT_TRUE(ui::test::PressButton(window, IDCANCEL));
    });
}

// The fax button: the box's text is the fax number once it is pressed; the phone dialog's OK
// puts the composed number into the box, its Cancel leaves the box; cancelling the business
// dialog afterwards keeps what the button wrote.
TEST_F(DetailDialogTest, TheBusinessFaxThroughThePhoneDialog) {
    std::array<std::u16string, kBusinessCount> fields;
    fields[kBusinessFax] = u"old";
    fields[kBusinessRole] = u"Lead";
    BusinessDetailsDlg dialog(fields, false);
    EXPECT_EQ(Run(dialog, kBusinessDetailsTemplate,
                  [&](HWND window) {
                      EXPECT_EQ(Read(window, kDetailBoxes[kBusinessRole]), u"Lead");
                      // The box now differs from the stored "old". The phone number dialog must
                      // open with the typed text, so the button has to take the box's content into
                      // the field first.
                      EXPECT_TRUE(ui::test::TypeText(window, kDetailBoxes[kBusinessFax], u"+1 212 555 123"));
                      // PressButton has to return while the dialog it opens is still up, because
                      // this same thread then finds that dialog and answers it.
                      EXPECT_TRUE(ui::test::PressButton(window, kBusinessFaxButton));
                      HWND phone = ui::test::WaitForDialog(kPhoneNumberTemplate, kWait);
                      ASSERT_NE(phone, nullptr);
                      // EditorText returns null for a text that is absent or empty, and a string
                      // cannot be compared with a null pointer, so an empty caption is expected
                      // then. The pointer needs no freeing: it belongs to the stored record.
                      const char16_t* caption = EditorText(kTextBusinessFaxTitle);
                      EXPECT_EQ(Title(phone), caption != nullptr ? caption : u"");
                      EXPECT_EQ(Read(phone, kPhoneAreaCode), u"212");
                      EXPECT_TRUE(ui::test::PressButton(phone, IDOK));
                      ASSERT_TRUE(ui::test::WaitForWindowGone(phone, kWait));
                      const auto end = std::chrono::steady_clock::now() + kWait;
                      // The phone number dialog's window is gone before the business dialog has
                      // gone on and filled its box, so reading at once could still find the old
                      // text. The loop polls until the composed number appears or the time is up.
                      while (Read(window, kDetailBoxes[kBusinessFax]) != u"+1(212) 555 123" &&
                             std::chrono::steady_clock::now() < end) {
                          std::this_thread::sleep_for(5ms);
                      }
                      // The loop also ends at the deadline, so this check decides whether the
                      // number arrived.
                      EXPECT_EQ(Read(window, kDetailBoxes[kBusinessFax]), u"+1(212) 555 123");

                      EXPECT_TRUE(ui::test::TypeText(window, kDetailBoxes[kBusinessFax], u"+40 21 1"));
                      EXPECT_TRUE(ui::test::PressButton(window, kBusinessFaxButton));
                      phone = ui::test::WaitForDialog(kPhoneNumberTemplate, kWait);
                      ASSERT_NE(phone, nullptr);
                      // Cancel must leave "+40 21 1" exactly as typed, although the press of the
                      // fax button has already written it to the field.
                      EXPECT_TRUE(ui::test::PressButton(phone, IDCANCEL));
                      ASSERT_TRUE(ui::test::WaitForWindowGone(phone, kWait));
                      EXPECT_TRUE(ui::test::TypeText(window, kDetailBoxes[kBusinessRole], u"typed"));
                      EXPECT_TRUE(ui::test::PressButton(window, IDCANCEL));
                  }),
              IDCANCEL);
    EXPECT_EQ(fields[kBusinessFax], u"+40 21 1") << "the box's text when the button was pressed";
    // The role was typed but no button writes it on the way, so cancelling the business dialog
    // drops it, unlike the fax number.
    EXPECT_EQ(fields[kBusinessRole], u"Lead");
}

}  // namespace
}  // namespace sorvan
