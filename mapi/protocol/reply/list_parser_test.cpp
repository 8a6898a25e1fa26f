// The folder listing against the scripted server: names in every wire form, the ids of each
// folder, the decorated names of other owners' folders, and hostile or cut replies.
#include "mapi/protocol/reply/list_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/testing/scripted_server.h"
#include "lib/base/testing/server_script.h"
#include "mapi/protocol/reply/reply_test_support.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/values/folder_name_utf7.h"
#include "mapi/values/prop_value.h"
#include "mapi/values/prop_value_list.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace {

using testing::Script;
using testing::ScriptedServer;

// Used for both sides of the exchange: the script is built to expect this text and ConnectAndSend
// sends it, so a change here keeps the two in step.
constexpr char kListCommand[] = "VYNLIST (0 0) \"*\" (MESSAGES UNSEEN FUID FUSERID FTYPE)";

// One reply and what ParseFolderIds must make of it. Cases are aggregates that leave out trailing
// members to get the defaults below, so the order of the members matters and a new one belongs at
// the end.
struct ListCase {
    const char* name;
    std::string reply;        // ${tag} is the command's tag
    // Compared exactly: MAPI_W_ERRORS_RETURNED does not pass for S_OK.
    HRESULT result;
    // Checked after failures as well. A listing that ends in NO still leaves the folders read
    // before it in the map.
    ListFolderIdMap folders;  // the map after the run
    bool complete = true;     // the session stays connected (the reply was read to its end)
    // Set for replies that stop short of a completion line; closing the connection ends the
    // parser's wait for more bytes.
    bool cut = false;         // the server closes after the reply
};

using namespace std::string_literals;

// A LIST line of a folder named by `name` (as it goes on the wire) with its ids and type.
std::string Folder(const std::string& name, std::uint32_t owner, std::uint32_t folder,
                   const char* type = "NORMAL", const char* flags = "\\HasNoChildren") {
    // `name` goes in verbatim, so the caller supplies the quotes or the literal header. The
    // arguments are owner then folder, while the line has the folder id first: ("INBOX", 1, 10)
    // gives FUID 10 FUSERID 1. The counts are fixed, as the folder-id map does not hold them.
    return std::string("* LIST (") + flags + ") \"/\" " + name + " (MESSAGES 3 UNSEEN 1 FUID " +
           std::to_string(folder) + " FUSERID " + std::to_string(owner) + " FTYPE " + type + ")\r\n";
}

