/*
 * Checks the reader of the "VYNGETSEARCH" reply from three sides: fixed replies sent by a scripted
 * local server, replies held in memory, and restrictions that SearchCriteriaWriter writes and the
 * parser reads back. A restriction tree is compared as text: Render turns it into a string, and
 * Collect copies it with the folders and flags into an Outcome before freeing the MAPI memory.
 * RunScripted gives each case its own connection, and RunTable compares the outcomes with the
 * table. The random round trip at the end compares the rows that two trees select, since writing
 * may change a tree's shape but not its meaning. Parse returns MAPI allocations, so the allocators
 * must be installed before any test body runs.
 */
#include "mapi/protocol/criteria/search_criteria_parser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "lib/base/stream/read_only_memory_stream.h"
#include "lib/base/testing/scripted_server.h"
#include "lib/base/testing/server_script.h"
#include "mapi/protocol/criteria/restriction_builder.h"
#include "mapi/protocol/criteria/search_criteria_writer.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/protocol/session/imap_stub.h"
#include "mapi/values/provider_allocation.h"
#include "mapi/values/store_entry_id.h"
#include "mapi/values/time_conversions.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/table/row_comparison.h"

namespace sorvan {
namespace {

using testing::Script;
using testing::ScriptedServer;

// Supplies the allocation functions behind the trees and folder lists that Parse hands out.
// googletest calls SetUp before the first test and TearDown after the last, so a test neither
// installs nor removes them itself.
class Allocators : public ::testing::Environment {
public:
    void SetUp() override { InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer); }
    void TearDown() override { InstallMapiAllocators(nullptr, nullptr, nullptr); }
};
// Registration has to come before RUN_ALL_TESTS, which a namespace-scope initializer ensures.
// googletest takes ownership of the environment and deletes it, so nothing here does.
const auto* const kAllocators = ::testing::AddGlobalTestEnvironment(new Allocators);

// Fixed at eight upper-case digits with leading zeros, so 0x0E070003 prints as "0E070003" and
// expected strings can be compared character by character.
std::string Hex(ULONG value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
    return text;
}

// A null pointer gives an empty string. A UTF-16 unit of 0x80 or more becomes one '?', so two
// different accented letters render alike and a surrogate pair shows as two marks; exact
// comparison of rendered text therefore works only for ASCII.
std::string Utf8(const WCHAR* text) {
    std::string out;
    for (; text != nullptr && *text != 0; ++text) {
        out += *text < 0x80 ? static_cast<char>(*text) : '?';
    }
    return out;
}

// The array order is the numeric order of the RELOP_ constants, from RELOP_LT at 0 to RELOP_RE at
// 6, so the relation indexes it directly. Larger values give "?" instead of reading past the
// array.
const char* Relop(ULONG relop) {
    static const char* const kNames[] = {"LT", "LE", "GT", "GE", "EQ", "NE", "RE"};
    return relop < 7 ? kNames[relop] : "?";
}

// Prints the value's own tag, then the union member that the type in the tag's low 16 bits
// selects. A tag with the wrong type thus shows in the text, and for types without a case only the
// tag and "?" are printed, since the member in use is not known.
std::string Value(const SPropValue* value) {
    if (value == nullptr) {
        return "null";
    }
    std::string tag = Hex(value->ulPropTag) + " ";
    switch (PROP_TYPE(value->ulPropTag)) {
        case PT_LONG:
            return tag + std::to_string(value->Value.ul);
        case PT_I2:
            return tag + std::to_string(value->Value.i);
        case PT_BOOLEAN:
            return tag + std::to_string(value->Value.b);
        case PT_I8:
            return tag + std::to_string(value->Value.li.QuadPart);
        case PT_SYSTIME:
            // Signed seconds since 1970, so earlier times print with a minus sign: noon on 2 March
            // 1965 is "t-152539200".
            return tag + "t" + std::to_string(FileTimeToSignedUnixTime(value->Value.ft));
        case PT_APPTIME:
            // std::to_string prints a double with six decimals, which is why the tables expect
            // "d-36522.500000" for -36522.5.
            return tag + "d" + std::to_string(value->Value.at);
        case PT_UNICODE:
            return tag + "'" + Utf8(value->Value.lpszW) + "'";
        case PT_BINARY: {
            std::string bytes;
            for (ULONG i = 0; i < value->Value.bin.cb; ++i) {
                char two[3];
                std::snprintf(two, sizeof two, "%02x", value->Value.bin.lpb[i]);
                bytes += two;
            }
            return tag + "x" + bytes;
        }
        default:
            return tag + "?";
    }
}

// A restriction tree as text: AND(...), OR(...), NOT(...), SUB(tag,...), CONTENT(tag fuzzy value),
// PROP(relop tag value), BM(NEZ|EQZ tag mask), EXIST(tag).
std::string Render(const SRestriction* r) {
    // Parse returns a null tree for empty criteria, so this is a valid result at the top and not
    // only a guard for the recursion below.
    if (r == nullptr) {
        return "null";
    }
    // AND and OR hold their members as one array, so the address of each element is passed back to
    // Render. A comma precedes every member but the first, and member order is kept, so a
    // reordered tree compares as different.
    auto list = [](const char* name, ULONG count, const SRestriction* items) {
        std::string out = std::string(name) + "(";
        for (ULONG i = 0; i < count; ++i) {
            out += (i > 0 ? "," : "") + Render(&items[i]);
        }
        return out + ")";
    };
    switch (r->rt) {
        case RES_AND:
            return list("AND", r->res.resAnd.cRes, r->res.resAnd.lpRes);
        case RES_OR:
            return list("OR", r->res.resOr.cRes, r->res.resOr.lpRes);
        case RES_NOT:
            return "NOT(" + Render(r->res.resNot.lpRes) + ")";
        case RES_SUBRESTRICTION:
            return "SUB(" + Hex(r->res.resSub.ulSubObject) + "," + Render(r->res.resSub.lpRes) + ")";
        case RES_CONTENT:
            // The tag is printed twice, once from the restriction and once from the property value
            // it points to. They are separate fields that the parser must fill alike, and a
            // mismatch would show here.
            return "CONTENT(" + Hex(r->res.resContent.ulPropTag) + " " + Hex(r->res.resContent.ulFuzzyLevel) +
                   " " + Value(r->res.resContent.lpProp) + ")";
        case RES_PROPERTY:
            return std::string("PROP(") + Relop(r->res.resProperty.relop) + " " +
                   Hex(r->res.resProperty.ulPropTag) + " " + Value(r->res.resProperty.lpProp) + ")";
        case RES_BITMASK:
            return std::string("BM(") + (r->res.resBitMask.relBMR == BMR_NEZ ? "NEZ " : "EQZ ") +
                   Hex(r->res.resBitMask.ulPropTag) + " " + Hex(r->res.resBitMask.ulMask) + ")";
        case RES_EXIST:
            return "EXIST(" + Hex(r->res.resExist.ulPropTag) + ")";
        default:
            return "?";
    }
}

// `tree` written by the writer and read back from a reply held in memory: the reader's result (or
// the writer's failure). On success *read and *folders are the caller's to free; *text is the
// reply read.
[[nodiscard]] HRESULT WriteAndReadBack(const SRestriction& tree, SRestriction** read, ENTRYLIST** folders,
                                       std::string* text) {
    // The buffer is initialized before the writer is attached to it, and the writer fills it with
    // the criteria only. The untagged head, the character set and the completion line are added
    // around that text below.
    CommandBuffer buffer;
    buffer.Init();
    SearchCriteriaWriter writer;
    writer.Init(&buffer);
    const HRESULT written = writer.Write(&tree);
    // Returns before *text is assigned, so a failure with an empty text in the test's message came
    // from the writer and not from the parser.
    if (FAILED(written)) {
        return written;
    }
    *text = "* VYNGETSEARCH () () UTF-8 " + std::string(buffer.Text()) + "\r\nA0001 OK done\r\n";
    // The stream reads from the caller's string, which outlives it and can be printed when an
    // assertion fails. The parser is given tag "A0001" because the completion line built above
    // carries it; under another tag the reply would read as another command's completion.
    ReadOnlyMemoryStream stream(text->data(), static_cast<std::int64_t>(text->size()));
    CSearchCriteriaParser parser(&stream, "A0001", nullptr);
    ULONG flags = 0;
    return parser.Parse(MAPI_UNICODE, 0, nullptr, read, folders, &flags);
}

// What is kept of one parse after its MAPI memory is gone. On failure the tree and folders stay
// empty and flags stays 0xDEAD, because Collect returns before setting them.
struct Outcome {
    HRESULT result = S_OK;
    std::string tree;
    std::vector<std::string> folders;  // "owner/folder" of each entry id
    ULONG flags = 0xDEAD;
    bool connected = false;
};

// Takes over both allocations on success: everything needed is copied into strings first, then
// they are freed, so the caller must not use the pointers afterwards. On failure it frees nothing,
// as the outputs were not set.
void Collect(HRESULT result, SRestriction* restriction, ENTRYLIST* folders, ULONG flags, Outcome* out) {
    out->result = result;
    if (FAILED(result)) {
        return;
    }
    out->tree = Render(restriction);
    for (ULONG i = 0; folders != nullptr && i < folders->cValues; ++i) {
        ULONG owner = 0;
        ULONG folder = 0;
        // In an entry id the owner's number sits at byte 24 and the folder's at byte 28, after 4
        // leading bytes, the 16-byte provider UID and 4 more bytes. memcpy is used because the
        // byte pointer need not be aligned for a ULONG. Folder 12 of owner 5 becomes "5/12".
        std::memcpy(&owner, folders->lpbin[i].lpb + 24, 4);
        std::memcpy(&folder, folders->lpbin[i].lpb + 28, 4);
        out->folders.push_back(std::to_string(owner) + "/" + std::to_string(folder));
    }
    out->flags = flags;
    // MAPIFreeBuffer releases a block together with the blocks linked to it, so one call per
    // output is enough and the tree is not walked.
    MAPIFreeBuffer(restriction);
    MAPIFreeBuffer(folders);
}

struct Case {
    const char* name;
    std::string reply;  // what the server answers "VYNGETSEARCH" with (${tag}: the command's tag)
    HRESULT result;
    std::string tree;  // on success
    // A cut reply makes the reader meet the end of the stream before the completion line;
    // otherwise the script waits for the client to close.
    bool cut = false;  // the server closes the connection after the reply
    ULONG flags = MAPI_UNICODE;
};

// Wraps criteria in a complete, successful reply with no flags and no folders, so a case that uses
// it varies only the criteria.
std::string Line(const std::string& criteria) {
    return "* VYNGETSEARCH () () UTF-8 " + criteria + "\r\n${tag} OK done\r\n";
}
// The count is in bytes, not characters, and includes embedded NULs: "ann" becomes {3}, CRLF, ann,
// and the wide form of "IPM" would be announced as 6.
std::string Literal(const std::string& bytes) {
    return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes;
}

// Each reply on its own connection, read after GetSearch as the back end reads it.
std::vector<Outcome> RunScripted(const std::vector<Case>& cases) {
    // The whole script is built before the server starts, one connection per case. The first
    // connection is implied, so NextConnection is called only from the second case on.
    Script script;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (i > 0) {
            script.NextConnection();
        }
        script.Cmd("VYNGETSEARCH").Send(cases[i].reply);
        if (cases[i].cut) {
            script.Close();
        } else {
            script.ExpectClose();
        }
    }
    ScriptedServer server;
    EXPECT_TRUE(server.Start(script));
    std::vector<Outcome> outcomes;
    // Cases run in the order they were scripted, because the server matches connections by
    // position. Each gets a fresh stub, since a corrupt or cut reply leaves the previous session
    // disconnected.
    for (const Case& c : cases) {
        CImapStub stub(nullptr);
        EXPECT_EQ(stub.ConnectToServer(u"127.0.0.1", server.Port(), 0), S_OK);
        EXPECT_EQ(stub.GetSearch(), S_OK);
        Outcome outcome;
        // Starting values that a write by Parse would change, so the checks after a failure can
        // tell untouched outputs from ones that were set and then abandoned.
        SRestriction* restriction = nullptr;
        ENTRYLIST* folders = nullptr;
        ULONG flags = 0xDEAD;
        {
            // The inner scope destroys the parser, and with it the counted reference to the
            // connection stream, before the stub's state is read and the stub is disconnected.
            CSearchCriteriaParser parser(stub.CurrentStream(), stub.Tag(), nullptr);
            const HRESULT result = parser.Parse(c.flags, 0, nullptr, &restriction, &folders, &flags, &stub);
            Collect(result, restriction, folders, flags, &outcome);
            if (FAILED(result)) {
                EXPECT_EQ(restriction, nullptr) << c.name;
                EXPECT_EQ(folders, nullptr) << c.name;
                EXPECT_EQ(flags, 0xDEADu) << c.name;
            }
        }
        // Read before the explicit Disconnect below, so it shows whether Parse itself dropped the
        // session.
        outcome.connected = stub.IsConnected();
        outcomes.push_back(outcome);
        stub.Disconnect();
    }
    // Waits for the server to finish its script. A case that sent the wrong command or left its
    // connection open is reported here, after the outcomes have been gathered.
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
    return outcomes;
}

