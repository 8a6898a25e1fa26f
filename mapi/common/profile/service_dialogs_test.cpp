// The service's dialogs behind the service entry and the store logon, over the platform's profile
// administration and the mailbox test server, answered by a scripted user on another thread:
// creation with and without the autodiscovery library, the connection test and the account
// information button, the browse dialog's file replaced only once saved, the configuration
// mutex, and the logon dialog of a profile that keeps no password.
#include "mapi/common/profile/service_dialogs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "lib/base/testing/dovecot_peer.h"
#include "lib/base/testing/mailbox_peer.h"
#include "mapi/accountinfo/account_info_dlg.h"
#include "mapi/common/profile/testing/profile_fixture.h"
#include "mapi/common/profile/testing/zad_helper.h"
#include "mapi/runtime/branding.h"
#include "mapi/runtime/language_strings.h"
#include "platform/sspi/computer_name.h"
#include "platform/sspi/testing/kerberos_realm.h"
#include "platform/ui/file_dialog.h"
#include "platform/ui/testing/user.h"
#include "platform/win32/resource.h"
#include "platform/win32/sync.h"
#include "platform/win32/testing/scoped_environment.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

using namespace std::chrono_literals;
using namespace profile_test;
using sorvan::testing::MailboxPeer;

// Drives modal dialogs from two threads: the test thread blocks in the service entry or the store
// logon while a second thread finds the dialog by its template, types into it and presses its
// buttons. The fixture answers message boxes and file dialogs through policies and records the
// message texts, so a script can wait for a new message or a changed control before its next step.
// Returned codes and stored values are checked on the test thread after the join. kWait bounds the
// polling; a condition that holds ends its wait at once, so the length is felt when something
// fails.
constexpr auto kWait = 20s;

std::u16string Wide(const std::string& text) {
    return win32::Utf8ToUtf16(text);
}

// Expected texts are looked up by the same ids the service uses, so a reworded message does not
// break a test, while a message under the wrong id does.
std::u16string Dialogs(std::uint32_t id) {
    return Wide(ServiceText(id));
}

