// The full session start against the scripted test server: identifiers, user texts, special
// folders, and a whole logon through it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "lib/base/testing/log_capture.h"
#include "lib/base/testing/scripted_server.h"
#include "lib/base/tls/tls_library.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/protocol/session/session_test_support.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/time.h"

namespace sorvan {
namespace {

using testing::Exchange;
using testing::Script;
using testing::ScriptedServer;

// Drives CImapStub's full session start against a scripted server that expects exact request bytes
// and plays back prepared replies. FullRequest and ReplyLines build the two sides of an exchange
// independently of the stub, the item list here included, with the one odd spelling the request
// uses. Each test first builds its script, starts the server, makes a stub for the server's port
// through Session and logs on with Relogon, since a start without a logon is refused. Results are
// read from the output arguments, the folders, the log and the fixture's profile context, which
// keeps identifiers and user texts from one start to the next.
constexpr const char* kItems =
    "USERID CONTAINERID SHAREDOWNERID SHAREDCONTAIENRID PUBLICOWNERID PUBLICCONTAINERID NAMESIGNATUREID "
    "DOMAINCONTACTSID PUBLICCONTACTSID PASSWDSTATUS PASSWDVALIDITY VALIDATEFLDS (";

// The request of the full form for `folders`.
std::string FullRequest(const std::vector<SpecialFolder>& folders) {
    // kItems ends with the parenthesis that opens the folder list, and the head has already opened
    // the outer one, so two have to be closed at the end.
    std::string request = testing::VynStartHead() + kItems;
    for (const SpecialFolder& folder : folders) {
        std::string name;
        // A quote or backslash gets a backslash before it, as in an IMAP quoted string: a"b is
        // sent as a\"b.
        for (const char c : folder.name) {
            name += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
        }
        request += "\"" + name + "\"" + (folder.status == SpecialFolder::kHidden ? " (\\Hidden) " : " () ");
    }
    // Each folder leaves a trailing space, and the last one becomes the folder list's closing
    // parenthesis. One hidden folder thus ends the request as "MAPI_STORE" (\Hidden))). At least
    // one folder is needed: with none, this would overwrite the opening parenthesis.
    request.back() = ')';
    return request + ")";
}

// A well-formed reply by default; a case changes just the part it is about. The nine identifiers
// differ from one another, so two stored in each other's place would show. Status 2 has the
// validity bit set and the expired bit clear, so the 30 days are reported as they are; bits 4 and
// 8 are clear, which gives a first flag of 1 and a second flag of 0.
struct FullReply {
    std::vector<std::uint32_t> ids = {13, 2, 3, 4, 5, 6, 7, 8, 9};
    std::vector<std::string> folderLines;
    std::string status = "* PASSWDSTATUS 2";
    std::string validity = "* PASSWDVALIDITY 30";
};

// Lines in the order StartSession reads them. `ids` may hold at most nine values, one for each
// name; with fewer, the later identifier lines are left out and the password lines move up into
// their place. The reply spells SHAREDCONTAINERID regularly, unlike the request.
std::vector<std::string> ReplyLines(const FullReply& reply) {
    static constexpr const char* kNames[] = {
        "USERID",          "CONTAINERID",       "SHAREDOWNERID",   "SHAREDCONTAINERID",
        "PUBLICOWNERID",   "PUBLICCONTAINERID", "NAMESIGNATUREID", "DOMAINCONTACTSID",
        "PUBLICCONTACTSID"};
    std::vector<std::string> lines = {"* VYNVERSION 8.2.0.4"};
    for (std::size_t k = 0; k < reply.ids.size(); ++k) {
        lines.push_back("* " + std::string(kNames[k]) + " " + std::to_string(reply.ids[k]));
    }
    lines.push_back(reply.status);
    lines.push_back(reply.validity);
    lines.insert(lines.end(), reply.folderLines.begin(), reply.folderLines.end());
    return lines;
}

// The three texts are the name, the address and the space-separated aliases. The second alias has
// mixed case, which the alias lookup below relies on.
const Script kUserInfo =
    Exchange("VYNGETUSERINFO",
             {"* VYNGETUSERINFO (\"Alice Smith\" \"alice@example.com\" \"al@example.com A.S@Example.com\")"});

// The two recorders take the place of the add-in services and the message notifier while a test
// runs and put the previous ones back afterwards. The context is a member, so it outlives the
// stubs that the test bodies create on it.
class SessionStartTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(TlsLibraryInit(), 0); }
    void SetUp() override { SetFirstLogonFlag(true); }

    // The port is known only once the server has started, so call this after Start. The settings
    // go into the context before the stub is made from it.
    std::unique_ptr<CImapStub> Session(std::uint16_t port) {
        context_.SetConnectionSettings(testing::SessionSettings(&context_, port));
        return std::make_unique<CImapStub>(&context_);
    }