// Compares results, trees and, for cut or corrupt replies, the dropped session. Folder ids and
// search flags are collected but not compared here; FoldersAndFlags checks those.
void RunTable(const std::vector<Case>& cases) {
    const std::vector<Outcome> outcomes = RunScripted(cases);
    // Stops before the loop if the counts differ, since both vectors are indexed by the same
    // number.
    ASSERT_EQ(outcomes.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(outcomes[i].result, cases[i].result);
        if (SUCCEEDED(cases[i].result)) {
            EXPECT_EQ(outcomes[i].tree, cases[i].tree);
        }
        // A reply not read to its completion never leaves the session speaking.
        if (cases[i].cut || cases[i].result == MAPI_E_CORRUPT_DATA) {
            EXPECT_FALSE(outcomes[i].connected);
        }
    }
}

const std::string kFlagsTag = Hex(0x0E070003);

// The reply forms, and how each key reads back (the server's own meaning of what the writer sends).
TEST(SearchCriteriaParserTest, KeysReadBack) {
    // The length 6 is needed because the text contains NULs; built from the pointer alone, the
    // string would end after "I". In the expected trees the second number of CONTENT is the fuzzy
    // level: 00010002 is FL_PREFIX with FL_IGNORECASE, 00010000 is FL_FULLSTRING with
    // FL_IGNORECASE, and 00040001 is FL_SUBSTRING with FL_LOOSE.
    const std::string wideIpm = std::string("I\0P\0M\0", 6);
    // Property tags travel in decimal: 1703967 is 0x001A001F, whose low half 001F is PT_UNICODE,
    // and 1703966 ends in 001E, the 8-bit type. A QWORD travels as its high half, then its low
    // half: "1 2" is 1 * 4294967296 + 2 = 4294967298, and "4294967295 4142428096" is -152539200 as
    // a signed 64-bit number. A boolean keeps the low 16 bits, so 65537 reads as 1. Flag words
    // join into one mask, 1 for SEEN plus 8 for DRAFT giving 9.
    RunTable({
        {"flags, folders and SEEN", "* VYNGETSEARCH (\\RECURSIVE) (5 12 5 13) UTF-8 SEEN\r\n${tag} OK\r\n",
         S_OK, "BM(NEZ 0E070003 00000001)"},
        {"SEEN DRAFT is one mask", Line("SEEN DRAFT"), S_OK, "BM(NEZ 0E070003 00000009)"},
        {"a word already in the mask starts a member", Line("ORLIST (UNSEEN UNDRAFT UNDRAFT)"), S_OK,
         "OR(BM(EQZ 0E070003 00000009),BM(EQZ 0E070003 00000008))"},
        {"senses differ: two masks", Line("SEEN UNDRAFT"), S_OK,
         "AND(BM(NEZ 0E070003 00000001),BM(EQZ 0E070003 00000008))"},
        {"AND keeps order", Line("(PROP 1703967 SUBSTRING " + Literal(wideIpm) + " LARGER 100)"), S_OK,
         "AND(CONTENT(001A001F 00040001 001A001F 'IPM'),PROP(GT 0E080003 0E080003 100))"},
        {"8-bit tag comes back wide", Line("PROP 1703966 BEGINSWITH {6+}\r\n" + wideIpm), S_OK,
         "CONTENT(001A001F 00010002 001A001F 'IPM')"},
        {"FULLSTRING", Line("PROP 1703967 FULLSTRING " + Literal(wideIpm)), S_OK,
         "CONTENT(001A001F 00010000 001A001F 'IPM')"},
        {"NOT SENTON", Line("NOT SENTON \"9-Dec-2026\""), S_OK, "PROP(NE 00390040 00390040 t1796774400)"},
        {"ON, BEFORE, SINCE", Line("(ON \"9-Dec-2026\" BEFORE \"1-Jan-2000\" SENTSINCE \"31-Dec-1999\")"),
         S_OK,
         "AND(PROP(EQ 0E060040 0E060040 t1796774400),PROP(LT 0E060040 0E060040 t946684800),"
         "PROP(GT 00390040 00390040 t946598400))"},
        {"_LE reads LT, _GE GT", Line("(PROPIMPORTANCE 1507331 DWORD_LE 2 PROP 236388355 DWORD_GE 7)"), S_OK,
         "AND(PROP(LT 00170003 00170003 2),PROP(GT 0E170003 0E170003 7))"},
        {"SMALLER/LARGER", Line("ORLIST (SMALLER 5 LARGER 4294967295)"), S_OK,
         "OR(PROP(LT 0E080003 0E080003 5),PROP(GT 0E080003 0E080003 4294967295))"},
        {"OR of sizes is NE, NOT OR is EQ", Line("(OR SMALLER 5 LARGER 5 NOT OR LARGER 6 SMALLER 6)"), S_OK,
         "AND(PROP(NE 0E080003 0E080003 5),PROP(EQ 0E080003 0E080003 6))"},
        {"bitmask and exists",
         Line("(PROP 236388355 DWORD_BM 12 PROP 236388355 DWORD_NB 3 PROP 236388355 EXISTS)"), S_OK,
         "AND(BM(NEZ 0E170003 0000000C),BM(EQZ 0E170003 00000003),EXIST(0E170003))"},
        {"boolean keeps 16 bits", Line("PROP 236584971 DWORD_NE 65537"), S_OK,
         "PROP(NE 0E1A000B 0E1A000B 1)"},
        {"QWORD of an I8", Line("PROP 1048596 QWORD_EQ 1 2"), S_OK, "PROP(EQ 00100014 00100014 4294967298)"},
        {"time before 1970 as negative seconds", Line("PROP 1728380992 QWORD_EQ 4294967295 4142428096"), S_OK,
         "PROP(EQ 67050040 67050040 t-152539200)"},
        {"application time before 1900", Line("PROP 1728446471 QWORD_EQ 14621425 1804083200"), S_OK,
         "PROP(EQ 67060007 67060007 d-36522.500000)"},
        {"binary", Line("PROP 2147549442 BINARY_NE " + Literal(std::string("\0\xff", 2))), S_OK,
         "PROP(NE 80010102 80010102 x00ff)"},
        {"parent folder", Line("PARENTFLD_EQ 5 12"), S_OK,
         "PROP(EQ 0E090102 0E090102 "
         "x000000001653d58e4cd14b68ae4ab63428d831eb02030000050000000c00000000000000)"},
        {"header keys", Line("(HEADER To " + Literal("ann") + " HEADER Subject \"a\\\"b\" TEXT body)"), S_OK,
         "AND(CONTENT(0E04001F 00010001 0E04001F 'ann'),CONTENT(0037001F 00010001 0037001F 'a\"b'),"
         "CONTENT(1000001F 00010001 1000001F 'body'))"},
        {"From at the top is an OR", Line("HEADER From " + Literal("bob")), S_OK,
         "OR(CONTENT(0042001F 00010001 0042001F 'bob'),CONTENT(0065001F 00010001 0065001F 'bob'))"},
        {"Sender inside AND stays a pair", Line("(HEADER Sender bob SEEN)"), S_OK,
         "AND(OR(CONTENT(0C1A001F 00010001 0C1A001F 'bob'),CONTENT(0C1F001F 00010001 0C1F001F 'bob')),"
         "BM(NEZ 0E070003 00000001))"},
        {"each recipient key has its node and type", Line("ORLIST (TO " + Literal("ann") + " CC bob)"), S_OK,
         "SUB(0E12000D,OR(AND(PROP(EQ 0C150003 0C150003 1),OR(CONTENT(3001001F 00010001 3001001F 'ann'),"
         "CONTENT(3003001F 00010001 3003001F 'ann'))),AND(PROP(EQ 0C150003 0C150003 2),"
         "OR(CONTENT(3001001F 00010001 3001001F 'bob'),CONTENT(3003001F 00010001 3003001F 'bob')))))"},
        {"a recipient key alone asks about the recipients", Line("BCC ann"), S_OK,
         "SUB(0E12000D,AND(PROP(EQ 0C150003 0C150003 3),OR(CONTENT(3001001F 00010001 3001001F 'ann'),"
         "CONTENT(3003001F 00010001 3003001F 'ann'))))"},
        {"NOT of a list", Line("NOT (SEEN LARGER 3)"), S_OK,
         "NOT(AND(BM(NEZ 0E070003 00000001),PROP(GT 0E080003 0E080003 3)))"},
        {"several at the top are an AND", Line("SEEN LARGER 5"), S_OK,
         "AND(BM(NEZ 0E070003 00000001),PROP(GT 0E080003 0E080003 5))"},
        {"keywords in any case", Line("not senton \"9-dec-2026\""), S_OK,
         "PROP(NE 00390040 00390040 t1796774400)"},
        {"empty criteria", "* VYNGETSEARCH () () \"UTF-8\" \r\n${tag} OK\r\n", S_OK, "null"},
        {"no criteria stored", "${tag} OK none\r\n", MAPI_E_NOT_INITIALIZED, ""},
        {"refused", "${tag} NO refused\r\n", SORVAN_E_FAILED_VYNGETSEARCH, ""},
        {"another command's completion", "A999 OK\r\n", SORVAN_E_FAILED_VYNGETSEARCH, ""},
        {"refused after the line", "* VYNGETSEARCH () () UTF-8 SEEN\r\n${tag} BAD\r\n",
         SORVAN_E_FAILED_VYNGETSEARCH, ""},
        {"text without Unicode", Line("TEXT body"), MAPI_E_BAD_CHARWIDTH, "", false, 0},
        {"multi-valued content tag", Line("PROP 1708063 SUBSTRING x"), MAPI_E_BAD_CHARWIDTH, ""},
    });
}

