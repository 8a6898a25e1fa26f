// The server back end against the scripted test server: construction with the logon and the
// session start, the factory's failure, an aborted connection, named properties and the rerun
// rule (the mutex's order is in server_back_end_threads_test).
#include "mapi/common/backend/server_back_end.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "lib/base/testing/mailbox_peer.h"
#include "lib/base/testing/scripted_server.h"
#include "lib/base/tls/tls_library.h"
#include "mapi/common/backend/named_prop_cache.h"
#include "mapi/common/backend/session_folders.h"
#include "mapi/common/backend/server_back_end_test_support.h"
#include "mapi/common/backend/session_folders_test_support.h"
#include "mapi/protocol/connection/protocol_stub_test_support.h"
#include "mapi/runtime/mapi_profiler.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/protocol/session/session_test_support.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace {

using testing::Exchange;
using testing::Script;
using testing::ScriptedServer;

using testing::ConstructionSteps;
using testing::OwnFolder;
// Adds nothing to the shared suite. It only gives these tests their own group name in gtest.
class ServerBackEndTest : public testing::ServerBackEndSuite {};

// Follows one back end through its whole life: the factory, what construction left in the profile
// context, the plain accessors, the reference count, and the logout that ends the connection.
TEST_F(ServerBackEndTest, ConstructionLogsOnStartsTheSessionAndTypesTheFoldersItCreated) {
    // The calendar exists; the tasks folder is new: one VYNSETTYPE, for the tasks.
    ScriptedServer server;
    // ConstructionSteps is told of folders 10 and 12, which have the identifiers 210 and 212. Only
    // 210 is expected to be given a type. The order is part of the check: the type is set after
    // the session start and before the logout.
    ASSERT_TRUE(server.Start(ConstructionSteps({10, 12})
                                 .Then(Exchange("VYNSETTYPE (13 210) TASKS", {}))
                                 .Then(Exchange("LOGOUT", {"* BYE logging out"}))
                                 .ExpectClose()));
    IUnknown* unknown = nullptr;
    ASSERT_EQ(Create(server, &unknown), S_OK);
    // The factory hands out a bare IUnknown, and the cast back relies on its having made a
    // CServerBackEnd.
    auto* backEnd = static_cast<CServerBackEnd*>(unknown);

    for (int k = 0; k < ProfileContext::kSessionFolderCount; ++k) {
        EXPECT_EQ(context_.SessionFolderId(k), 200u + static_cast<std::uint32_t>(k)) << k;
    }
    EXPECT_TRUE(context_.ServerSupportsAcl());
    // User 13 is the same number that the scripted commands carry in front of the folder, as in
    // (13 210).
    EXPECT_EQ(context_.Identifier(ProfileId::kUser), 13u);
    EXPECT_EQ(backEnd->ServerName(), u"127.0.0.1");
    EXPECT_EQ(backEnd->Port(), server.Port());
    EXPECT_EQ(backEnd->StoreEntryIdBytes(), (std::vector<BYTE>{1, 2, 3, 4, 5}));

    // The sevens are marks. The call returns 0, and the first number must still be 7 afterwards,
    // so a caller cannot count on the call to fill it.
    ULONG numbers[5] = {7, 7, 7, 7, 7};
    EXPECT_EQ(backEnd->GetModificationId(&numbers[0], &numbers[1], &numbers[2], &numbers[3], &numbers[4]), 0);
    EXPECT_EQ(numbers[0], 7u);
    // The pointer starts out non-null, so the check below proves that a refused query clears it.
    // Even IID_IUnknown is refused.
    void* object = &numbers;
    EXPECT_EQ(backEnd->QueryInterface(IID_IUnknown, &object), MAPI_E_NO_SUPPORT);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(backEnd->Unsupported(), MAPI_E_NO_SUPPORT);

    // The factory handed out one reference, so AddRef makes it two and the next Release takes it
    // back to one.
    EXPECT_EQ(backEnd->AddRef(), 2u);
    EXPECT_EQ(backEnd->Release(), 1u);
    // Logout sends the scripted LOGOUT while the object is still held. The last reference is
    // dropped afterwards, and the count reaches 0.
    EXPECT_EQ(backEnd->Logout(), S_OK);
    EXPECT_EQ(backEnd->Release(), 0u);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// A construction that fails hands out nothing and returns the failing step's result; the
// connection it opened is closed, and the session's folders are not taken into the profile.
// Leaks would show in the sanitizer's report.
TEST_F(ServerBackEndTest, AFailedConstructionIsTheFactorysResultAndHandsOutNothing) {
    // Each case scripts the server up to the step that fails, and expected is the result the
    // factory must pass on.
    struct Case {
        const char* name;
        Script steps;
        HRESULT expected;
    };
    testing::LoginLogon logon;
    // The refused login sends name and password as literals whose lengths match the text: {5+} for
    // "alice" and {7+} for "alicepw". The second case breaks off in the middle of a line. In the
    // third the logon succeeds and the start request is answered NO.
    const Case cases[] = {
        {"the logon refused",
         testing::UserAgentSteps()
             .Then(Exchange("CAPABILITY", {logon.capability}))
             .Cmd("LOGIN {5+}")
             .Expect("alice {7+}")
             .Expect("alicepw")
             .Line("${tag} NO [AUTHENTICATIONFAILED] wrong password")
             .ExpectClose(),
         MAPI_E_LOGON_FAILED},
        {"the connection lost in the logon",
         testing::UserAgentSteps().Cmd("CAPABILITY").Send("* CAPABILITY IMAP4").Close(),
         HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE)},
        {"the session start refused",
         testing::LoginLogonSteps()
             .Then(Exchange("CAPABILITY", {"* CAPABILITY IMAP4rev1 ACL LITERAL+"}))
             .Then(Exchange(testing::SpecialFolderStartRequest(), {}, "NO not now"))
             .ExpectClose(),
         SORVAN_E_FAILED_VYNSTART},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own server, because a script describes one course of connections from
        // its beginning.
        ScriptedServer server;
        ASSERT_TRUE(server.Start(c.steps));
        // The pointer starts as some non-null address that is never used, so the null seen below
        // must have been written by the factory.
        IUnknown* unknown = reinterpret_cast<IUnknown*>(&server);
        EXPECT_EQ(Create(server, &unknown), c.expected);
        EXPECT_EQ(unknown, nullptr);
        EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
        // All cases share one context. The folder number must still be 0 after each of them,
        // including the one that got as far as the session start.
        EXPECT_EQ(context_.SessionFolderId(0), 0u);
    }
}

