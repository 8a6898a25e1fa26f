// The launcher and the account information dialog against the mailbox test server, the scripted
// user acting on the dialogs from a thread of its own.
#include "mapi/accountinfo/account_info_launcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "lib/mail/vcard/vcard_reader.h"
#include "mapi/accountinfo/account_info_dlg.h"
#include "mapi/accountinfo/detail_dialogs.h"
#include "mapi/accountinfo/editor_texts.h"
#include "mapi/protocol/session/mailbox_test_support.h"
#include "mapi/runtime/branding.h"
#include "platform/gdiplus/raster.h"
#include "platform/gdiplus/testing/picture_peer.h"
#include "platform/ui/file_dialog.h"
#include "platform/ui/gdi.h"
#include "platform/ui/list_controls.h"
#include "platform/ui/menu.h"
#include "platform/ui/message_box.h"
#include "platform/ui/testing/user.h"
#include "platform/win32/loader.h"
#include "platform/win32/testing/temp_directory.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using namespace std::chrono_literals;
// An upper bound: the polling loops in these tests leave as soon as their condition holds, so a
// passing run does not last this long and a stuck dialog ends as a failed expectation.
constexpr auto kWait = 20s;

// The modal dialog runs on the test's thread while a second thread plays the user, so what both
// touch is guarded by lock_. Cards are stored before and read back after an edit over separate
// sessions, so a check sees what the server holds and not what the dialog believes.
class AccountInfoTest : public testing::MailboxSuite<AccountInfoTest> {
protected:
    void SetUp() override {
        MailboxSuite::SetUp();
        // A skip or fatal failure in the base set-up leaves just that function, so it has to be
        // asked about here before the server is used.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // Answers a message box at once with OK and records its text, so an error box does not
        // block the dialog's thread. The box comes up on that thread while the user's thread polls
        // Boxes(), hence the lock.
        previous_ = ui::SetMessageBoxPolicy([this](const ui::MessageBoxRequest& request) {
            std::lock_guard guard(lock_);
            boxes_.push_back(request.text);
            return IDOK;
        });
        // The server peer is static and keeps its state between tests. Both switches go back to an
        // editable account here, or a test that made it read-only would spoil those after it.
        ASSERT_NE(Control(R"({"op": "set_user", "user": "erik", "passwd_status": 0})").find("\"ok\": true"),
                  std::string::npos);
        ASSERT_NE(
            Control(R"({"op": "set_account", "user": "erik", "read_only": false})").find("\"ok\": true"),
            std::string::npos);
    }
    // The policy installed in SetUp captures this fixture, so it must be gone before the fixture
    // is destroyed.
    void TearDown() override { ui::SetMessageBoxPolicy(std::move(previous_)); }

    // The reply comes back as text; callers search it for "ok": true with exactly that spacing.
    static std::string Control(const std::string& request) { return peer_->Control(request); }

    // Sessions built from these settings share context_, which is where the launcher writes the
    // edit permission it learns at logon. A test passes another password to have the logon
    // refused.
    ConnectionSettings Settings(const std::u16string& password = u"p\u00e4ssw\u00f6rd") {
        return TlsSettings(&context_, kAuthLogin, u"erik", password);
    }

    // Hands out a copy, so a caller can index it without holding the lock. Do not call it with
    // lock_ held: the mutex is not recursive.
    std::vector<std::u16string> Boxes() {
        std::lock_guard guard(lock_);
        return boxes_;
    }

    // Runs the editor over an own session while `user` acts on the dialog (null when none shows).
    int Edit(const std::function<void(HWND)>& user, const ConnectionSettings* settings = nullptr) {
        // Declared before the launcher, which gets its address, so it is destroyed after it.
        const ConnectionSettings own = Settings();
        AccountInfoLauncher launcher(settings != nullptr ? settings : &own);
        // Ends the wait when the editor returns without having opened a dialog; otherwise the
        // user's thread would sit out the whole of kWait before the join.
        std::atomic<bool> done{false};
        std::thread person([&] {
            const HWND dialog = ui::test::WaitForDialogUntil(kAccountInfoTemplate, done, kWait);
            if (user) {
                // Without a scripted user the dialog still has to be closed, or the modal call on
                // the other thread would not return and the join would not be reached.
                user(dialog);
            } else if (dialog != nullptr) {
                (void)ui::test::PressButton(dialog, IDCANCEL);
            }
        });
        // Blocks in the dialog's modal loop until the user's thread closes it, or comes back at
        // once with 0 when there is no session or no card.
        const int result = launcher.EditAccountInformation();
        done = true;
        // Joined before returning because the user's steps often capture locals of the calling
        // test by reference. The launcher is destroyed after this, so its logout precedes whatever
        // the test does next.
        person.join();
        return result;
    }

    // What the server holds now, fetched over a session of its own.
    std::string StoredCard() {
        const ConnectionSettings settings = Settings();
        CImapStub stub(&context_, settings);
        std::string reply;
        // The conditions short-circuit: a command is sent only after the step before it succeeded.
        // The reply is read to its end with a bound of 1,048,576 bytes.
        if (FAILED(stub.Logon(settings.user.c_str(), settings.password.c_str(), nullptr, nullptr, nullptr)) ||
            FAILED(stub.GetAccountInfo()) || FAILED(stub.ReceiveResponse(&reply, 1 << 20))) {
            // A fatal assertion needs a function returning void, so the failure is recorded and
            // whatever reply there is goes back to the caller.
            ADD_FAILURE() << "the card could not be fetched";
        }
        // This is the server's whole reply, with the protocol text around the card; StoredFields
        // cuts off what stands before the card.
        return reply;
    }

