// The logon test against the mailbox test server: the user's information taken over, refused
// and unreachable logons with their boxes, the expiry warnings, the password change.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/testing/mailbox_peer.h"
#include "mapi/common/profile/change_password_dialog.h"
#include "mapi/common/profile/logon_test.h"
#include "mapi/values/prop_copy.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/ui/message_box.h"
#include "platform/ui/testing/user.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using sorvan::testing::MailboxPeer;

// Runs LogonWithPasswordPrompt against a live mailbox server and checks what it returns, what it
// writes into the values and which message boxes it shows. MakeValues builds the account's values,
// Run proves them over a new stub, and the box policy installed in SetUp records the text of a box
// and answers it with answer_. Tests of the real dialog run the logon on a second thread while the
// test thread plays the user, so the boxes are behind a lock and values_ may be read again after
// the join.
class LogonTestMailboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The values are allocated and linked by the code under test and released here with
        // MAPIFreeBuffer, so both sides have to use the same allocator family.
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        if (!peer_.Start()) {
            // The skip returns from SetUp, but TearDown still runs; values_ is null by then, which
            // MAPIFreeBuffer accepts.
            GTEST_SKIP() << peer_.SkipReason();
        }
        // The policy runs on the thread that shows the box, which in the dialog tests is not the
        // test's thread; hence the lock around boxes_ and the atomic answer_.
        previous_ = ui::SetMessageBoxPolicy([this](const ui::MessageBoxRequest& request) {
            std::lock_guard<std::mutex> hold(boxesLock_);
            boxes_.push_back(win32::Utf16ToUtf8(request.text));
            return answer_.load();
        });
    }
    void TearDown() override {
        // The installed policy captures this fixture, so it has to be replaced before the fixture
        // is destroyed.
        ui::SetMessageBoxPolicy(previous_);
        SetChangePasswordDialog({});
        // Frees the array together with the texts the logon linked to it, such as a changed
        // password or the server's address.
        MAPIFreeBuffer(values_);
    }

    // The argument is the inside of a JSON object without its braces, appended after the user's
    // name. A failed assertion leaves this helper but not the calling test.
    void SetUser(const std::string& fields) {
        ASSERT_NE(peer_.Control(R"({"op": "set_user", "user": "alice", )" + fields + "}")
                      .find("\"ok\": true"),
                  std::string::npos);
    }

    // Alice's values on the implicit TLS port (port 0: no server).
    void MakeValues(const std::u16string& password, std::uint16_t port) {
        // The pointer is cleared along with the free, so that a copy that fails below leaves null
        // for TearDown and not a pointer already released.
        MAPIFreeBuffer(values_);
        values_ = nullptr;
        SPropValue values[kServicePropCount]{};
        for (int i = 0; i < kServicePropCount; ++i) {
            values[i].ulPropTag = kServicePropTags[i];
            // The zeroed array would leave text values as null pointers; an empty text lets them
            // be read as strings. Other types keep their zero.
            if (PROP_TYPE(kServicePropTags[i]) == PT_UNICODE) {
                values[i].Value.lpszW = const_cast<LPWSTR>(u"");
            }
        }
        values[kServerName].Value.lpszW = const_cast<LPWSTR>(u"127.0.0.1");
        values[kServerPorts].Value.ul = port;
        values[kServerSslConnection].Value.ul = 1;
        values[kUserAccountName].Value.lpszW = const_cast<LPWSTR>(u"alice");
        // The member holds the characters while the array points at them; data() gives the
        // writable pointer that LPWSTR wants.
        password_ = password;
        values[kUserPassword].Value.lpszW = password_.data();
        values[kSecureAuth].Value.b = 1;
        // The array built above is on the stack, so the tests work on this copy in MAPI memory, to
        // which the logon can link new texts.
        ASSERT_EQ(CopyPropArray(values, kServicePropCount, &values_, nullptr), S_OK);
    }

    // The test of the values over a connection of its own, for the fixture's context or another.
    bool Run(bool showErrors, HRESULT* result, ProfileContext* context = nullptr) {
        ProfileContext& used = context != nullptr ? *context : context_;
        ConnectionSettings settings = LogonTestSettings(used, values_);
        // The peer's certificate replaces whatever trust was found beside the profile. This has to
        // precede the stub, which is constructed from these settings and starts unconnected, as
        // the logon test requires.
        settings.trust = {peer_.Certificate(), ""};
        CImapStub stub(&used, settings);
        return LogonWithPasswordPrompt(0, used, values_, stub, showErrors, result);
    }

    // A fresh context's test of alice with `password` works.
    void ExpectLogonWith(const std::u16string& password) {
        // A fresh context carries no warning flag or other state from the logon before it. The
        // call replaces values_, so a test has to check the changed values first.
        ProfileContext fresh;
        MakeValues(password, peer_.ImapsPort());
        HRESULT result = E_FAIL;
        EXPECT_TRUE(Run(false, &result, &fresh));
        EXPECT_EQ(result, S_OK);
    }

    // With the password state `status` and `days` set on the server and the boxes answered
    // `answer`, runs the test of alice on a thread of its own (the dialog runs there) and waits
    // for the change-password dialog; null (the thread joined) when none came.
    HWND RunUntilTheDialog(int status, int days, int answer, std::thread* logon, std::atomic<bool>* usable) {
        // Server state, dialog runner, answer and values are all in place before the thread
        // starts, because the thread reads them while it logs on. The caller must join it before
        // touching values_ or letting usable go out of scope.
        SetUser(R"("passwd_status": )" + std::to_string(status) + R"(, "passwd_validity": )" + std::to_string(days));
        SetChangePasswordDialog(RunChangePasswordDialog);
        answer_ = answer;
        MakeValues(u"alicepw", peer_.ImapsPort());
        *logon = std::thread([this, usable] { *usable = Run(false, nullptr); });
        HWND dialog = ui::test::WaitForDialog(kChangePasswordTemplate, std::chrono::seconds(20));
        // A joinable std::thread ends the process when destroyed, so it is joined here and the
        // caller can simply fail on null.
        if (dialog == nullptr) {
            logon->join();
        }
        return dialog;
    }

    // Looks for the text inside a box, not for an equal box, because an expiry warning can be
    // followed by a question or a suffix in the same box.
    bool Saw(std::uint32_t textId) {
        std::lock_guard<std::mutex> hold(boxesLock_);
        const std::string text = ServiceText(textId);
        for (const std::string& box : boxes_) {
            if (box.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    MailboxPeer peer_;
    // State kept per context, such as the password warning already given, carries over between
    // runs of one test that use this context.
    ProfileContext context_;
    LPSPropValue values_ = nullptr;
    std::u16string password_;
    // Waits (bounded) until a box with the text has been shown.
    bool WaitForBox(std::uint32_t textId) {
        // 1000 rounds of 10 ms make a wait of at least 10 seconds before giving up.
        for (int i = 0; i < 1000; ++i) {
            if (Saw(textId)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Reads the log from its start at each call; a log that cannot be opened gives an empty
    // string.
    std::string ServerLog() {
        std::ifstream file(peer_.LogPath());
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    std::mutex boxesLock_;
    std::vector<std::string> boxes_;
    // No is the default: it rejects failing settings in the error box and declines the offer to
    // change the password.
    std::atomic<int> answer_{IDNO};
    ui::MessageBoxPolicy previous_;
};

TEST_F(LogonTestMailboxTest, AWorkingLogonTakesTheUsersInformation) {
    // The display name is sent empty on purpose, to reach the fallback to the address checked
    // below.
    SetUser(R"("display_name": "", "address": "alice@example.org", "aliases": "a@example.org al@example.org")");
    MakeValues(u"alicepw", peer_.ImapsPort());
    HRESULT result = E_FAIL;
    ASSERT_TRUE(Run(true, &result)) << std::hex << result;
    EXPECT_EQ(result, S_OK);
    // An empty display name takes the address, in the values and the context.
    EXPECT_EQ(std::u16string(values_[kUserDisplayName].Value.lpszW), u"alice@example.org");
    EXPECT_EQ(std::u16string(values_[kUserEmailAddress].Value.lpszW), u"alice@example.org");
    EXPECT_EQ(std::u16string(values_[kAliasEmails].Value.lpszW), u"a@example.org al@example.org");
    EXPECT_EQ(context_.FirstUserText(), "alice@example.org");
    EXPECT_EQ(context_.SecondUserText(), "alice@example.org");
    EXPECT_EQ(context_.MapAliasToPrimaryAddress("AL@example.org"), "alice@example.org");
    EXPECT_NE(context_.LastLogonTestTime(), 0);
    EXPECT_TRUE(boxes_.empty());
}

// The returned flag and the logon's result are independent: Yes in the error box makes refused
// settings usable, while the result stays MAPI_E_LOGON_FAILED.
TEST_F(LogonTestMailboxTest, RefusedAndUnreachableLogonsTellTheirCause) {
    struct Case {
        const char* what;
        std::u16string password;
        bool reachable;
        int answer;
        HRESULT result;
        std::uint32_t box;
        bool usable;
    };
    const Case cases[] = {
        {"refused", u"nope", true, IDNO, MAPI_E_LOGON_FAILED, kTextLogonRefused, false},
        {"refused, kept", u"nope", true, IDYES, MAPI_E_LOGON_FAILED, kTextLogonRefused, true},
        {"no port", u"alicepw", false, IDNO, static_cast<HRESULT>(0x800704D0), kTextCannotReachServer, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        boxes_.clear();
        answer_ = c.answer;
        MakeValues(c.password, c.reachable ? peer_.ImapsPort() : 0);
        // Starts as success, so the expected failure can only come from the call.
        HRESULT result = S_OK;
        EXPECT_EQ(Run(true, &result), c.usable);
        EXPECT_EQ(result, c.result);
        EXPECT_TRUE(Saw(c.box));
    }
    // Without messages no box of the test's own.
    boxes_.clear();
    MakeValues(u"alicepw", 0);
    EXPECT_FALSE(Run(false, nullptr));
    EXPECT_FALSE(Saw(kTextCannotReachServer));
}

// A connection lost while LOGIN is being answered must count as an unreachable server, with the
// same result and box as the case without a port, and not as a wrong password.
TEST_F(LogonTestMailboxTest, AConnectionDroppedDuringTheLogonIsNoRefusal) {
    ASSERT_NE(peer_.Control(R"({"op": "fault", "kind": "drop", "command": "LOGIN", "after_bytes": 0, "count": -1})")
                  .find("\"ok\": true"),
              std::string::npos);
    MakeValues(u"alicepw", peer_.ImapsPort());
    // Has to follow MakeValues, which switches secure authentication on; the fault is tied to the
    // LOGIN command and needs the plain logon.
    values_[kSecureAuth].Value.b = 0;  // LOGIN
    HRESULT result = S_OK;
    EXPECT_FALSE(Run(true, &result));
    EXPECT_EQ(result, static_cast<HRESULT>(0x800704D0));
    EXPECT_TRUE(Saw(kTextCannotReachServer));
    EXPECT_FALSE(Saw(kTextLogonRefused));
    peer_.Control(R"({"op": "clear_faults"})");
}

TEST_F(LogonTestMailboxTest, ExpiryWarnings) {
    struct Case {
        const char* what;
        int status;  // 1 expired, 2 expiry reported, 4 no change allowed
        int days;
        std::vector<std::uint32_t> texts;
        bool usable;
    };
    // The status is a sum of the bits above: 3 is expired and reported, 6 reported with no change
    // allowed, 7 all three. No dialog runner is installed, so the last case counts as cancelled,
    // and an expired password that stays unchanged makes the logon unusable.
    const Case cases[] = {
        {"today, change allowed", 2, 0, {kTextExpiresToday, kTextChangeNowQuestion}, true},
        {"tomorrow, change allowed", 2, 1, {kTextExpiresTomorrow, kTextChangeNowQuestion}, true},
        {"today, no change", 6, 0, {kTextExpiresToday, kTextAskAdministratorSuffix}, true},
        {"expired, no change", 7, 0, {kTextPasswordExpiredNoChange}, false},
        {"expired, change allowed, cancelled", 3, 0, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ProfileContext fresh;  // the warning comes once per context
        boxes_.clear();
        SetUser(R"("passwd_status": )" + std::to_string(c.status) + R"(, "passwd_validity": )" +
                std::to_string(c.days));
        MakeValues(u"alicepw", peer_.ImapsPort());
        // Errors are switched off here, yet the warnings are expected: showErrors does not silence
        // the expiry report.
        EXPECT_EQ(Run(false, nullptr, &fresh), c.usable);
        for (std::uint32_t text : c.texts) {
            EXPECT_TRUE(Saw(text)) << text;
        }
        EXPECT_TRUE(fresh.Flag(ProfileContext::kPasswordWarning));
    }
    // From here the fixture's own context is used, which the loop left untouched, so its first
    // warning is still due.
    SetUser(R"("passwd_status": 2, "passwd_validity": 5)");
    boxes_.clear();
    MakeValues(u"alicepw", peer_.ImapsPort());
    ASSERT_TRUE(Run(false, nullptr));
    bool five = false;
    for (const std::string& box : boxes_) {
        five = five || box.find("5") != std::string::npos;
    }
    EXPECT_TRUE(five) << "five days";
    boxes_.clear();
    ASSERT_TRUE(Run(false, nullptr));
    EXPECT_TRUE(boxes_.empty()) << "once per context";
    SetUser(R"("passwd_status": 0, "passwd_validity": 0)");
}

// The runner stands in for the user: it confirms a new password at once, and the logon then has to
// set it on the server and write it into the values.
TEST_F(LogonTestMailboxTest, AnExpiredPasswordIsChangedOnTheServer) {
    SetUser(R"("passwd_status": 3, "passwd_validity": 0)");
    std::vector<bool> expiredFlags;
    SetChangePasswordDialog([&](ULONG_PTR, const std::u16string& current, bool expired, std::u16string* next) {
        expiredFlags.push_back(expired);
        EXPECT_EQ(current, u"alicepw");
        *next = u"fresh pw";
        return true;
    });
    MakeValues(u"alicepw", peer_.ImapsPort());
    ASSERT_TRUE(Run(false, nullptr));
    // One entry that is true means the dialog ran once and was told that the password had expired.
    EXPECT_EQ(expiredFlags, (std::vector<bool>{true}));
    EXPECT_EQ(std::u16string(values_[kUserPassword].Value.lpszW), u"fresh pw");
    // The new password logs on.
    ExpectLogonWith(u"fresh pw");
}

// The user types into the change-password dialog: each refusal keeps it open, the accepted new
// password is set on the server and logs on afterwards.
TEST_F(LogonTestMailboxTest, TheUserChangesAnExpiredPasswordInTheDialog) {
    using namespace std::chrono_literals;
    // Status 3 is expired with a change allowed, so the dialog opens without a question first;
    // IDOK answers the boxes that refuse the input.
    std::atomic<bool> usable{false};
    std::thread logon;
    HWND dialog = RunUntilTheDialog(3, 0, IDOK, &logon, &usable);
    if (dialog == nullptr) {
        FAIL() << "no dialog";
    }
    std::u16string explanation;
    ASSERT_TRUE(ui::test::ReadText(dialog, kPasswordExplanation, &explanation));
    EXPECT_EQ(explanation, u"") << "an expired password has no early-change text";
    EXPECT_EQ(ui::test::FocusedControl(dialog), kCurrentPasswordField);
    struct Step {
        const char16_t* current;
        const char16_t* fresh;
        const char16_t* confirmed;
        std::uint32_t refusal;
    };
    // The first step differs from the real password in case alone, so the comparison must respect
    // case; the last differs in one letter of the confirmation.
    const Step steps[] = {
        {u"ALICEPW", u"fresh pw", u"fresh pw", kTextWrongCurrentPassword},
        {u"alicepw", u"", u"", kTextPasswordFieldEmpty},
        {u"alicepw", u"fresh pw", u"fresh pv", kTextNewPasswordsDiffer},
    };
    for (const Step& step : steps) {
        ASSERT_TRUE(ui::test::TypeText(dialog, kCurrentPasswordField, step.current));
        ASSERT_TRUE(ui::test::TypeText(dialog, kNewPasswordField, step.fresh));
        ASSERT_TRUE(ui::test::TypeText(dialog, kConfirmPasswordField, step.confirmed));
        std::u16string shown;
        ASSERT_TRUE(ui::test::ReadText(dialog, kCurrentPasswordField, &shown));
        // The field shows one asterisk per character, seven for alicepw.
        EXPECT_EQ(shown, std::u16string(std::u16string_view(step.current).size(), u'*'));
        ASSERT_TRUE(ui::test::PressButton(dialog, IDOK));
        // The logon's thread handles the button, so the box may come later than the press. Boxes
        // are not cleared between steps, which works because the three refusals have different
        // texts.
        EXPECT_TRUE(WaitForBox(step.refusal)) << step.refusal;
    }
    // The new password is not typed again: the field still holds it from the last step, since a
    // refusal leaves the dialog's input in place.
    ASSERT_TRUE(ui::test::TypeText(dialog, kCurrentPasswordField, u"alicepw"));
    ASSERT_TRUE(ui::test::TypeText(dialog, kConfirmPasswordField, u"fresh pw"));
    ASSERT_TRUE(ui::test::PressButton(dialog, IDOK));
    EXPECT_TRUE(ui::test::WaitForWindowGone(dialog, 20s));
    // After the join the logon's thread no longer writes, so the flag and the values can be read.
    logon.join();
    EXPECT_TRUE(usable.load());
    EXPECT_EQ(std::u16string(values_[kUserPassword].Value.lpszW), u"fresh pw");
    // Shows that the change went to the server as a command and was not merely written into the
    // values.
    EXPECT_NE(ServerLog().find("\"command\": \"VYNSETPASSWD\""), std::string::npos);
    ExpectLogonWith(u"fresh pw");
}

// An early change shows its explanation; cancelling keeps the old password and the logon.
TEST_F(LogonTestMailboxTest, AnEarlyChangeCancelledKeepsThePassword) {
    using namespace std::chrono_literals;
    std::atomic<bool> usable{false};
    std::thread logon;
    // Status 2 with three days left is a warning that offers a change; IDYES accepts the offer and
    // so opens the dialog.
    HWND dialog = RunUntilTheDialog(2, 3, IDYES, &logon, &usable);
    if (dialog == nullptr) {
        FAIL() << "no dialog";
    }
    std::u16string explanation;
    ASSERT_TRUE(ui::test::ReadText(dialog, kPasswordExplanation, &explanation));
    EXPECT_EQ(explanation, win32::Utf8ToUtf16(ServiceText(kTextEarlyChange)));
    ASSERT_TRUE(ui::test::PressButton(dialog, IDCANCEL));
    EXPECT_TRUE(ui::test::WaitForWindowGone(dialog, 20s));
    logon.join();
    // The old password is valid for three more days, so a cancelled early change leaves the logon
    // usable, unlike a cancelled change of an expired one.
    EXPECT_TRUE(usable.load());
    EXPECT_EQ(std::u16string(values_[kUserPassword].Value.lpszW), u"alicepw");
    SetUser(R"("passwd_status": 0, "passwd_validity": 0)");
}

}  // namespace
}  // namespace sorvan