TEST(ServerBackEndNameTest, ALongServerNameIsCut) {
    // The name is cut to 127 characters, and a shorter one comes back unchanged.
    const std::u16string longName(200, u'h');
    EXPECT_EQ(CServerBackEnd::CutServerName(longName), std::u16string(127, u'h'));
    EXPECT_EQ(CServerBackEnd::CutServerName(u"mail.example.com"), u"mail.example.com");
}

// Between operations the abort closes the connection; the next command logs on again on a new one.
TEST_F(ServerBackEndTest, AnAbortedConnectionIsReplacedByTheNextCommand) {
    ScriptedServer server;
    // The first connection is expected to close without a LOGOUT. The second one holds only the
    // logon and the command: the session start is not repeated, since its folders are known
    // already.
    ASSERT_TRUE(server.Start(ConstructionSteps({})
                                 .ExpectClose()
                                 .NextConnection()
                                 .Then(testing::LoginLogonSteps())
                                 .Then(Exchange("VYNSETTYPE (13 300) TASKS", {}))
                                 .Then(Exchange("LOGOUT", {"* BYE logging out"}))
                                 .ExpectClose()));
    IUnknown* unknown = nullptr;
    ASSERT_EQ(Create(server, &unknown), S_OK);
    auto* backEnd = static_cast<CServerBackEnd*>(unknown);
    // This only closes the connection. The new logon is left to the command that needs it,
    // SetFolderType below.
    backEnd->AbortConnection();
    const StoreEntryId folder = OwnFolder(300);
    SPropValue tasks{};
    tasks.ulPropTag = PR_CONTAINER_CLASS_W;
    // The value's pointer type is not const, hence the cast. The text is a literal and must not be
    // written to.
    tasks.Value.lpszW = const_cast<char16_t*>(u"IPF.Task");
    EXPECT_EQ(backEnd->SetFolderType(tasks, folder), S_OK);
    // A class the server has no type for sends nothing.
    tasks.Value.lpszW = const_cast<char16_t*>(u"IPF.Note");
    // The call still succeeds. The next step in the script is the LOGOUT, so a command sent here
    // would fail the test.
    EXPECT_EQ(backEnd->SetFolderType(tasks, folder), S_OK);
    EXPECT_EQ(backEnd->Logout(), S_OK);
    EXPECT_EQ(backEnd->Release(), 0u);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// The logon and the full session start against the stateful mailbox server: the back end's own
// start creates the special folders on a fresh account and sets the types of the new ones; a
// second back end finds them with the same identifiers.
TEST_F(ServerBackEndTest, TheSessionStartFindsTheFoldersTheMailboxServerKeeps) {
    testing::MailboxPeer peer;
    if (!peer.Start()) {
        // Without a mailbox server on this machine the test is skipped and does not count as a
        // failure.
        GTEST_SKIP() << peer.SkipReason();
    }
    ConnectionSettings settings = testing::MailboxPeerSettings(&context_, peer);

    // The binary points straight at the constant bytes, and the cast is needed only because
    // SBinary has no const form.
    SBinary entryId{static_cast<ULONG>(sizeof(kEntryId)), const_cast<BYTE*>(kEntryId)};
    // Keeps the identifiers of the first round, against which those of the second are compared.
    std::array<std::uint32_t, ProfileContext::kSessionFolderCount> first{};
    // The first back end is logged out and released before the second is made, so the folders have
    // to come from the server's own store.
    for (int round = 0; round < 2; ++round) {
        IUnknown* unknown = nullptr;
        ASSERT_EQ(CreateServerBackEnd(settings, kStoreProviderUid, entryId, &unknown), S_OK) << round;
        auto* backEnd = static_cast<CServerBackEnd*>(unknown);
        for (int k = 0; k < ProfileContext::kSessionFolderCount; ++k) {
            EXPECT_NE(context_.SessionFolderId(k), 0u) << k;
            if (round == 0) {
                first[k] = context_.SessionFolderId(k);
            } else {
                EXPECT_EQ(context_.SessionFolderId(k), first[k]) << k;
            }
        }
        EXPECT_NE(context_.Identifier(ProfileId::kUser), 0u);
        EXPECT_EQ(backEnd->Logout(), S_OK);
        EXPECT_EQ(backEnd->Release(), 0u);
    }

    // Wrong password: the factory answers the logon's refusal.
    settings.password = u"not the password";
    // The changed password is given to the context as well as to the factory, so both hold the
    // same settings for this attempt.
    context_.SetConnectionSettings(settings);
    IUnknown* unknown = nullptr;
    EXPECT_EQ(CreateServerBackEnd(settings, kStoreProviderUid, entryId, &unknown), MAPI_E_LOGON_FAILED);
    EXPECT_EQ(unknown, nullptr);
}

// Named properties through the stateful mailbox server: names unknown without MAPI_CREATE, made
// with it, the same identifiers on a second back end, and read back as the names they were made
// from (a number, a string; an identifier never made has no name).
TEST_F(ServerBackEndTest, NamedPropertiesMadeOnTheMailboxServerReadBackAsTheirNames) {
    testing::MailboxPeer peer;
    if (!peer.Start()) {
        GTEST_SKIP() << peer.SkipReason();
    }
    // Declared ahead of the back ends and of the name block, so it outlives both: locals are
    // destroyed in reverse order.
    testing::ScopedAllocators allocators;
    ConnectionSettings settings = testing::SessionSettings(&context_, peer.ImapsPort());
    settings.tls = 1;
    settings.trust = {peer.Certificate(), ""};
    // The context gets the settings only after the TLS mode and the certificate to trust have been
    // filled in.
    context_.SetConnectionSettings(settings);
    SBinary entryId{static_cast<ULONG>(sizeof(kEntryId)), const_cast<BYTE*>(kEntryId)};

    GUID sets[2];
    std::memcpy(&sets[0], "ABCDEFGHIJKLMNOP", sizeof(GUID));
    // Copying by size carries the zero byte in the middle along. The 16 bytes end with the space,
    // so the X is not part of the set.
    std::memcpy(&sets[1], "\"\\{}\r\n\0\x01\x80\xff()%*] X", sizeof(GUID));  // no quoted string holds it
    std::u16string color = u"Farbe \u00e4";
    // The records cover the ways in which names can differ. The first and the third share a number
    // but not a set, and the second and the third share a set but not a kind.
    MAPINAMEID records[3] = {{&sets[0], MNID_ID, {}}, {&sets[1], MNID_STRING, {}}, {&sets[1], MNID_ID, {}}};
    records[0].Kind.lID = 0x8501;
    // The record points into color, which therefore has to live, unchanged, as long as the records
    // are in use.
    records[1].Kind.lpwstrName = reinterpret_cast<LPWSTR>(color.data());
    records[2].Kind.lID = 0x8501;  // the same number in another set: another name
    const MAPINAMEID* names[3] = {&records[0], &records[1], &records[2]};
    const ULONG positions[] = {0, 1, 2};

    std::array<ULONG, 4> made{};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        IUnknown* unknown = nullptr;
        ASSERT_EQ(CreateServerBackEnd(settings, kStoreProviderUid, entryId, &unknown), S_OK);
        auto* backEnd = static_cast<CServerBackEnd*>(unknown);
        // The block is laid out like an SPropTagArray: the count 3 first, then three tags. The odd
        // filler shows whether a tag was really written.
        std::array<ULONG, 4> tags{3, 0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF};
        ULONG mapping = 77;
        auto* tagArray = reinterpret_cast<SPropTagArray*>(tags.data());
        if (round == 0) {
            // Asking for unknown names without MAPI_CREATE succeeds all the same. Each of them
            // gets the tag 0, and nothing is made.
            ASSERT_EQ(backEnd->GetNamedPropIds(3, positions, names, tagArray, &mapping, 0), S_OK);
            EXPECT_EQ(tags, (std::array<ULONG, 4>{3, 0, 0, 0}));
            ASSERT_EQ(backEnd->GetNamedPropIds(3, positions, names, tagArray, &mapping, MAPI_CREATE), S_OK);
            made = tags;
            for (int k = 1; k <= 3; ++k) {
                // Named properties have identifiers from 0x8000 up. The tags come back with type
                // 0, because a name says nothing about the type.
                EXPECT_GE(PROP_ID(made[k]), 0x8000u) << k;
                EXPECT_EQ(PROP_TYPE(made[k]), 0u) << k;
            }
            EXPECT_NE(made[1], made[2]);
            EXPECT_NE(made[1], made[3]);
        } else {
            // The second back end finds the names without MAPI_CREATE, so the identifiers were
            // kept by the server.
            ASSERT_EQ(backEnd->GetNamedPropIds(3, positions, names, tagArray, &mapping, 0), S_OK);
            EXPECT_EQ(tags, made);
        }
        // 77 was only a mark, so this shows that the call stored a mapping number. That number is
        // passed on with the reverse query below.
        EXPECT_NE(mapping, 77u);

        // Asked in the order 3, 1, never made, 2: each answer lands at its own position.
        const ULONG asked[] = {made[3] | PT_LONG, made[1] | PT_LONG, PROP_TAG(PT_LONG, 0xFFF0),
                               made[2] | PT_STRING8};
        const ULONG order[] = {0, 1, 2, 3};
        void* block = nullptr;
        // The result array comes from the MAPI allocator, and the names found are released
        // together with it by the one MAPIFreeBuffer below.
        ASSERT_EQ(MAPIAllocateBuffer(4 * sizeof(MAPINAMEID*), &block), S_OK);
        auto** results = static_cast<MAPINAMEID**>(block);
        // The allocated memory has no defined content. It is cleared so that a position without a
        // name reads as null.
        std::fill(results, results + 4, nullptr);
        ASSERT_EQ(backEnd->GetNamesFromPropIds(4, order, asked, 4, nullptr, 0, mapping, results), S_OK);
        ASSERT_NE(results[0], nullptr);
        ASSERT_NE(results[1], nullptr);
        // An identifier without a name leaves its position null and does not fail the call, so
        // callers have to look at each entry.
        EXPECT_EQ(results[2], nullptr);
        ASSERT_NE(results[3], nullptr);
        EXPECT_EQ(results[0]->ulKind, static_cast<ULONG>(MNID_ID));
        EXPECT_EQ(results[0]->Kind.lID, 0x8501);
        // Positions 0 and 1 both carry the number 0x8501, so only the set tells the two names
        // apart.
        EXPECT_EQ(std::memcmp(results[0]->lpguid, &sets[1], sizeof(GUID)), 0);
        EXPECT_EQ(results[1]->ulKind, static_cast<ULONG>(MNID_ID));
        EXPECT_EQ(std::memcmp(results[1]->lpguid, &sets[0], sizeof(GUID)), 0);
        // This one was asked for with type PT_STRING8 and the others with PT_LONG. The type part
        // of a tag has no influence on the name.
        EXPECT_EQ(results[3]->ulKind, static_cast<ULONG>(MNID_STRING));
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(results[3]->Kind.lpwstrName)), color);
        EXPECT_EQ(std::memcmp(results[3]->lpguid, &sets[1], sizeof(GUID)), 0);
        MAPIFreeBuffer(block);
        EXPECT_EQ(backEnd->Logout(), S_OK);
        EXPECT_EQ(backEnd->Release(), 0u);
    }
}