// Polls until `condition` holds or the wait ends.
template <class Condition>
bool Eventually(Condition condition) {
    // The steady clock keeps the deadline right if the system time is changed during the run.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    // The condition is tested before the deadline, so it runs at least once. It runs on the
    // calling thread, and state shared with the dialog's thread must be read under the lock, as
    // Shown() does.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Gives a snapshot at the moment of the call. The dialog's thread may still be handling the last
// input, so a text that an input changes is polled with Eventually.
std::u16string ReadControl(HWND dialog, int id) {
    std::u16string text;
    ui::test::ReadText(dialog, id, &text);
    return text;
}

// Runs the real runner against a mailbox server, with the file paths, the installation folder and
// the answers to message boxes under the test's control. The policies run on the thread that shows
// the dialog while the scripted user reads their records from another, hence the lock around
// shown_ and chosenFile_.
class ServiceDialogsTest : public ProfileConfigTest {
protected:
    void SetUp() override {
        ProfileConfigTest::SetUp();
        // A skip here leaves SetUp early, yet TearDown still runs. That is why TearDown tests the
        // module handles before it frees them.
        if (!peer_.Start()) {
            GTEST_SKIP() << peer_.SkipReason();
        }
        SetServiceDialogs(std::make_shared<ServiceDialogRunner>());
        // The text is recorded before the answer is returned, so a rise in ShownCount() tells that
        // a box was raised, not that the dialog has finished with it.
        ui::SetMessageBoxPolicy([this](const ui::MessageBoxRequest& request) {
            std::lock_guard guard(lock_);
            shown_.push_back(request.text);
            // The type word carries icon and default-button flags beside the button set, so it is
            // masked before the comparison. Yes/no questions are answered no, other boxes OK.
            return (request.type & MB_TYPEMASK) == MB_YESNO ? IDNO : IDOK;
        });
        // chosenFile_ holds no value until a test sets it, and the policy then hands that path to
        // the dialog as the user's choice.
        ui::SetFileDialogPolicy([this](const ui::FileDialogRequest&) {
            std::lock_guard guard(lock_);
            return chosenFile_;
        });
        // Both folders lie in the test's own directory, so the default data file paths are
        // predictable. "docs" gives the path proposed at first, "data" the one proposed once an
        // account is typed.
        environment_.Set("XDG_DATA_HOME", directory_ / "data");
        environment_.Set("XDG_DOCUMENTS_DIR", directory_ / "docs");
        // The installation folder starts empty. Without the autodiscovery library in it, creation
        // goes to the configuration dialog; a test that wants the discovery dialog calls
        // InstallLibrary first.
        std::filesystem::create_directories(install_);
        SetInstallPath(install_);
        const std::u16string branding = Wide(std::string(SORVAN_TESTS_DIR) + "/../mapi/runtime/lang/tarnidRes32");
        // Loaded as data: the module is needed for its resources, and none of its code runs.
        branding_ = LoadLibraryExW(branding.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(branding_, nullptr);
        ASSERT_TRUE(LoadBrandingTexts(branding_));
    }
    void TearDown() override {
        // The policy captures this fixture, so it is withdrawn while the fixture still exists.
        ui::SetFileDialogPolicy(nullptr);
        // The texts were loaded from branding_, so they are released before that module is freed.
        FreeBrandingTexts();
        if (branding_ != nullptr) {
            FreeLibrary(branding_);
        }
        if (library_ != nullptr) {
            FreeLibrary(library_);
        }
        ProfileConfigTest::TearDown();
    }

    // Writes the installation path to the registry. A failed ASSERT in a helper like this one
    // leaves the helper, not the test that called it.
    void SetInstallPath(const std::string& path) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Sorvan Raruderiz\\Tarnid", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const std::u16string value = Wide(path);
        // The length of a REG_SZ value is in bytes and includes the terminator: a path of 6
        // characters is written as (6 + 1) * 2 = 14 bytes.
        ASSERT_EQ(RegSetValueExW(key, u"InstallPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * 2)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    // The test library in the installation folder, loaded as the dialog will load it.
    void InstallLibrary() {
        const std::string path = install_ + "/libzadHelper32.so";
        std::filesystem::copy_file(ZAD_HELPER_PATH, path, std::filesystem::copy_options::overwrite_existing);
        // Loading the same path twice gives one shared module, so the answer set through this
        // handle is the one the dialog's call gets. The fixture's reference also keeps the module,
        // with its record of the last request, loaded after the dialog has released its own.
        library_ = LoadLibraryA(path.c_str());
        ASSERT_NE(library_, nullptr);
        setNext_ = win32::ProcAs<ZadTestSetNextFunction>(GetProcAddress(library_, "ZadTestSetNext"));
        lastRequest_ = win32::ProcAs<ZadTestLastRequestFunction>(GetProcAddress(library_, "ZadTestLastRequest"));
        ASSERT_NE(setNext_, nullptr);
        ASSERT_NE(lastRequest_, nullptr);
    }

    // The outputs of a discovery of the mailbox server's plain port.
    void AnswerWithTheServer(const std::u16string& displayName) {
        // The layout is the display name in UTF-16 from byte 0, the server in plain bytes from
        // 2048 and the port in decimal digits from 2176. The zero fill ends each text. A name of
        // up to 1023 units fits before the server with its terminator; "Alice Example" takes the
        // first 26 bytes.
        std::vector<unsigned char> outputs(2200, 0);
        for (size_t i = 0; i < displayName.size(); ++i) {
            // Low byte first, so 'A' (0x0041) is stored as 41 00.
            outputs[2 * i] = static_cast<unsigned char>(displayName[i] & 0xFF);
            outputs[2 * i + 1] = static_cast<unsigned char>(displayName[i] >> 8);
        }
        std::memcpy(outputs.data() + 2048, "127.0.0.1", 9);
        const std::string port = std::to_string(peer_.ImapPort());
        std::memcpy(outputs.data() + 2176, port.data(), port.size());
        // The first argument is the outcome the library will report: with 0 the dialog shows the
        // discovered text, with the -1 of the failure test the failed one.
        setNext_(0, outputs.data(), outputs.size());
    }

    // The service entry on this thread, the user on another.
    HRESULT EntryWithUser(ULONG context, std::function<void()> user) {
        // The user must be running before the entry is called, because Entry does not return while
        // a dialog is open. The script therefore has to close the last dialog it meets. The join
        // comes before the return, so the script's checks are finished and the caller's locals,
        // which it holds by reference, outlive it.
        std::thread person(std::move(user));
        const HRESULT hr = Entry(context, SERVICE_UI_ALLOWED, {});
        person.join();
        return hr;
    }

    // Creates the service without a dialog, for alice on the plain port.
    void CreatePlain(const std::u16string& password, bool remember, const std::u16string& pst = u"") {
        // Passes no SERVICE_UI_ALLOWED, so the values given here have to be enough by themselves
        // to create the service.
        std::vector<SPropValue> given(13);
        given[0] = {PR_SERVER_NAME, 0, {}};
        // lpszW is a pointer to writable text, hence the cast. The literal itself must not be
        // written to.
        given[0].Value.lpszW = const_cast<LPWSTR>(u"127.0.0.1");
        given[1] = {PR_SERVER_PORTS, 0, {}};
        given[1].Value.ul = peer_.ImapPort();
        given[2] = {PR_USER_ACCOUNT_NAME, 0, {}};
        given[2].Value.lpszW = const_cast<LPWSTR>(u"alice");
        // Copied into a member because the property needs a writable pointer, which the const
        // parameter cannot give, and the buffer has to last through the call to Entry. pst_ serves
        // the path in the same way.
        password_ = password;
        given[3] = {PR_USER_PASSWORD, 0, {}};
        given[3].Value.lpszW = password_.data();
        given[4] = {PR_REMEMBER_PASSWORD, 0, {}};
        given[4].Value.b = remember;
        given[5] = {PR_SECURE_AUTH, 0, {}};
        given[5].Value.b = 0;
        pst_ = pst;
        given[6] = {PR_PST_FILE_PATH, 0, {}};
        given[6].Value.lpszW = pst_.data();
        // What the dialog would have given besides.
        given[7] = {PR_USER_DISPLAY_NAME, 0, {}};
        given[7].Value.lpszW = const_cast<LPWSTR>(u"");
        given[8] = {PR_USER_EMAIL_ADDRESS, 0, {}};
        given[8].Value.lpszW = const_cast<LPWSTR>(u"");
        given[9] = {PR_EMPTY_SENDER_ENTRYID, 0, {}};
        given[10] = {PR_EMPTY_SENDER_SEARCH_KEY, 0, {}};
        given[11] = {PR_ALIAS_EMAILS, 0, {}};
        given[11].Value.lpszW = const_cast<LPWSTR>(u"   ");
        given[12] = {PR_SYSTRAY_MESSAGE_FILTER, 0, {}};
        given[12].Value.ul = 15;
        ASSERT_EQ(Entry(MSG_SERVICE_CREATE, 0, given), S_OK);
    }

    // Returns a copy taken under the lock, so a caller can index it while the dialog's thread adds
    // another text.
    std::vector<std::u16string> Shown() {
        std::lock_guard guard(lock_);
        return shown_;
    }
    size_t ShownCount() { return Shown().size(); }

    // "(missing)" stands for an absent value and for a null pointer, which keeps both apart from a
    // text that was stored empty.
    std::u16string StoredText(ULONG tag) {
        const SPropValue* value = Read(serviceUid_, tag);
        return value != nullptr && value->Value.lpszW != nullptr ? std::u16string(win32::WideView(value->Value.lpszW))
                                                                 : u"(missing)";
    }
    ULONG StoredNumber(ULONG tag) {
        const SPropValue* value = Read(serviceUid_, tag);
        // An absent value reads as 0xFFFFFFFF, so a check for a stored 0 fails when nothing was
        // stored at all.
        return value != nullptr ? value->Value.ul : 0xFFFFFFFFu;
    }

    // Counts the lines of the server's log that mention LOGOUT, reading the file afresh on each
    // call. Creating the service may add lines of its own, so a test compares with a count taken
    // beforehand instead of an absolute number.
    int LogoutCount() {
        std::ifstream log(peer_.LogPath());
        std::string line;
        int count = 0;
        while (std::getline(log, line)) {
            count += line.find("LOGOUT") != std::string::npos ? 1 : 0;
        }
        return count;
    }

    MailboxPeer peer_;
    win32::test::ScopedEnvironment environment_;
    // directory_ comes from the base class and is therefore built before this initialiser uses it.
    std::string install_ = directory_ / "install";
    HMODULE branding_ = nullptr;
    HMODULE library_ = nullptr;
    // Both pointers stay null until InstallLibrary has run, and they point into library_, so they
    // are of no use once TearDown has freed it.
    ZadTestSetNextFunction* setNext_ = nullptr;
    ZadTestLastRequestFunction* lastRequest_ = nullptr;
    // Guards shown_ and chosenFile_, which the policies use on the dialog's thread.
    std::mutex lock_;
    std::vector<std::u16string> shown_;
    std::optional<std::u16string> chosenFile_;
    std::u16string password_;
    std::u16string pst_;
};

// Fills the configuration dialog with alice's account on the plain port.
void FillConfiguration(HWND dialog, std::uint16_t port, const std::u16string& password) {
    EXPECT_TRUE(ui::test::TypeText(dialog, kConfigServerField, u"127.0.0.1"));
    EXPECT_TRUE(ui::test::TypeText(dialog, kConfigPortField, Wide(std::to_string(port))));
    EXPECT_TRUE(ui::test::TypeText(dialog, kConfigAccountField, u"alice"));
    EXPECT_TRUE(ui::test::TypeText(dialog, kConfigPasswordField, password));
    // A press toggles the box, so it is pressed only when ticked; the box ends unticked whatever
    // its first state was.
    if (ui::test::IsChecked(dialog, kConfigSecureAuthBox)) {
        EXPECT_TRUE(ui::test::PressButton(dialog, kConfigSecureAuthBox));
    }
}

// The installation folder is empty here, so creation must skip the discovery dialog. The stored
// values then show that what was typed, and the path derived from it, went through OK to the
// profile.
TEST_F(ServiceDialogsTest, CreationWithoutTheLibraryShowsTheConfigurationDialog) {
    const std::uint16_t port = peer_.ImapPort();
    const HRESULT hr = EntryWithUser(MSG_SERVICE_CREATE, [&] {
        HWND dialog = ui::test::WaitForDialog(kConfigDialogTemplate, kWait);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(ui::FindDialog(kAutodiscoveryTemplate), nullptr) << "the discovery dialog is hidden";
        EXPECT_EQ(ReadControl(dialog, kConfigPortField), u"143");
        EXPECT_EQ(ReadControl(dialog, kConfigPstField),
                  Wide(directory_ / "docs") + u"/Microsoft/Outlook/sorvan-demo.pst")
            << "the Documents default with the profile's name";
        EXPECT_TRUE(ui::test::IsChecked(dialog, kConfigCachedBox));
        FillConfiguration(dialog, port, u"alicepw");
        // Typing the account proposes the local data folder's path.
        ASSERT_TRUE(Eventually([&] {
            return ReadControl(dialog, kConfigPstField) ==
                   Wide(directory_ / "data") + u"/Microsoft/Outlook/sorvan-alice-demo.pst";
        })) << win32::Utf16ToUtf8(ReadControl(dialog, kConfigPstField));
        EXPECT_TRUE(ui::test::PressButton(dialog, IDOK));
        EXPECT_TRUE(ui::test::WaitForWindowGone(dialog, kWait));
    });
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(StoredText(PR_SERVER_NAME), u"127.0.0.1");
    EXPECT_EQ(StoredNumber(PR_SERVER_PORTS), port);
    EXPECT_EQ(StoredText(PR_USER_ACCOUNT_NAME), u"alice");
    EXPECT_EQ(StoredText(PR_PST_FILE_PATH), Wide(directory_ / "data") + u"/Microsoft/Outlook/sorvan-alice-demo.pst");
    // 0 marks settings entered by hand; the discovery test expects 1 for the same value.
    EXPECT_EQ(StoredNumber(PR_AUTO_CONFIG_OPTION), 0u);
    EXPECT_EQ(ui::test::OpenDialogCount(), 0);
}

TEST_F(ServiceDialogsTest, AWrongPasswordBringsTheDialogBackAndACancelSavesNothing) {
    const std::uint16_t port = peer_.ImapPort();
    const HRESULT hr = EntryWithUser(MSG_SERVICE_CREATE, [&] {
        HWND first = ui::test::WaitForDialog(kConfigDialogTemplate, kWait);
        ASSERT_NE(first, nullptr);
        FillConfiguration(first, port, u"wrong");
        EXPECT_TRUE(ui::test::PressButton(first, IDOK));
        // Both dialogs come from one template. Without waiting for the first to go, the next
        // WaitForDialog could find it again and the script would press Cancel on the wrong one.
        ASSERT_TRUE(ui::test::WaitForWindowGone(first, kWait));
        HWND second = ui::test::WaitForDialog(kConfigDialogTemplate, kWait);
        ASSERT_NE(second, nullptr) << "the refused settings are offered again";
        EXPECT_TRUE(ui::test::PressButton(second, IDCANCEL));
    });
    EXPECT_EQ(hr, MAPI_E_USER_CANCEL);
    // The refused settings were accepted by the dialog's own checks, yet no server name may be
    // stored before a logon has worked.
    EXPECT_EQ(Read(serviceUid_, PR_SERVER_NAME), nullptr);
    const std::vector<std::u16string> shown = Shown();
    // One box in total: the refusal is reported, the cancel that follows is silent.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], Dialogs(kTextLogonRefused));
}

TEST_F(ServiceDialogsTest, OkRefusesAnEmptyOrOutOfRangeFieldAndKeepsTheDialogOpen) {
    const std::uint16_t port = peer_.ImapPort();
    const HRESULT hr = EntryWithUser(MSG_SERVICE_CREATE, [&] {
        HWND dialog = ui::test::WaitForDialog(kConfigDialogTemplate, kWait);
        ASSERT_NE(dialog, nullptr);
        FillConfiguration(dialog, port, u"alicepw");
        struct Case {
            int field;
            std::u16string text;
        };
        // 70000 is above the highest port, 65535; the other two cases leave a needed field empty.
        const Case cases[] = {{kConfigPortField, u"70000"}, {kConfigIntervalField, u""}, {kConfigServerField, u""}};
        for (const Case& c : cases) {
            // The valid text is put back at the end of each round, so the refusal in the next one
            // can come only from that round's field.
            const std::u16string kept = ReadControl(dialog, c.field);
            const size_t before = ShownCount();
            EXPECT_TRUE(ui::test::TypeText(dialog, c.field, c.text));
            EXPECT_TRUE(ui::test::PressButton(dialog, IDOK));
            ASSERT_TRUE(Eventually([&] { return ShownCount() == before + 1; }));
            EXPECT_EQ(Shown().back(), Dialogs(kTextFieldRequired));
            // The focus lands on the field at fault, which proves that OK named the right one
            // although the message is the same in the three cases.
            EXPECT_EQ(ui::test::FocusedControl(dialog), c.field);
            EXPECT_TRUE(ui::test::TypeText(dialog, c.field, kept));
        }
        EXPECT_TRUE(ui::test::PressButton(dialog, IDCANCEL));
    });
    EXPECT_EQ(hr, MAPI_E_USER_CANCEL);
}

// Follows the typed address and password into the library and the library's answer back into the
// profile. The saved account must be checked apart from the address field, since a discovery puts
// the display name there.
TEST_F(ServiceDialogsTest, TheDiscoveredSettingsAreSavedWithTheFinishButton) {
    InstallLibrary();
    AnswerWithTheServer(u"Alice Example");
    const HRESULT hr = EntryWithUser(MSG_SERVICE_CREATE, [&] {
        HWND dialog = ui::test::WaitForDialog(kAutodiscoveryTemplate, kWait);
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(ui::test::TypeText(dialog, kDiscoveryAddressField, u"alice"));
        EXPECT_TRUE(ui::test::TypeText(dialog, kDiscoveryPasswordField, u"alicepw"));
        EXPECT_TRUE(ui::test::PressButton(dialog, kDiscoveryButton));
        // The button's new text is the last thing a discovery changes.
        ASSERT_TRUE(Eventually(
            [&] { return ReadControl(dialog, kDiscoveryFinishButton) == Dialogs(kTextDiscoveredButton); }));
        EXPECT_EQ(ReadControl(dialog, kDiscoveryStatus), Dialogs(kTextDiscovered));
        EXPECT_EQ(ReadControl(dialog, kDiscoveryAddressField), u"Alice Example");
        EXPECT_FALSE(ui::test::IsControlEnabled(dialog, kDiscoveryButton));
        EXPECT_FALSE(ui::test::TypeText(dialog, kDiscoveryPasswordField, u"x")) << "disabled after a discovery";
        EXPECT_TRUE(ui::test::PressButton(dialog, kDiscoveryFinishButton));
    });
    ASSERT_EQ(hr, S_OK);
    // The request holds two UTF-16 texts of 1024 bytes each, the address from byte 0 and the
    // password from byte 1024. Both casts read up to the terminator.
    unsigned char request[2048];
    EXPECT_EQ(lastRequest_(request), 1);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(request)), u"alice");
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(request + 1024)), u"alicepw");
    EXPECT_EQ(StoredText(PR_SERVER_NAME), u"127.0.0.1");
    EXPECT_EQ(StoredNumber(PR_SERVER_PORTS), peer_.ImapPort());
    EXPECT_EQ(StoredText(PR_USER_ACCOUNT_NAME), u"alice") << "the address typed, not the display name";
    EXPECT_EQ(StoredText(PR_PST_FILE_PATH), Wide(directory_ / "data") + u"/Microsoft/Outlook/sorvan-alice-demo.pst");
    // Differs from the 15 that CreatePlain passes, so the value is seen to come from the discovery
    // path.
    EXPECT_EQ(StoredNumber(PR_SYSTRAY_MESSAGE_FILTER), 11u);
    EXPECT_EQ(StoredNumber(PR_AUTO_CONFIG_OPTION), 1u);
    EXPECT_EQ(StoredNumber(PR_CACHE_SYNC_INTERVAL), 5u);
}