// What a hostile server can send: every case fails without output, and the session is dropped.
TEST(SearchCriteriaParserTest, HostileReplies) {
    // 140 nested lists lie above kDepthLimit (128) and 120 below it, so one input must be refused
    // and the other read in full.
    const std::string deep = std::string(140, '(') + "SEEN" + std::string(140, ')');
    const std::string fine = std::string(120, '(') + "SEEN" + std::string(120, ')');
    // The numbers sit just past a limit or well over it. 4294967296 is 2^32, the first value that
    // does not fit in 32 bits, and a literal of 2000000 bytes exceeds kValueLimit, 1048576, and is
    // refused although few bytes follow. In the literal cut short, the reply's head takes 27
    // characters and "TEXT {10}" with its CRLF 11 more, so the first 40 characters end two bytes
    // into a ten-byte value. RunTable also requires the corrupt and cut cases to end disconnected.
    RunTable({
        {"nesting within the cap", Line(fine), S_OK,
         [] {
             std::string tree = "BM(NEZ 0E070003 00000001)";
             // A list with a single member is kept as an AND of one, so the expected tree has one
             // wrapper for each of the 120 parentheses.
             for (int i = 0; i < 120; ++i)
                 tree = "AND(" + tree + ")";
             return tree;
         }()},
        {"nesting past the cap", Line(deep), MAPI_E_CORRUPT_DATA, ""},
        {"NOT at the line end", Line("NOT "), MAPI_E_CORRUPT_DATA, ""},
        {"NOT before a list's end", Line("(SEEN NOT )"), MAPI_E_CORRUPT_DATA, ""},
        {"empty AND", Line("()"), MAPI_E_CORRUPT_DATA, ""},
        {"empty OR", Line("ORLIST ()"), MAPI_E_CORRUPT_DATA, ""},
        {"recipient list without its key's value", Line("ORLIST (TO )"), MAPI_E_CORRUPT_DATA, ""},
        {"unclosed list", Line("(SEEN"), MAPI_E_CORRUPT_DATA, ""},
        {"size past 32 bits", Line("LARGER 4294967296"), MAPI_E_CORRUPT_DATA, ""},
        {"literal count past 32 bits", Line("TEXT {4294967296}\r\nx"), MAPI_E_CORRUPT_DATA, ""},
        {"literal past the value limit", Line("TEXT {2000000}\r\nx"), MAPI_E_CORRUPT_DATA, ""},
        {"folder number past 32 bits", "* VYNGETSEARCH () (5 4294967296) UTF-8 SEEN\r\n${tag} OK\r\n",
         MAPI_E_CORRUPT_DATA, ""},
        {"odd-length UTF-16", Line("PROP 1703967 SUBSTRING " + Literal("abc")), MAPI_E_CORRUPT_DATA, ""},
        {"malformed UTF-8 in a header form", Line("HEADER Subject " + Literal("\xc0\xaf")),
         MAPI_E_CORRUPT_DATA, ""},
        {"unknown key", Line("FROBNICATE 1"), MAPI_E_CORRUPT_DATA, ""},
        // A key the server evaluates (another client may set it) that maps to no restriction here:
        // refused rather than read as something else or left out.
        {"a server key outside the client's language", Line("FLAGGED"), MAPI_E_CORRUPT_DATA, ""},
        {"unknown header", Line("HEADER X-Spam yes"), MAPI_E_CORRUPT_DATA, ""},
        {"QWORD on a long", Line("PROP 236388355 QWORD_EQ 1 2"), MAPI_E_CORRUPT_DATA, ""},
        // No OLE date holds a FILETIME past 9999, nor any time past the FILETIME's range.
        {"application time past 9999", Line("PROP 1728446471 QWORD_EQ 700000000 0"), MAPI_E_CORRUPT_DATA, ""},
        {"application time past every FILETIME", Line("PROP 1728446471 QWORD_EQ 4294967295 4294967295"),
         MAPI_E_CORRUPT_DATA, ""},
        {"unknown relation", Line("PROP 236388355 DWORD_LT 1"), MAPI_E_CORRUPT_DATA, ""},
        {"date of another form", Line("ON \"9-Dec-2026 10:00:00 +0000\""), MAPI_E_CORRUPT_DATA, ""},
        {"another untagged line", "* OK hello\r\n${tag} OK\r\n", MAPI_E_CORRUPT_DATA, ""},
        {"a bare LF ends nothing", "* VYNGETSEARCH () () UTF-8 SEEN\n${tag} OK\r\n", MAPI_E_CORRUPT_DATA, ""},
        {"cut in the head", "* VYNGETSEARCH (", MAPI_E_NETWORK_ERROR, "", true},
        {"cut in a literal", Line("TEXT {10}\r\nabc").substr(0, 40), MAPI_E_NETWORK_ERROR, "", true},
        {"cut before the completion", "* VYNGETSEARCH () () UTF-8 SEEN\r\n", MAPI_E_NETWORK_ERROR, "", true},
    });
}