// A reply the reader rejects, or a broken read, costs one disconnect and one rerun; the rerun's
// failure is returned (and disconnects again); other results, and the rerun itself, run once.
TEST(RunWithRerunTest, BrokenRepliesDisconnectAndRunOnceMore) {
    // Lists what each run answers in turn, and what must follow: the result returned, the number
    // of runs and the number of disconnects.
    struct Case {
        const char* name;
        bool retry;
        std::vector<HRESULT> results;  // what each run answers
        HRESULT expected;
        int runs;
        int disconnects;
    };
    // In "corrupt twice" the first answer costs a disconnect and a rerun, the second a further
    // disconnect, and the second result is returned: two runs, two disconnects. An unreachable
    // host is handed back after one run. With retry already set a corrupt reply still disconnects,
    // but nothing is run again.
    const Case cases[] = {
        {"success", false, {S_OK}, S_OK, 1, 0},
        {"refusal", false, {E_ACCESSDENIED}, E_ACCESSDENIED, 1, 0},
        {"lost connection", false, {HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE)},
         HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE), 1, 0},
        {"corrupt, then success", false, {MAPI_E_CORRUPT_DATA, S_OK}, S_OK, 2, 1},
        {"network error, then success", false, {MAPI_E_NETWORK_ERROR, S_OK}, S_OK, 2, 1},
        {"corrupt twice", false, {MAPI_E_CORRUPT_DATA, MAPI_E_NETWORK_ERROR}, MAPI_E_NETWORK_ERROR, 2, 2},
        {"corrupt, then refusal", false, {MAPI_E_CORRUPT_DATA, E_FAIL}, E_FAIL, 2, 1},
        {"already the rerun", true, {MAPI_E_CORRUPT_DATA}, MAPI_E_CORRUPT_DATA, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileContext context;
        CImapStub stub(&context);
        testing::RecordingProfiler profiler;
        std::vector<bool> flags;
        HRESULT result = E_UNEXPECTED;
        {
            // The profiler is installed just for this block, so the count below covers this run
            // and nothing before or after it.
            testing::ScopedProfiler installed(&profiler);
            result = RunWithRerun(stub, c.retry, [&](bool rerun) {
                flags.push_back(rerun);
                // A run beyond those listed answers E_UNEXPECTED and does not read past the end.
                // The checks on the result and on the number of runs then report it.
                return flags.size() <= c.results.size() ? c.results[flags.size() - 1] : E_UNEXPECTED;
            });
        }
        EXPECT_EQ(result, c.expected);
        // This has to be an ASSERT, because front and back below need at least one recorded run.
        ASSERT_EQ(static_cast<int>(flags.size()), c.runs);
        // The first run is told what the caller passed, and a second run is always told that it is
        // the rerun.
        EXPECT_EQ(flags.front(), c.retry);
        if (c.runs == 2) {
            EXPECT_TRUE(flags.back());
        }
        EXPECT_EQ(profiler.Count(kProfileDisconnect), c.disconnects);
    }
}

}  // namespace
}  // namespace sorvan