TEST_F(ServiceDialogsTest, AFailedDiscoveryLeadsToTheConfigurationDialogAndItsCancelSavesNothing) {
    InstallLibrary();
    // The failure is set up before the dialog opens and carries no outputs.
    setNext_(-1, nullptr, 0);
    const HRESULT hr = EntryWithUser(MSG_SERVICE_CREATE, [&] {
        HWND dialog = ui::test::WaitForDialog(kAutodiscoveryTemplate, kWait);
        ASSERT_NE(dialog, nullptr);
        // Pressed with both fields still empty, which is refused with a message box. A failed
        // discovery, further down, shows in the status text instead.
        EXPECT_TRUE(ui::test::PressButton(dialog, kDiscoveryButton));
        ASSERT_TRUE(Eventually([&] { return ShownCount() == 1; })) << "both fields are needed";
        EXPECT_EQ(Shown()[0], Dialogs(kTextDiscoveryNeedsBoth));
        EXPECT_TRUE(ui::test::TypeText(dialog, kDiscoveryAddressField, u"alice@example.com"));
        EXPECT_TRUE(ui::test::TypeText(dialog, kDiscoveryPasswordField, u"pw"));
        EXPECT_TRUE(ui::test::PressButton(dialog, kDiscoveryButton));
        ASSERT_TRUE(Eventually([&] { return ReadControl(dialog, kDiscoveryStatus) == Dialogs(kTextDiscoveryFailed); }));
        EXPECT_TRUE(ui::test::IsControlEnabled(dialog, kDiscoveryButton)) << "the user may try again";
        // The button that saves after a successful discovery opens the configuration dialog here,
        // because there are no discovered values to save. Cancelling that second dialog cancels
        // the whole creation.
        EXPECT_TRUE(ui::test::PressButton(dialog, kDiscoveryFinishButton));
        HWND config = ui::test::WaitForDialog(kConfigDialogTemplate, kWait);
        ASSERT_NE(config, nullptr);
        EXPECT_TRUE(ui::test::PressButton(config, IDCANCEL));
    });
    EXPECT_EQ(hr, MAPI_E_USER_CANCEL);
    EXPECT_EQ(Read(serviceUid_, PR_SERVER_NAME), nullptr);
}

