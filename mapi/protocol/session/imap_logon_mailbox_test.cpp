// Logon and the full session start against the stateful mailbox test server over TLS, trusting
// the certificate it made at start: every mechanism logs each account on (the short session
// start and the quota query included), and the full session start with the seventeen special
// folders has them created on a fresh account, then found with the same ids.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "mapi/protocol/session/imap_stub.h"
#include "mapi/protocol/session/mailbox_test_support.h"
#include "mapi/protocol/session/session_test_support.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {
namespace {

using testing::DovecotMechanism;

class ImapLogonMailboxTest : public testing::MailboxSuite<ImapLogonMailboxTest> {
protected:
    // A session over TLS for `user`, logged on (or not) by Relogon.
    std::unique_ptr<CImapStub> Session(ProfileContext* context, std::int16_t method,
                                       const std::u16string& user, const std::u16string& password,
                                       HRESULT* result) {
        context->SetConnectionSettings(TlsSettings(context, method, user, password));
        auto stub = std::make_unique<CImapStub>(context);
        *result = stub->Relogon();
        return stub;
    }

    testing::RecordingAddin addin_;
    testing::RecordingNotifier notifier_;
};

std::size_t Count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

TEST_F(ImapLogonMailboxTest, EveryMechanismLogsOnOverTls) {
    for (const std::int16_t method : {kAuthLogin, kAuthCramMd5, kAuthDigestMd5}) {
        for (const testing::PeerAccount& account : testing::kPeerAccounts) {
            SCOPED_TRACE(std::string(account.user) + " with " + DovecotMechanism(method));
            ProfileContext context;
            const std::size_t quotaCommands = Count(CommandLog(), "\"command\": \"GETQUOTA\"");
            HRESULT result = E_FAIL;
            const std::u16string user(account.user, account.user + std::strlen(account.user));
            auto stub = Session(&context, method, user, account.password, &result);
            EXPECT_EQ(result, S_OK);
            EXPECT_TRUE(stub->IsLoggedOn());
            EXPECT_EQ(stub->AuthenticationMethod(), method);  // no fall-back was needed
            // The quota was asked (and found far from full: no balloon).
            EXPECT_EQ(Count(CommandLog(), "\"command\": \"GETQUOTA\""), quotaCommands + 1);
            EXPECT_TRUE(notifier_.Boxes().empty());
        }
    }
    EXPECT_TRUE(addin_.BalloonsOf(8).empty());
    const std::string log = CommandLog();
    EXPECT_EQ(log.find("\"status\": \"BAD\""), std::string::npos) << log;
}

TEST_F(ImapLogonMailboxTest, FullSessionStartCreatesThenFindsTheSpecialFolders) {
    static constexpr std::array<std::pair<const char*, bool>, 17> kFolders = {{
        {"MAPI_STORE", true},
        {"MAPI_STORE/MAPI_ROOT", true},
        {"MAPI_STORE/MAPI_ROOT/IPM_COMMON_VIEWS", true},
        {"MAPI_STORE/MAPI_ROOT/IPM_VIEWS", true},
        {"MAPI_STORE/MAPI_ROOT/SEARCH_ROOT", true},
        {"MAPI_STORE/MAPI_ROOT/IPM_ROOT", true},
        {"Calendar", false},
        {"Contacts", false},
        {"Journal", false},
        {"Notes", false},
        {"Tasks", false},
        {"Drafts", false},
        {"INBOX", false},
        {"Outbox", false},
        {"Sent", false},
        {"Trash", false},
        {"Spam", false},
    }};
    ProfileContext context;
    std::array<std::uint32_t, 17> firstIds{};
    for (const std::uint32_t expected : {SpecialFolder::kCreated, SpecialFolder::kExists}) {
        SCOPED_TRACE(expected == SpecialFolder::kCreated ? "first session" : "second session");
        HRESULT result = E_FAIL;
        // erik's account is used by no other test here: its special folders do not exist yet
        auto stub = Session(&context, kAuthCramMd5, u"erik", u"p\u00e4ssw\u00f6rd", &result);
        ASSERT_EQ(result, S_OK);
        std::array<std::uint32_t, 17> ids{};
        std::array<SpecialFolder, 17> folders;
        for (std::size_t i = 0; i < folders.size(); ++i) {
            folders[i].name = kFolders[i].first;
            folders[i].status = kFolders[i].second ? SpecialFolder::kHidden : 0;
            folders[i].id = &ids[i];
        }
        std::uint32_t validity = 0;
        std::uint32_t first = 0;
        std::uint32_t second = 0;
        ASSERT_EQ(stub->StartMAPISession(&validity, &first, &second, folders), S_OK);
        EXPECT_EQ(validity, 0xFFFFFFFFu);  // no expiry to report
        std::set<std::uint32_t> distinct;
        for (std::size_t i = 0; i < folders.size(); ++i) {
            // the short session start of every logon has the store's own folder made already,
            // and an account has an INBOX from the start
            const bool there = i == 0 || folders[i].name == "INBOX";
            EXPECT_EQ(folders[i].status, there ? SpecialFolder::kExists : expected) << folders[i].name;
            EXPECT_NE(ids[i], 0u) << folders[i].name;
            distinct.insert(ids[i]);
        }
        EXPECT_EQ(distinct.size(), folders.size());
        if (expected == SpecialFolder::kCreated) {
            firstIds = ids;
        } else {
            EXPECT_EQ(ids, firstIds);
        }
    }
    EXPECT_TRUE(notifier_.Boxes().empty());
}

}  // namespace
}  // namespace sorvan