namespace sorvan {
namespace {

class ServerBackEndRequestTest : public testing::ServerBackEndSuite {};

// Three numeric names in one set, with a tag block to receive their identifiers. The names point
// at the records and the records at the set, all inside the object, so it must be used where it
// was built and not copied.
struct NamedPropIdsFixture {
    GUID set;
    MAPINAMEID records[3];
    const MAPINAMEID* names[3];
    // Four tag entries, so one is never a position and must stay as it was.
    std::array<ULONG, 5> tagBlock{4, 0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF};

    NamedPropIdsFixture() {
        std::memcpy(&set, "ABCDEFGHIJKLMNOP", sizeof set);
        for (int k = 0; k < 3; ++k) {
            records[k] = MAPINAMEID{&set, MNID_ID, {}};
            // The numbers are 0x8501 to 0x8503, which appear in the commands as 34049 to 34051.
            records[k].Kind.lID = 0x8501 + k;
            names[k] = &records[k];
        }
    }
    // Views the block as the MAPI structure. Its first number, 4, is the count, and the tags
    // follow it.
    SPropTagArray* Tags() { return reinterpret_cast<SPropTagArray*>(tagBlock.data()); }
    // Steps over the count, so k is a position in the tag array.
    ULONG Tag(int k) const { return tagBlock[1 + k]; }
};

// The names at positions 2, 0, 1 go out in that order, the last set as a literal.
const char* const kThreeNamesHead = "VYNGETID 5 (DOCREATE) (34051 \"ABCDEFGHIJKLMNOP\" 34049 \"ABCDEFGHIJKLMNOP\" 34050 {16+}";

TEST_F(ServerBackEndRequestTest, NamedPropIdsFillOnlyTheGivenPositions) {
    // An empty reply stands for a command answered with NO. The tags are listed by position, not
    // in the order of the reply.
    struct Case {
        const char* name;
        std::string reply;
        HRESULT result;
        ULONG mapping;
        std::array<ULONG, 4> tags;
    };
    constexpr ULONG kUntouched = 0xDEADBEEF;
    // The reply follows the order of the positions, 2, 0, 1. In the first case 34561 is 0x8701 and
    // lands at position 2, 32767 gives 0 at position 0, and 34562, 0x8702, lands at position 1. A
    // failed command leaves the tags and the mapping number as they were.
    const std::vector<Case> cases = {
        // 0x7FFF is no named-property identifier; the surplus fourth number has no position.
        {"surplus and out of range", "* VYNGETID 9 34561 32767 34562 34563", S_OK, 9,
         {0, 0x87020000, 0x87010000, kUntouched}},
        {"too few numbers", "* VYNGETID 9 34561", S_OK, 9, {0, 0, 0x87010000, kUntouched}},
        {"0xFFFF", "* VYNGETID 9 65535 65534 32768", S_OK, 9, {0xFFFE0000, 0x80000000, 0, kUntouched}},
        {"refused", "", SORVAN_E_FAILED_VYNGETID, 5, {kUntouched, kUntouched, kUntouched, kUntouched}},
        {"not a number", "* VYNGETID 9 x", SORVAN_E_FAILED_VYNGETID, 5,
         {kUntouched, kUntouched, kUntouched, kUntouched}},
    };
    Script steps = ConstructionSteps({});
    for (const Case& c : cases) {
        // The head ends with the announcement of a 16-byte literal, so the set and the closing
        // bracket arrive as a separate piece.
        steps.Cmd(kThreeNamesHead).Expect("ABCDEFGHIJKLMNOP)");
        if (!c.reply.empty()) {
            steps.Line(c.reply);
        }
        steps.Line(c.reply.empty() ? "${tag} NO no mapping" : "${tag} OK done");
    }
    ScriptedServer server;
    ASSERT_TRUE(server.Start(steps.Then(testing::ServerBackEndSuite::LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case puts the filler back into the tags, so values from the case
        // before cannot hide a missing write.
        NamedPropIdsFixture f;
        const ULONG positions[] = {2, 0, 1};
        // The 5 goes out in the command. It becomes 9 when the server's answer is accepted and
        // stays 5 when it is not.
        ULONG mapping = 5;
        EXPECT_EQ(backEnd->GetNamedPropIds(3, positions, f.names, f.Tags(), &mapping, MAPI_CREATE), c.result);
        EXPECT_EQ(mapping, c.mapping);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(f.Tag(k), c.tags[k]) << k;
        }
    }
    // A position past the tag array is refused before anything is sent.
    NamedPropIdsFixture f;
    // The array has four tags, so 4 is the first position outside it. The valid position 0 next to
    // it is left alone too, as the check on the first tag shows.
    const ULONG past[] = {0, 4};
    ULONG mapping = 5;
    EXPECT_EQ(backEnd->GetNamedPropIds(2, past, f.names, f.Tags(), &mapping, 0), E_INVALIDARG);
    EXPECT_EQ(f.Tag(0), 0xDEADBEEFu);
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// Three identifiers asked for positions 2, 0, 1; each reply's list (without "* VYNGETNAME ("),
// the expected result and the names at positions 0, 1, 2 ("" none, "#n" a number, else UTF-16
// text; every set is "ABCDEFGHIJKLMNOP").
TEST_F(ServerBackEndRequestTest, NamesFromPropIdsAreTerminatedAndMalformedAnswersRefused) {
    testing::ScopedAllocators allocators;
    // The names are given by position, while the list follows the order of the request. The first
    // entry of a list therefore belongs to position 2.
    struct Case {
        const char* name;
        std::string list;  // empty: the command is refused
        HRESULT result;
        std::array<std::u16string, 3> names;
    };
    const std::string set = "\"ABCDEFGHIJKLMNOP\"";
    // The length is given because the text contains zero bytes: five for "{4}" with its line end,
    // and four for "Hi" in UTF-16, low byte first.
    const std::string hi("{4}\r\nH\0i\0", 9);
    // 1026 bytes are 513 UTF-16 units. The length is even, so it is the bound that refuses this
    // name and not the odd-length rule.
    const std::string longName = "{1026}\r\n" + std::string(1026, 'a');
    // In the escaped string the bytes are 22 and 5C, which form the single unit 0x5C22. A refused
    // answer may leave names behind: in the surplus case the entries for positions 2 and 0 are
    // NIL, 7 is stored at position 1, and only the fourth entry makes the call fail.
    const std::vector<Case> cases = {
        {"number, NIL, literal string",
         "34561 " + set + " NIL " + hi + " {16}\r\nABCDEFGHIJKLMNOP)",
         S_OK,
         {u"", u"Hi", u"#34561"}},
        {"quoted string with escapes", "\"\\\"\\\\\" " + set + " NIL NIL)", S_OK, {u"", u"", u"\x5C22"}},
        {"odd length",
         std::string("{3}\r\nH\0i", 8) + " " + set + " NIL NIL)",
         SORVAN_E_FAILED_VYNGETNAME,
         {u"", u"", u""}},
        {"surplus entry",
         "NIL NIL 7 " + set + " 8 " + set + ")",
         SORVAN_E_FAILED_VYNGETNAME,
         {u"", u"#7", u""}},
        {"too few entries", "NIL 7 " + set + ")", SORVAN_E_FAILED_VYNGETNAME, {u"#7", u"", u""}},
        {"short set", "7 \"ABCDEFGHIJKLMNO\" NIL NIL)", SORVAN_E_FAILED_VYNGETNAME, {u"", u"", u""}},
        {"long set", "7 {17}\r\nABCDEFGHIJKLMNOPQ NIL NIL)", SORVAN_E_FAILED_VYNGETNAME, {u"", u"", u""}},
        {"name past the bound",
         longName + " " + set + " NIL NIL)",
         SORVAN_E_FAILED_VYNGETNAME,
         {u"", u"", u""}},
        {"number past 32 bits",
         "4294967296 " + set + " NIL NIL)",
         SORVAN_E_FAILED_VYNGETNAME,
         {u"", u"", u""}},
        {"refused", "", SORVAN_E_FAILED_VYNGETNAME, {u"", u"", u""}},
    };
    // Every answer twice: whole, then a byte at a time.
    Script steps = ConstructionSteps({});
    // The delivery mode is the outer loop, matching the outer loop over runs below, so that script
    // and calls stay in step.
    for (const bool drip : {false, true}) {
        for (const Case& c : cases) {
            // The empty literal is the place for a property set, and the call passes null there.
            // The numbers are the identifiers 0x8503, 0x8501 and 0x8502 in the order of the
            // positions.
            steps.Cmd("VYNGETNAME 9 {0+}").Expect(" () (34051 34049 34050)");
            if (c.list.empty()) {
                steps.Line("${tag} NO unknown");
            } else {
                steps.Send("* VYNGETNAME (" + c.list + "\r\n");
                if (drip) {
                    steps.Drip(0.0002);
                }
                steps.Line("${tag} OK done");
            }
        }
    }
    ScriptedServer server;
    ASSERT_TRUE(server.Start(steps.Then(testing::ServerBackEndSuite::LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    const ULONG tags[] = {0x85010003, 0x85020003, 0x85030003};
    const ULONG positions[] = {2, 0, 1};
    for (int run = 0; run < 2; ++run) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (run == 0 ? "" : " (dripped)"));
            void* block = nullptr;
            ASSERT_EQ(MAPIAllocateBuffer(3 * sizeof(MAPINAMEID*), &block), S_OK);
            auto** results = static_cast<MAPINAMEID**>(block);
            std::fill(results, results + 3, nullptr);
            // The 9 is the mapping number that the scripted command repeats.
            EXPECT_EQ(backEnd->GetNamesFromPropIds(3, positions, tags, 3, nullptr, 0, 9, results), c.result);
            for (int k = 0; k < 3; ++k) {
                const MAPINAMEID* got = results[k];
                // The positions are checked for the failing cases as well, because names read
                // before the fault remain in the array.
                if (c.names[k].empty()) {
                    EXPECT_EQ(got, nullptr) << k;
                    continue;
                }
                ASSERT_NE(got, nullptr) << k;
                EXPECT_EQ(std::memcmp(got->lpguid, "ABCDEFGHIJKLMNOP", 16), 0);
                if (c.names[k][0] == u'#') {
                    EXPECT_EQ(got->ulKind, static_cast<ULONG>(MNID_ID));
                    EXPECT_EQ(std::to_string(got->Kind.lID),
                              std::string(c.names[k].begin() + 1, c.names[k].end()));
                } else {
                    EXPECT_EQ(got->ulKind, static_cast<ULONG>(MNID_STRING));
                    // The text is read up to a terminating zero. The server's literal has none, so
                    // the back end must have added it.
                    EXPECT_EQ(std::u16string(got->Kind.lpwstrName), c.names[k]) << k;
                }
            }
            MAPIFreeBuffer(block);
        }
    }
    // Three tags make 3 the first position outside the array. The call is refused before a command
    // is sent, so the script needs no step for it.
    const ULONG past[] = {3};
    MAPINAMEID* none[3] = {};
    EXPECT_EQ(backEnd->GetNamesFromPropIds(1, past, tags, 3, nullptr, 0, 9, none), E_INVALIDARG);
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// The named-property cache over the real back end: the load asks for the 109 well-known names,
// a name the table lacks is asked once with "VYNGETID" and then served from the table, and an
// identifier the table lacks is named by "VYNGETNAME" and then served from the table.
TEST_F(ServerBackEndRequestTest, NamedPropCacheIsFilledAndServedThroughTheServer) {
    // Installed by hand and taken out again at the end of the test, after the cache and the back
    // end are gone.
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    std::string numbers;
    for (int k = 0; k < 109; ++k) {
        // The scripted identifiers run without a gap from 0x8100 to 0x816C, so the place of a name
        // in the list can be told from its tag.
        numbers += " " + std::to_string(0x8100 + k);
    }
    Script steps = ConstructionSteps({});
    // The well-known names: each property set a literal (one line more per name), and the
    // string name "Keywords" a literal too.
    steps.CmdRe("VYNGETID 7 \\(DOCREATE\\) \\(34054 \\{16\\+\\}");
    // 109 sets and one string name are sent as literals, and each literal begins a new line, which
    // makes 110. The (?s) lets the dot match line ends, since the sets are raw bytes.
    for (int k = 0; k < 110; ++k) {
        steps.ExpectRe("(?s).*");
    }
    steps.Line("* VYNGETID 9" + numbers).Line("${tag} OK done");
    // One new name, created: the UTF-16 name and its set as literals.
    steps.Cmd("VYNGETID 9 (DOCREATE) ({16+}")
        .ExpectRe("X\\x00-\\x00C\\x00o\\x00l\\x00o\\x00r\\x00\\x00\\x00 \\{16\\+\\}")
        .Expect("ABCDEFGHIJKLMNOP)")
        .Line("* VYNGETID 9 40000")
        .Line("${tag} OK done");
    // One identifier the table lacks.
    steps.Cmd("VYNGETNAME 9 {0+}").Expect(" () (40001)");
    steps.Send("* VYNGETNAME (34567 \"ABCDEFGHIJKLMNOP\")\r\n").Line("${tag} OK done");
    ScriptedServer server;
    ASSERT_TRUE(server.Start(steps.Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    // A failed ASSERT returns from the function it stands in. Inside this lambda it leaves only
    // the lambda, so the closing steps below still run. The cache is also destroyed here, before
    // the back end it uses is closed.
    [&] {
        NamedPropCache cache(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, backEnd);
        ASSERT_EQ(cache.Load(7), S_OK);
        // The load went out with 7 and the server answered with 9. The cache takes over the
        // server's number, and the requests below carry it.
        EXPECT_EQ(cache.Signature(), 9u);
        const ULONG* known = cache.WellKnownTags()->aulPropTag;
        // The first and the last entry are checked, which shows that the answers were stored in
        // the order of the names.
        EXPECT_EQ(known[0], PROP_TAG(0, 0x8100));
        EXPECT_EQ(known[108], PROP_TAG(0, 0x8100 + 108));

        GUID set;
        std::memcpy(&set, "ABCDEFGHIJKLMNOP", sizeof set);
        MAPINAMEID color{&set, MNID_STRING, {}};
        // Seven letters and the terminating zero are eight UTF-16 units, which is the {16+}
        // literal in the script.
        color.Kind.lpwstrName = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"X-Color"));
        MAPINAMEID* list[] = {&color};
        // The script holds one exchange for this name, so the second round passes only if the
        // table answers it.
        for (int round = 0; round < 2; ++round) {
            SPropTagArray* tags = nullptr;
            ASSERT_EQ(cache.GetPropIds(1, list, MAPI_CREATE, 9, &tags), S_OK);
            EXPECT_EQ(tags->aulPropTag[0], PROP_TAG(0, 40000));
            // Each call hands out an array that the caller has to free, even when the answer comes
            // from the table.
            MAPIFreeBuffer(tags);
        }
        // The same pattern in the other direction: the first round asks the server for identifier
        // 40001, and the second must find it in the table.
        for (int round = 0; round < 2; ++round) {
            SizedSPropTagArray<1> asked = {1, {PROP_TAG(PT_LONG, 40001)}};
            ULONG count = 0;
            MAPINAMEID** names = nullptr;
            ASSERT_EQ(cache.GetNames(asked.AsTagArray(), nullptr, 0, 9, &count, &names), S_OK);
            ASSERT_EQ(count, 1u);
            ASSERT_NE(names[0], nullptr);
            EXPECT_EQ(names[0]->ulKind, MNID_ID);
            EXPECT_EQ(names[0]->Kind.lID, 34567);
            // The names are released together with their array, so they are compared before this
            // call.
            MAPIFreeBuffer(names);
        }
        // Well-known names come from the table too.
        MAPINAMEID first = WellKnownNames()[0];
        MAPINAMEID* again[] = {&first};
        SPropTagArray* tags = nullptr;
        // Asked without MAPI_CREATE and with no step left in the script but the logout, so the
        // answer has to come from what Load stored.
        ASSERT_EQ(cache.GetPropIds(1, again, 0, 9, &tags), S_OK);
        EXPECT_EQ(tags->aulPropTag[0], PROP_TAG(0, 0x8100));
        MAPIFreeBuffer(tags);
    }();
    Close(backEnd);
    // The allocators are taken out only after Close, so they are in place for as long as the back
    // end exists.
    InstallMapiAllocators(nullptr, nullptr, nullptr);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// Loading a folder's UIDs takes two commands, a selection and a search over all messages. The
// script lets the first folder succeed, the second fail at the selection and the third at the
// search, and the same list goes through all three.
TEST_F(ServerBackEndRequestTest, LoadAllUidsSelectsAndSearches) {
    ScriptedServer server;
    ASSERT_TRUE(server.Start(ConstructionSteps({})
                                 .Then(Exchange("VYNSELECT (13 7 0)", {"* 3 EXISTS"}))
                                 .Then(Exchange("UID SEARCH ALL", {"* SEARCH 4 9 12"}))
                                 .Then(Exchange("VYNSELECT (13 8 0)", {}, "NO no such folder"))
                                 .Then(Exchange("VYNSELECT (13 9 0)", {"* 2 EXISTS"}))
                                 .Then(Exchange("UID SEARCH ALL", {}, "NO search failed"))
                                 .Then(testing::ServerBackEndSuite::LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    UidArray uids;
    // An old entry that must be gone afterwards, since the load replaces the list and does not add
    // to it.
    uids.Add(77);
    EXPECT_EQ(backEnd->LoadAllUids(&uids, OwnFolder(7)), S_OK);
    EXPECT_EQ(uids.Stored(), (std::vector<std::uint32_t>{4, 9, 12}));
    // A failed selection leaves the list as it was.
    EXPECT_EQ(backEnd->LoadAllUids(&uids, OwnFolder(8)), SORVAN_E_FAILED_VYNSELECT);
    // The script has no search after the refused selection, so the call must stop there.
    EXPECT_EQ(uids.Stored(), (std::vector<std::uint32_t>{4, 9, 12}));
    // A failed search empties it.
    EXPECT_EQ(backEnd->LoadAllUids(&uids, OwnFolder(9)), SORVAN_E_FAILED_VYNSORTSEARCH);
    // The list still held 4, 9 and 12 from the first load, so after a failed search a caller finds
    // no stale UIDs in it.
    EXPECT_TRUE(uids.Empty());
    // A null list is refused before the folder is selected: the script has only the logout left at
    // this point.
    EXPECT_EQ(backEnd->LoadAllUids(nullptr, OwnFolder(9)), E_INVALIDARG);
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

}  // namespace
}  // namespace sorvan
