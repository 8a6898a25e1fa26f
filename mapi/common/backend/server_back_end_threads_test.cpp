// The server back end's mutex with threads that wait on it, against the scripted test server:
// waiters run in the order they queued, never inside a pair of operations the holder keeps
// together (a free/busy request and the read of its reply), and never while a reply is still
// arriving. The order of arrival is made certain by the platform's before-wait hook, without
// sleeping. These tests run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/stream/string_stream.h"
#include "lib/base/testing/scripted_server.h"
#include "mapi/common/backend/server_back_end.h"
#include "mapi/common/backend/server_back_end_test_support.h"
#include "mapi/protocol/command/command_buffer.h"
#include "mapi/values/uid_array.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace {

using testing::ConstructionSteps;
using testing::Exchange;
using testing::OwnFolder;
using testing::Script;
using testing::ScriptedServer;

class ServerBackEndThreadsTest : public testing::ServerBackEndSuite {};

// Three threads queue behind a caller that holds the lock across two operations: the server sees
// the holder's two commands together, then the others' in the order they queued.
TEST_F(ServerBackEndThreadsTest, WaitersRunInArrivalOrderAndNeverInsideAHeldPair) {
    ScriptedServer server;
    Script steps = ConstructionSteps({});
    for (int folder : {300, 301, 302, 303, 304}) {
        steps = steps.Then(Exchange("VYNSETTYPE (13 " + std::to_string(folder) + ") NOTES", {}));
    }
    ASSERT_TRUE(server.Start(steps.Then(Exchange("LOGOUT", {"* BYE logging out"})).ExpectClose()));
    IUnknown* unknown = nullptr;
    ASSERT_EQ(Create(server, &unknown), S_OK);
    auto* backEnd = static_cast<CServerBackEnd*>(unknown);

    auto setType = [backEnd](std::uint32_t number) {
        SPropValue notes{};
        notes.ulPropTag = PR_CONTAINER_CLASS_A;
        notes.Value.lpszA = const_cast<char*>("IPF.StickyNote");
        return backEnd->SetFolderType(notes, OwnFolder(number));
    };
    std::vector<std::thread> waiters;
    std::vector<HRESULT> results(3, E_FAIL);
    {
        CBackEnd::ScopedLock held(backEnd);
        // Each waiter is queued before the next starts, which makes the arrival order certain.
        for (int k = 0; k < 3; ++k) {
            const bool queued = testing::StartQueued(&waiters, [&, k] { results[k] = setType(302 + k); });
            EXPECT_TRUE(queued) << "waiter " << k << " did not queue behind the held lock";
            if (!queued) {
                break;
            }
        }
        EXPECT_EQ(setType(300), S_OK);
        EXPECT_EQ(setType(301), S_OK);
    }
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(results, (std::vector<HRESULT>{S_OK, S_OK, S_OK}));
    EXPECT_EQ(backEnd->Logout(), S_OK);
    EXPECT_EQ(backEnd->Release(), 0u);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// Three threads queue behind a holder in an order the before-wait hook makes certain; each
// search's reply comes a byte at a time in two lines. The server sees the commands in the order
// the threads queued, and each thread gets its own UIDs: a command written while a reply was
// still arriving would be refused by the connection's strict alternation, or would take another
// thread's numbers.
TEST_F(ServerBackEndThreadsTest, WaitingSearchesRunWholeInArrivalOrder) {
    Script steps = ConstructionSteps({}).Then(Exchange("VYNSELECT (13 300 0)", {"* 3 EXISTS"}));
    for (int k = 0; k < 4; ++k) {
        const std::string n = std::to_string(k);
        steps.Cmd("UID SEARCH KEYWORD k" + n)
            .Line("* SEARCH 1" + n + " 2" + n)
            .Drip(0.0002)
            .Line("* SEARCH 3" + n)
            .Drip(0.0002)
            .Line("${tag} OK done")
            .Drip(0.0002);
    }
    ScriptedServer server;
    ASSERT_TRUE(server.Start(steps.Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    auto search = [backEnd](int k, UidArray* uids) {
        CommandBuffer command;
        command.Init();
        command.Append((" UID SEARCH KEYWORD k" + std::to_string(k) + "\r\n").c_str());
        return backEnd->Search(OwnFolder(300), command, uids);
    };
    std::vector<std::thread> waiters;
    std::vector<UidArray> found(4);
    std::vector<HRESULT> results(4, E_FAIL);
    {
        CBackEnd::ScopedLock held(backEnd);
        for (int k = 1; k < 4; ++k) {
            const bool queued = testing::StartQueued(&waiters, [&, k] { results[k] = search(k, &found[k]); });
            EXPECT_TRUE(queued) << "waiter " << k << " did not queue behind the held lock";
            if (!queued) {
                break;
            }
        }
        results[0] = search(0, &found[0]);
    }
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(results[k], S_OK) << k;
        const auto n = static_cast<std::uint32_t>(k);
        EXPECT_EQ(found[k].Stored(), (std::vector<std::uint32_t>{10 + n, 20 + n, 30 + n})) << k;
    }
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// The caller holds the back end across the free/busy request and the read of its reply: another
// thread's command waits until both are done, and its reply is never taken for free/busy data.
TEST_F(ServerBackEndThreadsTest, TheFreeBusyPairIsKeptTogether) {
    ScriptedServer server;
    ASSERT_TRUE(server.Start(ConstructionSteps({})
                                 .Then(Exchange("VYNREADFBS 100 200 \"a@x b@x\"", {"* VYNREADFBS a@x 1 2"}))
                                 .Then(Exchange("VYNSETPUBLICFBS NO", {}))
                                 .Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    HRESULT other = E_UNEXPECTED;
    std::vector<std::thread> second;
    std::unique_ptr<StringStream> reply;
    {
        CBackEnd::ScopedLock pair(backEnd);
        EXPECT_EQ(backEnd->ReadFreeBusy(100, 200, "a@x b@x"), S_OK);
        // The other thread is queued before the reply is read: it cannot send in between.
        EXPECT_TRUE(testing::StartQueued(&second, [&] { other = backEnd->SetPublicFreeBusy(0); }));
        reply = backEnd->ReadRawResponse();
    }
    for (std::thread& thread : second) {
        thread.join();
    }
    ASSERT_NE(reply, nullptr);
    EXPECT_TRUE(reply->Text().starts_with("* VYNREADFBS a@x 1 2\r\n"));
    EXPECT_TRUE(reply->Text().ends_with(" OK done\r\n"));
    EXPECT_EQ(other, S_OK);
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

}  // namespace
}  // namespace sorvan