TEST_F(ServiceDialogsTest, TheBoxesAndTheSpinChangeTheirControls) {
    CreatePlain(u"alicepw", true);
    const HRESULT hr = EntryWithUser(MSG_SERVICE_CONFIGURE, [&] {
        HWND dialog = ui::test::WaitForDialog(kConfigDialogTemplate, kWait);
        ASSERT_NE(dialog, nullptr);
        auto shows = [&](int id, const std::u16string& text) {
            return Eventually([&] { return ReadControl(dialog, id) == text; });
        };
        EXPECT_TRUE(shows(kConfigPortField, Wide(std::to_string(peer_.ImapPort()))));
        // The stored port is the test server's own, so the plain default is typed first to make
        // the change to 993 and back visible.
        EXPECT_TRUE(ui::test::TypeText(dialog, kConfigPortField, u"143"));
        EXPECT_TRUE(ui::test::PressButton(dialog, kConfigTlsBox));
        EXPECT_TRUE(shows(kConfigPortField, u"993"));
        EXPECT_TRUE(ui::test::PressButton(dialog, kConfigTlsBox));
        EXPECT_TRUE(shows(kConfigPortField, u"143"));

        // CreatePlain stored an empty path, so the dialog proposes the default one and ticks the
        // box with it.
        EXPECT_TRUE(ui::test::IsChecked(dialog, kConfigCachedBox)) << "proposed with the default path";
        EXPECT_TRUE(ui::test::PressButton(dialog, kConfigCachedBox));
        ASSERT_TRUE(Eventually([&] { return !ui::test::IsControlEnabled(dialog, kConfigIntervalSpin); }));
        EXPECT_FALSE(ui::test::IsControlEnabled(dialog, kConfigBrowseButton));
        EXPECT_FALSE(ui::test::IsControlEnabled(dialog, kConfigPstField));
        EXPECT_TRUE(ui::test::PressButton(dialog, kConfigCachedBox));
        ASSERT_TRUE(Eventually([&] { return ui::test::IsControlEnabled(dialog, kConfigIntervalSpin); }));
        // A negative step raises the number, as with a spin button's up arrow: 1 with -1 gives 2.
        // A step of 5 would then give -3 and is held at 0.
        EXPECT_TRUE(ui::test::TypeText(dialog, kConfigIntervalField, u"1"));
        EXPECT_TRUE(ui::test::ClickSpin(dialog, kConfigIntervalSpin, -1));
        EXPECT_TRUE(shows(kConfigIntervalField, u"2"));
        EXPECT_TRUE(ui::test::ClickSpin(dialog, kConfigIntervalSpin, 5));
        EXPECT_TRUE(shows(kConfigIntervalField, u"0")) << "an accelerated step stops at 0";
        // At 0 a further step down changes nothing. The next step up must therefore give 1; had
        // the number gone to -1 unseen, it would give 0.
        EXPECT_TRUE(ui::test::ClickSpin(dialog, kConfigIntervalSpin, 1));
        EXPECT_TRUE(ui::test::ClickSpin(dialog, kConfigIntervalSpin, -1));
        EXPECT_TRUE(shows(kConfigIntervalField, u"1"));

        // Kerberos takes the identity from the ticket, so the account, the password and the
        // remember box are disabled until the box is cleared again.
        EXPECT_TRUE(ui::test::PressButton(dialog, kConfigGssapiBox));
        EXPECT_TRUE(Eventually([&] { return !ui::test::IsControlEnabled(dialog, kConfigPasswordField); }));
        EXPECT_FALSE(ui::test::IsControlEnabled(dialog, kConfigAccountField));
        EXPECT_FALSE(ui::test::IsControlEnabled(dialog, kConfigRememberBox));
        EXPECT_TRUE(ui::test::PressButton(dialog, kConfigGssapiBox));
        EXPECT_TRUE(Eventually([&] { return ui::test::IsControlEnabled(dialog, kConfigAccountField); }));
        EXPECT_TRUE(ui::test::PressButton(dialog, IDCANCEL));
    });
    EXPECT_EQ(hr, MAPI_E_USER_CANCEL);
}