    // Stores `fields` as the account's card over a session of its own.
    void StoreCard(const AccountFields& fields) { StoreCardText(WriteAccountCard(fields)); }
    // Adds one VYNSETACCOUNTINFO to the server's command log, so a test that takes its count
    // before calling this must reckon with it.
    void StoreCardText(const std::string& card) {
        const ConnectionSettings settings = Settings();
        CImapStub stub(&context_, settings);
        ASSERT_TRUE(SUCCEEDED(
            stub.Logon(settings.user.c_str(), settings.password.c_str(), nullptr, nullptr, nullptr)));
        ASSERT_EQ(stub.SetAccountInfo(card.c_str()), S_OK);
    }

    // The fields of the card the server holds now.
    AccountCardRead StoredFields() {
        const std::string reply = StoredCard();
        const std::size_t begin = reply.find("BEGIN:VCARD");
        // Drops the reply's head but leaves the tagged completion behind the card. The string is a
        // named local because the reader is given a pointer to its bytes, which must last until
        // the fields are read.
        const std::string card = begin == std::string::npos ? std::string() : reply.substr(begin);
        VCardReader reader(card.data(), static_cast<std::int32_t>(card.size()));
        EXPECT_EQ(reader.Parse(false), 0);
        return ReadAccountFields(reader);
    }

    ProfileContext context_;
    ui::MessageBoxPolicy previous_;
    // Guards boxes_ here and, in the photo tests, the menu and file answers and the requests
    // recorded for them.
    std::mutex lock_;
    std::vector<std::u16string> boxes_;
};

// On failure the expectation is recorded and an empty text is returned, so the caller's own
// comparison normally fails too and shows which control was meant.
std::u16string Read(HWND dialog, int control) {
    std::u16string text;
    EXPECT_TRUE(ui::test::ReadText(dialog, control, &text));
    return text;
}

TEST_F(AccountInfoTest, ARefusedOwnLogonLeavesNoSession) {
    const std::size_t logouts = CommandLogCount("LOGOUT");
    const ConnectionSettings wrong = Settings(u"wrong");
    {
        // The inner scope destroys the launcher before the LOGOUT count is compared, so a logout
        // sent by its destructor would be seen.
        AccountInfoLauncher launcher(&wrong);
        EXPECT_EQ(launcher.Stub(), nullptr);
        EXPECT_FALSE(launcher.OwnsStub());
        EXPECT_EQ(launcher.EditAccountInformation(), 0);
    }
    EXPECT_EQ(ui::test::OpenDialogCount(), 0);
    EXPECT_TRUE(Boxes().empty()) << "nothing is shown";
    EXPECT_EQ(CommandLogCount("LOGOUT"), logouts) << "no logout for a session that never logged on";
    // The cast picks the constructor: a bare nullptr fits both the session and the settings
    // pointer and would be ambiguous.
    AccountInfoLauncher none(static_cast<const ConnectionSettings*>(nullptr));
    EXPECT_EQ(none.EditAccountInformation(), 0);
}

TEST_F(AccountInfoTest, ABorrowedSessionIsLeftAlone) {
    const ConnectionSettings settings = Settings();
    CImapStub stub(&context_, settings);
    ASSERT_EQ(stub.Logon(settings.user.c_str(), settings.password.c_str(), nullptr, nullptr, nullptr), S_OK);
    const std::size_t logouts = CommandLogCount("LOGOUT");
    {
        AccountInfoLauncher launcher(&stub);
        EXPECT_FALSE(launcher.OwnsStub());
        // Edit() cannot be used here because it makes a session of its own, so this test starts
        // its own user thread around the borrowed one.
        std::thread person([] {
            HWND dialog = ui::test::WaitForDialog(kAccountInfoTemplate, kWait);
            ASSERT_NE(dialog, nullptr);
            EXPECT_TRUE(ui::test::PressButton(dialog, IDCANCEL));
        });
        EXPECT_EQ(launcher.EditAccountInformation(), 1);
        person.join();
    }
    EXPECT_EQ(CommandLogCount("LOGOUT"), logouts);
    EXPECT_EQ(CommandLogCount("VYNSETACCOUNTINFO"), 0u) << "a cancelled dialog stores nothing";
    std::uint32_t published = 0;
    // A further command shows the stream is in step: had the card's reply been left partly unread,
    // its remaining lines would be taken for the answer to this one.
    EXPECT_EQ(stub.GetPublicFreeBusy(&published), S_OK) << "the session is still the caller's, in step";
}

TEST_F(AccountInfoTest, ARefusedFetchShowsItsMessageAndTheSessionStaysInStep) {
    const ConnectionSettings settings = Settings();
    CImapStub stub(&context_, settings);
    ASSERT_EQ(stub.Logon(settings.user.c_str(), settings.password.c_str(), nullptr, nullptr, nullptr), S_OK);
    ASSERT_NE(Control(R"({"op": "fault", "kind": "refuse", "user": "erik", "command": "VYNGETACCOUNTINFO"})")
                  .find("\"ok\": true"),
              std::string::npos);
    // No user thread is needed: the refused fetch ends before a dialog is made, and the message
    // box policy answers the box on this thread.
    AccountInfoLauncher launcher(&stub);
    EXPECT_EQ(launcher.EditAccountInformation(), 0);
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0], EditorText(kTextAccountInfoNotFetched));
    std::uint32_t published = 0;
    EXPECT_EQ(stub.GetPublicFreeBusy(&published), S_OK) << "the next command reads its own reply";
}

