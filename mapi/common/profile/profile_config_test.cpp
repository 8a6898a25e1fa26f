// The service entry and the profile refresh of a store logon over the platform's profile
// administration, against the mailbox test server where a logon is tested.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "lib/base/testing/mailbox_peer.h"
#include "mapi/common/profile/profile_refresh.h"
#include "mapi/common/profile/testing/profile_fixture.h"
#include "mapi/runtime/process_values.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/host/profile_admin.h"
#include "platform/mapi/host/profile_store.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/ui/message_box.h"
#include "platform/win32/registry.h"
#include "platform/win32/testing/temp_directory.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using namespace mapi::host;
using namespace profile_test;
using sorvan::testing::MailboxPeer;

// Deleting is answered with success, while the service's profile section must keep the size it had
// before the call.
TEST_F(ProfileConfigTest, DeleteTouchesNothing) {
    const std::size_t before = SectionSize(serviceUid_);
    EXPECT_EQ(Entry(MSG_SERVICE_DELETE, 0, {}), S_OK);
    EXPECT_EQ(SectionSize(serviceUid_), before);
}

// Neither flags nor values are given, so whatever is found in the profile afterwards was written
// by the create call itself.
TEST_F(ProfileConfigTest, CreateWithoutUiWritesDefaultsAndIdentity) {
    ASSERT_EQ(Entry(MSG_SERVICE_CREATE, 0, {}), S_OK);
    for (ULONG tag : {PR_REMEMBER_PASSWORD, PR_SECURE_AUTH, PR_CACHE_SYNC_INTERVAL, PR_AUTO_CONFIG_OPTION,
                      PR_PST_FILE_PATH, PR_STORE_ENTRYID, PR_MDB_PROVIDER}) {
        EXPECT_TRUE(Read(serviceUid_, tag) != nullptr) << std::hex << tag;
    }
    EXPECT_EQ(Read(serviceUid_, PR_CACHE_SYNC_INTERVAL)->Value.ul, 1u);
    EXPECT_FALSE(Read(serviceUid_, PR_SERVER_NAME)) << "a missing value is not stored";
    // The store's entry ID is expected in two sections, the service's above and the store
    // provider's here.
    EXPECT_TRUE(Read(storeUid_, PR_STORE_ENTRYID));
    const SPropValue* display = Read(storeUid_, PR_DISPLAY_NAME_W);
    ASSERT_TRUE(display);
    // The separator belongs to the form "user - service"; without an account name it must be left
    // out as well.
    EXPECT_EQ(std::u16string(display->Value.lpszW).find(u" - "), std::u16string::npos)
        << "no user name, no service display name";
}

TEST_F(ProfileConfigTest, GivenValuesOfAConfigurationAndTheDisplayName) {
    ASSERT_EQ(Entry(MSG_SERVICE_CREATE, 0, {}), S_OK);
    SPropValue server{};
    server.ulPropTag = PR_SERVER_NAME;
    server.Value.lpszW = const_cast<LPWSTR>(u"imap.example");
    SPropValue account{};
    account.ulPropTag = PR_USER_ACCOUNT_NAME;
    account.Value.lpszW = const_cast<LPWSTR>(u"ann");
    SPropValue option{};
    // Creating has already stored 1 for this option; giving 8 shows that a configuration cannot
    // overwrite it.
    option.ulPropTag = PR_AUTO_CONFIG_OPTION;
    option.Value.ul = 8;
    ASSERT_EQ(Entry(MSG_SERVICE_CONFIGURE, 0, {server, account, option}), S_OK);
    const SPropValue* name = Read(serviceUid_, PR_SERVER_NAME);
    ASSERT_TRUE(name);
    EXPECT_EQ(std::u16string(name->Value.lpszW), u"imap.example");
    const SPropValue* kept = Read(serviceUid_, PR_AUTO_CONFIG_OPTION);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->Value.ul, 1u) << "the given option is ignored";
    const SPropValue* display = Read(storeUid_, PR_DISPLAY_NAME_W);
    ASSERT_TRUE(display);
    // The display name is composed from the new account name and written to the store provider's
    // section, not the service's.
    EXPECT_EQ(std::u16string(display->Value.lpszW), u"ann - " + ServiceBrandName());
}