    ProfileContext context_;
    testing::RecordingAddin addin_;
    testing::RecordingNotifier notifier_;
};

// The back end's start: a logon, then the full form with seventeen folders whose request is far
// longer than a fixed 2 KiB buffer.
TEST_F(SessionStartTest, FullLogonStoresTheAccountAndValidatesTheFolders) {
    // `status` carries the request's flag in and the server's answer out, and `id` points into
    // `ids`, which must therefore not be resized while the folders are in use.
    std::vector<SpecialFolder> folders(17);
    std::vector<std::uint32_t> ids(17, 0);
    FullReply reply;
    for (std::size_t k = 0; k < folders.size(); ++k) {
        folders[k].name = k == 0 ? "MAPI_STORE" : "Folder " + std::to_string(k) + " " + std::string(150, 'x');
        folders[k].status = k % 2 == 0 ? SpecialFolder::kHidden : 0;
        folders[k].id = &ids[k];
        reply.folderLines.push_back("* FOLDERID " + std::to_string(100 + k) +
                                    (k % 3 == 0 ? " Created" : " Exists"));
    }
    // Replaces one of the long names, to cover escaping; the fifteen that remain still carry the
    // request past 2048 bytes.
    folders[5].name = "Quote \" and \\ backslash";
    ASSERT_GT(FullRequest(folders).size(), 2048u);
    ScriptedServer server;
    // Both requests are rendered here, while the folders still hold their request flags; the first
    // start overwrites them. The second exchange has no user information step after it, so asking
    // again would not match the script.
    ASSERT_TRUE(server.Start(testing::LoginLogonSteps()
                                 .Then(Exchange(FullRequest(folders), ReplyLines(reply)))
                                 .Then(kUserInfo)
                                 .Then(Exchange(FullRequest(folders), ReplyLines(reply)))
                                 .ExpectClose()));
    auto stub = Session(server.Port());
    ASSERT_EQ(stub->Relogon(), S_OK);
    std::uint32_t validity = 0;
    std::uint32_t first = 0;
    // Starts at neither 0 nor 1, so the 0 expected below must have been written by the call.
    std::uint32_t second = 7;
    testing::ScopedLogCapture log;
    ASSERT_EQ(stub->StartMAPISession(&validity, &first, &second, folders), S_OK);
    EXPECT_EQ(validity, 30u);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 0u);
    EXPECT_TRUE(testing::Logged(log, kLogInfo, "success; server version 8.2.0.4"));
    const ProfileId order[] = {ProfileId::kUser,          ProfileId::kContainer,
                               ProfileId::kSharedOwner,   ProfileId::kSharedContainer,
                               ProfileId::kPublicOwner,   ProfileId::kPublicContainer,
                               ProfileId::kNameSignature, ProfileId::kDomainContacts,
                               ProfileId::kPublicContacts};
    for (std::size_t k = 0; k < 9; ++k) {
        EXPECT_EQ(context_.Identifier(order[k]), reply.ids[k]) << k;
    }
    for (std::size_t k = 0; k < folders.size(); ++k) {
        EXPECT_EQ(ids[k], 100 + k);
        EXPECT_EQ(folders[k].status, k % 3 == 0 ? SpecialFolder::kCreated : SpecialFolder::kExists);
    }
    EXPECT_EQ(context_.FirstUserText(), "Alice Smith");
    EXPECT_EQ(context_.SecondUserText(), "alice@example.com");
    EXPECT_EQ(context_.MapAliasToPrimaryAddress("a.s@example.COM"), "alice@example.com");
    EXPECT_EQ(context_.MapAliasToPrimaryAddress("bob@example.com"), "bob@example.com");

    // Again (a later session of the profile): the same identifiers pass, the user texts are not
    // asked for again.
    for (std::size_t k = 0; k < folders.size(); ++k) {
        // The first start left kCreated or kExists here; without the reset, the even folders would
        // be sent without \Hidden and differ from the script.
        folders[k].status = k % 2 == 0 ? SpecialFolder::kHidden : 0;
    }
    ASSERT_EQ(stub->StartMAPISession(&validity, &first, &second, folders), S_OK);
    stub->Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// One start and its outcome. A `storedUserId` of 0 means none is known, so any received one is
// accepted. A `folderId` of 0 means the id was not written, and a `folderStatus` of 1 is the
// requested kHidden left as it was.
struct StartCase {
    const char* name;
    std::uint32_t storedUserId;
    FullReply reply;
    bool userInfo;  // the user information is asked for
    HRESULT expected;
    std::uint32_t folderId;
    std::uint32_t folderStatus;
    const char* logged;
};

// An empty `line` gives a reply without any FOLDERID line.
FullReply WithFolder(const std::string& line, std::uint32_t userId = 13) {
    FullReply reply;
    reply.ids[0] = userId;
    if (!line.empty()) {
        reply.folderLines.push_back(line);
    }
    return reply;
}

