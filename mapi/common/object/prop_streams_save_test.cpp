// A property save with the object layer's stream list, against the scripted server: a changed
// stream goes as a synchronising literal and a deleted one as "<tag> 0", and the list is clean
// afterwards (the deleted entry gone, the changed flag cleared); a refused save leaves it as it was.
#include <gtest/gtest.h>

#include <string>

#include "lib/base/testing/scripted_server.h"
#include "mapi/common/backend/server_back_end.h"
#include "mapi/common/backend/server_back_end_test_support.h"
#include "mapi/common/object/prop_streams.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "platform/mapi/com_streams.h"

namespace sorvan {
namespace {

using testing::ConstructionSteps;
using testing::OwnFolder;
using testing::OwnMessage;
using testing::Script;
using testing::ScriptedServer;

class PropStreamsSaveTest : public testing::ServerBackEndSuite {};

TEST_F(PropStreamsSaveTest, TheStreamListGoesWithTheSaveAndIsCleanAfterIt) {
    const std::string changed = "VYNSETMSG (13 120 0 31 0) 268501250 {5}";
    Script steps = ConstructionSteps({});
    steps.Cmd(changed).Line("+ go ahead").ExpectBytes("bytes 268632322 0\r\n").Line("${tag} NO busy");
    steps.Cmd(changed).Line("+ go ahead").ExpectBytes("bytes 268632322 0\r\n").Line("${tag} OK done");
    ScriptedServer server;
    ASSERT_TRUE(server.Start(steps.Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    backEnd->SetRetryWait([](std::uint32_t) {});

    IStream* memory = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &memory), S_OK);
    ULONG written = 0;
    ASSERT_EQ(memory->Write("bytes", 5, &written), S_OK);
    auto* stream = new CPropStream(memory, true);
    auto* gone = new CPropStream(memory, false);
    memory->Release();
    PropStreamList list;
    ASSERT_EQ(list.Add(stream, kStreamEntryStream | kStreamEntryChanged, 0, 0x10010102), S_OK);
    ASSERT_EQ(list.Add(gone, kStreamEntryStream | kStreamEntryDeleted, 0, 0x10030102), S_OK);
    stream->Release();
    gone->Release();

    PropValueList props;
    StoreEntryId parent = OwnFolder(120);
    EXPECT_EQ(backEnd->SaveProps(&parent, OwnMessage(120, 31), &props, &list), S_OK);
    EXPECT_EQ(list.Count(), 1u);
    PropStreamList::Entry* left = list.Next(0);
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->flags & kStreamEntryChanged, 0u);
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

}  // namespace
}  // namespace sorvan