// A value is kept whole, well past the old 1,024 bytes, and NUL, CR and LF inside a literal are data.
TEST(SearchCriteriaParserTest, ValuesKeptWhole) {
    // The 'b' at index 10 keeps the text from being uniform, so bytes out of place near the start
    // show as well as a wrong length.
    std::string big(5000, 'a');
    big[10] = 'b';
    std::string wide;
    for (char c : std::string("x\ry\nz") + std::string(1, '\0') + "w") {
        wide += c;
        wide += '\0';
    }
    const std::vector<Outcome> outcomes = RunScripted({
        {"big", Line("HEADER Subject " + Literal(big)), S_OK, ""},
        {"bytes", Line("PROP 2147549442 BINARY_EQ " + Literal(std::string("\r\n\0)", 4))), S_OK, ""},
    });
    ASSERT_EQ(outcomes.size(), 2u);
    // RunScripted does not compare results with the table, so the cases leave their expected trees
    // empty. A failed parse would leave the outcome's tree empty and fail these two comparisons.
    EXPECT_EQ(outcomes[0].tree, "CONTENT(0037001F 00010001 0037001F '" + big + "')");
    // The four data bytes are CR, LF, NUL and a closing parenthesis, which outside a literal would
    // end a line or a list. Only the announced count ends the value, so they come back as
    // 0d0a0029.
    EXPECT_EQ(outcomes[1].tree, "PROP(EQ 80010102 80010102 x0d0a0029)");
}