TEST_F(SessionStartTest, IdentifiersAndFolderLinesAreChecked) {
    // The order matters, as the cases share one profile. The first fails on the user id before
    // anything is stored; the second stores the identifiers and the user texts, so no later case
    // asks for user information. An id is written before its status word is judged: 57, 58 and 59
    // arrive although those starts fail, while 4294967295, which fits 32 bits but is refused,
    // leaves 0.
    const std::vector<StartCase> cases = {
        {"different user id", 12, WithFolder("* FOLDERID 55 Created"), false, SORVAN_E_FAILED_VYNSTART, 0, 1,
         "different USERID (received 13, expected 12)"},
        {"new user id", 0, WithFolder("* FOLDERID 55 Created"), true, S_OK, 55, SpecialFolder::kCreated,
         "success"},
        {"same user id", 13, WithFolder("* FOLDERID 56 Exists"), false, S_OK, 56, SpecialFolder::kExists,
         "success"},
        {"error", 13, WithFolder("* FOLDERID 57 Error"), false, SORVAN_E_FAILED_VYNSTART, 57,
         SpecialFolder::kError, "invalid FOLDERSTATUS"},
        {"unknown status", 13, WithFolder("* FOLDERID 58 Bogus"), false, SORVAN_E_FAILED_VYNSTART, 58, 1,
         "invalid FOLDERSTATUS"},
        {"long status", 13, WithFolder("* FOLDERID 59 ExistsExistsExists"), false, SORVAN_E_FAILED_VYNSTART,
         59, 1, "invalid FOLDERSTATUS"},
        {"invalid id", 13, WithFolder("* FOLDERID 4294967295 Exists"), false, SORVAN_E_FAILED_VYNSTART, 0, 1,
         "invalid FOLDERID"},
        {"id too large", 13, WithFolder("* FOLDERID 4294967296 Exists"), false, SORVAN_E_FAILED_VYNSTART, 0,
         1, "invalid FOLDERID"},
        {"no status", 13, WithFolder("* FOLDERID 60"), false, SORVAN_E_FAILED_VYNSTART, 0, 1,
         "invalid FOLDERID"},
        {"missing line", 13, WithFolder(""), false, SORVAN_E_FAILED_VYNSTART, 0, 1, "invalid FOLDERID"},
        {"bad identifier", 13, WithFolder("* FOLDERID 61 Exists"), false, SORVAN_E_FAILED_VYNSTART, 0, 1,
         "invalid SHAREDOWNERID"},
        {"bad status", 13, WithFolder("* FOLDERID 62 Exists"), false, SORVAN_E_FAILED_VYNSTART, 0, 1,
         "invalid PASSWDSTATUS"},
    };
    // The rows changed below are picked by index, so a row inserted before them must move both
    // indexes.
    std::vector<StartCase> table = cases;
    table[10].reply.ids.resize(2);  // the SHAREDOWNERID line is the password status
    table[11].reply.status = "* PASSWDSTATUS x";
    const std::vector<SpecialFolder> request = {{"MAPI_STORE", SpecialFolder::kHidden, nullptr}};
    Script script = testing::LoginLogonSteps();
    // All the cases run over one connection after a single logon, so the script holds their
    // exchanges in table order.
    for (const StartCase& c : table) {
        script.Then(Exchange(FullRequest(request), ReplyLines(c.reply)));
        if (c.userInfo) {
            script.Then(kUserInfo);
        }
    }
    ScriptedServer server;
    ASSERT_TRUE(server.Start(script.ExpectClose()));
    auto stub = Session(server.Port());
    ASSERT_EQ(stub->Relogon(), S_OK);
    for (const StartCase& c : table) {
        SCOPED_TRACE(c.name);
        // Only the user id is set anew for each case. The other eight stay as the second case
        // stored them and match the default replies.
        context_.SetIdentifier(ProfileId::kUser, c.storedUserId);
        std::uint32_t id = 0;
        std::vector<SpecialFolder> folders = {{"MAPI_STORE", SpecialFolder::kHidden, &id}};
        testing::ScopedLogCapture log;
        std::uint32_t validity = 0;
        EXPECT_EQ(stub->StartMAPISession(&validity, nullptr, nullptr, folders), c.expected);
        EXPECT_EQ(id, c.folderId);
        EXPECT_EQ(folders[0].status, c.folderStatus);
        EXPECT_TRUE(testing::Logged(log, SUCCEEDED(c.expected) ? kLogInfo : kLogWarning, c.logged));
        // A reply that arrives whole but has bad content fails the start without ending the
        // session, which the next case depends on.
        EXPECT_TRUE(stub->IsLoggedOn());
    }
    stub->Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

TEST_F(SessionStartTest, RequestsThatCannotBeSentAreRefusedUnsent) {
    ScriptedServer server;
    // The script goes straight from the logon to the close, so a VYNSTART of the full form
    // reaching the server would fail the test.
    ASSERT_TRUE(server.Start(testing::LoginLogonSteps().ExpectClose()));
    auto stub = Session(server.Port());
    std::uint32_t validity = 0;
    // Not logged on yet.
    EXPECT_EQ(stub->StartMAPISession(&validity, nullptr, nullptr), SORVAN_E_FAILED_VYNSTART);
    // The outputs get their defaults before the logon check, so even a refused start sets the
    // validity to -1.
    EXPECT_EQ(validity, static_cast<std::uint32_t>(-1));
    ASSERT_EQ(stub->Relogon(), S_OK);
    // The fourth argument selects the full form, which needs at least one folder; the call above,
    // with three, is the short form.
    EXPECT_EQ(stub->StartMAPISession(&validity, nullptr, nullptr, {}), E_INVALIDARG);
    // A CR LF cannot stand in a quoted string. The bad name comes second, so a valid first folder
    // must not be enough to send the request.
    std::vector<SpecialFolder> folders = {{"MAPI_STORE", SpecialFolder::kHidden, nullptr},
                                          {"Line\r\nbreak", 0, nullptr}};
    EXPECT_EQ(stub->StartMAPISession(&validity, nullptr, nullptr, folders), E_INVALIDARG);
    EXPECT_TRUE(stub->IsConnected());
    stub->Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

TEST_F(SessionStartTest, FailedUserInformationFailsTheStart) {
    const std::vector<SpecialFolder> request = {{"MAPI_STORE", SpecialFolder::kHidden, nullptr}};
    ScriptedServer server;
    ASSERT_TRUE(
        server.Start(testing::LoginLogonSteps()
                         .Then(Exchange(FullRequest(request), ReplyLines(WithFolder("* FOLDERID 5 Exists"))))
                         .Then(Exchange("VYNGETUSERINFO", {}, "NO no such user"))
                         .ExpectClose()));
    auto stub = Session(server.Port());
    ASSERT_EQ(stub->Relogon(), S_OK);
    std::vector<SpecialFolder> folders = request;
    testing::ScopedLogCapture log;
    // The error of GetUserInfo is returned as it is, not turned into SORVAN_E_FAILED_VYNSTART.
    EXPECT_EQ(stub->StartMAPISession(nullptr, nullptr, nullptr, folders), SORVAN_E_FAILED_VYNGETUSERINFO);
    EXPECT_TRUE(
        testing::Logged(log, kLogWarning, "GetUserInfo failed: 8004100B (SORVAN_E_FAILED_VYNGETUSERINFO)"));
    // The user texts are stored only after a successful query, so a later start would ask for them
    // again.
    EXPECT_EQ(context_.SecondUserText(), "");
    stub->Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// The user information's round trip runs with the profile's lock free, so that the threads that
// read the profile meanwhile (the back end's callers) are not held up by a server. The connection's
// clock is read throughout every read of a reply: it records whether the lock was held then.
TEST_F(SessionStartTest, TheProfileLockIsFreeDuringTheUserInformationRoundTrip) {
    const std::vector<SpecialFolder> request = {{"MAPI_STORE", SpecialFolder::kHidden, nullptr}};
    ScriptedServer server;
    ASSERT_TRUE(
        server.Start(testing::LoginLogonSteps()
                         .Then(Exchange(FullRequest(request), ReplyLines(WithFolder("* FOLDERID 5 Exists"))))
                         .Then(kUserInfo)
                         .ExpectClose()));
    auto stub = Session(server.Port());
    std::atomic<int> reads{0};
    std::atomic<int> readsUnderLock{0};
    // Set before the logon, so the reads of the logon's replies are counted too. The clock still
    // returns the real tick count, which keeps time running normally for the connection.
    stub->SetClockForTesting([&]() -> std::int64_t {
        ++reads;
        if (context_.LockState() != 0) {
            ++readsUnderLock;
        }
        return static_cast<std::int64_t>(GetTickCount64());
    });
    ASSERT_EQ(stub->Relogon(), S_OK);
    std::vector<SpecialFolder> folders = request;
    EXPECT_EQ(stub->StartMAPISession(nullptr, nullptr, nullptr, folders), S_OK);
    stub->Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
    // Without this, the zero expected next would also hold if the clock had never been read.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(readsUnderLock.load(), 0);
    // Shows that the user information was fetched and stored, so the round trip in question did
    // take place.
    EXPECT_EQ(context_.SecondUserText(), "alice@example.com");
    EXPECT_EQ(context_.Identifier(ProfileId::kUser), 13u);
}

}  // namespace
}  // namespace sorvan