TEST_F(AccountInfoTest, ANameTypedAndConfirmedWithEnterIsStored) {
    const int result = Edit([](HWND dialog) {
        ASSERT_NE(dialog, nullptr);
        // The trailing blank belongs to the joined name: the space after the last name stays when
        // no suffix follows. With the suffix III, the joined name in the next test ends without
        // one.
        EXPECT_EQ(Read(dialog, kInfoFullName), u"Erik Example ");
        EXPECT_TRUE(ui::test::TypeText(dialog, kInfoFullName, u"Dr. Ann Lee"));
        EXPECT_TRUE(ui::test::TypeText(dialog, kInfoCompany, u"Example"));
        // The press has to return while the OK handling is still under way, because this same
        // thread must then answer the name dialog which that handling opens.
        EXPECT_TRUE(ui::test::PressButton(dialog, IDOK));  // Enter: the name box is never left
        HWND name = ui::test::WaitForDialog(kFullNameTemplate, kWait);
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(Read(name, kNameFirst), u"Ann");
        EXPECT_EQ(Read(name, kNameLast), u"Lee");
        EXPECT_TRUE(ui::test::PressButton(name, IDOK));
        EXPECT_TRUE(ui::test::WaitForWindowGone(dialog, kWait));
    });
    EXPECT_EQ(result, 1);
    const std::string card = StoredCard();
    // A vCard's N property runs last, first, middle, title, suffix. "Dr. Ann Lee" thus gives
    // Lee;Ann;;Dr.; with the middle name and the suffix empty.
    EXPECT_NE(card.find("N:Lee;Ann;;Dr.;"), std::string::npos) << card;
    EXPECT_NE(card.find("FN:Dr. Ann Lee "), std::string::npos) << card;
    EXPECT_NE(card.find("ORG:Example;"), std::string::npos) << card;
    EXPECT_TRUE(Boxes().empty());
}

// The full-name box and the name dialog: a typed name is split when the box is left; a cancelled
// split leaves the box edited, so leaving it again splits afresh; a title outside the list
// survives OK in the editable combo box; the box then shows the join of the confirmed parts.
TEST_F(AccountInfoTest, TheNameBoxAndTheNameDialog) {
    const std::size_t stores = CommandLogCount("VYNSETACCOUNTINFO");
    Edit([](HWND dialog) {
        ASSERT_NE(dialog, nullptr);
        // The two blanks between the names are deliberate input: the split must not take the empty
        // piece between them for a middle name, which the check of kNameMiddle below covers.
        EXPECT_TRUE(ui::test::TypeText(dialog, kInfoFullName, u"Mr. Bo  Lane III"));
        EXPECT_TRUE(ui::test::LeaveField(dialog, kInfoFullName));
        HWND name = ui::test::WaitForDialog(kFullNameTemplate, kWait);
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(Read(name, kNameFirst), u"Bo");
        EXPECT_EQ(Read(name, kNameLast), u"Lane");
        EXPECT_EQ(Read(name, kNameMiddle), u"");
        EXPECT_TRUE(ui::test::PressButton(name, IDCANCEL));
        ASSERT_TRUE(ui::test::WaitForWindowGone(name, kWait));
        EXPECT_EQ(Read(dialog, kInfoFullName), u"Mr. Bo  Lane III")
            << "a cancelled split keeps the typed text";

        EXPECT_TRUE(ui::test::LeaveField(dialog, kInfoFullName));
        name = ui::test::WaitForDialog(kFullNameTemplate, kWait);
        ASSERT_NE(name, nullptr) << "the box is still edited: leaving it splits again";
        EXPECT_TRUE(ui::test::TypeText(name, kNameTitle, u"Sir"));
        EXPECT_TRUE(ui::test::TypeText(name, kNameMiddle, u"K"));
        EXPECT_TRUE(ui::test::PressButton(name, IDOK));
        ASSERT_TRUE(ui::test::WaitForWindowGone(name, kWait));
        // The name dialog's window can be gone before the account dialog has put the joined name
        // into its box, so the text is polled instead of read once.
        const auto end = std::chrono::steady_clock::now() + kWait;
        while (Read(dialog, kInfoFullName) == u"Mr. Bo  Lane III" && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(5ms);
        }
        // The parts are joined as title, first, middle, last, suffix with single blanks, so the
        // double blank of the typed text is gone.
        EXPECT_EQ(Read(dialog, kInfoFullName), u"Sir Bo K Lane III");

        // Clean now: leaving the box opens nothing; the button shows the parts as they are.
        EXPECT_TRUE(ui::test::LeaveField(dialog, kInfoFullName));
        EXPECT_TRUE(ui::test::PressButton(dialog, kInfoNameButton));
        name = ui::test::WaitForDialog(kFullNameTemplate, kWait);
        ASSERT_NE(name, nullptr);
        // The K was typed into the name dialog and not into the box, so finding it shows that the
        // button starts from the confirmed parts.
        EXPECT_EQ(Read(name, kNameMiddle), u"K");
        EXPECT_TRUE(ui::test::PressButton(name, IDCANCEL));
        ASSERT_TRUE(ui::test::WaitForWindowGone(name, kWait));
        EXPECT_TRUE(ui::test::PressButton(dialog, IDCANCEL));
    });
    EXPECT_EQ(CommandLogCount("VYNSETACCOUNTINFO"), stores) << "cancelled: nothing stored";
}