// Each reply on a connection of its own; `run(index, stub)` reads it.
template <typename Run>
void ForEachReply(const std::vector<testing::ScriptedReply>& replies, Run&& run) {
    // One script covers the whole vector and connections are made in the same order, so `index`
    // tells the callable which reply it is about to read.
    const Script script = testing::RepliesScript(replies, kListCommand);
    ScriptedServer server;
    // A failed assertion returns from this function only, and the calling test goes on. Likewise
    // an assertion that fails inside `run` leaves just that call, and the next reply is still
    // tried.
    ASSERT_TRUE(server.Start(script));
    for (std::size_t i = 0; i < replies.size(); ++i) {
        CImapStub stub(nullptr);
        testing::ConnectAndSend(stub, server.Port(), kListCommand);
        run(i, stub);
        stub.Disconnect();
    }
    // Asked once, after the last connection is closed, since the script spans them all.
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// Runs ParseFolderIds over the cases, one connection per case, and checks the result, the map and
// the state of the connection. With a null `context` the owners are unknown and names come out
// undecorated.
void RunCases(const std::vector<ListCase>& cases, ProfileContext* context) {
    std::vector<testing::ScriptedReply> replies;
    for (const ListCase& c : cases) {
        // Script and loop are matched by position alone, so the replies must be pushed in the
        // order of the cases.
        replies.push_back({c.reply, c.cut});
    }
    const Script script = testing::RepliesScript(replies, kListCommand);
    ScriptedServer server;
    ASSERT_TRUE(server.Start(script));
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        CImapStub stub(nullptr);
        testing::ConnectAndSend(stub, server.Port(), kListCommand);
        // An entry no reply contains. The parser has to empty the map first; otherwise "stale"
        // would survive even in the case without folders, which expects an empty map.
        ListFolderIdMap map{{u"stale", {9, 9}}};
        // Declared outside the block so that it outlives the parser.
        HRESULT result;
        {
            // The parser holds a reference on the stream and a pointer to the stub. The block ends
            // its life before the stub is examined and disconnected.
            CListParser parser(stub.CurrentStream(), stub.Tag(), context, &stub);
            result = parser.ParseFolderIds(&map);
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(map, c.folders);
        // The parser disconnects the stub when it did not get to its completion line, so this
        // tells a reply read to its end from one given up halfway, which the result alone does not
        // show.
        EXPECT_EQ(stub.IsConnected(), c.complete);
        stub.Disconnect();
    }
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

TEST(ListParserTest, FolderIdsOfEveryNameForm) {
    // With "Archive/" in front the name is 3008 bytes, well over kWireNameLimit (1024). The rest
    // must still be consumed from the stream, or the leftover x's would be taken for text between
    // folders.
    const std::string longName(3000, 'x');
    const std::string literalName = "Archive/" + longName;
    // Worked values: {9} counts the bytes of INBOX/New; the escaped name unescapes to a"b\c/ and
    // loses its trailing delimiter before the last component is taken; &AOk- is U+00E9 and
    // &2D3eAA- the surrogate pair D83D DE00. The {4} literal in the last case holds "(", CR, LF
    // and ")", so a reader that went by lines or counted parentheses inside it would lose its
    // place.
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
            // A server tells of another session's flag changes inside any reply while a folder is
            // selected; once read as text between folders, it failed the whole listing.
            {"flag updates of messages between folders, one with a literal",
             "* 3 FETCH (FLAGS (\\Seen \\Flagged))\r\n" + Folder("A", 1, 1) +
                 "* 12 fetch (UID 40 MODSEQ (7) FLAGS ())\r\n* 4 FETCH (UID 41 X-LABEL {4}\r\n(\r\n))\r\n" +
                 Folder("B", 1, 2) + "${tag} OK done\r\n",
             S_OK,
             {{u"A", {1, 1}}, {u"B", {1, 2}}}},
        },
        nullptr);
}

// A bad line costs a warning and its own folder, while bad framing ends the run and the
// connection. The cases come in that order, with one harmless line of unknown items among the
// first.
TEST(ListParserTest, HostileFolderLinesAreSkipped) {
    // 4294967296 is 2^32 and would wrap to folder 0 if not refused. The {5} after "MESSAGES x"
    // covers ")", CR, LF, "A" and a space: skipping the line must step over the literal by count,
    // as stopping at the CRLF inside it would leave "A ~" as text between folders. The names with
    // a NUL are std::string literals because a plain C string would end at the NUL before reaching
    // the server.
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
            // Kept, a NUL would end the name there: "Fo\0o" listed as "Fo".
            {"a NUL in a quoted name, raw or escaped, and in a literal name",
             Folder("\"Fo\0o\""s, 1, 1) + Folder("\"Ba\\\0r\""s, 1, 2) + Folder("{3}\r\nB\0z"s, 1, 3) +
                 Folder("\"Fine\"", 1, 4) + "${tag} OK done\r\n",
             MAPI_W_ERRORS_RETURNED,
             {{u"Fine", {1, 4}}}},
            {"text between folders",
             Folder("A", 1, 1) + "garbage\r\n${tag} OK done\r\n",
             MAPI_E_CORRUPT_DATA,
             {{u"A", {1, 1}}},
             false},
            {"a reply cut inside a folder line",
             "* LIST () \"/\" A (MESSAGES 3",
             MAPI_E_NETWORK_ERROR,
             {},
             false,
             true},
            {"a reply cut inside a literal name",
             "* LIST () \"/\" {100}\r\nabc",
             MAPI_E_NETWORK_ERROR,
             {},
             false,
             true},
            {"a literal count past 32 bits",
             "* LIST () \"/\" {99999999999}\r\n",
             MAPI_E_CORRUPT_DATA,
             {},
             false,
             true},
        },
        nullptr);
}