// Folders: pairs in order, the provider UID of the search folder, the container id as the root
// folder; read here straight from a stream.
TEST(SearchCriteriaParserTest, FoldersAndFlags) {
    // Makes 12 the container id and 1 the root folder id. The pair "5 12" in the reply must then
    // come back as 5/1, while "7 13" matches nothing and stays as sent.
    ProfileContext context;
    context.SetIdentifier(ProfileId::kContainer, 12);
    context.SetRootFolderId(1);
    const std::string text = "* VYNGETSEARCH (\\Foo \\recursive) (5 12 7 13) UTF-8 SEEN\r\nA0001 OK done\r\n";
    ReadOnlyMemoryStream stream(text.data(), static_cast<std::int64_t>(text.size()));
    CSearchCriteriaParser parser(&stream, "A0001", &context);
    BYTE searchFolder[kStoreEntryIdSize];
    MakeFolderEntryId(5, 99, searchFolder);
    // Replaces the 16 UID bytes with A4 to B3, a pattern the parser could only have copied from
    // this entry id. The owner and folder numbers after them are left alone, and the returned ids
    // must take theirs from the reply.
    for (int i = 4; i < 20; ++i) {
        searchFolder[i] = static_cast<BYTE>(0xA0 + i);
    }
    SRestriction* restriction = nullptr;
    ENTRYLIST* folders = nullptr;
    ULONG flags = 0;
    ASSERT_EQ(parser.Parse(MAPI_UNICODE, sizeof searchFolder, searchFolder, &restriction, &folders, &flags),
              S_OK);
    // 0x4 is RECURSIVE_SEARCH. The flag is recognized in lower case, and the unknown \Foo before
    // it neither fails the parse nor adds a bit.
    EXPECT_EQ(flags, 0x4u);
    ASSERT_NE(folders, nullptr);
    ASSERT_EQ(folders->cValues, 2u);
    for (ULONG i = 0; i < 2; ++i) {
        ASSERT_EQ(folders->lpbin[i].cb, kStoreEntryIdSize);
        EXPECT_EQ(std::memcmp(folders->lpbin[i].lpb + 4, searchFolder + 4, 16), 0);
        EXPECT_EQ(folders->lpbin[i].lpb[20], 2);
        EXPECT_EQ(folders->lpbin[i].lpb[21], 3);
    }
    Outcome outcome;
    // Comes after the direct checks of the entry ids, because Collect frees the folder list.
    Collect(S_OK, restriction, folders, flags, &outcome);
    EXPECT_EQ(outcome.folders, (std::vector<std::string>{"5/1", "7/13"}));
    EXPECT_EQ(outcome.tree, "BM(NEZ 0E070003 00000001)");
}

// Times read back as the writer writes them: an application time as the FILETIME of the date, a
// system time in a generic property as seconds, before 1970 and 1900 too, to the first FILETIME.
TEST(SearchCriteriaParserTest, TimesReadAsWritten) {
    // Before 1900 an OLE date counts days negatively but the time of day away from zero. Midnight
    // on 1 January 1800 is -36522 and noon that day is -36522.5, where plain day arithmetic from
    // 1970 gives 25569 - 62090.5 = -36521.5. The application time and the system time are checked
    // against their own columns, so a row need not hold one instant twice.
    const struct {
        std::int64_t seconds;  // since 1970
        DATE application;      // an OLE date
    } cases[] = {
        {1796774400 + 3600, 46365.5},  // 2026-12-09 12:00 UTC
        {-152539200, 23803.5},         // 1965-03-02 12:00
        {-1, 25568.999988425926},      // the last second before 1970
        {-5364619200, -36522.5},       // 1800-01-01 12:00: the day's time counted away from 0
        {-11644473600, -109205.0},     // 1601-01-01, the first FILETIME
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        SPropValue app{};
        app.ulPropTag = PROP_TAG(PT_APPTIME, 0x8001);
        app.Value.at = c.application;
        SPropValue sys{};
        sys.ulPropTag = PROP_TAG(PT_SYSTIME, 0x8002);
        UnixTimeToFileTime(c.seconds, &sys.Value.ft);
        // The members point at app and sys on the stack, and the outer AND points at the members.
        // They must stay alive until WriteAndReadBack returns, and none of them is freed.
        SRestriction members[2]{};
        members[0].rt = RES_PROPERTY;
        members[0].res.resProperty = {RELOP_EQ, app.ulPropTag, &app};
        members[1].rt = RES_PROPERTY;
        members[1].res.resProperty = {RELOP_NE, sys.ulPropTag, &sys};
        SRestriction both{};
        both.rt = RES_AND;
        both.res.resAnd = {2, members};
        SRestriction* restriction = nullptr;
        ENTRYLIST* folders = nullptr;
        std::string text;
        ASSERT_EQ(WriteAndReadBack(both, &restriction, &folders, &text), S_OK) << text;
        ASSERT_NE(restriction, nullptr);
        ASSERT_EQ(restriction->rt, RES_AND);
        ASSERT_EQ(restriction->res.resAnd.cRes, 2u);
        // The same second: the date's double may differ in its last bits.
        SYSTEMTIME written{};
        SYSTEMTIME read{};
        ASSERT_TRUE(VariantTimeToSystemTime(c.application, &written));
        ASSERT_TRUE(VariantTimeToSystemTime(restriction->res.resAnd.lpRes[0].res.resProperty.lpProp->Value.at,
                                            &read));
        // Comparing the bytes works because SYSTEMTIME is eight 16-bit fields with no padding, and
        // both were zeroed first.
        EXPECT_EQ(std::memcmp(&written, &read, sizeof written), 0)
            << restriction->res.resAnd.lpRes[0].res.resProperty.lpProp->Value.at;
        // The unit is a day, so 1e-9 allows a difference of about 0.09 milliseconds.
        EXPECT_NEAR(restriction->res.resAnd.lpRes[0].res.resProperty.lpProp->Value.at, c.application, 1e-9);
        EXPECT_EQ(FileTimeToSignedUnixTime(restriction->res.resAnd.lpRes[1].res.resProperty.lpProp->Value.ft),
                  c.seconds);
        MAPIFreeBuffer(restriction);
        MAPIFreeBuffer(folders);
    }
}