// Waits until the box shows something other than `before`; what it shows then.
std::u16string ChangedText(HWND dialog, int control, const std::u16string& before) {
    // On a timeout the old text comes back, so the caller's comparison fails and prints it instead
    // of the test hanging.
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (Read(dialog, control) == before && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(5ms);
    }
    return Read(dialog, control);
}

std::u16string TitleOf(HWND window) {
    std::u16string title(256, u'\0');
    // GetWindowTextW copies at most 255 characters plus the terminator and returns the length
    // without it. Resizing to that length drops the padding; a longer title would be cut, and no
    // title gives an empty string.
    title.resize(static_cast<std::size_t>(GetWindowTextW(window, title.data(), 256)));
    return title;
}

// The sub-dialogs from the account dialog, in a zone east of UTC: a number through the phone
// number dialog, an address typed and left (a cancelled address dialog keeps the box and its
// edited flag, so leaving it again reopens the dialog), the birthday shown in local time and
// written back unchanged; OK stores what they composed.
TEST_F(AccountInfoTest, TheSubDialogsWriteIntoTheStoredCard) {
    AccountFields fields;
    fields.name.first = u"Erik";
    fields.name.last = u"Example";
    // The card holds the birthday as midnight UTC. Tokyo is nine hours ahead, so the picker should
    // show 09:00 on the same day, and converting that back must give this very text.
    fields.personal[kPersonalBirthday] = u"1980-05-17T00:00:00.000Z";
    fields.business[kBusinessRole] = u"Lead";
    StoreCard(fields);
    ASSERT_TRUE(win32::SetMachineTimeZone("Asia/Tokyo"));
    const std::u16string typedAddress = u"1 Elm Rd\r\nMobile, AL, 36601";
    const int result = Edit([&](HWND dialog) {
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(ui::test::TypeText(dialog, kInfoMobile, u"+1 212 555 123"));
        EXPECT_TRUE(ui::test::PressButton(dialog, kInfoMobileButton));
        const HWND phone = ui::test::WaitForDialog(kPhoneNumberTemplate, kWait);
        ASSERT_NE(phone, nullptr);
        EXPECT_EQ(TitleOf(phone), EditorText(kTextMobilePhoneTitle));
        EXPECT_EQ(Read(phone, kPhoneAreaCode), u"212");
        EXPECT_TRUE(ui::test::PressButton(phone, IDOK));
        ASSERT_TRUE(ui::test::WaitForWindowGone(phone, kWait));
        // The number is split into country 1, area 212 and the rest "555 123", and OK composes
        // them again with the area code in parentheses.
        EXPECT_EQ(ChangedText(dialog, kInfoMobile, u"+1 212 555 123"), u"+1(212) 555 123");

        EXPECT_TRUE(ui::test::TypeText(dialog, kInfoHomeAddress, typedAddress));
        EXPECT_TRUE(ui::test::LeaveField(dialog, kInfoHomeAddress));
        HWND address = ui::test::WaitForDialog(kAddressTemplate, kWait);
        ASSERT_NE(address, nullptr);
        EXPECT_EQ(TitleOf(address), EditorText(kTextHomeAddressTitle));
        EXPECT_EQ(Read(address, kAddressState), u"AL");
        EXPECT_EQ(Read(address, kAddressPostalCode), u"36601");
        EXPECT_TRUE(ui::test::PressButton(address, IDCANCEL));
        ASSERT_TRUE(ui::test::WaitForWindowGone(address, kWait));
        EXPECT_EQ(Read(dialog, kInfoHomeAddress), typedAddress) << "Cancel keeps the box";
        EXPECT_TRUE(ui::test::LeaveField(dialog, kInfoHomeAddress));
        address = ui::test::WaitForDialog(kAddressTemplate, kWait);
        ASSERT_NE(address, nullptr) << "the box is still edited";
        // A made-up country has to survive as typed, both in the box and in the stored card.
        EXPECT_TRUE(ui::test::TypeText(address, kAddressCountry, u"Atlantis"));
        EXPECT_TRUE(ui::test::PressButton(address, IDOK));
        ASSERT_TRUE(ui::test::WaitForWindowGone(address, kWait));
        // Looks for the country alone, so the check does not depend on how the address lines are
        // laid out in the box.
        EXPECT_NE(ChangedText(dialog, kInfoHomeAddress, typedAddress).find(u"Atlantis"),
                  std::u16string::npos);

        EXPECT_TRUE(ui::test::PressButton(dialog, kInfoPersonalButton));
        const HWND personal = ui::test::WaitForDialog(kPersonalDetailsTemplate, kWait);
        ASSERT_NE(personal, nullptr);
        SYSTEMTIME shown{};
        // GDT_VALID is zero, which a failed send can return as well. The zeroed structure would
        // then stay empty and the comparison of the date fields below would catch it.
        EXPECT_EQ(SendMessageW(GetDlgItem(personal, kPersonalBirthdayPicker), DTM_GETSYSTEMTIME, 0,
                               reinterpret_cast<LPARAM>(&shown)),
                  static_cast<LRESULT>(GDT_VALID));
        EXPECT_EQ(std::vector<int>({shown.wYear, shown.wMonth, shown.wDay, shown.wHour}),
                  std::vector<int>({1980, 5, 17, 9}));
        EXPECT_TRUE(ui::test::TypeText(personal, kDetailBoxes[kPersonalSpouse], u"Kim"));
        // OK also takes over the birthday, which was not touched. The check of the stored text at
        // the end therefore covers the way from local time back to UTC.
        EXPECT_TRUE(ui::test::PressButton(personal, IDOK));
        ASSERT_TRUE(ui::test::WaitForWindowGone(personal, kWait));

        EXPECT_TRUE(ui::test::PressButton(dialog, kInfoBusinessButton));
        const HWND business = ui::test::WaitForDialog(kBusinessDetailsTemplate, kWait);
        ASSERT_NE(business, nullptr);
        EXPECT_EQ(Read(business, kDetailBoxes[kBusinessRole]), u"Lead");
        // Typed and then cancelled, so the role must still be Lead in the stored card, although
        // the account dialog itself is confirmed afterwards.
        EXPECT_TRUE(ui::test::TypeText(business, kDetailBoxes[kBusinessRole], u"typed, then cancelled"));
        EXPECT_TRUE(ui::test::PressButton(business, IDCANCEL));
        ASSERT_TRUE(ui::test::WaitForWindowGone(business, kWait));

        EXPECT_TRUE(ui::test::PressButton(dialog, IDOK));
        EXPECT_TRUE(ui::test::WaitForWindowGone(dialog, kWait));
    });
    (void)win32::SetMachineTimeZone("");
    EXPECT_EQ(result, 1);
    const AccountCardRead stored = StoredFields();
    EXPECT_EQ(stored.fields.mobile, u"+1(212) 555 123");
    EXPECT_EQ(stored.fields.homeAddress.state, u"AL");
    EXPECT_EQ(stored.fields.homeAddress.postalCode, u"36601");
    EXPECT_EQ(stored.fields.homeAddress.country, u"Atlantis");
    EXPECT_EQ(stored.fields.personal[kPersonalBirthday], u"1980-05-17T00:00:00.000Z");
    EXPECT_EQ(stored.fields.personal[kPersonalSpouse], u"Kim");
    EXPECT_EQ(stored.fields.business[kBusinessRole], u"Lead");
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(AccountInfoTest, AnAccessRefusalKeepsTheDialogOpen) {
    // This makes the server refuse the store while the dialog still comes up editable, unlike the
    // read-only test below, where the fields are disabled from the start.
    ASSERT_NE(Control(R"({"op": "set_account", "user": "erik", "read_only": true})").find("\"ok\": true"),
              std::string::npos);
    const std::size_t stores = CommandLogCount("VYNSETACCOUNTINFO");
    Edit([&](HWND dialog) {
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(ui::test::TypeText(dialog, kInfoNickname, u"Rik"));
        EXPECT_TRUE(ui::test::PressButton(dialog, IDOK));
        // The store and its refusal happen on the dialog's thread after the press, so the user's
        // thread waits for the recorded box before looking at the field.
        const auto end = std::chrono::steady_clock::now() + kWait;
        while (Boxes().empty() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(Read(dialog, kInfoNickname), u"Rik") << "the dialog stays with its values";
        // The refusal leaves the modal loop running, so the dialog has to be cancelled for Edit()
        // to return.
        EXPECT_TRUE(ui::test::PressButton(dialog, IDCANCEL));
    });
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0], EditorText(kTextAccountInfoDenied));
    // One more command shows that the store was really tried and refused by the server, and that
    // it was not repeated.
    EXPECT_EQ(CommandLogCount("VYNSETACCOUNTINFO"), stores + 1);
}

