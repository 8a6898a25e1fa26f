// The idle connection's lines against the scripted server: keep-alive, folder batches, the end of
// the idle with its completion, and writes on a connection that is gone.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "lib/base/testing/scripted_server.h"
#include "lib/base/testing/server_script.h"
#include "mapi/protocol/session/imap_stub.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::Script;
using testing::ScriptedServer;
using FolderSet = std::set<std::pair<std::uint32_t, std::uint32_t>>;

TEST(NotificationCommandsTest, IdleLinesAndTheEndOfTheIdle) {
    Script script;
    script.Cmd("VYNIDLE").Line("+ idling").Expect("A").Expect("+ 3 10").Expect("+ 3 11");
    for (std::uint32_t i = 0; i < 100; ++i) {
        script.Expect("- 4000000000 " + std::to_string(1000000 + i));
    }
    script.Expect("D").Line("${tag} OK idle done").Cmd("VYNIDLE").Expect("D").Line("${tag} NO ended").ExpectClose();
    ScriptedServer server;
    ASSERT_TRUE(server.Start(script));
    CImapStub stub(nullptr);
    ASSERT_EQ(stub.ConnectToServer(u"127.0.0.1", server.Port(), 0), S_OK);
    ASSERT_EQ(stub.SendCommand(std::string(stub.NextTag(1)) + " VYNIDLE\r\n", false), S_OK);
    EXPECT_EQ(stub.SendKeepAlive(), S_OK);
    FolderSet empty;
    EXPECT_EQ(stub.SetWatchedFolders(&empty, true), S_OK);
    FolderSet two{{3, 11}, {3, 10}};
    EXPECT_EQ(stub.SetWatchedFolders(&two, true), S_OK);
    EXPECT_TRUE(two.empty());
    // About 1,500 bytes of lines: more than one batch.
    FolderSet many;
    for (std::uint32_t i = 0; i < 100; ++i) {
        many.emplace(4000000000u, 1000000 + i);
    }
    EXPECT_EQ(stub.SetWatchedFolders(&many, false), S_OK);
    EXPECT_TRUE(many.empty());
    // The "+ idling" continuation is read with the completion.
    EXPECT_EQ(stub.EndIdle(), S_OK);
    ASSERT_EQ(stub.SendCommand(std::string(stub.NextTag(1)) + " VYNIDLE\r\n", false), S_OK);
    EXPECT_TRUE(FAILED(stub.EndIdle()));
    stub.Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

TEST(NotificationCommandsTest, AFailedWriteIsReturnedAndTheSetEmptied) {
    CImapStub stub(nullptr);
    FolderSet many;
    for (std::uint32_t i = 0; i < 100; ++i) {
        many.emplace(1, i);
    }
    const HRESULT result = stub.SetWatchedFolders(&many, true);
    EXPECT_TRUE(FAILED(result));
    EXPECT_TRUE(many.empty());
    EXPECT_TRUE(FAILED(stub.SendKeepAlive()));
    EXPECT_TRUE(FAILED(stub.EndIdle()));
    EXPECT_EQ(stub.SetWatchedFolders(nullptr, true), E_INVALIDARG);
}

}  // namespace
}  // namespace sorvan
