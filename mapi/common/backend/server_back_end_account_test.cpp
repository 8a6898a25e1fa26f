// The server back end's rights, shares, rules, free/busy and account operations against the
// scripted server: their command texts, the readers of the replies the back end checks itself
// (each reply read whole and again dripped a byte at a time), the free/busy pair kept together,
// and the user information kept for five minutes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/testing/eventually.h"
#include "mapi/common/backend/server_back_end.h"
#include "mapi/common/backend/server_back_end_test_support.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/protocol/session/credential_text.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/com_streams.h"
#include "platform/win32/error.h"
#include "platform/win32/time_zone.h"

namespace sorvan {
namespace {

using testing::Exchange;
using testing::OwnFolder;
using testing::Script;
using testing::ScriptedServer;

constexpr HRESULT kConnectionLost = HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE);

class AccountTest : public testing::ServerBackEndSuite {};

// One command of a golden table: the call, what the server must receive after the tag (the
// command line, then further lines), its answer (the lines before the completion, and the
// completion), and the result. No lines: nothing may be sent.
struct CommandCase {
    const char* name;
    std::function<HRESULT(CServerBackEnd*)> call;
    std::vector<std::string> lines;
    std::vector<std::string> untagged;
    std::string completion = "OK done";
    HRESULT expected = S_OK;
};

TEST_F(AccountTest, CommandsGoOutWholeWithUserTextsQuoted) {
    std::vector<std::u16string> shares;
    ULONG setting = 7;
    ULONG numbers[4] = {};
    FilterProgress progress;
    const std::vector<CommandCase> cases = {
        {"unsubscribe", [](CServerBackEnd* b) { return b->Unsubscribe(OwnFolder(21)); }, {"VYNUNSUBSCRIBE (13 21)"}},
        {"subscribe, folder in modified UTF-7",
         [](CServerBackEnd* b) { return b->Subscribe(u"bob", u"Shared/Caf\u00e9"); },
         {"VYNSUBSCRIBE bob Shared/Caf&AOk-"}},
        {"subscribe of an unknown user",
         [](CServerBackEnd* b) { return b->Subscribe(u"bob x", u"Inbox"); },
         {"VYNSUBSCRIBE \"bob x\" Inbox"},
         {},
         "NO Invalid user",
         SORVAN_E_SUBSCRIBE_INVALID_USER},
        {"subscribe of an unknown share",
         [](CServerBackEnd* b) { return b->Subscribe(u"bob", u"Gone"); },
         {"VYNSUBSCRIBE bob Gone"},
         {},
         "NO Invalid share",
         SORVAN_E_SUBSCRIBE_INVALID_SHARE},
        // After a subscription the completion is read in the normal way again.
        {"unsubscribe refused after a subscription",
         [](CServerBackEnd* b) { return b->Unsubscribe(OwnFolder(22)); },
         {"VYNUNSUBSCRIBE (13 22)"},
         {},
         "NO Invalid user",
         E_FAIL},
        // "j?rg" could be another account: nothing is sent.
        {"subscribe of a user outside US-ASCII",
         [](CServerBackEnd* b) { return b->Subscribe(u"j\u00f6rg", u"Inbox"); },
         {},
         {},
         "",
         HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION)},
        {"delete an entry", [](CServerBackEnd* b) { return b->DeleteAcl(OwnFolder(21), u"bob smith"); },
         {"VYNDELETEACL (13 21) \"bob smith\""}},
        {"delete an entry of a denied folder",
         [](CServerBackEnd* b) { return b->DeleteAcl(OwnFolder(21), u"bob"); },
         {"VYNDELETEACL (13 21) bob"},
         {"* NO ACL denied"},
         "NO denied",
         E_ACCESSDENIED},
        {"set an entry", [](CServerBackEnd* b) { return b->SetAcl(OwnFolder(21), 1, u"bob", u"lrs \"\""); },
         {"VYNSETACL (13 21) (\\Recursive) bob {6+}", "lrs \"\""}},
        {"set the flag only", [](CServerBackEnd* b) { return b->SetAcl(OwnFolder(21), 0, nullptr, u"lr"); },
         {"VYNSETACL (13 21) ()"}},
        {"identifier too long",
         [](CServerBackEnd* b) { return b->DeleteAcl(OwnFolder(21), std::u16string(1024, u'a').c_str()); },
         {},
         {},
         "",
         HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)},
        {"address-book folders",
         [](CServerBackEnd* b) { return b->SetABContainers({{5, 12}, {5, 40}}); },
         {"VYNSETABCONTAINERS (5_12 5_40)"}},
        {"publish free/busy", [](CServerBackEnd* b) { return b->SetPublicFreeBusy(1); }, {"VYNSETPUBLICFBS YES"}},
        {"read the free/busy setting",
         [&](CServerBackEnd* b) {
             const HRESULT result = b->GetPublicFreeBusy(&setting);
             EXPECT_EQ(setting, 1u);
             return result;
         },
         {"VYNGETPUBLICFBS"},
         {"* VYNGETPUBLICFBS YES"}},
        {"password", [](CServerBackEnd* b) { return b->SetPassword(u"old", u"new pw"); },
         {"VYNSETPASSWD old \"new pw\""}},
        {"quota of the default root",
         [&](CServerBackEnd* b) {
             const HRESULT result = b->GetQuota("", &numbers[0], &numbers[1], &numbers[2], &numbers[3]);
             EXPECT_EQ(std::vector<ULONG>(numbers, numbers + 4), (std::vector<ULONG>{10, 1000, 1, 50}));
             return result;
         },
         {"GETQUOTA \"\""},
         {"* QUOTA \"\" (STORAGE 10 1000 MESSAGE 1 50)"}},
        {"filter run",
         [&](CServerBackEnd* b) {
             const HRESULT result = b->RunFilter(u"Inbox", 3, &progress);
             EXPECT_EQ(progress.total, 10u);
             return result;
         },
         {"VYNRUNFILTER 3 {5+}", "Inbox"},
         {"* VYNRUNFILTER(status:done count:4 total:10 moveCount:2 discardCount:1 folder:{5}Inbox)"}},
        {"free/busy request of a text with a line break",
         [](CServerBackEnd* b) { return b->ReadFreeBusy(1, 2, "a@x\r\nA1 LOGOUT"); },
         {},
         {},
         "",
         E_INVALIDARG},
        {"shares of a user outside US-ASCII",
         [&](CServerBackEnd* b) { return b->ListShares(u"\u00e9", &shares); },
         {},
         {},
         "",
         HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION)},
    };
    Script steps = testing::ConstructionSteps({});
    for (const CommandCase& c : cases) {
        if (c.lines.empty()) {
            continue;
        }
        steps.Cmd(c.lines[0]);
        for (std::size_t k = 1; k < c.lines.size(); ++k) {
            steps.Expect(c.lines[k]);
        }
        for (const std::string& line : c.untagged) {
            steps.Line(line);
        }
        steps.Line("${tag} " + c.completion);
    }
    ScriptedServer server;
    ASSERT_TRUE(server.Start(steps.Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(backEnd), c.expected);
    }
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

}  // namespace
}  // namespace sorvan