TEST_F(AccountInfoTest, AReadOnlyAccountShowsItsFieldsDisabledAndStoresNothing) {
    // Set before the editor starts because the launcher learns at logon whether the account may be
    // edited and passes that on through the profile context.
    ASSERT_NE(Control(R"({"op": "set_user", "user": "erik", "passwd_status": 8})").find("\"ok\": true"),
              std::string::npos);
    const std::size_t stores = CommandLogCount("VYNSETACCOUNTINFO");
    Edit([&](HWND dialog) {
        ASSERT_NE(dialog, nullptr);
        std::u16string title(256, u'\0');
        title.resize(static_cast<std::size_t>(GetWindowTextW(dialog, title.data(), 256)));
        EXPECT_EQ(title, EditorText(kTextAccountInfoReadOnlyTitle));
        for (const int id : kReadOnlyDisabled) {
            EXPECT_FALSE(ui::test::IsControlEnabled(dialog, id)) << id;
        }
        // The braces turn the control constants into int so that they and the button macros form
        // one list of a single type.
        for (const int id :
             {int{kInfoEmail}, int{kInfoPersonalButton}, int{kInfoBusinessButton}, IDOK, IDCANCEL}) {
            EXPECT_TRUE(ui::test::IsControlEnabled(dialog, id)) << id;
        }
        // The e-mail box still takes input, so this makes a real change; OK must close the dialog
        // without sending it.
        EXPECT_TRUE(ui::test::TypeText(dialog, kInfoEmail, u"x@example.com"));
        EXPECT_TRUE(ui::test::PressButton(dialog, IDOK));
        EXPECT_TRUE(ui::test::WaitForWindowGone(dialog, kWait));
    });
    EXPECT_EQ(CommandLogCount("VYNSETACCOUNTINFO"), stores);
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(AccountInfoTest, TheAlternateLayoutHidesTheBusinessFields) {
    struct Case {
        const char* brand;
        bool hidden;
    };
    const win32::test::TemporaryDirectory directory;
    // The two brands differ in letter case alone, so the second case shows that the match is
    // case-sensitive.
    for (const Case& c : {Case{"Palvex", true}, Case{"PALVEX", false}}) {
        SCOPED_TRACE(c.brand);
        const std::string path = directory.Path() + "/brand";
        win32::test::WriteTextFile(path, std::string("sorvan-resources 1\nstring 106 ") + c.brand +
                                             "\nstring 107 Mail\nstring 108 Store\nstring 109 About\n"
                                             "string 142 offline\n");
        // Loaded as data, so no code of it is run; the text file written above serves as the
        // library of branding strings.
        HMODULE library = LoadLibraryExW(win32::Utf8ToUtf16(path).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(library, nullptr);
        ASSERT_TRUE(LoadBrandingTexts(library));
        Edit([&](HWND dialog) {
            ASSERT_NE(dialog, nullptr);
            for (const int id : kAlternateHidden) {
                EXPECT_EQ(IsWindowVisible(GetDlgItem(dialog, id)) == FALSE, c.hidden) << id;
            }
            // A child also counts as invisible when its parent is hidden. The visible note shows
            // that the dialog itself is up, so the hidden fields were hidden one by one.
            EXPECT_TRUE(IsWindowVisible(GetDlgItem(dialog, kInfoNote)));
            RECT note{};
            RECT frame{};
            ASSERT_TRUE(GetWindowRect(GetDlgItem(dialog, kInfoNote), &note));
            ASSERT_TRUE(GetWindowRect(GetDlgItem(dialog, kInfoNoteFrame), &frame));
            if (c.hidden) {
                // Both rectangles are written as position plus size. The note ends 20 short of the
                // dialog's width and 55 short of its height, the frame 9 and 40 short, so the note
                // lies inside its frame on every side.
                const RECT wantNote{19, 320, 19 + kAccountInfoWidth - 39, 320 + kAccountInfoHeight - 375};
                const RECT wantFrame{9, 300, 9 + kAccountInfoWidth - 18, 300 + kAccountInfoHeight - 340};
                EXPECT_EQ(std::vector<LONG>({note.left, note.top, note.right, note.bottom}),
                          std::vector<LONG>({wantNote.left, wantNote.top, wantNote.right, wantNote.bottom}));
                EXPECT_EQ(
                    std::vector<LONG>({frame.left, frame.top, frame.right, frame.bottom}),
                    std::vector<LONG>({wantFrame.left, wantFrame.top, wantFrame.right, wantFrame.bottom}));
            } else {
                EXPECT_EQ(note.right - note.left, 0) << "the note stays where the template put it";
            }
            EXPECT_TRUE(ui::test::PressButton(dialog, IDCANCEL));
        });
        // The texts are given up before the library they came from, and before the next case or
        // test, which must not run under this brand.
        FreeBrandingTexts();
        FreeLibrary(library);
    }
}

}  // namespace
}  // namespace sorvan