// What reads back writes again as the server's same criteria (up to the lists the reading adds).
TEST(SearchCriteriaParserTest, ReadBackWritesAgain) {
    // The second column differs where reading adds structure. A recipient key comes back as a type
    // test and an OR of name and address, which the writer puts out as a list of its own around an
    // ORLIST. "HEADER From" alone at the top comes back as an OR, hence its ORLIST. The "{3+}"
    // form is the one the writer produces, so the input uses it too and the texts can be compared
    // exactly.
    const struct {
        std::string criteria;
        std::string again;
    } cases[] = {
        {"SEEN DRAFT", "SEEN DRAFT"},
        {"ORLIST (TO {3+}\r\nann CC {3+}\r\nbob)",
         "ORLIST ((ORLIST (TO {3+}\r\nann)) (ORLIST (CC {3+}\r\nbob)))"},
        {"BCC {3+}\r\nann", "(ORLIST (BCC {3+}\r\nann))"},
        {"HEADER From {3+}\r\nbob", "ORLIST (HEADER From {3+}\r\nbob)"},
        {"(NOT SENTON \"9-Dec-2026\" LARGER 5)", "(NOT SENTON \"9-Dec-2026\" LARGER 5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.criteria);
        const std::string text = "* VYNGETSEARCH () () UTF-8 " + c.criteria + "\r\nA0001 OK done\r\n";
        ReadOnlyMemoryStream stream(text.data(), static_cast<std::int64_t>(text.size()));
        CSearchCriteriaParser parser(&stream, "A0001", nullptr);
        SRestriction* restriction = nullptr;
        ENTRYLIST* folders = nullptr;
        ULONG flags = 0;
        ASSERT_EQ(parser.Parse(MAPI_UNICODE, 0, nullptr, &restriction, &folders, &flags), S_OK);
        CommandBuffer buffer;
        buffer.Init();
        SearchCriteriaWriter writer;
        writer.Init(&buffer);
        EXPECT_EQ(writer.Write(restriction), S_OK);
        // The writer works on the tree that Parse allocated, so the tree is freed only after the
        // text has been compared.
        EXPECT_EQ(std::string(buffer.Text()), c.again);
        MAPIFreeBuffer(restriction);
        MAPIFreeBuffer(folders);
    }
}

using testing::RestrictionBuilder;

// The low half 0003 is PT_LONG. This tag stands for a property with no key of its own, where LE
// and GE come back as LT and GT.
constexpr ULONG kCustomLong = 0x67010003;
constexpr ULONG kRecipientsTable = 0x0E12000D;  // PR_MESSAGE_RECIPIENTS
constexpr ULONG kSenderName = 0x0C1A001F;
constexpr ULONG kSenderAddress = 0x0C1F001F;
// Rows are dated from this day over six days, the same 1 to 6 March that Leaf compares with, so
// date relations can come out true as well as false.
constexpr std::int64_t kMarch2024 = 1709251200;  // 2024-03-01 00:00 UTC
constexpr std::int64_t kDay = 86400;

// A restriction as sent, and the one it means once read back: LE reads as LT and GE as GT (message
// sizes aside, which are written exactly), 8-bit tags come back wide; the rest is itself.
struct Pair {
    // Both members are shallow: children and values are pointers to what the RestrictionBuilder
    // made, and nothing here frees them. The builder is therefore declared before the pairs and
    // outlives them.
    SRestriction sent;
    SRestriction meant;
};

// Draws restrictions and the rows to test them on from one random engine. With a fixed seed a
// failing index can be reproduced, but adding or moving a draw, or calling Row between trees,
// changes what follows.
class Trees {
public:
    Trees(RestrictionBuilder& b, std::uint32_t seed) : b_(b), random_(seed) {}

    Pair Tree(int depth) {
        // Of twelve equally likely kinds, 0 is an AND, 1 an OR, 2 a NOT and the other nine a leaf.
        // At depth 3 the kind is forced to 9, a leaf, which ends the recursion.
        const unsigned kind = depth >= 3 ? 9 : Pick(12);
        if (kind < 2) {
            std::vector<SRestriction> sent;
            std::vector<SRestriction> meant;
            const unsigned count = 2 + Pick(3);
            for (unsigned i = 0; i < count; ++i) {
                Pair p = Tree(depth + 1);
                // Adjacent one-bit flag members of one sense and different bits are written as the
                // two-bit form and read back as one mask (the server's own reading): keep them apart.
                if (!sent.empty() && IsFlagBit(sent.back()) && IsFlagBit(p.sent) &&
                    sent.back().res.resBitMask.relBMR == p.sent.res.resBitMask.relBMR &&
                    sent.back().res.resBitMask.ulMask != p.sent.res.resBitMask.ulMask) {
                    // Gives the member the same bit as its neighbour, since a repeated word starts
                    // a new member when read. Left as SEEN next to DRAFT, an AND of masks 1 and 8
                    // would come back as one test of mask 9, which a row with only MSGFLAG_READ
                    // passes although it fails the AND.
                    p.sent.res.resBitMask.ulMask = sent.back().res.resBitMask.ulMask;
                    p.meant = p.sent;
                }
                sent.push_back(p.sent);
                meant.push_back(p.meant);
            }
            // Both trees are built from the same draws in the same order, so they differ only
            // where a leaf's sent and meant forms differ.
            return kind == 0 ? Pair{b_.And(sent), b_.And(meant)} : Pair{b_.Or(sent), b_.Or(meant)};
        }
        if (kind == 2) {
            Pair p = Tree(depth + 1);
            // The change of relation is made in the leaf, inside the NOT: a sent NOT(n LE 3) has
            // the meaning NOT(n LT 3), which also accepts 3.
            return {b_.Not(p.sent), b_.Not(p.meant)};
        }
        return Leaf();
    }

    // Fills a row with values from the same small sets that Leaf compares with, so equality occurs
    // often. The subject is left out of about one row in five and the custom number out of one in
    // four, which also tests restrictions on a property the row lacks. The returned pointer is
    // valid only until the vector changes.
    SPropValue* Row(std::vector<SPropValue>* row) {
        static const char16_t* const kSubjects[] = {u"Party plan", u"GARDEN notes", u"budget report",
                                                    u"m\u00e4rz menu"};
        static const char16_t* const kNames[] = {u"Walker", u"Diaz", u"ortiz"};
        row->clear();
        auto text = [&](ULONG tag, const char16_t* value) { row->push_back(*b_.Unicode(tag, value)); };
        if (Pick(5) != 0) {
            text(PR_SUBJECT_W, kSubjects[Pick(4)]);
        }
        text(PR_BODY_W, Pick(2) ? u"tulips and ledger" : u"quasar");
        text(kSenderName, kNames[Pick(3)]);
        text(kSenderAddress, Pick(2) ? u"walker@example.com" : u"diaz@example.com");
        row->push_back(*b_.Long(PR_MESSAGE_SIZE, 100 * (1 + Pick(5))));
        // Multiplication binds tighter than the bitwise OR, so each draw of 0 or 1 switches one
        // flag and the value is 0, 1, 8 or 9.
        row->push_back(*b_.Long(PR_MESSAGE_FLAGS, Pick(2) * MSGFLAG_READ | Pick(2) * MSGFLAG_UNSENT));
        if (Pick(4) != 0) {
            row->push_back(*b_.Long(kCustomLong, Pick(5)));
        }
        SPropValue* time = b_.Value(PR_MESSAGE_DELIVERY_TIME);
        // The hour is 0, 1 or 2, so about a third of the times fall exactly on midnight. Only
        // those can equal the midnight dates Leaf sends; the others separate LT from LE and GT
        // from GE.
        UnixTimeToFileTime(kMarch2024 + kDay * Pick(6) + 3600 * Pick(3), &time->Value.ft);
        row->push_back(*time);
        return row->data();
    }

private:
    // Gives 0 to n - 1. n must not be 0, as it is the divisor.
    unsigned Pick(unsigned n) { return static_cast<unsigned>(random_() % n); }

    // Accepts masks of exactly one bit, 1 or 8. The two-bit mask 9 is not counted, so Tree leaves
    // it beside a neighbour unchanged.
    static bool IsFlagBit(const SRestriction& r) {
        return r.rt == RES_BITMASK && r.res.resBitMask.ulPropTag == PR_MESSAGE_FLAGS &&
               (r.res.resBitMask.ulMask == MSGFLAG_READ || r.res.resBitMask.ulMask == MSGFLAG_UNSENT);
    }

    // The relation a number or date comes back with: LE becomes LT, GE becomes GT, and the rest
    // stay. Message sizes must not go through it.
    static ULONG Meant(ULONG relop) {
        return relop == RELOP_LE ? RELOP_LT : relop == RELOP_GE ? RELOP_GT : relop;
    }

    Pair Leaf() {
        static const char16_t* const kWords[] = {u"party",     u"garden", u"budget",
                                                 u"M\u00c4RZ", u"ledger", u"quasar"};
        static const ULONG kRelops[] = {RELOP_LT, RELOP_LE, RELOP_GT, RELOP_GE, RELOP_EQ, RELOP_NE};
        // Drawn before the kind is chosen, so a leaf that needs no relation still uses up one
        // number of the random sequence.
        const ULONG relop = kRelops[Pick(6)];
        switch (Pick(7)) {
            case 0: {
                // One of the words is an upper-case form with an umlaut while the row's subject
                // has it in lower case, so ignoring case must work beyond ASCII.
                const SRestriction r = b_.Content(PR_SUBJECT_W, b_.Unicode(PR_SUBJECT_W, kWords[Pick(6)]),
                                                  FL_SUBSTRING | FL_IGNORECASE);
                return {r, r};
            }
            case 1: {
                // An 8-bit body text comes back under the wide tag.
                const char* word = Pick(2) ? "ledger" : "TULIPS";
                // 0x1000001E is the 8-bit form of the body tag, and PR_BODY_W is its wide form.
                // The expected text is widened one byte at a time, which is right only for ASCII
                // words such as these two.
                return {b_.Content(0x1000001E, b_.Ansi(0x1000001E, word), FL_SUBSTRING | FL_IGNORECASE),
                        b_.Content(PR_BODY_W,
                                   b_.Unicode(PR_BODY_W, std::u16string(word, word + std::strlen(word))),
                                   FL_SUBSTRING | FL_IGNORECASE)};
            }
            case 2: {
                // Sizes are written exactly ("NOT SMALLER n" for GE), and read back as meant.
                const ULONG size = 100 * (1 + Pick(5));
                // The relation is kept in both trees. LE 300 on a size must still accept a row of
                // exactly 300, which it would lose if it were changed to LT as in the next case.
                const SRestriction r = b_.Property(relop, PR_MESSAGE_SIZE, b_.Long(PR_MESSAGE_SIZE, size));
                return {r, r};
            }
            case 3: {
                const ULONG number = Pick(5);
                // The trees differ on the boundary: a row holding 2 satisfies the sent LE 2 but
                // not the meant LT 2, so the comparison has to be made with the meant tree.
                return {b_.Property(relop, kCustomLong, b_.Long(kCustomLong, number)),
                        b_.Property(Meant(relop), kCustomLong, b_.Long(kCustomLong, number))};
            }
            case 4: {
                // Dates travel as days: midnight values.
                const int day = 1 + static_cast<int>(Pick(6));
                return {b_.Property(relop, PR_MESSAGE_DELIVERY_TIME,
                                    b_.Date(PR_MESSAGE_DELIVERY_TIME, 2024, 3, day)),
                        b_.Property(Meant(relop), PR_MESSAGE_DELIVERY_TIME,
                                    b_.Date(PR_MESSAGE_DELIVERY_TIME, 2024, 3, day))};
            }
            case 5: {
                static const ULONG kMasks[] = {MSGFLAG_READ, MSGFLAG_UNSENT, MSGFLAG_READ | MSGFLAG_UNSENT};
                const SRestriction r = RestrictionBuilder::Bitmask(Pick(2) ? BMR_NEZ : BMR_EQZ,
                                                                   PR_MESSAGE_FLAGS, kMasks[Pick(3)]);
                return {r, r};
            }
            default: {
                // The sender's name and address holding one text are one key.
                const char16_t* word = Pick(2) ? u"walker" : u"DIAZ";
                // The OR must hold the same word under both tags to be a single key. It reads back
                // as the same pair, so sent and meant are equal.
                const SRestriction r = b_.Or(
                    {b_.Content(kSenderName, b_.Unicode(kSenderName, word), FL_SUBSTRING | FL_IGNORECASE),
                     b_.Content(kSenderAddress, b_.Unicode(kSenderAddress, word),
                                FL_SUBSTRING | FL_IGNORECASE)});
                return {r, r};
            }
        }
    }

    RestrictionBuilder& b_;
    std::mt19937 random_;
};

// Recipient sub-restrictions, which the table engine does not evaluate, written and read back
// compared as trees: each key reads back as its own member holding its type, and the name and the
// address of a recipient as one key (the partner the writer drops comes back).
TEST(SearchCriteriaParserTest, RecipientRoundTripsAsTrees) {
    // The text Render gives for one recipient key: the type test (1 for TO, 2 for CC, 3 for BCC),
    // then the same word looked for in the display name and the address.
    const auto key = [](ULONG type, const std::string& text) {
        return "AND(PROP(EQ 0C150003 0C150003 " + std::to_string(type) +
               "),OR(CONTENT(3001001F 00010001 3001001F '" + text +
               "'),CONTENT(3003001F 00010001 3003001F '" + text + "')))";
    };
    struct Case {
        std::function<SRestriction(RestrictionBuilder&)> tree;
        std::string read;
    };
    std::vector<Case> cases;
    // With no recipient type in the restriction, any type may match, so it is written as one key
    // per type and reads back as three members in the order TO, CC, BCC.
    cases.push_back({[](RestrictionBuilder& b) {
                         return b.Sub(
                             kRecipientsTable,
                             b.Or({b.Content(PR_DISPLAY_NAME_W, b.Unicode(PR_DISPLAY_NAME_W, u"ann")),
                                   b.Content(PR_EMAIL_ADDRESS_W, b.Unicode(PR_EMAIL_ADDRESS_W, u"ann"))}));
                     },
                     "SUB(0E12000D,OR(" + key(1, "ann") + "," + key(2, "ann") + "," + key(3, "ann") + "))"});
    // Six cases, three types by two tags. Only the name or only the address is sent, yet the
    // expected text is the same for both, because one key covers the two properties.
    for (ULONG type = MAPI_TO; type <= MAPI_BCC; ++type) {
        for (const ULONG tag : {PR_DISPLAY_NAME_W, PR_EMAIL_ADDRESS_W}) {
            // Type and tag are captured by value, since the function runs in the later loop when
            // these loop variables no longer exist.
            cases.push_back({[type, tag](RestrictionBuilder& b) {
                                 return b.Sub(kRecipientsTable,
                                              b.And({b.Property(RELOP_EQ, PR_RECIPIENT_TYPE,
                                                                b.Long(PR_RECIPIENT_TYPE, type)),
                                                     b.Content(tag, b.Unicode(tag, u"bob"))}));
                             },
                             "AND(SUB(0E12000D," + key(type, "bob") + "))"});
        }
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // A new builder for each case, declared before the tree so that the nodes the tree points
        // to are still there while it is written and read.
        RestrictionBuilder b;
        const SRestriction tree = cases[i].tree(b);
        SRestriction* read = nullptr;
        ENTRYLIST* folders = nullptr;
        std::string text;
        ASSERT_EQ(WriteAndReadBack(tree, &read, &folders, &text), S_OK) << text;
        EXPECT_EQ(Render(read), cases[i].read) << text;
        MAPIFreeBuffer(read);
        MAPIFreeBuffer(folders);
    }
}

// Random restrictions written, read back from the server's "VYNGETSEARCH" reply and evaluated by
// the table engine select the same rows as what they were written from.
TEST(SearchCriteriaParserTest, RoundTripsSelectTheSameRows) {
    constexpr int kTrees = 150;
    RestrictionBuilder b;
    Trees trees(b, 20261212);
    std::vector<Pair> pairs;
    Script script;
    for (int i = 0; i < kTrees; ++i) {
        // Trees are generated, written and scripted before the server starts, because their text
        // is part of the script. The replies share one connection, so a reply not read exactly to
        // its completion line would disturb the next one.
        pairs.push_back(trees.Tree(0));
        CommandBuffer buffer;
        buffer.Init();
        SearchCriteriaWriter writer;
        writer.Init(&buffer);
        ASSERT_EQ(writer.Write(&pairs.back().sent), S_OK) << i;
        script.Cmd("VYNGETSEARCH")
            .Send("* VYNGETSEARCH () () UTF-8 " + std::string(buffer.Text()) + "\r\n${tag} OK done\r\n");
    }
    script.ExpectClose();
    ScriptedServer server;
    ASSERT_TRUE(server.Start(script));
    CImapStub stub(nullptr);
    ASSERT_EQ(stub.ConnectToServer(u"127.0.0.1", server.Port(), 0), S_OK);
    // Drawn after the last tree from the same engine, which makes the rows depend on the seed and
    // on the number of trees. The same 40 rows serve all 150 trees, giving 6000 comparisons.
    std::vector<std::vector<SPropValue>> rows(40);
    for (auto& row : rows) {
        trees.Row(&row);
    }
    for (int i = 0; i < kTrees; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(stub.GetSearch(), S_OK);
        SRestriction* read = nullptr;
        ENTRYLIST* folders = nullptr;
        ULONG flags = 0;
        // Made anew after each GetSearch, because the reader needs the tag of the command just
        // sent to recognize its completion line.
        CSearchCriteriaParser parser(stub.CurrentStream(), stub.Tag(), nullptr);
        ASSERT_EQ(parser.Parse(MAPI_UNICODE, 0, nullptr, &read, &folders, &flags, &stub), S_OK);
        // Both trees are checked for validity before Matches evaluates them, so a malformed tree
        // stops the test here instead of showing up as a difference between rows.
        ASSERT_EQ(mapi::table::CheckRestriction(read), S_OK);
        ASSERT_EQ(mapi::table::CheckRestriction(&pairs[i].meant), S_OK);
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const auto count = static_cast<ULONG>(rows[r].size());
            // Compares what the trees select, not their text. A size test may come back in another
            // form, such as a NOT around the opposite relation, and still accept the same rows.
            EXPECT_EQ(mapi::table::Matches(read, rows[r].data(), count),
                      mapi::table::Matches(&pairs[i].meant, rows[r].data(), count))
                << "row " << r << ": " << Render(read) << " against " << Render(&pairs[i].meant);
        }
        MAPIFreeBuffer(read);
        MAPIFreeBuffer(folders);
    }
    // The script ends by expecting the client to close, so the stub must disconnect before Wait or
    // the server could not finish.
    stub.Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

}  // namespace
}  // namespace sorvan