TEST(ListParserTest, OtherOwnersTypedFoldersAreDecorated) {
    ProfileContext context;
    // Owner 1 is the user and 7 the public owner, which makes owner 2 in the cases below somebody
    // else.
    context.SetIdentifier(ProfileId::kUser, 1);
    context.SetIdentifier(ProfileId::kPublicOwner, 7);
    // An owner name far past the name buffer, of characters outside the BMP: the decorated name
    // is cut whole characters short of the buffer.
    std::u16string longOwnerWide;
    // Each character is a surrogate pair, so this gives 300 UTF-16 units against the 255 a name
    // buffer can hold.
    for (int i = 0; i < 150; ++i) {
        longOwnerWide += u"\U0001F600";
    }
    // 300 units are 600 bytes, or 800 base64 characters plus the shift marks when written as one
    // run. That fits here, and with "Other Users/" and "/Cal" around it stays under the 1024 bytes
    // kept of a wire name, so the cut under test is the one made to the decorated name.
    char longOwner[1024];
    ASSERT_EQ(EncodeModifiedUtf7(reinterpret_cast<const WCHAR*>(longOwnerWide.c_str()), longOwner,
                                 sizeof longOwner),
              S_OK);
    const std::u16string longDecorated =
        CutAtCharacter(u"~Cal (" + longOwnerWide + u")", CListParser::kNameLimit - 1);
    // "~Cal (" takes 6 units, leaving 249 of the 255. An odd number would split a pair, so 124
    // characters (248 units) fit and the result has 254. Without this check the case could pass
    // with a cut that happened to fall between characters.
    ASSERT_EQ(longDecorated.size(), CListParser::kNameLimit - 2);
    // A name cut on the wire inside an encoded run of such characters.
    std::string cutName = "\"";
    // 200 runs of 8 bytes make 1600, past the wire limit of 1024. The expected name is 127
    // characters, 254 units, which the first 1016 bytes already supply.
    for (int i = 0; i < 200; ++i) {
        cutName += "&2D3eAA-";
    }
    cutName += "\"";
    // Decoration needs both a foreign owner and a special type: bob's NORMAL folder and the user's
    // own CONTACTS keep their plain names. "~Tasks" loses its own "~" before one is added, so the
    // mark is not doubled.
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

// One folder as the callback saw it: its row (the parent entry id in its own 36 bytes) and list.
struct SeenFolder {
    // The parser fills in values but leaves the tags and the entry id buffer to its caller, so
    // both are prepared here. These tags are placeholders; the tests read the row by index.
    SeenFolder() {
        for (int i = 0; i < kListFolderRowCount; ++i) {
            row[i].ulPropTag = PROP_TAG(PT_LONG, 0x6700 + i);
        }
        // Points into this same object. A copied or moved SeenFolder would still refer to the old
        // buffer, which is why the callback below keeps its folders behind unique_ptr.
        row[0].Value.bin = {sizeof parent, parent};
    }
    SPropValue row[kListFolderRowCount] = {};
    // Only bytes 24 to 31 are looked at: the parent's owner, then its folder, both with the low
    // byte first.
    BYTE parent[36] = {};
    PropValueList list;
    std::uint32_t owner = 0;
    std::uint32_t folder = 0;
    bool ended = false;
    std::uint32_t ParentOwner() const { return parent[24] | parent[25] << 8 | parent[26] << 16 | parent[27] << 24; }
    std::uint32_t ParentFolder() const { return parent[28] | parent[29] << 8 | parent[30] << 16 | parent[31] << 24; }
    // Follows a pointer into the parser, so it must be called before the next folder starts and
    // while the parser exists. It also assumes a run with Unicode names.
    std::u16string Name() const { return reinterpret_cast<const char16_t*>(row[5].Value.lpszW); }
    std::string ClassName() {
        const SPropValue* value = nullptr;
        return list.Lookup(PR_CONTAINER_CLASS_A, &value) == 0 && value != nullptr ? value->Value.lpszA : "<none>";
    }
};

// Hands the parser a fresh row and list at the start of a folder and notes the ids at its end. A
// folder skipped halfway gets the first call but not the second, which leaves `ended` false.
class RecordingListCallback : public CListParserCallback {
public:
    void BeginFolder(ULONG* flagsBase, SPropValue** row, PropValueList** list) override {
        // The parser keeps the row and list pointers while it reads the folder. Growing the vector
        // moves the unique_ptrs, not the objects they own, so those pointers stay good.
        folders.push_back(std::make_unique<SeenFolder>());
        *flagsBase = 0x80000000u;
        *row = folders.back()->row;
        *list = &folders.back()->list;
    }
    void EndFolder(std::uint32_t owner, std::uint32_t folder) override {
        folders.back()->owner = owner;
        folders.back()->folder = folder;
        folders.back()->ended = true;
        // The name points into the parser: the callback copies it before the next folder.
        names.push_back(folders.back()->Name());
    }
    std::vector<std::unique_ptr<SeenFolder>> folders;
    // Filled at the end of a folder, `folders` at its start: after a skipped folder the indexes of
    // the two no longer agree.
    std::vector<std::u16string> names;
};

// The wire form of a property as a PROPS literal carries it. The first call measures and the
// second writes, so both must get the same flag. The bytes can include NULs, hence a string with
// an explicit size.
std::string Serialized(const SPropValue& value) {
    std::string out(static_cast<std::size_t>(PropValue::SerializedSize(&value, false)), '\0');
    PropValue::Serialize(&value, out.data(), static_cast<ULONG>(out.size()), false);
    return out;
}

TEST(ListParserTest, CallbackRowsPropsAndSpecialFolders) {
    ProfileContext context;
    context.SetIdentifier(ProfileId::kUser, 1);
    // Special folder i gets id 100 + i, so the first four are 100 to 103, the ids the reply below
    // uses for folders and parents.
    for (int i = 0; i < ProfileContext::kSpecialFolderCount; ++i) {
        context.SetSpecialFolderId(i, 100 + i);
    }
    SPropValue comment{};
    comment.ulPropTag = PR_COMMENT_W;
    comment.Value.lpszW = const_cast<char16_t*>(u"written by the serialiser");
    const std::string commentBytes = Serialized(comment);
    SPropValue count{};
    count.ulPropTag = PROP_TAG(PT_LONG, 0x6801);
    count.Value.l = 77;
    const std::string countBytes = Serialized(count);
    // The literal counts are taken from the serialised bytes, so the framing is right whatever the
    // serialiser writes. Of the four PROPS values two are good, one is NIL and the last is a
    // well-framed literal that does not decode, which must not disturb the reading of what
    // follows.
    const std::string reply =
        "* LIST (\\HasNoChildren \\MapiSearch) \"/\" \"INBOX/&AOk-t&AOk-\" (MESSAGES 5 UNSEEN 2 AMESSAGES 1 "
        "MYRIGHTS (lrs) SYNCKEY 1_2 FUID 42 FUSERID 1 FPARENTUID 7 FPARENTUSERID 3 FTYPE CONTACTS PROPS (" +
        std::to_string(PR_COMMENT_W) + " {" + std::to_string(commentBytes.size()) + "}\r\n" + commentBytes + " " +
        std::to_string(count.ulPropTag) + " {" + std::to_string(countBytes.size()) + "}\r\n" + countBytes + " " +
        std::to_string(PROP_TAG(PT_LONG, 0x6802)) + " NIL " + std::to_string(PROP_TAG(PT_LONG, 0x6803)) +
        " {3}\r\nbad))\r\n"
        // The second special folder under the first: shown under itself, type 0.
        "* LIST () \"/\" Special (FUID 101 FUSERID 1 FPARENTUID 100 FPARENTUSERID 1 MYRIGHTS (xkiet))\r\n"
        // Under the third: under the fourth. The fourth always has subfolders.
        "* LIST () \"/\" Under (FUID 9 FUSERID 1 FPARENTUID 102 FPARENTUSERID 1)\r\n"
        "* LIST () \"/\" Fourth (FUID 103 FUSERID 1)\r\n"
        "* LIST () \"/\" Listed (FUID 8 FUSERID 1 FTYPE NORMAL X-NEW (a b))\r\n"
        "${tag} OK done\r\n";
    ForEachReply({{reply, false}}, [&](std::size_t, CImapStub& stub) {
        RecordingListCallback callback;
        HRESULT result;
        {
            // The parser is gone after this block, and row[5] of the recorded folders then points
            // at nothing. The checks below use the copies in `names` instead.
            CListParser parser(stub.CurrentStream(), stub.Tag(), &context, &stub);
            result = parser.ParseWithCallback(&callback);
        }
        // The undecodable value and the unreadable item cost a warning, nothing else.
        EXPECT_EQ(result, MAPI_W_ERRORS_RETURNED);
        EXPECT_TRUE(stub.IsConnected());
        // Counts folders started, including the one skipped later. It has to be an ASSERT, as the
        // lines below index into the vector.
        ASSERT_EQ(callback.folders.size(), 5u);
        SeenFolder& first = *callback.folders[0];
        EXPECT_TRUE(first.ended);
        EXPECT_EQ(callback.names[0], u"\u00e9t\u00e9");
        EXPECT_EQ(first.owner, 1u);
        EXPECT_EQ(first.folder, 42u);
        EXPECT_EQ(first.ParentOwner(), 3u);
        EXPECT_EQ(first.ParentFolder(), 7u);
        EXPECT_EQ(first.row[1].Value.l, 5);
        EXPECT_EQ(first.row[2].Value.l, 2);
        EXPECT_EQ(first.row[3].Value.l, 1);
        EXPECT_EQ(first.row[4].Value.b, 0);
        // From the \MapiSearch flag; a folder without it gets type 1, as the hierarchy test shows.
        EXPECT_EQ(first.row[6].Value.l, 2);
        EXPECT_EQ(first.row[7].Value.l, 3);
        // The two halves of SYNCKEY 1_2 are the high and low 32 bits: 1 * 2^32 + 2 = 4294967298.
        EXPECT_EQ(first.row[8].Value.li.QuadPart, 4294967298LL);
        EXPECT_EQ(first.ClassName(), "IPF.Contact");
        const SPropValue* value = nullptr;
        ASSERT_EQ(first.list.Lookup(PR_COMMENT_W, &value), 0);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(value->Value.lpszW)), u"written by the serialiser");
        ASSERT_EQ(first.list.Lookup(count.ulPropTag, &value), 0);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->Value.l, 77);
        EXPECT_FALSE(first.list.Contains(PROP_TAG(PT_LONG, 0x6803), nullptr));
        // PR_STATUS is not among the PROPS sent, so the parser itself must have added it to the
        // list.
        ASSERT_EQ(first.list.Lookup(PR_STATUS, &value), 0);

        SeenFolder& special = *callback.folders[1];
        // The line names 100 as the parent, but the second special folder under the first is
        // reported as its own parent, 101.
        EXPECT_EQ(special.ParentFolder(), 101u);
        EXPECT_EQ(special.row[6].Value.l, 0);
        // The rights of several letters are combined by OR and their bits overlap: the result is
        // 61, where adding the four values would give 84.
        EXPECT_EQ(special.row[7].Value.l, 5 | 9 | 49 | 21);
        // No FTYPE on this line, so the class falls back to the one for mail.
        EXPECT_EQ(special.ClassName(), "IPF.Note");
        // Sent with parent 102, the third special folder, and moved under the fourth, 103.
        EXPECT_EQ(callback.folders[2]->ParentFolder(), 103u);
        // The line carries no \HasChildren; the value follows from the folder's id, 103, alone.
        EXPECT_EQ(callback.folders[3]->row[4].Value.b, 1);
        EXPECT_EQ(callback.names[3], u"Fourth");
        // An item whose value is a list is not read: the folder is skipped, never handed on.
        EXPECT_FALSE(callback.folders[4]->ended);
        EXPECT_EQ(callback.names.size(), 4u);
    });
}

