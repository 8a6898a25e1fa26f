// The server back end's search, sort and folder-maintenance operations against the scripted test
// server: the commands written out whole, the replies (whole and a byte at a time), refusals,
// broken replies and their rerun (the order of waiting threads is in server_back_end_threads_test).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/base/testing/mailbox_peer.h"
#include "lib/base/testing/run_tool.h"
#include "lib/base/testing/scripted_server.h"
#include "mapi/common/backend/server_back_end.h"
#include "mapi/common/backend/server_back_end_test_support.h"
#include "mapi/protocol/command/command_buffer.h"
#include "mapi/protocol/criteria/restriction_builder.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_stream.h"
#include "platform/win32/error.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

using testing::ConstructionSteps;
using testing::Exchange;
using testing::LoginLogonSteps;
using testing::OwnFolder;
using testing::RestrictionBuilder;
using testing::Script;
using testing::ScopedAllocators;
using testing::ScriptedServer;

constexpr HRESULT kConnectionLost = HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE);
constexpr ULONG kUnreadable = 0xFFFFFFFF;

// The ANSI code page for one test.
class ScopedAnsiCodePage {
public:
    explicit ScopedAnsiCodePage(UINT codePage) : previous_(GetACP()) {
        EXPECT_TRUE(mapi::SetAnsiCodePage(codePage));
    }
    ~ScopedAnsiCodePage() { mapi::SetAnsiCodePage(previous_); }

private:
    UINT previous_;
};

// The entry identifiers of an ENTRYLIST, kept at fixed addresses.
class EntryList {
public:
    void AddFolder(std::uint32_t owner, std::uint32_t folder) {
        BYTE id[kStoreEntryIdSize];
        MakeFolderEntryId(owner, folder, id);
        bytes_.emplace_back(reinterpret_cast<const char*>(id), sizeof id);
    }
    void AddMessage(std::uint32_t folder, std::uint32_t uid) {
        BYTE id[kStoreEntryIdSize];
        MakeMessageEntryId(13, folder, uid, id);
        bytes_.emplace_back(reinterpret_cast<const char*>(id), sizeof id);
    }
    void AddBytes(std::string bytes) { bytes_.push_back(std::move(bytes)); }
    ENTRYLIST* List() {
        binaries_.clear();
        for (std::string& entry : bytes_) {
            binaries_.push_back({static_cast<ULONG>(entry.size()), reinterpret_cast<BYTE*>(entry.data())});
        }
        list_ = {static_cast<ULONG>(binaries_.size()), binaries_.data()};
        return &list_;
    }

private:
    std::vector<std::string> bytes_;
    std::vector<SBinary> binaries_;
    ENTRYLIST list_{};
};

// A prepared command (the text after the tag, with its CR LF).
void Prepare(CommandBuffer* buffer, const char* text) {
    buffer->Init();
    buffer->Append(text);
}

class ServerBackEndSearchTest : public testing::ServerBackEndSuite {
protected:
    // A back end logged on to the stateful mailbox server `peer`, started over `directory` seeded
    // with `messages` messages of the MIME corpus; null when the server cannot run here (the
    // reason in skipReason_) or the seeding failed (a test failure).
    CServerBackEnd* OpenOnMailboxServer(const win32::test::TemporaryDirectory& directory, const char* messages,
                                        testing::MailboxPeer* peer) {
        const testing::ToolResult seeded =
            testing::RunTool(SORVAN_PYTHON3, {SORVAN_TESTS_DIR + "/server/mailbox_server.py", "seed",
                                              directory.Path(), "--messages", messages});
        EXPECT_TRUE(seeded.Succeeded()) << seeded.err;
        if (!seeded.Succeeded()) {
            return nullptr;
        }
        if (!peer->Start({"--dir", directory.Path()})) {
            skipReason_ = peer->SkipReason();
            return nullptr;
        }
        ConnectionSettings settings = testing::MailboxPeerSettings(&context_, *peer);
        SBinary entryId{static_cast<ULONG>(sizeof(kEntryId)), const_cast<BYTE*>(kEntryId)};
        IUnknown* unknown = nullptr;
        EXPECT_EQ(CreateServerBackEnd(settings, kStoreProviderUid, entryId, &unknown), S_OK);
        return static_cast<CServerBackEnd*>(unknown);
    }
    // The user's folder with that number.
    StoreEntryId UserFolder(std::uint32_t number) {
        StoreEntryId id{};
        id.type = 3;
        id.owner = context_.Identifier(ProfileId::kUser);
        id.objectNumber = number;
        return id;
    }

    std::string skipReason_;
};