TEST_F(ServiceDialogsTest, TheConnectionTestNamesWhatHappened) {
    CreatePlain(u"alicepw", true);
    const HRESULT hr = EntryWithUser(MSG_SERVICE_CONFIGURE, [&] {
        HWND dialog = ui::test::WaitForDialog(kConfigDialogTemplate, kWait);
        ASSERT_NE(dialog, nullptr);
        // The control gives its text masked, one asterisk for each of the seven characters of
        // "alicepw".
        EXPECT_EQ(ReadControl(dialog, kConfigPasswordField), u"*******") << "remembered, so shown";
        struct Case {
            int field;
            std::u16string text;
            std::u16string shown;
        };
        const std::u16string store = BrandingTextWide(BrandingText::kStoreTitle);
        std::u16string unreachable = Dialogs(kTextTestCannotConnect);
        // The message names the store where its text has "%s", so the two characters are replaced
        // by the branding title before the comparison.
        unreachable.replace(unreachable.find(u"%s"), 2, store);
        // The order matters because the typed texts stay in the dialog. The wrong password is
        // still there in the last case, but nothing answers on port 1, so no logon is reached and
        // the connection message is expected.
        const Case cases[] = {
            {kConfigPasswordField, u"alicepw", Dialogs(kTextTestWorked)},
            {kConfigPasswordField, u"wrong", Dialogs(kTextTestLogonRefused)},
            {kConfigPortField, u"1", unreachable},
        };
        for (const Case& c : cases) {
            const size_t before = ShownCount();
            EXPECT_TRUE(ui::test::TypeText(dialog, c.field, c.text));
            EXPECT_TRUE(ui::test::PressButton(dialog, kConfigTestButton));
            ASSERT_TRUE(Eventually([&] { return ShownCount() == before + 1; }));
            EXPECT_EQ(Shown().back(), c.shown);
        }
        EXPECT_TRUE(ui::test::PressButton(dialog, IDCANCEL));
    });
    EXPECT_EQ(hr, MAPI_E_USER_CANCEL);
    // The dialog held port 1 at the end; the profile must still hold the server's port.
    EXPECT_EQ(StoredNumber(PR_SERVER_PORTS), peer_.ImapPort()) << "a test changes no value";
}

