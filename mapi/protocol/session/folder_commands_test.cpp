// The folder, sharing and rights commands against the scripted server: the bytes of every
// command, the replies they map, and hostile texts that must stay arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/base/testing/scripted_server.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/protocol/session/session_test_support.h"
#include "platform/mapi/mapi_errors.h"

namespace sorvan {
namespace {

using testing::CommandCase;
using testing::Folder;
using testing::kBytes;
using testing::Script;
using testing::ScriptedServer;

// The own root of the profile below: user 3, root folder 10, container 99.
const StoreEntryId kRoot = Folder(3, 10);
// Belongs to user 7, not to the profile's user 3, so commands on it spell the pair out as (7 44),
// where the own root is written as () in the create and list commands.
const StoreEntryId kFolder = Folder(7, 44);

// Gives each test a fresh profile whose identity fits kRoot. The stub decides between the empty
// pair and a numbered one from this identity, so the two have to change together.
class FolderCommandsTest : public ::testing::Test {
protected:
    // User 3 and root folder 10 are what make Folder(3, 10) the own root. With other values here,
    // VYNCREATE () and VYNLIST () would no longer be the expected texts for kRoot.
    void SetUp() override {
        context_.SetIdentifier(ProfileId::kUser, 3);
        // Shows up in the rename below the own root: the target kRoot is sent as (3 99), the
        // container id, and neither as (3 10) nor as ().
        context_.SetIdentifier(ProfileId::kContainer, 99);
        context_.SetRootFolderId(10);
    }

    // The cases of one test run against the same context, so a value that one case left in it
    // would be seen by the cases after it.
    void RunCases(const std::vector<CommandCase>& cases) { testing::RunCommandCases(&context_, cases); }