TEST(ListParserTest, SingleFolderMode) {
    // Three replies: a folder read with 8-bit names, a listing without folders, and a folder
    // followed by NO. The last two must fail alike, though the third has already delivered a
    // folder.
    ForEachReply({{"* LIST (\\HasChildren) \"/\" \"Other Users/b&AOk-b/Cal\" (FUID 5 FUSERID 2 FTYPE EVENTS)\r\n"
                   "${tag} OK done\r\n",
                   false},
                  {"${tag} OK done\r\n", false},
                  {"* LIST () \"/\" A (FUID 5 FUSERID 2)\r\n${tag} NO gone\r\n", false}},
                 [&](std::size_t index, CImapStub& stub) {
                     ProfileContext context;
                     context.SetIdentifier(ProfileId::kUser, 1);
                     SeenFolder seen;
                     HRESULT result;
                     // Unlike in the other tests, the parser shares the scope of the checks,
                     // because row[5] points into its name buffer.
                     CListParser parser(stub.CurrentStream(), stub.Tag(), &context, &stub);
                     if (index == 0) {
                         // 8-bit names: the server's bytes, decorated with the owner's bytes.
                         result = parser.ParseFolder(0, seen.row, &seen.list);
                         EXPECT_EQ(result, S_OK);
                         // With a flags base of 0 neither part is decoded: the owner's modified
                         // UTF-7 appears in the decorated name exactly as sent.
                         EXPECT_STREQ(seen.row[5].Value.lpszA, "~Cal (b&AOk-b)");
                         EXPECT_EQ(seen.row[4].Value.b, 1);
                         EXPECT_EQ(seen.ClassName(), "IPF.Appointment");
                     } else {
                         result = parser.ParseFolder(0x80000000u, seen.row, &seen.list);
                         // Asking for one folder and getting none is a failure here, whereas
                         // ParseHierarchy accepts an empty listing.
                         EXPECT_EQ(result, SORVAN_E_FAILED_VYNLIST);
                     }
                 });
}