// Dovecot takes the logon but knows none of the session's own commands: the settings do not
// work with this system, so the test must not read as a success.
TEST_F(ServiceDialogsTest, ADovecotServerWithoutTheSessionCommandsIsNotAWorkingTest) {
    // The service is still created against the fixture's own server. Dovecot is met only through
    // the port typed into the dialog.
    sorvan::testing::DovecotPeer dovecot;
    if (!dovecot.Start()) {
        GTEST_SKIP() << dovecot.SkipReason();
    }
    CreatePlain(u"alicepw", true);
    const HRESULT hr = EntryWithUser(MSG_SERVICE_CONFIGURE, [&] {
        HWND dialog = ui::test::WaitForDialog(kConfigDialogTemplate, kWait);
        ASSERT_NE(dialog, nullptr);
        std::u16string unreachable = Dialogs(kTextTestCannotConnect);
        unreachable.replace(unreachable.find(u"%s"), 2, BrandingTextWide(BrandingText::kStoreTitle));
        EXPECT_TRUE(ui::test::TypeText(dialog, kConfigPortField, Wide(std::to_string(dovecot.ImapPort()))));
        // The pair shows the order of the steps: a wrong password is refused at the logon, while
        // the right one passes it and fails at the session's commands, which reads as a failed
        // connection.
        const std::pair<std::u16string, std::u16string> cases[] = {{u"alicepw", unreachable},
                                                                   {u"wrong", Dialogs(kTextTestLogonRefused)}};
        for (const auto& [password, shown] : cases) {
            const size_t before = ShownCount();
            EXPECT_TRUE(ui::test::TypeText(dialog, kConfigPasswordField, password));
            EXPECT_TRUE(ui::test::PressButton(dialog, kConfigTestButton));
            ASSERT_TRUE(Eventually([&] { return ShownCount() == before + 1; }));
            EXPECT_EQ(Shown().back(), shown) << win32::Utf16ToUtf8(password);
        }
        EXPECT_TRUE(ui::test::PressButton(dialog, IDCANCEL));
    });
    EXPECT_EQ(hr, MAPI_E_USER_CANCEL);
}