TEST_F(ServerBackEndSearchTest, StopSearchSendsTheFolderAndAnswersItsCompletion) {
    ScriptedServer server;
    ASSERT_TRUE(server.Start(ConstructionSteps({})
                                 .Then(Exchange("VYNSTOPSEARCH (13 300)", {}))
                                 .Then(Exchange("VYNSTOPSEARCH (14 301)", {}, "NO not a search folder"))
                                 .Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    EXPECT_EQ(backEnd->StopSearch(OwnFolder(300)), S_OK);
    StoreEntryId other = OwnFolder(301);
    other.owner = 14;
    EXPECT_EQ(backEnd->StopSearch(other), E_FAIL);
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// The scope's pairs (the IPM root, reported as folder 205, goes as the container 2; an entry that
// is not 36 bytes long is skipped), the recursive flag and the criteria, each case against its
// golden command; the search folder is selected once.
TEST_F(ServerBackEndSearchTest, SetSearchCriteriaWritesScopeAndCriteria) {
    struct Case {
        const char* name;
        std::function<SRestriction(RestrictionBuilder&)> restriction;  // empty: none
        std::function<void(EntryList*)> scope;                         // empty: no list
        ULONG flags;
        std::string command;                // empty: nothing is sent
        std::vector<std::string> literals;  // the lines of the command after its first
        std::string completion;
        HRESULT expected;
    };
    const std::vector<Case> cases = {
        {"no restriction, no scope", nullptr, nullptr, 0, "VYNSETSEARCH () () UTF-8 ()", {}, "OK set", S_OK},
        {"recursive, the IPM root as the container, a short entry skipped",
         [](RestrictionBuilder& b) { return b.Content(PR_SUBJECT_W, b.Unicode(PR_SUBJECT_W, u"hi")); },
         [](EntryList* list) {
             list->AddFolder(13, 205);
             list->AddBytes(std::string(20, '\x01'));
             list->AddFolder(14, 7);
         },
         RECURSIVE_SEARCH | SHALLOW_SEARCH,
         "VYNSETSEARCH (\\Recursive) (13 2 14 7) UTF-8 HEADER Subject {2+}",
         {"hi"},
         "OK set",
         S_OK},
        {"an empty scope list",
         nullptr,
         [](EntryList*) {},
         0,
         "VYNSETSEARCH () () UTF-8 ()",
         {},
         "OK set",
         S_OK},
        {"refused",
         nullptr,
         nullptr,
         0,
         "VYNSETSEARCH () () UTF-8 ()",
         {},
         "NO no such folder",
         SORVAN_E_FAILED_VYNSETSEARCH},
        {"bad",
         nullptr,
         nullptr,
         0,
         "VYNSETSEARCH () () UTF-8 ()",
         {},
         "BAD what",
         SORVAN_E_FAILED_VYNSETSEARCH},
        {"a restriction without a criteria form",
         [](RestrictionBuilder& b) {
             return b.Property(RELOP_RE, PR_MESSAGE_SIZE, b.Long(PR_MESSAGE_SIZE, 1));
         },
         nullptr,
         0,
         "",
         {},
         "",
         MAPI_E_TOO_COMPLEX},
    };
    Script steps = ConstructionSteps({}).Then(Exchange("VYNSELECT (13 300 0)", {"* 0 EXISTS"}));
    for (const Case& c : cases) {
        if (c.command.empty()) {
            continue;
        }
        steps.Cmd(c.command);
        for (const std::string& line : c.literals) {
            steps.Expect(line);
        }
        steps.Line("${tag} " + c.completion);
    }
    // A failed selection is returned before the command; a connection lost in the reply is kept.
    steps.Then(Exchange("VYNSELECT (13 301 0)", {}, "NO no such folder"))
        .Then(Exchange("VYNSELECT (13 300 0)", {"* 0 EXISTS"}))
        .Cmd("VYNSETSEARCH () () UTF-8 ()")
        .Send("* OK still")
        .Close();
    ScriptedServer server;
    ASSERT_TRUE(server.Start(steps));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RestrictionBuilder builder;
        SRestriction restriction{};
        if (c.restriction) {
            restriction = c.restriction(builder);
        }
        EntryList scope;
        if (c.scope) {
            c.scope(&scope);
        }
        EXPECT_EQ(backEnd->SetSearchCriteria(OwnFolder(300), c.restriction ? &restriction : nullptr,
                                             c.scope ? scope.List() : nullptr, c.flags),
                  c.expected);
    }
    EXPECT_EQ(backEnd->SetSearchCriteria(OwnFolder(301), nullptr, nullptr, 0), SORVAN_E_FAILED_VYNSELECT);
    EXPECT_EQ(backEnd->SetSearchCriteria(OwnFolder(300), nullptr, nullptr, 0), kConnectionLost);
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// The reply read back into the restriction, the scope and the search state.
TEST_F(ServerBackEndSearchTest, GetSearchCriteriaReadsTheStoredCriteria) {
    ScopedAllocators allocators;
    ScriptedServer server;
    ASSERT_TRUE(server.Start(
        ConstructionSteps({})
            .Then(Exchange("VYNSELECT (13 300 0)", {"* 0 EXISTS"}))
            .Then(Exchange("VYNGETSEARCH", {"* VYNGETSEARCH (\\Recursive) (14 7) UTF-8 SMALLER 5000"}))
            .Then(Exchange("VYNGETSEARCH", {}, "NO not a search folder"))
            .Then(Exchange("VYNGETSEARCH", {}))
            .Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    SRestriction* restriction = nullptr;
    ENTRYLIST* folders = nullptr;
    ULONG state = 0;
    ASSERT_EQ(backEnd->GetSearchCriteria(OwnFolder(300), MAPI_UNICODE, &restriction, &folders, &state, false),
              S_OK);
    ASSERT_NE(restriction, nullptr);
    EXPECT_EQ(restriction->rt, static_cast<ULONG>(RES_PROPERTY));
    EXPECT_EQ(restriction->res.resProperty.relop, static_cast<ULONG>(RELOP_LT));
    EXPECT_EQ(restriction->res.resProperty.ulPropTag, PR_MESSAGE_SIZE);
    EXPECT_EQ(restriction->res.resProperty.lpProp->Value.ul, 5000u);
    ASSERT_NE(folders, nullptr);
    ASSERT_EQ(folders->cValues, 1u);
    ASSERT_EQ(folders->lpbin[0].cb, kStoreEntryIdSize);
    StoreEntryId scope;
    std::memcpy(&scope, folders->lpbin[0].lpb, sizeof scope);
    EXPECT_EQ(scope.owner, 14u);
    EXPECT_EQ(scope.objectNumber, 7u);
    EXPECT_EQ(state, RECURSIVE_SEARCH);
    MAPIFreeBuffer(restriction);
    MAPIFreeBuffer(folders);

    // A refusal and a folder without criteria are answers, not broken replies: no rerun, the
    // outputs untouched.
    restriction = nullptr;
    folders = nullptr;
    state = 77;
    EXPECT_EQ(backEnd->GetSearchCriteria(OwnFolder(300), MAPI_UNICODE, &restriction, &folders, &state, false),
              SORVAN_E_FAILED_VYNGETSEARCH);
    EXPECT_EQ(backEnd->GetSearchCriteria(OwnFolder(300), MAPI_UNICODE, &restriction, &folders, &state, false),
              MAPI_E_NOT_INITIALIZED);
    EXPECT_EQ(restriction, nullptr);
    EXPECT_EQ(folders, nullptr);
    EXPECT_EQ(state, 77u);
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// A reply the reader rejects costs a disconnect and one rerun on a new connection (logon, the
// folder selected again, the command resent); a second rejection is returned; a call that already
// is the rerun runs once.
TEST_F(ServerBackEndSearchTest, GetSearchCriteriaRerunsARejectedReplyOnce) {
    ScopedAllocators allocators;
    const std::string broken = "* VYNGETSEARCH (\\Recursive) (13 x) UTF-8 SMALLER 5000";
    const std::string good = "* VYNGETSEARCH () (13 7) UTF-8 LARGER 10";
    // Each broken reply ends its connection; the next one logs on and selects the folder again.
    const auto reconnected = [] {
        return Script()
            .ExpectClose()
            .NextConnection()
            .Then(LoginLogonSteps())
            .Then(Exchange("VYNSELECT (13 300 0)", {"* 0 EXISTS"}));
    };
    ScriptedServer server;
    ASSERT_TRUE(server.Start(ConstructionSteps({})
                                 .Then(Exchange("VYNSELECT (13 300 0)", {"* 0 EXISTS"}))
                                 // broken, then good
                                 .Then(Exchange("VYNGETSEARCH", {broken}))
                                 .Then(reconnected())
                                 .Then(Exchange("VYNGETSEARCH", {good}))
                                 // broken twice: returned
                                 .Then(Exchange("VYNGETSEARCH", {broken}))
                                 .Then(reconnected())
                                 .Then(Exchange("VYNGETSEARCH", {broken}))
                                 .Then(reconnected())
                                 // already the rerun: once
                                 .Then(Exchange("VYNGETSEARCH", {broken}))
                                 .ExpectClose()));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    SRestriction* restriction = nullptr;
    ENTRYLIST* folders = nullptr;
    ULONG state = 5;
    ASSERT_EQ(backEnd->GetSearchCriteria(OwnFolder(300), MAPI_UNICODE, &restriction, &folders, &state, false),
              S_OK);
    ASSERT_NE(restriction, nullptr);
    EXPECT_EQ(restriction->res.resProperty.relop, static_cast<ULONG>(RELOP_GT));
    EXPECT_EQ(state, 0u);
    MAPIFreeBuffer(restriction);
    MAPIFreeBuffer(folders);

    restriction = nullptr;
    folders = nullptr;
    EXPECT_EQ(backEnd->GetSearchCriteria(OwnFolder(300), MAPI_UNICODE, &restriction, &folders, &state, false),
              MAPI_E_CORRUPT_DATA);
    EXPECT_EQ(backEnd->GetSearchCriteria(OwnFolder(300), MAPI_UNICODE, &restriction, &folders, &state, true),
              MAPI_E_CORRUPT_DATA);
    EXPECT_EQ(restriction, nullptr);
    EXPECT_EQ(folders, nullptr);
    EXPECT_EQ(backEnd->Release(), 0u);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// A reply cut short by the server (MAPI_E_NETWORK_ERROR from the reader) is rerun on a new
// connection as well.
TEST_F(ServerBackEndSearchTest, GetSearchCriteriaRerunsAReplyCutShort) {
    ScopedAllocators allocators;
    ScriptedServer server;
    ASSERT_TRUE(server.Start(ConstructionSteps({})
                                 .Then(Exchange("VYNSELECT (13 300 0)", {"* 0 EXISTS"}))
                                 .Cmd("VYNGETSEARCH")
                                 .Send("* VYNGETSEARCH () (13 7) UTF-8 LARG")
                                 .Close()
                                 .NextConnection()
                                 .Then(LoginLogonSteps())
                                 .Then(Exchange("VYNSELECT (13 300 0)", {"* 0 EXISTS"}))
                                 .Then(Exchange("VYNGETSEARCH", {"* VYNGETSEARCH () (13 7) UTF-8 LARGER 10"}))
                                 .Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    SRestriction* restriction = nullptr;
    ENTRYLIST* folders = nullptr;
    ULONG state = 5;
    EXPECT_EQ(backEnd->GetSearchCriteria(OwnFolder(300), MAPI_UNICODE, &restriction, &folders, &state, false),
              S_OK);
    ASSERT_NE(restriction, nullptr);
    EXPECT_EQ(restriction->res.resProperty.relop, static_cast<ULONG>(RELOP_GT));
    EXPECT_EQ(restriction->res.resProperty.lpProp->Value.ul, 10u);
    MAPIFreeBuffer(restriction);
    MAPIFreeBuffer(folders);
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// GetTreeValidity as a reader: "none" for 0xFFFFFFFF, else the number.
const testing::Reader kTreeValidity{
    "VYNLIST (13 300) \"\" (TREEVALIDITY)", [](CServerBackEnd* b, std::string* outputs) {
        const ULONG validity = b->GetTreeValidity(OwnFolder(300));
        *outputs = validity == kUnreadable ? "none" : std::to_string(validity);
        return S_OK;
    }};

class TreeValidityTest : public testing::ReaderSuite {};

// Every case twice, whole and then a byte at a time, on one connection: each read stops at its
// completion, so the next command finds the connection at a line boundary; a reply that breaks
// the form is read to its completion too and keeps the connection.
TEST_F(TreeValidityTest, TheReplyIsReadWholeToItsCompletion) {
    const std::string list = "* LIST () \"/\" ";
    const std::string name = "x\r\nA000099 OK (TREEVALIDITY 9)";
    const std::vector<testing::ReaderCase> cases = {
        {"the item", list + "\"Inbox\" (TREEVALIDITY 42)\r\n${tag} OK done\r\n", S_OK, "42"},
        {"among others, any letter case",
         "* LIST (\\HasChildren) \"/\" INBOX (MESSAGES 3 treeValidity 4294967294 UNSEEN 1)\r\n${tag} OK "
         "done\r\n",
         S_OK, "4294967294"},
        {"a name literal holding the word, a line end and a completion",
         list + "{" + std::to_string(name.size()) + "}\r\n" + name +
             " (TREEVALIDITY 7)\r\n${tag} OK done\r\n",
         S_OK, "7"},
        {"a quoted name holding the word",
         list + "\"a (TREEVALIDITY 9) \\\" TREEVALIDITY 8\" (TREEVALIDITY 6)\r\n${tag} OK done\r\n", S_OK,
         "6"},
        {"bare LF, CR and NUL are bytes of the line",
         list + std::string("\"a\nb\rc\0d\" (TREEVALIDITY 5)", 25) + "\r\n${tag} OK done\r\n", S_OK, "5"},
        {"an untagged NO first is read over",
         "* NO [ALERT] slow\r\n" + list + "\"\" (TREEVALIDITY 4)\r\n${tag} OK done\r\n", S_OK, "4"},
        {"the first of two",
         list + "\"\" (TREEVALIDITY 3)\r\n" + list + "\"\" (TREEVALIDITY 8)\r\n${tag} OK done\r\n", S_OK,
         "3"},
        {"refused", "${tag} NO no such folder\r\n", S_OK, "none"},
        {"bad", "${tag} BAD what\r\n", S_OK, "none"},
        {"refused after the item", list + "\"\" (TREEVALIDITY 3)\r\n${tag} NO no\r\n", S_OK, "none"},
        {"denied", "* NO ACL denied\r\n" + list + "\"\" (TREEVALIDITY 3)\r\n${tag} NO no\r\n", S_OK, "none"},
        {"no item", list + "\"Inbox\" (MESSAGES 3)\r\n${tag} OK done\r\n", S_OK, "none"},
        {"a number past 32 bits", list + "\"\" (TREEVALIDITY 4294967296)\r\n${tag} OK done\r\n", S_OK,
         "none"},
        {"a number with a letter", list + "\"\" (TREEVALIDITY 12x)\r\n${tag} OK done\r\n", S_OK, "none"},
        {"no number", list + "\"\" (TREEVALIDITY )\r\n${tag} OK done\r\n", S_OK, "none"},
        {"a longer word", list + "\"\" (XTREEVALIDITY 5)\r\n${tag} OK done\r\n", S_OK, "none"},
        {"another command's completion", "A999999 OK someone else's\r\n${tag} OK done\r\n", S_OK, "none"},
        {"a continuation request", "+ go on\r\n${tag} OK done\r\n", S_OK, "none"},
    };
    Run(kTreeValidity, cases);
}

// A reply the connection does not carry to its completion leaves it out of step, so it is
// dropped; the next request logs on again on a new one and is answered. The store's identifier
// goes with the container's number, as the store's tree validity asks.
TEST_F(TreeValidityTest, AReplyCutShortDropsTheConnection) {
    const char* const command = "VYNLIST (13 300) \"\" (TREEVALIDITY)";
    const auto next = [](Script steps) { return steps.NextConnection().Then(LoginLogonSteps()); };
    Script steps = ConstructionSteps({});
    steps.Cmd(command).Line("* BYE shutting down").Close();
    steps = next(steps);
    steps.Cmd(command).Send("* LIST () \"/\" \"\" (TREEVALIDITY 3").Close();
    steps = next(steps);
    steps.Cmd(command).Send("* LIST () \"/\" {10}\r\nabc").Close();
    steps = next(steps);
    steps.Then(Exchange("VYNLIST (13 2) \"\" (TREEVALIDITY)", {"* LIST () \"/\" \"\" (TREEVALIDITY 11)"}));
    ScriptedServer server;
    ASSERT_TRUE(server.Start(steps.Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    for (const char* broken : {"BYE", "closed inside a line", "closed inside a literal"}) {
        SCOPED_TRACE(broken);
        EXPECT_EQ(backEnd->GetTreeValidity(OwnFolder(300)), kUnreadable);
    }
    StoreEntryId store{};
    store.type = 1;
    store.owner = 13;
    store.objectNumber = 2;
    EXPECT_EQ(backEnd->GetTreeValidity(store), 11u);
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// The new name goes as a literal in modified UTF-7 whichever form it comes in; an 8-bit name is
// text of the ANSI code page, not bytes for the server.
TEST_F(ServerBackEndSearchTest, MoveFolderSendsTheNameInModifiedUtf7) {
    struct Case {
        const char* name;
        ULONG tag;
        std::u16string wide;
        std::string narrow;
        UINT codePage;
        std::string sent;  // empty: nothing is sent
        std::string completion;
        HRESULT expected;
    };
    const std::vector<Case> cases = {
        {"wide", PR_DISPLAY_NAME_W, u"Caf\u00e9 & Bar", "", 1252, "Caf&AOk- &- Bar", "OK renamed", S_OK},
        {"8-bit in 1252", PR_DISPLAY_NAME_A, u"", "Caf\xe9 & Bar", 1252, "Caf&AOk- &- Bar", "OK renamed",
         S_OK},
        {"8-bit in 1251", PR_DISPLAY_NAME_A, u"", "\xc4\xe0", 1251, "&BBQEMA-", "OK renamed", S_OK},
        {"a name there already", PR_DISPLAY_NAME_W, u"Old", "", 1252, "Old", "NO [COLLISION] exists",
         MAPI_E_COLLISION},
        {"refused", PR_DISPLAY_NAME_W, u"Old", "", 1252, "Old", "NO no", SORVAN_E_FAILED_VYNRENAME},
        {"another tag", PR_SUBJECT_W, u"Subject", "", 1252, "", "", E_INVALIDARG},
        {"a hierarchy delimiter", PR_DISPLAY_NAME_A, u"", "a/b", 1252, "", "", E_INVALIDARG},
        {"too long encoded", PR_DISPLAY_NAME_W, std::u16string(600, u'\u00e9'), "", 1252, "", "",
         MAPI_E_STRING_TOO_LONG},
    };
    Script steps = ConstructionSteps({});
    for (const Case& c : cases) {
        if (!c.sent.empty()) {
            steps.Cmd("VYNRENAME (13 300) (14 301) {" + std::to_string(c.sent.size()) + "+}")
                .Expect(c.sent)
                .Line("${tag} " + c.completion);
        }
    }
    ScriptedServer server;
    ASSERT_TRUE(server.Start(steps.Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    StoreEntryId parent = OwnFolder(301);
    parent.owner = 14;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedAnsiCodePage codePage(c.codePage);
        SPropValue name{};
        name.ulPropTag = c.tag;
        if (PROP_TYPE(c.tag) == PT_UNICODE) {
            name.Value.lpszW = const_cast<char16_t*>(c.wide.c_str());
        } else {
            name.Value.lpszA = const_cast<char*>(c.narrow.c_str());
        }
        EXPECT_EQ(backEnd->MoveFolder(name, OwnFolder(300), parent), c.expected);
    }
    SPropValue none{};
    none.ulPropTag = PR_DISPLAY_NAME_W;
    EXPECT_EQ(backEnd->MoveFolder(none, OwnFolder(300), parent), E_INVALIDARG);
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

TEST_F(ServerBackEndSearchTest, SetMessageFlagsSelectsAndStoresTheFlagWords) {
    ScriptedServer server;
    ASSERT_TRUE(server.Start(
        ConstructionSteps({})
            .Then(Exchange("VYNSELECT (13 300 0)", {"* 2 EXISTS"}))
            .Then(Exchange("UID STORE 4,9 +FLAGS.SILENT (\\Seen \\Flagged)", {}))
            .Then(Exchange("UID STORE 1:* -FLAGS.SILENT (\\Deleted)", {}))
            .Then(
                Exchange("UID STORE 4 +FLAGS.SILENT (\\Seen \\Answered \\Flagged \\Deleted \\Draft $MDNSent "
                         "$Completed $Forwarded)",
                         {}))
            .Then(Exchange("UID STORE 9 -FLAGS.SILENT (\\Draft)", {}, "NO read-only"))
            // An empty list sends nothing after the selection.
            .Then(Exchange("VYNSELECT (13 301 0)", {"* 0 EXISTS"}))
            .Then(Exchange("VYNSELECT (13 302 0)", {}, "NO no such folder"))
            .Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    EntryList two;
    two.AddMessage(300, 4);
    two.AddMessage(300, 9);
    EXPECT_EQ(backEnd->SetMessageFlags(OwnFolder(300), two.List(), 1,
                                       CImapStub::kFlagSeen | CImapStub::kFlagFlagged),
              S_OK);
    EXPECT_EQ(backEnd->SetMessageFlags(OwnFolder(300), nullptr, 0, CImapStub::kFlagDeleted), S_OK);
    EntryList first;
    first.AddMessage(300, 4);
    EXPECT_EQ(backEnd->SetMessageFlags(OwnFolder(300), first.List(), 0x100, 0xFF), S_OK);
    EntryList second;
    second.AddMessage(300, 9);
    EXPECT_EQ(backEnd->SetMessageFlags(OwnFolder(300), second.List(), 0, CImapStub::kFlagDraft), E_FAIL);
    EntryList empty;
    EXPECT_EQ(backEnd->SetMessageFlags(OwnFolder(301), empty.List(), 1, CImapStub::kFlagSeen), S_OK);
    EXPECT_EQ(backEnd->SetMessageFlags(OwnFolder(302), nullptr, 1, CImapStub::kFlagSeen),
              SORVAN_E_FAILED_VYNSELECT);
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// The prepared commands after the selection, their UIDs in reply order; the neighbour request
// built from the sort and criteria buffers.
TEST_F(ServerBackEndSearchTest, SearchSortAndNeighbourSendThePreparedCriteria) {
    ScriptedServer server;
    ASSERT_TRUE(server.Start(
        ConstructionSteps({})
            .Then(Exchange("VYNSELECT (13 300 0)", {"* 3 EXISTS"}))
            .Then(Exchange("UID SEARCH UNSEEN", {"* SEARCH 9 4"}))
            .Then(Exchange("UID SORT (DATE) UTF-8 ALL", {"* SORT 4 9 12"}))
            .Then(Exchange("UID SORT (REVERSE DATE) UTF-8 NEIGHBOR 42 UID 1:*", {"* SORT 41 43"}))
            .Then(Exchange("UID SORT (REVERSE DATE) UTF-8 NEIGHBOR 42 UNSEEN UID 1:*", {"* SORT 43"}))
            .Then(Exchange("UID SEARCH DELETED", {}, "NO too busy"))
            .Then(Exchange("VYNSELECT (13 301 0)", {}, "NO no such folder"))
            .Then(Exchange("VYNSELECT (13 302 0)", {"* 2147483647 EXISTS"}))
            .Then(Exchange("UID SEARCH DELETED", {"* SEARCH 7"}))
            .Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    UidArray uids;
    uids.Add(77);
    CommandBuffer command;
    Prepare(&command, " UID SEARCH UNSEEN\r\n");
    EXPECT_EQ(backEnd->Search(OwnFolder(300), command, &uids), S_OK);
    EXPECT_EQ(uids.Stored(), (std::vector<std::uint32_t>{9, 4}));
    Prepare(&command, " UID SORT (DATE) UTF-8 ALL\r\n");
    EXPECT_EQ(backEnd->SearchOrSort(OwnFolder(300), command, &uids), S_OK);
    EXPECT_EQ(uids.Stored(), (std::vector<std::uint32_t>{4, 9, 12}));

    CommandBuffer sort;
    CommandBuffer criteria;
    Prepare(&sort, " UID SORT (REVERSE DATE)");
    EXPECT_EQ(backEnd->GetSortNeighbour(OwnFolder(300), sort, criteria, 42, &uids), S_OK);
    EXPECT_EQ(uids.Stored(), (std::vector<std::uint32_t>{41, 43}));
    Prepare(&criteria, "UNSEEN");
    EXPECT_EQ(backEnd->GetSortNeighbour(OwnFolder(300), sort, criteria, 42, &uids), S_OK);
    EXPECT_EQ(uids.Stored(), (std::vector<std::uint32_t>{43}));
    CommandBuffer noSort;
    EXPECT_EQ(backEnd->GetSortNeighbour(OwnFolder(300), noSort, criteria, 42, &uids), E_INVALIDARG);

    // A refused search empties the array; a failed selection leaves it and sends nothing more.
    Prepare(&command, " UID SEARCH DELETED\r\n");
    EXPECT_EQ(backEnd->Search(OwnFolder(300), command, &uids), SORVAN_E_FAILED_VYNSORTSEARCH);
    EXPECT_TRUE(uids.Empty());
    uids.Add(5);
    EXPECT_EQ(backEnd->Search(OwnFolder(301), command, &uids), SORVAN_E_FAILED_VYNSELECT);
    EXPECT_EQ(uids.Stored(), (std::vector<std::uint32_t>{5}));
    EXPECT_EQ(backEnd->Search(OwnFolder(300), command, nullptr), E_INVALIDARG);
    // The message count the server claims presizes the array only up to a bound.
    UidArray few;
    EXPECT_EQ(backEnd->Search(OwnFolder(302), command, &few), S_OK);
    EXPECT_EQ(few.Stored(), (std::vector<std::uint32_t>{7}));
    EXPECT_LE(few.Stored().capacity(), 65536u);
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// The Message-ID look-up selects the folder and sends the identifier as one string argument;
// of several hits the highest UID wins, whatever order the server lists them in; no hit is
// MAPI_E_NOT_FOUND; a refusal is the search's failure; bad arguments send nothing.
TEST_F(ServerBackEndSearchTest, MessageIdLookUpTakesTheHighestHit) {
    ScriptedServer server;
    ASSERT_TRUE(server.Start(
        ConstructionSteps({})
            .Then(Exchange("VYNSELECT (13 300 0)", {"* 3 EXISTS"}))
            .Then(Exchange("UID SEARCH HEADER Message-ID \"<1.2@example.com>\"", {"* SEARCH 9 41 12"}))
            .Then(Exchange("UID SEARCH HEADER Message-ID \"<gone@example.com>\"", {"* SEARCH"}))
            .Then(Exchange("UID SEARCH HEADER Message-ID \"<busy@example.com>\"", {}, "NO too busy"))
            .Then(Exchange("VYNSELECT (13 301 0)", {}, "NO no such folder"))
            .Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    ULONG uid = 77;
    EXPECT_EQ(backEnd->FindMessageById(OwnFolder(300), "<1.2@example.com>", &uid), S_OK);
    EXPECT_EQ(uid, 41u);
    uid = 77;
    EXPECT_EQ(backEnd->FindMessageById(OwnFolder(300), "<gone@example.com>", &uid), MAPI_E_NOT_FOUND);
    EXPECT_EQ(uid, 0u);
    EXPECT_EQ(backEnd->FindMessageById(OwnFolder(300), "<busy@example.com>", &uid),
              SORVAN_E_FAILED_VYNSORTSEARCH);
    EXPECT_EQ(uid, 0u);
    EXPECT_EQ(backEnd->FindMessageById(OwnFolder(301), "<1.2@example.com>", &uid), SORVAN_E_FAILED_VYNSELECT);
    EXPECT_EQ(backEnd->FindMessageById(OwnFolder(300), "", &uid), E_INVALIDARG);
    EXPECT_EQ(backEnd->FindMessageById(OwnFolder(300), nullptr, &uid), E_INVALIDARG);
    EXPECT_EQ(backEnd->FindMessageById(OwnFolder(300), "<1.2@example.com>", nullptr), E_INVALIDARG);
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// The server's record of submissions is asked by Message-ID, no folder selected: any number in
// the reply says the server took such a message; none is MAPI_E_NOT_FOUND; a refusal is the
// command's failure; no identifier sends nothing.
TEST_F(ServerBackEndSearchTest, SubmissionLookUpAsksTheServersRecord) {
    ScriptedServer server;
    ASSERT_TRUE(server.Start(ConstructionSteps({})
                                 .Then(Exchange("VYNSUBMITTED \"<1.2@example.com>\"", {"* VYNSUBMITTED 4 9"}))
                                 .Then(Exchange("VYNSUBMITTED \"<gone@example.com>\"", {"* VYNSUBMITTED"}))
                                 .Then(Exchange("VYNSUBMITTED \"<busy@example.com>\"", {}, "NO too busy"))
                                 .Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    EXPECT_EQ(backEnd->FindSubmission("<1.2@example.com>"), S_OK);
    EXPECT_EQ(backEnd->FindSubmission("<gone@example.com>"), MAPI_E_NOT_FOUND);
    EXPECT_EQ(backEnd->FindSubmission("<busy@example.com>"), E_FAIL);
    EXPECT_EQ(backEnd->FindSubmission(""), E_INVALIDARG);
    EXPECT_EQ(backEnd->FindSubmission(nullptr), E_INVALIDARG);
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// Against the stateful mailbox server: messages stored by SaveMessage are found again by their
// identifiers, the later of two copies of one identifier wins, an identifier nobody stored is not
// found, and hostile identifiers (a quote, CR LF with a command after it, 8-bit, NUL-free but
// long) find nothing and leave the session working.
TEST_F(ServerBackEndSearchTest, MessageIdLookUpAgainstTheMailboxServer) {
    win32::test::TemporaryDirectory directory;
    testing::MailboxPeer peer;
    CServerBackEnd* backEnd = OpenOnMailboxServer(directory, "2", &peer);
    if (backEnd == nullptr) {
        GTEST_SKIP() << skipReason_;
    }
    const StoreEntryId inbox = UserFolder(context_.SessionFolderId(12));
    const auto save = [&](const std::string& id, const std::string& subject) {
        const std::string text = "Message-ID: " + id + "\r\nSubject: " + subject + "\r\n\r\nbody\r\n";
        IStream* stream = mapi::test::MemoryStreamOf(text);
        ULONG uid = 0;
        ULONG size = 0;
        EXPECT_EQ(backEnd->SaveMessage(inbox, &uid, stream, &size, 0, nullptr), S_OK) << subject;
        stream->Release();
        return uid;
    };
    const ULONG first = save("<one.1@example.com>", "one");
    const ULONG second = save("<two.2@example.com>", "two");
    const ULONG again = save("<one.1@example.com>", "one again");
    ASSERT_NE(first, 0u);
    ASSERT_GT(again, first);
    ULONG uid = 0;
    EXPECT_EQ(backEnd->FindMessageById(inbox, "<two.2@example.com>", &uid), S_OK);
    EXPECT_EQ(uid, second);
    EXPECT_EQ(backEnd->FindMessageById(inbox, "<one.1@example.com>", &uid), S_OK);
    EXPECT_EQ(uid, again);
    for (const char* hostile : {"<never@example.com>", "<a\"b@c> OR ALL", "<x@y>\r\nA999 LOGOUT",
                                "<caf\xc3\xa9@example.com>", "\\"}) {
        SCOPED_TRACE(hostile);
        EXPECT_EQ(backEnd->FindMessageById(inbox, hostile, &uid), MAPI_E_NOT_FOUND);
    }
    const std::string longId = "<" + std::string(8000, 'z') + "@example.com>";
    EXPECT_EQ(backEnd->FindMessageById(inbox, longId.c_str(), &uid), MAPI_E_NOT_FOUND);
    // The session still answers.
    EXPECT_EQ(backEnd->FindMessageById(inbox, "<two.2@example.com>", &uid), S_OK);
    EXPECT_EQ(uid, second);
    EXPECT_EQ(backEnd->Logout(), S_OK);
    EXPECT_EQ(backEnd->Release(), 0u);
}

// Against the stateful mailbox server, which keeps what each command changes: flags set and
// cleared on the seeded Inbox are what its searches find; a folder renamed to an 8-bit name
// holds the very name that the same text in UTF-16 asks for (the server refuses a name that is
// not UTF-8, as the raw ANSI bytes would be), and the tree's validity follows the renames.
TEST_F(ServerBackEndSearchTest, FlagsSearchesAndMovesAgainstTheMailboxServer) {
    win32::test::TemporaryDirectory directory;
    testing::MailboxPeer peer;
    CServerBackEnd* backEnd = OpenOnMailboxServer(directory, "4", &peer);
    if (backEnd == nullptr) {
        GTEST_SKIP() << skipReason_;
    }
    const auto folder = [this](std::uint32_t number) { return UserFolder(number); };
    const StoreEntryId inbox = folder(context_.SessionFolderId(12));
    const auto search = [&](const char* keys) {
        CommandBuffer command;
        Prepare(&command, keys);
        UidArray uids;
        EXPECT_EQ(backEnd->Search(inbox, command, &uids), S_OK) << keys;
        return uids.Stored();
    };
    const std::vector<std::uint32_t> all = search(" UID SEARCH ALL\r\n");
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(
        backEnd->SetMessageFlags(inbox, nullptr, 0, CImapStub::kFlagFlagged | CImapStub::kFlagCompleted),
        S_OK);
    EXPECT_TRUE(search(" UID SEARCH FLAGGED\r\n").empty());
    EntryList two;
    two.AddMessage(inbox.objectNumber, all[1]);
    two.AddMessage(inbox.objectNumber, all[3]);
    EXPECT_EQ(
        backEnd->SetMessageFlags(inbox, two.List(), 1, CImapStub::kFlagFlagged | CImapStub::kFlagCompleted),
        S_OK);
    EXPECT_EQ(search(" UID SEARCH FLAGGED\r\n"), (std::vector<std::uint32_t>{all[1], all[3]}));
    EXPECT_EQ(search(" UID SEARCH KEYWORD $Completed\r\n"), (std::vector<std::uint32_t>{all[1], all[3]}));
    EXPECT_EQ(search(" UID SEARCH UNFLAGGED\r\n"), (std::vector<std::uint32_t>{all[0], all[2]}));

    // The tree's validity, read as the store reads it (its identifier with the container's
    // number), changes with the rename and comes back when the name does.
    ScopedAnsiCodePage codePage(1252);
    const StoreEntryId top = folder(context_.Identifier(ProfileId::kContainer));
    StoreEntryId store = top;
    store.type = 1;
    const ULONG before = backEnd->GetTreeValidity(store);
    EXPECT_NE(before, kUnreadable);
    const StoreEntryId notes = folder(context_.SessionFolderId(9));
    SPropValue narrow{};
    narrow.ulPropTag = PR_DISPLAY_NAME_A;
    narrow.Value.lpszA = const_cast<char*>("Caf\xe9 & Bar");
    EXPECT_EQ(backEnd->MoveFolder(narrow, notes, top), S_OK);
    const ULONG renamed = backEnd->GetTreeValidity(store);
    EXPECT_NE(renamed, kUnreadable);
    EXPECT_NE(renamed, before);
    SPropValue wide{};
    wide.ulPropTag = PR_DISPLAY_NAME_W;
    wide.Value.lpszW = const_cast<char16_t*>(u"Caf\u00e9 & Bar");
    EXPECT_EQ(backEnd->MoveFolder(wide, folder(context_.SessionFolderId(10)), top), MAPI_E_COLLISION);
    EXPECT_EQ(backEnd->GetTreeValidity(store), renamed);
    wide.Value.lpszW = const_cast<char16_t*>(u"Notes");
    EXPECT_EQ(backEnd->MoveFolder(wide, notes, top), S_OK);
    EXPECT_EQ(backEnd->GetTreeValidity(store), before);
    EXPECT_EQ(backEnd->Logout(), S_OK);
    EXPECT_EQ(backEnd->Release(), 0u);
}

}  // namespace
}  // namespace sorvan