// Reads a 32-bit id stored low byte first; the value must hold at least offset + 4 bytes. The top
// byte is widened to unsigned before the shift so that a value of 0x80 or more does not land in
// the sign bit of an int.
std::uint32_t At(const SPropValue* value, std::size_t offset) {
    const BYTE* b = value->Value.bin.lpb + offset;
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

TEST(ListParserTest, HierarchyRowsAndFolderNames) {
    SPropValue comment{};
    comment.ulPropTag = PR_COMMENT_W;
    comment.Value.lpszW = const_cast<char16_t*>(u"note");
    const std::string commentBytes = Serialized(comment);
    const std::string reply =
        "* LIST (\\HasChildren) \"/\" \"INBOX/&AOk-\" (MESSAGES 5 UNSEEN 2 AMESSAGES 1 MYRIGHTS (r) "
        "SYNCKEY 3_4 FUID 42 FUSERID 1 FPARENTUID 7 FPARENTUSERID 3 PROPS (" +
        std::to_string(PR_COMMENT_W) + " {" + std::to_string(commentBytes.size()) + "}\r\n" + commentBytes +
        "))\r\n"
        "* LIST () \"/\" Plain (FUID 43 FUSERID 1)\r\n"
        "${tag} OK done\r\n";
    ForEachReply({{reply, false}, {"${tag} OK done\r\n", false}}, [&](std::size_t index, CImapStub& stub) {
        // A new table for each reply, keyed by instance key. Rows with equal keys would replace
        // one another, so the two rows expected below also show that the key differs between
        // folders.
        ITableData* table = testing::NewTableKeyedBy(PR_INSTANCE_KEY);
        ASSERT_NE(table, nullptr);
        testing::HierarchyRow row;
        FolderNameMap names;
        HRESULT result;
        {
            CListParser parser(stub.CurrentStream(), stub.Tag(), nullptr, &stub);
            result = parser.ParseHierarchy(0x80000000u, &row.row, table, &names);
        }
        // An empty listing is an empty table, no failure.
        EXPECT_EQ(result, S_OK);
        testing::TableRows rows(table);
        if (index == 1) {
            EXPECT_TRUE(rows.rows.empty());
            table->Release();
            return;
        }
        ASSERT_EQ(rows.rows.size(), 2u);
        // The id order differs between columns: the instance key has the folder first and the
        // owner at byte 4, the record key starts with the owner, and the entry ids have the owner
        // at 24 and the folder at 28.
        EXPECT_EQ(At(rows.Value(0, PR_INSTANCE_KEY), 0), 42u);
        EXPECT_EQ(At(rows.Value(0, PR_INSTANCE_KEY), 4), 1u);
        EXPECT_EQ(At(rows.Value(0, PR_ENTRYID), 24), 1u);
        EXPECT_EQ(At(rows.Value(0, PR_ENTRYID), 28), 42u);
        EXPECT_EQ(At(rows.Value(0, PR_RECORD_KEY), 0), 1u);
        EXPECT_EQ(At(rows.Value(0, PR_PARENT_ENTRYID), 24), 3u);
        EXPECT_EQ(At(rows.Value(0, PR_PARENT_ENTRYID), 28), 7u);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(rows.Value(0, PR_DISPLAY_NAME_W)->Value.lpszW)),
                  u"\u00e9");
        EXPECT_EQ(rows.Value(0, PR_SUBFOLDERS)->Value.b, 1);
        EXPECT_EQ(rows.Value(0, PR_CONTENT_UNREAD)->Value.l, 2);
        EXPECT_EQ(rows.Value(0, PR_CONTENT_COUNT)->Value.l, 5);
        EXPECT_EQ(rows.Value(0, PR_ASSOC_CONTENT_COUNT)->Value.l, 1);
        // The ordinary type, given without any FTYPE or search flag on the line.
        EXPECT_EQ(rows.Value(0, PR_FOLDER_TYPE)->Value.l, 1);
        EXPECT_EQ(rows.Value(0, PR_ACCESS)->Value.l, 2);
        // SYNCKEY 3_4, split as in the callback test: 3 * 2^32 + 4.
        EXPECT_EQ(rows.Value(0, PROP_TAG(PT_I8, 0x6720))->Value.li.QuadPart, (3LL << 32) + 4);
        EXPECT_EQ(rows.Value(0, PROP_TAG(PT_LONG, 0x6709))->Value.l, 1);
        EXPECT_EQ(rows.Value(0, PROP_TAG(PT_LONG, 0x670A))->Value.l, 0x1000000);
        ASSERT_NE(rows.Value(0, PR_COMMENT_W), nullptr);
        EXPECT_STREQ(reinterpret_cast<const char*>(rows.Value(0, PR_CONTAINER_CLASS_A)->Value.lpszA), "IPF.Note");
        // The second folder's row starts from an empty list: no value of the first carries over.
        EXPECT_EQ(rows.Value(1, PR_COMMENT_W), nullptr);
        // "Plain" came without MESSAGES. The count must be back at 0, not the 5 of the folder
        // before it, although the caller's single row is reused for both.
        EXPECT_EQ(rows.Value(1, PR_CONTENT_COUNT)->Value.l, 0);
        // The name map is keyed by folder id and holds the decoded name, not the wire form.
        ASSERT_NE(names.Find(42), nullptr);
        EXPECT_EQ(*names.Find(42), u"\u00e9");
        EXPECT_EQ(*names.Find(43), u"Plain");
        table->Release();
    });
    // A row too short for the columns written is refused before anything is read.
    CListParser parser(nullptr, "A000001", nullptr);
    testing::HierarchyRow shortRow;
    // 20 columns against the 21 that are written. The parser was given no stream, so the refusal
    // has to come before any read.
    shortRow.row.cValues = kListHierarchyRowCount - 1;
    EXPECT_EQ(parser.ParseHierarchy(0, &shortRow.row, nullptr, nullptr), MAPI_E_INVALID_PARAMETER);
    testing::HierarchyRow shortKey;
    shortKey.values[1].Value.bin.cb = 31;
    EXPECT_EQ(parser.ParseHierarchy(0, &shortKey.row, nullptr, nullptr), MAPI_E_INVALID_PARAMETER);
}