// With GSSAPI checked the account and password fields are empty; the test passes blanks for them
// (as OK stores them) so the connection takes the dialog's settings and logs on with the ticket.
TEST_F(ServiceDialogsTest, TheConnectionTestLogsOnWithKerberosWhenGssapiIsChecked) {
    // The realm starts first because Dovecot is given its keytab and its Kerberos configuration as
    // arguments.
    sspi::test::KerberosRealm realm;
    if (!realm.Start({}, true)) {
        GTEST_SKIP() << realm.SkipReason();
    }
    realm.UseEnvironment();
    sorvan::testing::DovecotPeer dovecot;
    if (!dovecot.Start({"--gssapi-keytab", realm.Setting("service_keytab"), "--krb5-config",
                        realm.Setting("krb5_config")})) {
        GTEST_SKIP() << dovecot.SkipReason();
    }
    // The service principal is imap/localhost: no DNS domain joins the host name.
    sspi::test::SetComputerDnsDomain(u"");
    CreatePlain(u"alicepw", true);
    const HRESULT hr = EntryWithUser(MSG_SERVICE_CONFIGURE, [&] {
        HWND dialog = ui::test::WaitForDialog(kConfigDialogTemplate, kWait);
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(ui::test::TypeText(dialog, kConfigServerField, u"localhost"));
        EXPECT_TRUE(ui::test::TypeText(dialog, kConfigPortField, Wide(std::to_string(dovecot.ImapPort()))));
        // Emptied so that the logon cannot succeed with the stored password. The name that appears
        // in the server's log must then come from the ticket.
        EXPECT_TRUE(ui::test::TypeText(dialog, kConfigAccountField, u""));
        EXPECT_TRUE(ui::test::TypeText(dialog, kConfigPasswordField, u""));
        EXPECT_TRUE(ui::test::PressButton(dialog, kConfigGssapiBox));
        // The test button is pressed only after the box has taken effect; an earlier press could
        // still run with a password logon.
        ASSERT_TRUE(Eventually([&] { return !ui::test::IsControlEnabled(dialog, kConfigPasswordField); }));
        EXPECT_TRUE(ui::test::PressButton(dialog, kConfigTestButton));
        ASSERT_TRUE(Eventually([&] { return ShownCount() == 1; }));
        EXPECT_TRUE(ui::test::PressButton(dialog, IDCANCEL));
    });
    // The override reaches beyond this test's objects, so it is withdrawn before an assertion
    // below can end the test.
    sspi::test::SetComputerDnsDomain(nullptr);
    EXPECT_EQ(hr, MAPI_E_USER_CANCEL);
    // Logged on in the realm; Dovecot lacks the session's commands, so the test reads as failed.
    EXPECT_TRUE(Eventually([&] {
        std::ifstream file(dovecot.LogPath());
        const std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        return log.find("Login: user=<alice") != std::string::npos && log.find("method=GSSAPI") != std::string::npos;
    }));
    std::u16string unreachable = Dialogs(kTextTestCannotConnect);
    unreachable.replace(unreachable.find(u"%s"), 2, BrandingTextWide(BrandingText::kStoreTitle));
    ASSERT_EQ(ShownCount(), 1u);
    EXPECT_EQ(Shown()[0], unreachable);
}

TEST_F(ServiceDialogsTest, TheAccountInformationButtonOpensTheEditorOverItsOwnSession) {
    CreatePlain(u"alicepw", true);
    // Taken after the service was created, so that any logout from that step is already counted.
    const int logouts = LogoutCount();
    const HRESULT hr = EntryWithUser(MSG_SERVICE_CONFIGURE, [&] {
        HWND dialog = ui::test::WaitForDialog(kConfigDialogTemplate, kWait);
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(ui::test::PressButton(dialog, kConfigAccountInfoButton));
        // The editor opens over the dialog's session, which ends once the editor is closed.
        HWND editor = ui::test::WaitForDialog(kAccountInfoTemplate, kWait);
        ASSERT_NE(editor, nullptr);
        // No logout yet: the session has to stay open for as long as the editor works over it.
        EXPECT_EQ(LogoutCount(), logouts);
        EXPECT_TRUE(ui::test::PressButton(editor, IDCANCEL));
        EXPECT_TRUE(Eventually([&] { return LogoutCount() == logouts + 1; })) << "the dialog's session ends";
        EXPECT_EQ(ShownCount(), 0u);
        const size_t before = ShownCount();
        // With a refused logon there is no session to edit over, so a message takes the editor's
        // place.
        EXPECT_TRUE(ui::test::TypeText(dialog, kConfigPasswordField, u"wrong"));
        EXPECT_TRUE(ui::test::PressButton(dialog, kConfigAccountInfoButton));
        ASSERT_TRUE(Eventually([&] { return ShownCount() == before + 1; }));
        EXPECT_EQ(Shown().back(), Dialogs(kTextTestLogonRefused));
        EXPECT_TRUE(ui::test::PressButton(dialog, IDCANCEL));
    });
    EXPECT_EQ(hr, MAPI_E_USER_CANCEL);
}