namespace sorvan {
namespace {

// Opens the photo's context menu as a right click on it does.
void RightClickPhoto(HWND dialog) {
    (void)PostMessageW(dialog, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(GetDlgItem(dialog, kInfoPhoto)),
                       MAKELPARAM(100, 200));
}

// Adds scripted answers for the popup menu and the file dialog. Both policies run on the dialog's
// thread, take their answer from the members under lock_ and keep the request for the test to
// inspect, so a test can change the answer while the dialog is open.
class PhotoTest : public AccountInfoTest {
protected:
    void SetUp() override {
        AccountInfoTest::SetUp();
        menus_ = ui::SetPopupMenuPolicy([this](const ui::PopupMenuRequest& request) {
            std::lock_guard guard(lock_);
            menuItems_ = request.items;
            return menuAnswer_;
        });
        files_ = ui::SetFileDialogPolicy([this](const ui::FileDialogRequest& request) {
            std::lock_guard guard(lock_);
            fileRequests_.push_back(request);
            return fileAnswer_;
        });
    }
    void TearDown() override {
        // These policies capture the fixture too, so they are taken out while it still exists.
        ui::SetPopupMenuPolicy(std::move(menus_));
        ui::SetFileDialogPolicy(std::move(files_));
        AccountInfoTest::TearDown();
    }

    // Edits with a photo on the account (none for empty bytes), `user` acting before OK.
    int EditWithPhoto(const std::string& photo, const std::function<void(HWND)>& user) {
        AccountFields fields;
        fields.email = u"erik@example.com";
        fields.photo = photo;
        fields.hasPhoto = !photo.empty();
        // Replaces the account's card before the edit, so a second call in one test does not start
        // from what the first one left behind.
        StoreCard(fields);
        return Edit([&](HWND dialog) {
            ASSERT_NE(dialog, nullptr);
            user(dialog);
            EXPECT_TRUE(ui::test::PressButton(dialog, IDOK));
            EXPECT_TRUE(ui::test::WaitForWindowGone(dialog, kWait));
        });
    }