    // The stubs hold its address. As a fixture member it outlives the stubs created inside a test
    // body.
    ProfileContext context_;
};

// Compares what is sent for ordinary arguments. A name goes as a literal whose count is its length
// in bytes: "Projects" gives {8+}, and "Old Stuff" gives {9+} with its blank counted. The plus
// sign marks a literal that is sent without waiting for the server to ask for it.
TEST_F(FolderCommandsTest, CommandTexts) {
    // Captured by reference in the two create cases, so it has to live until RunCases returns. Its
    // value is not checked here; the reply tests below do that.
    std::uint32_t id = 0;
    // Flags map to text as follows. DeleteItems: 0 gives \Delete, 0x4 gives \Empty \Associated,
    // and 0x6, with bit 0x2 added, drops \Associated. ListFolders: 0x40000000 lists one level with
    // "%", while 0x1 lists any depth with "*" and asks for PROPS 1024; ListFolder asks for 32768
    // instead. Null and empty differ: GetAcl with "" asks for every entry, with null it sends
    // nothing and returns S_FALSE. SetAcl with null rights leaves out the identifier as well.
    const std::vector<CommandCase> cases = {
        {"create below the own root",
         [&](CImapStub& s) { return s.CreateFolder(kRoot, "Projects", 1, &id); },
         {"VYNCREATE () () {8+}", "Projects"},
         SORVAN_E_FAILED_VYNCREATE,
         true},
        {"create a search folder",
         [&](CImapStub& s) { return s.CreateFolder(kFolder, "Found", 2, &id); },
         {"VYNCREATE (7 44) (\\MapiSearch) {5+}", "Found"},
         SORVAN_E_FAILED_VYNCREATE,
         true},
        {"delete",
         [](CImapStub& s) { return s.DeleteItems(kFolder, 0); },
         {"VYNDELETE (7 44) (\\Delete)"},
         S_OK,
         true},
        {"empty",
         [](CImapStub& s) { return s.DeleteItems(kFolder, 0x4); },
         {"VYNDELETE (7 44) (\\Empty \\Associated)"},
         S_OK,
         true},
        {"empty, not associated",
         [](CImapStub& s) { return s.DeleteItems(kFolder, 0x6); },
         {"VYNDELETE (7 44) (\\Empty)"},
         S_OK,
         true},
        {"rename below the own root: the container id",
         [](CImapStub& s) { return s.RenameFolder(kFolder, "Old Stuff", kRoot); },
         {"VYNRENAME (7 44) (3 99) {9+}", "Old Stuff"},
         S_OK,
         true},
        {"rename below a folder",
         [](CImapStub& s) { return s.RenameFolder(kFolder, "X", Folder(7, 5)); },
         {"VYNRENAME (7 44) (7 5) {1+}", "X"},
         S_OK,
         true},
        {"list one folder",
         [](CImapStub& s) { return s.ListFolder(kFolder, false, false); },
         {"VYNLIST (7 44) \"\" (MESSAGES UNSEEN AMESSAGES MYRIGHTS SYNCKEY FUSERID FUID FPARENTUSERID "
          "FPARENTUID FTYPE)"}},
        {"list one folder with properties at any depth",
         [](CImapStub& s) { return s.ListFolder(kFolder, true, true); },
         {"VYNLIST (7 44) \"*\" (MESSAGES UNSEEN AMESSAGES MYRIGHTS SYNCKEY FUSERID FUID FPARENTUSERID "
          "FPARENTUID FTYPE PROPS 32768 ())"}},
        {"list below the own root",
         [](CImapStub& s) { return s.ListFolders(kRoot, 0x40000000); },
         {"VYNLIST () \"%\" (MESSAGES UNSEEN AMESSAGES MYRIGHTS SYNCKEY FUSERID FUID FPARENTUSERID "
          "FPARENTUID FTYPE)"}},
        {"list all below a folder with properties",
         [](CImapStub& s) { return s.ListFolders(kFolder, 0x1); },
         {"VYNLIST (7 44) \"*\" (MESSAGES UNSEEN AMESSAGES MYRIGHTS SYNCKEY FUSERID FUID FPARENTUSERID "
          "FPARENTUID FTYPE PROPS 1024 ())"}},
        {"folder ids",
         [](CImapStub& s) { return s.ListFolderIds(kFolder); },
         {"VYNLIST (7 44) \"%\" (FUSERID FUID)"}},
        {"container class",
         [](CImapStub& s) { return s.SetFolderType(kFolder, "IPF.Note"); },
         {"VYNSETTYPE (7 44) IPF.Note"},
         S_OK,
         true},
        {"stop search",
         [](CImapStub& s) { return s.StopSearch(kFolder); },
         {"VYNSTOPSEARCH (7 44)"},
         S_OK,
         true},
        {"get search", [](CImapStub& s) { return s.GetSearch(); }, {"VYNGETSEARCH"}},
        {"shares",
         [](CImapStub& s) { return s.ListShares("bob@example.com"); },
         {"VYNLISTSHARES bob@example.com"}},
        {"subscribe",
         [](CImapStub& s) { return s.Subscribe("bob", "Inbox/Work"); },
         {"VYNSUBSCRIBE bob Inbox/Work"}},
        {"unsubscribe", [](CImapStub& s) { return s.Unsubscribe(kFolder); }, {"VYNUNSUBSCRIBE (7 44)"}},
        {"delete acl",
         [](CImapStub& s) { return s.DeleteAcl(kFolder, "anyone"); },
         {"VYNDELETEACL (7 44) anyone"}},
        {"set acl",
         [](CImapStub& s) { return s.SetAcl(kFolder, true, "bob", "lrs"); },
         {"VYNSETACL (7 44) (\\Recursive) bob lrs"}},
        {"set acl without rights",
         [](CImapStub& s) { return s.SetAcl(kFolder, false, "bob", nullptr); },
         {"VYNSETACL (7 44) ()"}},
        {"get acl of all", [](CImapStub& s) { return s.GetAcl(kFolder, ""); }, {"VYNGETACL (7 44)"}},
        {"get acl of one", [](CImapStub& s) { return s.GetAcl(kFolder, "bob"); }, {"VYNGETACL (7 44) bob"}},
        {"get acl of none: nothing sent",
         [](CImapStub& s) { return s.GetAcl(kFolder, nullptr); },
         {},
         S_FALSE},
        {"my rights", [](CImapStub& s) { return s.MyRightsAcl(kFolder); }, {"VYNMYRIGHTSACL (7 44)"}},
    };
    RunCases(cases);
}

// Texts that are no atoms go quoted, or as literals when a byte needs one: a blank never splits
// an argument, CR LF never starts a command.
TEST_F(FolderCommandsTest, HostileTextsStayOneArgument) {
    // Serves as both the argument and the expected line, so the two cannot drift apart.
    // CreateFolder takes 600 bytes; the refusals below use 2030 bytes for a create and 1000 for a
    // rename.
    const std::string longName(600, 'n');
    // A blank, a parenthesis, an asterisk or an empty text leads to quotes; a quote, CR or LF
    // leads to a literal. The count includes the line end: "IPF", CR LF and "A000099 DELETE INBOX"
    // are 3 + 2 + 20 = 25 bytes, so the server reads the second line as data. The rights "l\nr"
    // hold a bare LF, which ends no line, so they are expected as bytes, and the empty entry after
    // them is the command's own line end. An empty class is sent as "", but an empty folder name
    // is refused.
    const std::vector<CommandCase> cases = {
        {"class with a blank",
         [](CImapStub& s) { return s.SetFolderType(kFolder, "IPF.Note X"); },
         {"VYNSETTYPE (7 44) \"IPF.Note X\""},
         S_OK,
         true},
        {"class starting a command",
         [](CImapStub& s) { return s.SetFolderType(kFolder, "IPF\r\nA000099 DELETE INBOX"); },
         {"VYNSETTYPE (7 44) {25+}", "IPF", "A000099 DELETE INBOX"},
         S_OK,
         true},
        {"empty class",
         [](CImapStub& s) { return s.SetFolderType(kFolder, ""); },
         {"VYNSETTYPE (7 44) \"\""},
         S_OK,
         true},
        {"user and folder",
         [](CImapStub& s) { return s.Subscribe("bob smith", "Inbox\r\nX LOGOUT"); },
         {"VYNSUBSCRIBE \"bob smith\" {15+}", "Inbox", "X LOGOUT"}},
        {"share of a user with a quote",
         [](CImapStub& s) { return s.ListShares("a\"b"); },
         {"VYNLISTSHARES {3+}", "a\"b"}},
        {"acl identifier with a parenthesis",
         [](CImapStub& s) { return s.DeleteAcl(kFolder, "x) (y"); },
         {"VYNDELETEACL (7 44) \"x) (y\""}},
        {"acl identifier and rights",
         [](CImapStub& s) { return s.SetAcl(kFolder, false, "a b", "l\nr"); },
         {"VYNSETACL (7 44) () \"a b\" {3+}", kBytes + "l\nr", ""}},
        {"get acl of a hostile identifier",
         [](CImapStub& s) { return s.GetAcl(kFolder, "*"); },
         {"VYNGETACL (7 44) \"*\""}},
        // The real length: a name of 600 bytes is announced as 600, never as 0.
        {"600-byte folder name",
         [&](CImapStub& s) { return s.CreateFolder(kFolder, longName, 1, nullptr); },
         {"VYNCREATE (7 44) () {600+}", longName},
         SORVAN_E_FAILED_VYNCREATE,
         true},
        {"name with CR LF",
         [](CImapStub& s) { return s.RenameFolder(kFolder, "a\r\nB LOGOUT", Folder(7, 5)); },
         {"VYNRENAME (7 44) (7 5) {11+}", "a", "B LOGOUT"},
         S_OK,
         true},
        // Refused without sending: too long for the buffer, or no folder name.
        {"class too long",
         [](CImapStub& s) { return s.SetFolderType(kFolder, std::string(1000, 'c')); },
         {},
         E_INVALIDARG},
        {"name too long",
         [](CImapStub& s) { return s.CreateFolder(kFolder, std::string(2030, 'n'), 1, nullptr); },
         {},
         E_INVALIDARG},
        {"rename too long",
         [](CImapStub& s) { return s.RenameFolder(kFolder, std::string(1000, 'n'), kRoot); },
         {},
         E_INVALIDARG},
        {"invalid name",
         [](CImapStub& s) { return s.CreateFolder(kFolder, "a/b", 1, nullptr); },
         {},
         E_INVALIDARG},
        {"empty name", [](CImapStub& s) { return s.RenameFolder(kFolder, "", kRoot); }, {}, E_INVALIDARG},
    };
    RunCases(cases);
}

// One scripted reply and what the call must make of it. Renames and deletes use the same type, but
// their id is not read.
struct CreateReply {
    const char* name;
    // May hold several lines; ${tag} stands for the tag of the command being answered.
    std::string reply;
    HRESULT expected;
    // What the caller's variable holds after the call. 7 is the value the loop puts there
    // beforehand, so it means that the call left the variable alone.
    std::uint32_t id;
};

// Runs every reply over a single connection, so a reply that was not read to its end would also
// upset the cases after it.
TEST_F(FolderCommandsTest, CreateAndRenameRepliesAreMapped) {
    // The number in brackets decides. With OK it is the new folder's id, and OK without it is a
    // failure. With NO it means that the folder exists and gives that folder's id, whether or not
    // the word COLLISION follows; [COLLISION] without a number is a plain refusal. BAD fails even
    // with a number. 4294967296 is one more than 32 bits can hold and must fail, not wrap to 0.
    const std::vector<CreateReply> creates = {
        {"created", "${tag} OK [312] created\r\n", S_OK, 312},
        {"after an untagged line", "* 1 RECENT\r\n${tag} OK [313] created\r\n", S_OK, 313},
        {"no id", "${tag} OK created\r\n", SORVAN_E_FAILED_VYNCREATE, 7},
        {"exists", "${tag} NO [312] exists\r\n", MAPI_E_COLLISION, 312},
        {"exists, with the word", "${tag} NO [314] COLLISION\r\n", MAPI_E_COLLISION, 314},
        {"refused", "${tag} NO no room\r\n", SORVAN_E_FAILED_VYNCREATE, 7},
        {"collision without an id", "${tag} NO [COLLISION]\r\n", SORVAN_E_FAILED_VYNCREATE, 7},
        {"bad", "${tag} BAD [5] syntax\r\n", SORVAN_E_FAILED_VYNCREATE, 7},
        {"id past 32 bits", "${tag} OK [4294967296] created\r\n", SORVAN_E_FAILED_VYNCREATE, 7},
    };
    // A rename has no id to go by, so here the word COLLISION in a NO reply makes the difference,
    // unlike for a create.
    const std::vector<CreateReply> renames = {
        {"renamed", "${tag} OK done\r\n", S_OK, 0},
        {"collision", "${tag} NO [COLLISION] exists\r\n", MAPI_E_COLLISION, 0},
        {"refused", "${tag} NO no\r\n", SORVAN_E_FAILED_VYNRENAME, 0},
        {"bad", "${tag} BAD no\r\n", SORVAN_E_FAILED_VYNRENAME, 0},
    };
    const std::vector<CreateReply> deletes = {
        {"deleted", "${tag} OK done\r\n", S_OK, 0},
        {"refused", "${tag} NO no\r\n", SORVAN_E_FAILED_VYNDELETE, 0},
    };
    // The server plays these entries in order. The calls further down must follow the same
    // sequence: creates, renames, deletes, then the lost connection.
    Script script;
    for (const CreateReply& c : creates) {
        // The server reads the one byte of "P" straight after the command line and sends no
        // continuation in between.
        script.Cmd("VYNCREATE () () {1+}").Expect("P").Send(c.reply);
    }
    for (const CreateReply& c : renames) {
        script.Cmd("VYNRENAME (7 44) (7 5) {1+}").Expect("P").Send(c.reply);
    }
    for (const CreateReply& c : deletes) {
        // No name follows a delete, so the reply comes directly after the command line.
        script.Cmd("VYNDELETE (7 44) (\\Delete)").Send(c.reply);
    }
    // A connection lost before the completion stays a lost connection.
    script.Cmd("VYNCREATE () () {1+}").Expect("P").Send("* 1 RECENT\r\n").Close();
    // Declared before the stub, so that the stub is destroyed first and the server is still there
    // when its connection goes.
    ScriptedServer server;
    ASSERT_TRUE(server.Start(script));
    CImapStub stub(&context_);
    // The third argument is the TLS setting. No logon follows: the folder commands are sent on the
    // bare connection.
    ASSERT_EQ(stub.ConnectToServer(u"127.0.0.1", server.Port(), 0), S_OK);
    for (const CreateReply& c : creates) {
        SCOPED_TRACE(c.name);
        // No reply above carries a 7, so a stray write shows: the [5] of the BAD reply would leave
        // 5, and the oversized id cut to 32 bits would leave 0.
        std::uint32_t id = 7;
        EXPECT_EQ(stub.CreateFolder(kRoot, "P", 1, &id), c.expected);
        // Checked after failures too, since a collision returns an error and still hands over the
        // id of the existing folder.
        EXPECT_EQ(id, c.id);
    }
    for (const CreateReply& c : renames) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stub.RenameFolder(kFolder, "P", Folder(7, 5)), c.expected);
    }
    for (const CreateReply& c : deletes) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stub.DeleteItems(kFolder, 0), c.expected);
    }
    // Has to be the last call, because the server closes the connection here. The untagged line
    // before the close must not pass for a completion, and the result must not be
    // SORVAN_E_FAILED_VYNCREATE. The id pointer may be null.
    EXPECT_EQ(stub.CreateFolder(kRoot, "P", 1, nullptr), HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE));
    // Catches what the results above cannot show, such as a command whose bytes differ from the
    // script.
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// The server's completion decides, whatever it sends right after it: the created folder is
// reported with its id, and the update that followed is left for the next read.
TEST_F(FolderCommandsTest, CreatedFolderKeepsItsIdWhenAnUpdateFollowsTheCompletion) {
    ScriptedServer server;
    // Completion and update go out in one send, so the client can receive both in a single read.
    // ExpectClose then has the server wait for the client to hang up.
    ASSERT_TRUE(server.Start(
        Script().Cmd("VYNCREATE () () {1+}").Expect("P").Send("${tag} OK [42] created\r\n* 1 EXISTS\r\n").ExpectClose()));
    CImapStub stub(&context_);
    ASSERT_EQ(stub.ConnectToServer(u"127.0.0.1", server.Port(), 0), S_OK);
    std::uint32_t id = 7;
    EXPECT_EQ(stub.CreateFolder(kRoot, "P", 1, &id), S_OK);
    EXPECT_EQ(id, 42u);
    // The extra line must not be taken for a broken exchange that costs the session its
    // connection.
    EXPECT_TRUE(stub.IsConnected());
    // Comes before Wait, because the script ends only when the client closes the connection.
    stub.Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

}  // namespace
}  // namespace sorvan