TEST(ListParserTest, NamesAreCutAtCharacterBoundaries) {
    // The text is 4 units long, the last two a surrogate pair. A limit of 3 would keep half of the
    // pair, so the whole character goes and 2 units remain.
    EXPECT_EQ(CutAtCharacter(u"ab\U0001F600", 3), u"ab");
    EXPECT_EQ(CutAtCharacter(u"ab\U0001F600", 4), u"ab\U0001F600");
    EXPECT_EQ(CutAtCharacter(u"abc", 2), u"ab");
    // The two limits count differently: DecodeListName's includes the terminator, so 3 leaves room
    // for two characters, while CutAtCharacter's is the number of units kept.
    EXPECT_EQ(DecodeListName("&AOk-&AOk-&AOk-", 3), u"\u00e9\u00e9");
    // "&-" is how modified UTF-7 writes a plain ampersand.
    EXPECT_EQ(DecodeListName("a&-b", 10), u"a&b");
}

TEST(ListParserTest, NullMapReadsNothing) {
    CListParser parser(nullptr, "A000001", nullptr);
    // Without a stream there is nothing to read from, so the null map must be noticed first. The
    // outcome is a warning, not an error code.
    EXPECT_EQ(parser.ParseFolderIds(nullptr), MAPI_W_ERRORS_RETURNED);
}

}  // namespace
}  // namespace sorvan