    ui::PopupMenuPolicy menus_;
    ui::FileDialogPolicy files_;
    // Zero means that the menu was closed without a choice.
    UINT menuAnswer_ = 0;
    // Without a value the file dialog counts as cancelled.
    std::optional<std::u16string> fileAnswer_;
    std::vector<ui::MenuItemInfo> menuItems_;
    std::vector<ui::FileDialogRequest> fileRequests_;
    win32::test::TemporaryDirectory directory_;
};

// The server's photo in a format other than the stored JPEG, and one we cannot decode at all,
// go back as they came while the user leaves the picture alone.
TEST_F(PhotoTest, AnUntouchedPhotoIsStoredByteForByte) {
    // Decoding and encoding again would change the first photo and lose the second, so equal bytes
    // afterwards mean that neither was converted.
    for (const std::string& photo :
         {testing::MakeTestPicture("GIF P 30 20"), std::string("not a picture at all")}) {
        EXPECT_EQ(EditWithPhoto(photo, [](HWND) {}), 1);
        const AccountCardRead stored = StoredFields();
        EXPECT_TRUE(stored.fields.hasPhoto);
        EXPECT_EQ(stored.fields.photo, photo);
    }
    EXPECT_TRUE(Boxes().empty());
}

TEST_F(PhotoTest, TheMenuChoosesAFileAndTheStoredPhotoIsAJpegOfTheShownSize) {
    const std::string png = testing::MakeTestPicture("PNG RGB 640 480");
    const std::string path = directory_ / "face.png";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the dialog opens it.
    std::ofstream(path, std::ios::binary) << png;
    menuAnswer_ = kPictureChoose;
    fileAnswer_ = win32::Utf8ToUtf16(path);
    EXPECT_EQ(EditWithPhoto(testing::MakeTestPicture("GIF P 30 20"), RightClickPhoto), 1);
    {
        std::lock_guard guard(lock_);
        ASSERT_EQ(menuItems_.size(), 2u);
        EXPECT_EQ(menuItems_[0].command, kPictureChoose);
        EXPECT_EQ(menuItems_[0].text, EditorText(kTextChoosePicture));
        EXPECT_EQ(menuItems_[1].command, kPictureRemove);
        ASSERT_EQ(fileRequests_.size(), 1u);
        EXPECT_TRUE(fileRequests_[0].open);
        EXPECT_EQ(fileRequests_[0].filter, kPictureFilter);
        EXPECT_EQ(fileRequests_[0].maxFile, 4096u);
    }
    const AccountCardRead stored = StoredFields();
    ASSERT_TRUE(stored.fields.hasPhoto);
    const testing::StbPicture read = testing::ReadWithStb(stored.fields.photo);
    ASSERT_TRUE(read.ok);
    // The picture is scaled to the photo's height of 78: 640 * 78 / 480 = 104 wide.
    EXPECT_EQ(read.width, 104);
    EXPECT_EQ(read.height, 78);
    EXPECT_LE(stored.fields.photo.size(), kPhotoMaxBytes);
}

// A typed name of a missing file (the dialog does not check names) leaves the photo as it was;
// the remove command stores the card without one.
TEST_F(PhotoTest, AMissingFileKeepsThePhotoAndRemoveDropsIt) {
    const std::string gif = testing::MakeTestPicture("GIF P 30 20");
    // menuAnswer_ is still zero in the first run, so the file dialog is reached by the click on
    // the photo and not through the menu.
    fileAnswer_ = win32::Utf8ToUtf16(directory_ / "missing.png");
    EXPECT_EQ(EditWithPhoto(gif,
                            [](HWND dialog) {
                                // A click on the photo: its parent hears STN_CLICKED.
                                (void)PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(kInfoPhoto, STN_CLICKED),
                                                   reinterpret_cast<LPARAM>(GetDlgItem(dialog, kInfoPhoto)));
                            }),
              1);
    EXPECT_EQ(StoredFields().fields.photo, gif);
    menuAnswer_ = kPictureRemove;
    EXPECT_EQ(EditWithPhoto(gif, RightClickPhoto), 1);
    EXPECT_FALSE(StoredFields().fields.hasPhoto);
    EXPECT_TRUE(Boxes().empty());
}

// A photo over the reader's limit is dropped when the card is read: confirming would store the
// card without it, so OK refuses until the user chooses or removes a picture.
TEST_F(PhotoTest, APhotoDroppedForItsSizeIsNotLostAtOk) {
    // Taken before the test stores its own card, so that store is part of the count at the end.
    const std::size_t stores = CommandLogCount("VYNSETACCOUNTINFO");
    AccountFields fields;
    fields.email = u"erik@example.com";
    // The photo inserted below is a whole number of base64 groups and needs no padding. Dividing
    // kVCardPhotoLimit + 30 by 3 drops at most 2, so it decodes to at least 28 bytes over the
    // limit.
    std::string card = WriteAccountCard(fields);
    // Base64 of more bytes than the reader keeps (our writer would refuse to write such a photo).
    card.insert(card.rfind("END:VCARD"),
                "PHOTO;ENCODING=b;TYPE=JPEG:" + std::string((kVCardPhotoLimit + 30) / 3 * 4, 'A') + "\r\n");
    StoreCardText(card);
    Edit([&](HWND dialog) {
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(ui::test::PressButton(dialog, IDOK));
        const auto end = std::chrono::steady_clock::now() + kWait;
        while (Boxes().empty() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(IsWindow(dialog)) << "the dialog stays open";
        {
            std::lock_guard guard(lock_);
            // Changed while the dialog is open, so the lock is needed against the menu policy
            // reading it on the other thread.
            menuAnswer_ = kPictureRemove;
        }
        RightClickPhoto(dialog);
        EXPECT_TRUE(ui::test::PressButton(dialog, IDOK));
        EXPECT_TRUE(ui::test::WaitForWindowGone(dialog, kWait));
    });
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0], EditorText(kTextAccountInfoNotStored));
    // The refused OK sends no command, or the count would be three higher.
    EXPECT_EQ(CommandLogCount("VYNSETACCOUNTINFO"), stores + 2)
        << "the test's own, then the one after the removal";
    EXPECT_FALSE(StoredFields().fields.hasPhoto);
}

