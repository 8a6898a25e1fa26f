// The special-folder request of the session start, sent by the protocol client to the scripted
// test server: its exact text, and each reported identifier landing at its folder's position.
#include "mapi/common/backend/session_folders.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/testing/scripted_server.h"
#include "lib/base/tls/tls_library.h"
#include "mapi/common/backend/session_folders_test_support.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/protocol/session/session_test_support.h"

namespace sorvan {
namespace {

using testing::Exchange;
using testing::ScriptedServer;

class SpecialFoldersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(TlsLibraryInit(), 0); }
    // Runs before each test, so a test does not depend on the flag's state after an earlier one.
    void SetUp() override { SetFirstLogonFlag(true); }

    ProfileContext context_;
    testing::RecordingAddin addin_;
    testing::RecordingNotifier notifier_;
};

TEST_F(SpecialFoldersTest, TheSessionStartValidatesTheSeventeenFoldersInOrder) {
    // The tasks folder (10) is new; the others exist.
    const std::vector<std::string> reply = testing::SpecialFolderStartReply({10});
    // Written out independently of kSpecialFolderRows, so an unintended change in the table fails
    // the exchange.
    const std::string request = testing::SpecialFolderStartRequest();
    ScriptedServer server;
    // The steps are consumed in order: logon, session start, the user-info query, then the close.
    ASSERT_TRUE(server.Start(
        testing::LoginLogonSteps()
            .Then(Exchange(request, reply))
            .Then(Exchange("VYNGETUSERINFO", {"* VYNGETUSERINFO (\"Alice\" \"alice@example.com\" \"\")"}))
            .ExpectClose()));
    context_.SetConnectionSettings(testing::SessionSettings(&context_, server.Port()));
    auto stub = std::make_unique<CImapStub>(&context_);
    ASSERT_EQ(stub->Relogon(), S_OK);

    // The request keeps pointers into this array, so it is declared first and lives longer. Its
    // zeros can't be mistaken for a reported identifier, since those start at 200.
    std::array<std::uint32_t, kSpecialFolderCount> ids{};
    std::vector<SpecialFolder> folders = MakeSpecialFolderRequest(ids);
    std::uint32_t validity = 0;
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    ASSERT_EQ(stub->StartMAPISession(&validity, &first, &second, folders), S_OK);
    // The script ends by expecting a close, so the client disconnects before the server is waited
    // for.
    stub->Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();

    // For example, Tasks (k = 10) must end as 210 and created, Trash (k = 15) as 215 and existing.
    // The exact status comparison also proves that the hidden mark, which the request put into the
    // status of folders 0 to 5, was replaced by the reply.
    for (std::size_t k = 0; k < kSpecialFolderCount; ++k) {
        EXPECT_EQ(ids[k], 200 + k) << kSpecialFolderRows[k].path;
        EXPECT_EQ(folders[k].status, k == 10 ? SpecialFolder::kCreated : SpecialFolder::kExists)
            << kSpecialFolderRows[k].path;
    }
}

// Only the calendar, contacts, journal, notes and tasks folders carry a class to set.
TEST(SpecialFolderRowsTest, OnlyTheTypedFoldersCarryAContainerClass) {
    const std::vector<std::string> expected = {"IPF.Appointment", "IPF.Contact", "IPF.Journal",
                                               "IPF.StickyNote", "IPF.Task"};
    std::vector<std::string> classes;
    for (std::size_t k = 0; k < kSpecialFolderCount; ++k) {
        // Both bounds are inclusive: 6 to 10 gives five typed folders.
        const bool typed = k >= kSpecialFolderFirstTyped && k <= kSpecialFolderLastTyped;
        EXPECT_EQ(kSpecialFolderRows[k].containerClass != nullptr, typed) << k;
        if (kSpecialFolderRows[k].containerClass != nullptr) {
            classes.push_back(kSpecialFolderRows[k].containerClass);
        }
    }
    // Compares in table order, so two swapped classes fail even though the loop above would accept
    // them.
    EXPECT_EQ(classes, expected);
    // Ties the named positions to their paths: a row inserted before the IPM root would leave
    // another path at position 5.
    EXPECT_STREQ(kSpecialFolderRows[kSpecialFolderIpmRoot].path, "MAPI_STORE/MAPI_ROOT/IPM_ROOT");
    EXPECT_STREQ(kSpecialFolderRows[kSpecialFolderStore].path, "MAPI_STORE");
}

}  // namespace
}  // namespace sorvan