// One dialog answer is scripted. It returns S_OK, the logon test then fails and shows its box, and
// the dialog opens a second time; with no script left that run ends as a cancel, which becomes the
// result of the whole call.
TEST_F(ProfileConfigTest, AFailedTestBringsTheDialogBackAndACancelSavesNothing) {
    ASSERT_EQ(Entry(MSG_SERVICE_CREATE, 0, {}), S_OK);
    dialogs_->configs.push_back([](LPSPropValue values) {
        SetText(values, kServerName, u"127.0.0.1");  // no port: the server cannot be reached
        SetText(values, kUserAccountName, u"ann");
        return S_OK;
    });
    std::string error;
    EXPECT_EQ(Entry(MSG_SERVICE_CONFIGURE, SERVICE_UI_ALLOWED, {}, &error), MAPI_E_USER_CANCEL);
    EXPECT_EQ(dialogs_->configRuns, 2) << "the dialog came back after the failed test";
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0], ServiceText(kTextCannotReachServer));
    EXPECT_FALSE(Read(serviceUid_, PR_SERVER_NAME)) << "nothing saved";
    // Searching backwards from position 0 can match at the start alone, so this checks that the
    // error text begins with the product's name.
    EXPECT_EQ(error.rfind("Sorvan Raruderiz: ", 0), 0u) << error;
}

// The second call is made from inside the first one's dialog callback, so the first configuration
// is certain to be open at that moment.
TEST_F(ProfileConfigTest, ASecondConfigurationWhileTheFirstDialogIsOpenIsBusy) {
    ASSERT_EQ(Entry(MSG_SERVICE_CREATE, 0, {}), S_OK);
    HRESULT second = S_OK;
    dialogs_->configs.push_back([&](LPSPropValue) {
        std::thread other([&] { second = Entry(MSG_SERVICE_CONFIGURE, SERVICE_UI_ALWAYS, {}); });
        // The join needs the second call to return at once. If it waited for the first
        // configuration to finish, neither could go on. It also makes reading second below well
        // ordered.
        other.join();
        return MAPI_E_USER_CANCEL;
    });
    EXPECT_EQ(Entry(MSG_SERVICE_CONFIGURE, SERVICE_UI_ALLOWED, {}), MAPI_E_USER_CANCEL);
    EXPECT_EQ(second, MAPI_E_BUSY);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0], ServiceText(kTextServiceBusy));
    EXPECT_EQ(dialogs_->configRuns, 1) << "the second configuration showed no dialog";
}

TEST_F(ProfileConfigTest, AServerFailureIsAnsweredAsAnExtendedErrorNamingIt) {
    ASSERT_EQ(Entry(MSG_SERVICE_CREATE, 0, {}), S_OK);
    // The failure code comes straight from the dialog's callback. Unlike a cancel it is not passed
    // on as it is: the caller gets MAPI_E_EXTENDED_ERROR and finds the code in the error text, in
    // hexadecimal.
    dialogs_->configs.push_back([](LPSPropValue) { return static_cast<HRESULT>(0x80041002); });
    std::string error;
    EXPECT_EQ(Entry(MSG_SERVICE_CONFIGURE, SERVICE_UI_ALLOWED, {}, &error), MAPI_E_EXTENDED_ERROR);
    EXPECT_NE(error.find("80041002"), std::string::npos) << error;
}