// A chosen picture whose photo fits at no quality (noise shown 7800 x 78), or that is no picture:
// OK refuses and the stored photo stays as it was.
TEST_F(PhotoTest, AChosenPictureThatGivesNoPhotoKeepsTheStoredOne) {
    gdiplus::Raster noise;
    // The noise is 1000 x 10, so at a height of 78 it becomes 7800 wide: far more detail than a
    // photo within the size limit can hold.
    ASSERT_EQ(gdiplus::AllocateRaster(1000, 10, &noise), gdiplus::DecodeStatus::kOk);
    // A fixed seed gives the same noise in each run, so the outcome does not vary.
    std::mt19937 random(3);
    for (std::size_t i = 0; i < noise.rgba.size(); ++i) {
        // Each pixel has four bytes. The fourth is alpha and stays opaque; the other three take
        // the low eight bits of a random number.
        noise.rgba[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(random());
    }
    std::string noisy;
    ASSERT_TRUE(gdiplus::EncodeJpeg(noise, 100, &noisy));
    const std::string gif = testing::MakeTestPicture("GIF P 30 20");
    for (const std::string& chosen : {noisy, std::string("no picture")}) {
        const std::string path = directory_ / "chosen.jpg";
        std::ofstream(path, std::ios::binary) << chosen;
        {
            std::lock_guard guard(lock_);
            fileAnswer_ = win32::Utf8ToUtf16(path);
            menuAnswer_ = kPictureChoose;
        }
        // Recorded boxes pile up over both passes, so the wait below looks for one more than there
        // were at the start of this pass.
        const std::size_t boxes = Boxes().size();
        AccountFields fields;
        fields.photo = gif;
        fields.hasPhoto = true;
        StoreCard(fields);
        Edit([&](HWND dialog) {
            ASSERT_NE(dialog, nullptr);
            RightClickPhoto(dialog);
            EXPECT_TRUE(ui::test::PressButton(dialog, IDOK));
            const auto end = std::chrono::steady_clock::now() + kWait;
            while (Boxes().size() == boxes && std::chrono::steady_clock::now() < end) {
                std::this_thread::sleep_for(10ms);
            }
            // OK was refused and the dialog is still open; cancelling ends the modal loop and
            // leaves the card stored above untouched.
            EXPECT_TRUE(ui::test::PressButton(dialog, IDCANCEL));
            EXPECT_TRUE(ui::test::WaitForWindowGone(dialog, kWait));
        });
        ASSERT_EQ(Boxes().size(), boxes + 1);
        EXPECT_EQ(Boxes().back(), EditorText(kTextAccountInfoNotStored));
        EXPECT_EQ(StoredFields().fields.photo, gif);
    }
}

TEST_F(PhotoTest, AReadOnlyAccountsPhotoIsDrawnButNeverChanged) {
    AccountFields fields;
    fields.photo = testing::MakeTestPicture("PNG RGB 200 100");
    fields.hasPhoto = true;
    StoreCard(fields);
    ASSERT_NE(Control(R"({"op": "set_user", "user": "erik", "passwd_status": 8})").find("\"ok\": true"),
              std::string::npos);
    // Were the menu to open after all, this answer would remove the photo and the recorded items
    // would give it away.
    menuAnswer_ = kPictureRemove;
    Edit([&](HWND dialog) {
        ASSERT_NE(dialog, nullptr);
        const RECT box{0, 0, 74, 78};
        const std::vector<ui::DrawCall> drawn =
            ui::DrawItem(GetDlgItem(dialog, kInfoPhoto), 0, 0, ODA_DRAWENTIRE, box, 0);
        ASSERT_EQ(drawn.size(), 1u);
        EXPECT_EQ(drawn[0].name, "DrawImage");
        // The destination comes first, then the source size and the scaling mode. A 200 x 100
        // picture at height 78 is 200 * 78 / 100 = 156 wide, so the width follows the picture's
        // proportions and not the 74 of the box.
        EXPECT_EQ(drawn[0].numbers,
                  (std::vector<long long>{0, 0, 156, 78, 200, 100, InterpolationModeHighQualityBicubic}));
        RightClickPhoto(dialog);
        EXPECT_TRUE(ui::test::PressButton(dialog, IDOK));
        EXPECT_TRUE(ui::test::WaitForWindowGone(dialog, kWait));
    });
    std::lock_guard guard(lock_);
    EXPECT_TRUE(menuItems_.empty()) << "no menu for a disabled photo";
}

}  // namespace
}  // namespace sorvan