// Overwriting means deleting the chosen file, which must wait until the new values are stored and
// must never touch the store the profile already uses. The three cases share one profile, with the
// deleting one last, because it changes the stored path.
TEST_F(ServiceDialogsTest, ABrowsedOverFileGoesOnlyOnceTheValuesAreSaved) {
    const std::string current = directory_ / "current.pst";
    win32::test::WriteTextFile(current, "the profile's store");
    CreatePlain(u"alicepw", true, Wide(current));
    const std::string chosen = directory_ / "chosen.pst";
    struct Case {
        const char* name;
        std::string file;
        int button;
        bool chosenRemains;
    };
    const Case cases[] = {
        {"cancelled", chosen, IDCANCEL, true},
        {"the profile's own store", current, IDOK, true},
        {"saved", chosen, IDOK, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, so every round starts with a file that could be lost.
        win32::test::WriteTextFile(chosen, "another store");
        {
            std::lock_guard guard(lock_);
            chosenFile_ = Wide(c.file);
        }
        const HRESULT hr = EntryWithUser(MSG_SERVICE_CONFIGURE, [&] {
            HWND dialog = ui::test::WaitForDialog(kConfigDialogTemplate, kWait);
            ASSERT_NE(dialog, nullptr);
            // The browse button works only with the box ticked, and a press on a box already
            // ticked would clear it.
            if (!ui::test::IsChecked(dialog, kConfigCachedBox)) {
                EXPECT_TRUE(ui::test::PressButton(dialog, kConfigCachedBox));
            }
            ASSERT_TRUE(Eventually([&] { return ui::test::IsControlEnabled(dialog, kConfigBrowseButton); }));
            EXPECT_TRUE(ui::test::PressButton(dialog, kConfigBrowseButton));
            ASSERT_TRUE(Eventually([&] { return ReadControl(dialog, kConfigPstField) == Wide(c.file); }));
            EXPECT_TRUE(std::filesystem::exists(c.file)) << "nothing is deleted while the dialog is open";
            EXPECT_TRUE(ui::test::PressButton(dialog, c.button));
        });
        EXPECT_EQ(hr, c.button == IDOK ? S_OK : MAPI_E_USER_CANCEL);
        EXPECT_EQ(std::filesystem::exists(chosen), c.chosenRemains);
        // Checked in every round. In the second case this file is itself the one chosen, and OK
        // must leave it in place.
        EXPECT_TRUE(std::filesystem::exists(current));
    }
    EXPECT_EQ(StoredText(PR_PST_FILE_PATH), Wide(chosen));
}

// The mutex has to be held by a second thread: a Win32 mutex lets its owner take it again, so
// holding it on the test thread would not make the runner busy.
TEST_F(ServiceDialogsTest, ARunnerFacingAnotherThreadsConfigurationIsBusy) {
    std::promise<void> taken;
    std::promise<void> done;
    std::thread other([&] {
        ASSERT_EQ(WaitForSingleObject(ProfileContext::GetServiceConfigMutex(), 10000), WAIT_OBJECT_0);
        taken.set_value();
        done.get_future().wait();
        // Released by the thread that took it, as a mutex requires. The two promises keep that
        // thread alive and holding until both calls have returned.
        ReleaseMutex(ProfileContext::GetServiceConfigMutex());
    });
    taken.get_future().wait();
    LPSPropValue values = nullptr;
    ServiceUIContext ui;
    ui.values = &values;
    ui.profileName = "demo";
    ServiceDialogRunner runner;
    // Both runners must give up without showing a dialog, which is why no scripted user is needed.
    // Each reports the state with a message box, answered by the fixture's policy.
    EXPECT_EQ(runner.ShowServiceConfigDialog(ui), MAPI_E_BUSY);
    EXPECT_EQ(runner.ShowServiceLogonDialog(ui), MAPI_E_BUSY);
    done.set_value();
    other.join();
    const std::vector<std::u16string> shown = Shown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], Dialogs(kTextServiceBusy));
    EXPECT_EQ(ui::test::OpenDialogCount(), 0);
}

TEST_F(ServiceDialogsTest, WithoutARememberedPasswordTheLogonDialogAsks) {
    CreatePlain(u"", false);
    // Opens the store as a logon would. The support object and the returned values are released
    // here whatever the result, so the two calls below share nothing but the profile.
    auto logon = [&](ProfileContext& context) {
        LPSPropValue values = nullptr;
        CSupport* support = host_.NewSupport(SupportKind::kStore, "demo", storeUid_, MAPI_STORE_PROVIDER);
        const HRESULT hr = OpenServiceAndLogon(context, support, &values, 0, false, false);
        support->Release();
        MAPIFreeBuffer(values);
        return hr;
    };
    HRESULT typed = E_FAIL;
    // Started before the logon, which blocks until the dialog is closed. An empty password keeps
    // the dialog open with the focus on its field, so the same dialog then takes the right one.
    std::thread person([&] {
        HWND dialog = ui::test::WaitForDialog(kLogonDialogTemplate, kWait);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(ReadControl(dialog, kLogonAccountField), u"alice");
        EXPECT_TRUE(ui::test::PressButton(dialog, IDOK));
        ASSERT_TRUE(Eventually([&] { return ShownCount() == 1; })) << "an empty password is refused";
        EXPECT_EQ(ui::test::FocusedControl(dialog), kLogonPasswordField);
        EXPECT_TRUE(ui::test::TypeText(dialog, kLogonPasswordField, u"alicepw"));
        EXPECT_TRUE(ui::test::PressButton(dialog, IDOK));
    });
    typed = logon(*ProfileContext::FindOrCreate(StoreInstance(), "demo"));
    person.join();
    EXPECT_EQ(typed, S_OK);
    std::thread quitter([&] {
        HWND dialog = ui::test::WaitForDialog(kLogonDialogTemplate, kWait);
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(ui::test::PressButton(dialog, IDCANCEL));
    });
    // Another store instance gives a separate context, so the password typed above is not at hand
    // and the dialog must ask again.
    const HRESULT cancelled = logon(*ProfileContext::FindOrCreate(StoreInstance() + 1, "demo"));
    quitter.join();
    // A cancelled logon dialog comes back as a failed logon, not as the MAPI_E_USER_CANCEL that a
    // cancelled service entry gives.
    EXPECT_EQ(cancelled, MAPI_E_LOGON_FAILED);
}

}  // namespace
}  // namespace sorvan
