// The folder listing against the scripted server: names in every wire form, the ids of each
// folder, the decorated names of other owners' folders, and hostile or cut replies.
#include "mapi/protocol/reply/list_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/testing/scripted_server.h"
#include "lib/base/testing/server_script.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/values/folder_name_utf7.h"

namespace sorvan {
namespace {

using testing::Script;
using testing::ScriptedServer;

constexpr char kListCommand[] = "VYNLIST (0 0) \"*\" (MESSAGES UNSEEN FUID FUSERID FTYPE)";

struct ListCase {
    const char* name;
    std::string reply;        // ${tag} is the command's tag
    HRESULT result;
    ListFolderIdMap folders;  // the map after the run
    bool complete = true;     // the session stays connected (the reply was read to its end)
    bool cut = false;         // the server closes after the reply
};

// A LIST line of a folder named by `name` (as it goes on the wire) with its ids and type.
std::string Folder(const std::string& name, std::uint32_t owner, std::uint32_t folder,
                   const char* type = "NORMAL", const char* flags = "\\HasNoChildren") {
    return std::string("* LIST (") + flags + ") \"/\" " + name + " (MESSAGES 3 UNSEEN 1 FUID " +
           std::to_string(folder) + " FUSERID " + std::to_string(owner) + " FTYPE " + type + ")\r\n";
}

void RunCases(const std::vector<ListCase>& cases, ProfileContext* context) {
    Script script;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (i > 0) {
            script.NextConnection();
        }
        script.Cmd(kListCommand).Send(cases[i].reply);
        if (cases[i].cut) {
            script.Close();
        } else {
            script.ExpectClose();
        }
    }
    ScriptedServer server;
    ASSERT_TRUE(server.Start(script));
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        CImapStub stub(nullptr);
        ASSERT_EQ(stub.ConnectToServer(u"127.0.0.1", server.Port(), 0), S_OK);
        ASSERT_EQ(stub.SendCommand(std::string(stub.NextTag(1)) + " " + kListCommand + "\r\n", false), S_OK);
        ListFolderIdMap map{{u"stale", {9, 9}}};
        HRESULT result;
        {
            CListParser parser(stub.CurrentStream(), stub.Tag(), context, &stub);
            result = parser.ParseFolderIds(&map);
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(map, c.folders);
        EXPECT_EQ(stub.IsConnected(), c.complete);
        stub.Disconnect();
    }
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

TEST(ListParserTest, FolderIdsOfEveryNameForm) {
    const std::string longName(3000, 'x');
    const std::string literalName = "Archive/" + longName;
    RunCases(
        {
            {"quoted, atom, literal and escaped names; trailing delimiter",
             Folder("INBOX", 1, 10, "NORMAL", "\\HasChildren") + Folder("\"INBOX/Sent Items\"", 1, 11) +
                 Folder("{9}\r\nINBOX/New", 1, 12) + Folder("\"a\\\"b\\\\c/\"", 1, 13) + "${tag} OK done\r\n",
             S_OK,
             {{u"INBOX", {1, 10}}, {u"Sent Items", {1, 11}}, {u"New", {1, 12}}, {u"a\"b\\c", {1, 13}}}},
            {"modified UTF-7 decoded, non-BMP included",
             Folder("\"INBOX/&AOk-t&AOk-\"", 1, 20) + Folder("\"&2D3eAA-\"", 1, 21) + "${tag} OK done\r\n",
             S_OK,
             {{u"\u00e9t\u00e9", {1, 20}}, {u"\U0001F600", {1, 21}}}},
            {"a literal name past the wire bound is read whole and cut",
             Folder("{" + std::to_string(literalName.size()) + "}\r\n" + literalName, 1, 30) +
                 "${tag} OK done\r\n",
             S_OK,
             {{std::u16string(CListParser::kNameLimit - 1, u'x'), {1, 30}}}},
            {"no folder", "${tag} OK done\r\n", SORVAN_E_FAILED_VYNLIST, {}},
            {"own NO", Folder("INBOX", 1, 10) + "${tag} NO refused\r\n", SORVAN_E_FAILED_VYNLIST,
             {{u"INBOX", {1, 10}}}},
            {"own BAD", "${tag} BAD what\r\n", SORVAN_E_FAILED_VYNLIST, {}},
            // Another command's completion ends nothing, whatever its status: the listing goes on
            // and the reply is read to its end.
            {"BAD, NO and OK of another tag",
             Folder("A", 1, 1) + "A999999 BAD stray\r\n" + Folder("B", 1, 2) + "A999998 NO stray\r\n" +
                 Folder("C", 1, 3) + "A999997 OK stray\r\n" + "${tag} OK done\r\n",
             S_OK,
             {{u"A", {1, 1}}, {u"B", {1, 2}}, {u"C", {1, 3}}}},
            {"status lines between folders", "* 3 EXISTS\r\n* OK [ALERT] hi\r\n" + Folder("A", 1, 1) +
                                                 "${tag} OK done\r\n",
             S_OK,
             {{u"A", {1, 1}}}},
        },
        nullptr);
}

TEST(ListParserTest, HostileFolderLinesAreSkipped) {
    RunCases(
        {
            {"a folder id past 32 bits",
             Folder("A", 1, 1) + "* LIST () \"/\" B (FUID 4294967296 FUSERID 1)\r\n" + Folder("C", 1, 3) +
                 "${tag} OK done\r\n",
             MAPI_W_ERRORS_RETURNED,
             {{u"A", {1, 1}}, {u"C", {1, 3}}}},
            {"a broken line with a literal inside",
             "* LIST () \"/\" B (MESSAGES x {5}\r\n)\r\nA ~\r\n" + Folder("C", 1, 3) + "${tag} OK done\r\n",
             MAPI_W_ERRORS_RETURNED,
             {{u"C", {1, 3}}}},
            {"unknown items are dropped; bare CR and LF in a literal name",
             "* LIST () \"/\" {5}\r\nA\rB\nC (X-ITEM \"v\" Y 7 FUID 4 FUSERID 1 Z {3}\r\nabc)\r\n"
             "${tag} OK done\r\n",
             S_OK,
             {{u"A\rB\nC", {1, 4}}}},
            {"text between folders", Folder("A", 1, 1) + "garbage\r\n${tag} OK done\r\n", MAPI_E_CORRUPT_DATA,
             {{u"A", {1, 1}}}, false},
            {"a reply cut inside a folder line", "* LIST () \"/\" A (MESSAGES 3", MAPI_E_NETWORK_ERROR, {},
             false, true},
            {"a reply cut inside a literal name", "* LIST () \"/\" {100}\r\nabc", MAPI_E_NETWORK_ERROR, {},
             false, true},
            {"a literal count past 32 bits", "* LIST () \"/\" {99999999999}\r\n", MAPI_E_CORRUPT_DATA, {}, false,
             true},
        },
        nullptr);
}

TEST(ListParserTest, OtherOwnersTypedFoldersAreDecorated) {
    ProfileContext context;
    context.SetIdentifier(ProfileId::kUser, 1);
    context.SetIdentifier(ProfileId::kPublicOwner, 7);
    // An owner name far past the name buffer, of characters outside the BMP: the decorated name
    // is cut whole characters short of the buffer.
    std::u16string longOwnerWide;
    for (int i = 0; i < 150; ++i) {
        longOwnerWide += u"\U0001F600";
    }
    char longOwner[1024];
    ASSERT_EQ(EncodeModifiedUtf7(reinterpret_cast<const WCHAR*>(longOwnerWide.c_str()), longOwner,
                                 sizeof longOwner),
              S_OK);
    const std::u16string longDecorated =
        CutAtCharacter(u"~Cal (" + longOwnerWide + u")", CListParser::kNameLimit - 1);
    ASSERT_EQ(longDecorated.size(), CListParser::kNameLimit - 2);
    // A name cut on the wire inside an encoded run of such characters.
    std::string cutName = "\"";
    for (int i = 0; i < 200; ++i) {
        cutName += "&2D3eAA-";
    }
    cutName += "\"";
    RunCases(
        {
            {"shared calendar, public tasks, untyped and own folders",
             Folder("\"Other Users/bob/Calendar\"", 2, 5, "EVENTS") + Folder("\"Public/~Tasks\"", 7, 6, "TASKS") +
                 Folder("\"Other Users/bob/Mail\"", 2, 8, "NORMAL") + Folder("\"Contacts\"", 1, 9, "CONTACTS") +
                 "${tag} OK done\r\n",
             S_OK,
             {{u"~Calendar (bob)", {2, 5}},
              {u"~Tasks (Public)", {7, 6}},
              {u"Mail", {2, 8}},
              {u"Contacts", {1, 9}}}},
            {"an owner name past the buffer",
             Folder("\"Other Users/" + std::string(longOwner) + "/Cal\"", 2, 5, "EVENTS") + "${tag} OK done\r\n",
             S_OK,
             {{longDecorated, {2, 5}}}},
            {"a name cut on the wire ends on a whole character",
             Folder(cutName, 1, 5) + "${tag} OK done\r\n", S_OK,
             {{CutAtCharacter(longOwnerWide + longOwnerWide, CListParser::kNameLimit - 1), {1, 5}}}},
        },
        &context);
}

TEST(ListParserTest, NamesAreCutAtCharacterBoundaries) {
    EXPECT_EQ(CutAtCharacter(u"ab\U0001F600", 3), u"ab");
    EXPECT_EQ(CutAtCharacter(u"ab\U0001F600", 4), u"ab\U0001F600");
    EXPECT_EQ(CutAtCharacter(u"abc", 2), u"ab");
    EXPECT_EQ(DecodeListName("&AOk-&AOk-&AOk-", 3), u"\u00e9\u00e9");
    EXPECT_EQ(DecodeListName("a&-b", 10), u"a&b");
}

TEST(ListParserTest, NullMapReadsNothing) {
    CListParser parser(nullptr, "A000001", nullptr);
    EXPECT_EQ(parser.ParseFolderIds(nullptr), MAPI_W_ERRORS_RETURNED);
}

}  // namespace
}  // namespace sorvan