// The store logon's side: the values read through the store provider's support object and
// proved against the mailbox server.
class ProfileRefreshTest : public ProfileConfigTest {
protected:
    void SetUp() override {
        ProfileConfigTest::SetUp();
        if (!peer_.Start()) {
            GTEST_SKIP() << peer_.SkipReason();
        }
        // The trust beside the profile, as the command line keeps it.
        HKEY key = nullptr;
        // The last part of the key is the profile's name; under another name the logon would not
        // find this trust.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Sorvan Raruderiz\\Tarnid\\Profiles\\demo", 0,
                                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const std::u16string caFile = win32::Utf8ToUtf16(peer_.Certificate());
        // The size is in bytes and includes the terminator, as REG_SZ data requires: a path of 10
        // characters is stored as (10 + 1) * 2 = 22 bytes.
        ASSERT_EQ(RegSetValueExW(key, u"CAFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(caFile.c_str()),
                                 static_cast<DWORD>((caFile.size() + 1) * 2)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    void TearDown() override {
        MAPIFreeBuffer(values_);
        ProfileConfigTest::TearDown();
    }

    // Alice's account on the TLS port, the password kept or not.
    void Configure(const std::u16string& password, bool remember) {
        // Stores the account in two calls: create writes these six values, configure adds the
        // remaining ones. The later logon finds both sets, so the second call must leave the first
        // one's values alone.
        std::vector<SPropValue> given(6);
        given[0].ulPropTag = PR_SERVER_NAME;
        given[0].Value.lpszW = const_cast<LPWSTR>(u"127.0.0.1");
        given[1].ulPropTag = PR_SERVER_PORTS;
        given[1].Value.ul = peer_.ImapsPort();
        given[2].ulPropTag = PR_SERVER_SSL_CONNECTION;
        given[2].Value.ul = 1;
        given[3].ulPropTag = PR_USER_ACCOUNT_NAME;
        given[3].Value.lpszW = const_cast<LPWSTR>(u"alice");
        // Kept in a member because the property holds a pointer to the characters, not the
        // characters themselves.
        password_ = password;
        given[4].ulPropTag = PR_USER_PASSWORD;
        given[4].Value.lpszW = password_.data();
        given[5].ulPropTag = PR_REMEMBER_PASSWORD;
        given[5].Value.b = remember;
        ASSERT_EQ(Entry(MSG_SERVICE_CREATE, 0, given), S_OK);
        // Values the configuration did not give are filled in as the dialog would.
        SPropValue rest[5]{};
        // The address is stored empty, so that an address found after a logon must have come from
        // the server.
        rest[0].ulPropTag = PR_USER_DISPLAY_NAME;
        rest[0].Value.lpszW = const_cast<LPWSTR>(u"");
        rest[1].ulPropTag = PR_USER_EMAIL_ADDRESS;
        rest[1].Value.lpszW = const_cast<LPWSTR>(u"");
        rest[2].ulPropTag = PR_EMPTY_SENDER_ENTRYID;
        rest[3].ulPropTag = PR_EMPTY_SENDER_SEARCH_KEY;
        rest[4].ulPropTag = PR_ALIAS_EMAILS;
        rest[4].Value.lpszW = const_cast<LPWSTR>(u"   ");
        std::vector<SPropValue> more(rest, rest + 5);
        // The middle member of SPropValue is padding; the value itself is zero.
        more.push_back({PR_SYSTRAY_MESSAGE_FILTER, 0, {}});
        ASSERT_EQ(Entry(MSG_SERVICE_CONFIGURE, 0, more), S_OK);
    }

    // Drops the array of the previous logon and clears the pointer, so a logon that fails early
    // cannot leave old values for the test to read. The support object is made for this one call
    // and released after it.
    HRESULT Logon(ProfileContext& context, bool noUi) {
        MAPIFreeBuffer(values_);
        values_ = nullptr;
        CSupport* support = host_.NewSupport(SupportKind::kStore, "demo", storeUid_, MAPI_STORE_PROVIDER);
        const HRESULT hr = OpenServiceAndLogon(context, support, &values_, 0, noUi, false);
        support->Release();
        return hr;
    }

    MailboxPeer peer_;
    std::u16string password_;
    LPSPropValue values_ = nullptr;
};

TEST_F(ProfileRefreshTest, ARememberedPasswordIsProvedOnceAndTheServersNamesKept) {
    Configure(u"alicepw", true);
    ProfileContext* context = ProfileContext::FindOrCreate(StoreInstance(), "demo");
    ASSERT_EQ(Logon(*context, true), S_OK);
    ASSERT_NE(values_, nullptr);
    // A cleared flag means that the profile was written; the unreachable server's test below
    // expects the opposite.
    EXPECT_FALSE(context->Flag(ProfileContext::kProfileNotChanged)) << "tested and saved";
    const SPropValue* address = Read(serviceUid_, PR_USER_EMAIL_ADDRESS);
    ASSERT_TRUE(address);
    EXPECT_NE(std::u16string(address->Value.lpszW), u"") << "the server's address saved";
    EXPECT_EQ(dialogs_->logonRuns, 0);
}

TEST_F(ProfileRefreshTest, TheContextsLogonReadsTheProfileThroughTheRegisteredServices) {
    Configure(u"alicepw", true);
    RegisterProfileServices();
    ProfileContext* context = ProfileContext::FindOrCreate(StoreInstance(), "demo");
    CSupport* support = host_.NewSupport(SupportKind::kStore, "demo", storeUid_, MAPI_STORE_PROVIDER);
    // The result is held and asserted later, so that the services are taken out again even when
    // the logon failed.
    const HRESULT hr = context->Logon(support, 0, 0, true, false);
    support->Release();
    // Has to be read before the next line replaces the registered services with empty ones.
    EXPECT_EQ(GetProfileServices().version, GetClientVersion()) << "the log's opening line names the product's";
    SetProfileServices({});
    ASSERT_EQ(hr, S_OK);
    const auto settings = context->GetConnectionSettings();
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->user, u"alice");
    EXPECT_EQ(settings->port, peer_.ImapsPort());
    // This is the path written to the CAFile value in SetUp, so it proves that the settings took
    // their trust from the registry.
    EXPECT_EQ(settings->trust.caFile, peer_.Certificate()) << "the trust kept beside the profile";
    LPSPropValue values = nullptr;
    ASSERT_EQ(context->GetRemoteServiceProps(&values, nullptr), S_OK);
    // The low word 0x0102 is the binary property type; a property that could not be made would
    // carry another type.
    EXPECT_EQ(values[kSenderEntryId].ulPropTag, 0x0C190102u) << "the sender's one-off entry ID";
    // Asserted and not merely expected, because the lines below read the binary member of the
    // value's union.
    ASSERT_EQ(values[kSenderSearchKey].ulPropTag, 0x0C1D0102u);
    const std::string key(reinterpret_cast<const char*>(values[kSenderSearchKey].Value.bin.lpb),
                          values[kSenderSearchKey].Value.bin.cb);
    EXPECT_EQ(key.back(), '\0') << "the terminator counted";
    EXPECT_EQ(key.rfind("SMTP:", 0), 0u);
    EXPECT_EQ(key.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << key;
    MAPIFreeBuffer(values);
}

// One logon answer is scripted. The first call may not prompt and fails without using it, the
// second prompts and takes it, and the third succeeds without a dialog because the context already
// has the password.
TEST_F(ProfileRefreshTest, WithoutARememberedPasswordTheUserIsAskedOncePerContext) {
    Configure(u"", false);
    dialogs_->logons.push_back([](LPSPropValue values) {
        SetText(values, kUserPassword, u"alicepw");
        return S_OK;
    });
    ProfileContext* context = ProfileContext::FindOrCreate(StoreInstance(), "demo");
    EXPECT_EQ(Logon(*context, true), MAPI_E_UNCONFIGURED) << "no prompt allowed";
    ASSERT_EQ(Logon(*context, false), S_OK);
    EXPECT_EQ(Logon(*context, false), S_OK);
    EXPECT_EQ(dialogs_->logonRuns, 1);
    EXPECT_TRUE(context->Flag(ProfileContext::kPasswordRequested));
    // Another context of the same profile asks again; a cancel ends its connecting.
    ProfileContext* other = ProfileContext::FindOrCreate(StoreInstance() + 1, "demo");
    EXPECT_EQ(Logon(*other, false), MAPI_E_LOGON_FAILED);
    EXPECT_TRUE(other->IsConnectCancelled());
}

// Both logons use the same context and a stored password that the server refuses. The dialog count
// of 1 belongs to the second call, since the first allows no UI.
TEST_F(ProfileRefreshTest, ARefusedRememberedPasswordEndsTheLogon) {
    Configure(u"nope", true);
    ProfileContext* context = ProfileContext::FindOrCreate(StoreInstance(), "demo");
    EXPECT_EQ(Logon(*context, true), MAPI_E_LOGON_FAILED) << "no UI: at once";
    EXPECT_EQ(Logon(*context, false), MAPI_E_LOGON_FAILED) << "one logon dialog, cancelled";
    EXPECT_EQ(dialogs_->logonRuns, 1);
}

TEST_F(ProfileRefreshTest, AnUnreachableServerKeepsTheStoredValues) {
    Configure(u"alicepw", true);
    // Stopped after Configure, which needs the running server's port, so the stored account points
    // to a port where nothing answers.
    peer_.Stop();
    ProfileContext* context = ProfileContext::FindOrCreate(StoreInstance(), "demo");
    // An unreachable server is not treated like a refused password: the logon succeeds with the
    // values as stored, since nothing has shown them to be wrong.
    EXPECT_EQ(Logon(*context, true), S_OK) << "the store starts and its connection tells why";
    ASSERT_NE(values_, nullptr);
    EXPECT_EQ(std::u16string(values_[kUserPassword].Value.lpszW), u"alicepw");
    EXPECT_TRUE(context->Flag(ProfileContext::kProfileNotChanged)) << "nothing saved";
}

}  // namespace
}  // namespace sorvan
