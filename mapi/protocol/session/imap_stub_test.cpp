/*
 * Drives CImapStub against a scripted loopback server and checks how it tags commands, reads
 * replies and recovers from a lost connection. A typical test scripts the expected commands and
 * canned replies, starts the server, connects a stub, compares results, and finally waits for the
 * server's verdict on what the client sent. Several table-driven tests walk one table twice, first
 * to write the script and then to issue the commands, so both loops must keep the same order.
 * Stubs built on nullptr serve the tag, parsing and bare connection tests, while those that log on
 * or recover need the fixture's profile context pointed at the server's port. Tags restart when a
 * connection ends, which is why many expected strings can spell them out.
 */
#include "mapi/protocol/session/imap_stub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib/base/testing/log_capture.h"
#include "lib/base/testing/loopback_port.h"
#include "lib/base/testing/scripted_server.h"
#include "lib/base/tls/tls_library.h"
#include "mapi/runtime/language_strings.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/protocol/session/session_test_support.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::Exchange;
using testing::Folder;
using testing::Script;
using testing::ScriptedServer;

using namespace std::string_literals;

// One code stands for two outcomes here: a connection that is gone, and a line given to
// CheckResponseStatus that does not complete the current command.
constexpr HRESULT kConnectionLost = HRESULT_FROM_WIN32(ERROR_HOST_UNREACHABLE);


// The recorders are never handed to a stub; tests read them back afterwards to see which balloons
// and message boxes were raised. As fixture members they outlive any stub declared in a test body,
// including its destructor's logout.
class ImapStubTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(TlsLibraryInit(), 0); }
    // The flag lives outside the stub and a failed connect clears it, so it is set again here to
    // keep one test's failure from silencing the box another test expects.
    void SetUp() override { SetFirstLogonFlag(true); }

    // The profile names the server on `port`.
    void UseServer(std::uint16_t port) {
        context_.SetConnectionSettings(testing::SessionSettings(&context_, port));
    }

    // Opens the connection without a logon, so scripts used with it begin directly with the
    // command under test.
    [[nodiscard]] static HRESULT Connect(CImapStub& stub, std::uint16_t port) {
        return stub.ConnectToServer(u"127.0.0.1", port, 0);
    }

    // Sends "<new tag> <command>" without retry.
    [[nodiscard]] static HRESULT Send(CImapStub& stub, const std::string& command) {
        // NextTag moves the counter on, so calling this twice sends two different tags. The false
        // turns recovery off: a failure is returned to the test instead of starting a reconnect.
        return stub.SendCommand(std::string(stub.NextTag(1)) + " " + command + "\r\n", false);
    }

    ProfileContext context_;
    testing::RecordingAddin addin_;
    testing::RecordingNotifier notifier_;
};

TEST_F(ImapStubTest, TagsCountModuloAMillion) {
    // No server is needed, since the counter and the tag text are plain state of the stub. The tag
    // stays empty until the first NextTag.
    CImapStub stub(nullptr);
    EXPECT_STREQ(stub.Tag(), "");
    EXPECT_STREQ(stub.NextTag(1), "A000001");
    // The step is added to the counter: 1 + 999997 = 999998.
    EXPECT_STREQ(stub.NextTag(999997), "A999998");
    EXPECT_STREQ(stub.NextTag(1), "A999999");
    // 999999 + 1 wraps to 0, keeping the tag at one letter and six digits.
    EXPECT_STREQ(stub.NextTag(1), "A000000");
    // A step of 0 returns the current tag again without using up a number.
    EXPECT_STREQ(stub.NextTag(0), "A000000");
    // After the wrap A000000 is a tag really in use and completes a command, whereas before the
    // first NextTag the same line completes nothing.
    EXPECT_EQ(stub.CheckResponseStatus("A000000 OK done\r\n"), S_OK);
    // Moves the counter off zero, so that the reset made by Disconnect can be seen.
    stub.NextTag(5);
    stub.Disconnect();
    EXPECT_EQ(stub.TagCounter(), 0);
    EXPECT_STREQ(stub.NextTag(1), "A000001");
}

// One line given to CheckResponseStatus under one response mode. In these rows mode 1 also accepts
// a "+" continuation as success, and mode 2 gives the "Invalid user" and "Invalid share" refusals
// codes of their own; under mode 0 the same "Invalid user" text is a plain E_FAIL.
struct StatusCase {
    std::int32_t mode;
    const char* line;
    HRESULT expected;
};

TEST_F(ImapStubTest, CompletionIsRecognisedOnlyAtTheStartOfALine) {
    // The current tag is A000003 for every row. A completion needs that exact tag at the start of
    // the line, a space, and a whole status word: "A0000031" is a different tag and "OKAY" a
    // different word. The text after NO then picks the error code, so COLLISION, LOGIN and ACL
    // each give their own. An untagged denial counts only when NO directly follows the "* ", which
    // is why the BYE row completes nothing.
    const StatusCase cases[] = {
        {0, "A000003 OK done\r\n", S_OK},
        {0, "A000003 OK\r\n", S_OK},
        {3, "A000003 OK done\r\n", S_OK},
        {0, "A000003 OKAY\r\n", kConnectionLost},
        // Text inside a reply never completes a command.
        {0, "* OK ready A000003 OK\r\n", kConnectionLost},
        {0, "* 1 FETCH (BODY[] \"A000003 OK\")\r\n", kConnectionLost},
        {0, "A000002 OK old tag\r\n", kConnectionLost},
        {0, "A0000031 OK\r\n", kConnectionLost},
        {0, "A000003 NO [COLLISION] exists\r\n", MAPI_E_COLLISION},
        {0, "A000003 NO LOGIN failed\r\n", MAPI_E_LOGON_FAILED},
        {0, "A000003 NO no such folder\r\n", E_FAIL},
        {0, "A000003 BAD syntax\r\n", E_INVALIDARG},
        {0, "* NO ACL denied\r\n", E_ACCESSDENIED},
        {0, "A000003 NO ACL denied\r\n", E_ACCESSDENIED},
        {0, "* BYE NO ACL denied\r\n", kConnectionLost},
        {0, "+ go ahead\r\n", kConnectionLost},
        {1, "+ go ahead\r\n", S_OK},
        {1, "+\r\n", S_OK},
        {1, "* the + sign\r\n", kConnectionLost},
        {1, "A000003 NO no literal\r\n", E_FAIL},
        {2, "A000003 NO Invalid user\r\n", SORVAN_E_SUBSCRIBE_INVALID_USER},
        {2, "A000003 NO Invalid share\r\n", SORVAN_E_SUBSCRIBE_INVALID_SHARE},
        {2, "A000003 NO refused\r\n", E_FAIL},
        {0, "A000003 NO Invalid user\r\n", E_FAIL},
        {2, "A000003 OK subscribed\r\n", S_OK},
        // Status words in any letter case, as a server may write them; the tag as it was sent.
        {0, "A000003 ok done\r\n", S_OK},
        {0, "A000003 Ok\r\n", S_OK},
        {0, "A000003 No no such folder\r\n", E_FAIL},
        {0, "A000003 no [COLLISION] exists\r\n", MAPI_E_COLLISION},
        {0, "A000003 bad syntax\r\n", E_INVALIDARG},
        {0, "* no ACL denied\r\n", E_ACCESSDENIED},
        {2, "A000003 nO Invalid user\r\n", SORVAN_E_SUBSCRIBE_INVALID_USER},
        {0, "A000003 okay\r\n", kConnectionLost},
        {0, "a000003 OK\r\n", kConnectionLost},
    };
    CImapStub stub(nullptr);
    // Before the first tag no line completes anything.
    EXPECT_EQ(stub.CheckResponseStatus("A000000 OK\r\n"), kConnectionLost);
    // With no tag yet, a comparison against the empty string would match at the start of any line,
    // so " OK" must be refused explicitly.
    EXPECT_EQ(stub.CheckResponseStatus(" OK\r\n"), kConnectionLost);
    stub.NextTag(3);
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(std::string(c.line) + " mode " + std::to_string(c.mode));
        // The mode is state of the stub and one stub serves the whole table, so it is set for each
        // row rather than carried over from the last.
        stub.SetResponseMode(c.mode);
        EXPECT_EQ(stub.CheckResponseStatus(c.line), c.expected);
    }
}

// A completion line with the item it should yield: whether the item was read to its closing
// parenthesis, and the five numbers left in the stub.
struct ModificationCase {
    const char* line;
    bool seen;
    // In reading order. Numbers that parsing did not reach are expected to be 0.
    std::int32_t numbers[5];
};

TEST_F(ImapStubTest, ModificationIdOfTheCompletionLine) {
    // The item reads a_b_c(d_e), and a number counts only once its own delimiter follows. In
    // "10_20_30]" the 10 and 20 are each followed by "_", but 30 meets "]" where "(" is due, so
    // the result is 10, 20, 0, 0, 0 and the item is not seen. Leading blanks and a sign are
    // accepted, and 99999999999 is held at 2147483647, the largest signed 32-bit value.
    const ModificationCase cases[] = {
        {"A000003 OK [MODIFICATIONID 10_20_30(40_50)] done\r\n", true, {10, 20, 30, 40, 50}},
        // Cut short: the numbers before the missing delimiter count, the item does not.
        {"A000003 OK [MODIFICATIONID 10_20_30] done\r\n", false, {10, 20, 0, 0, 0}},
        {"A000003 OK [MODIFICATIONID 1_2_3(4_5 done\r\n", false, {1, 2, 3, 4, 0}},
        {"A000003 OK [MODIFICATIONID  -5_+7_8(9_10)]\r\n", true, {-5, 7, 8, 9, 10}},
        {"A000003 OK [MODIFICATIONID 99999999999_1_2(3_4)]\r\n", true, {2147483647, 1, 2, 3, 4}},
        {"A000003 OK [MODIFICATIONID_1_2(3_4)]\r\n", false, {0, 0, 0, 0, 0}},
        {"A000003 OK done\r\n", false, {0, 0, 0, 0, 0}},
    };
    for (const ModificationCase& c : cases) {
        SCOPED_TRACE(c.line);
        // A new stub for each row, so that a 0 in the expected numbers cannot be hidden by a value
        // an earlier row left behind.
        CImapStub stub(nullptr);
        stub.NextTag(3);
        // A damaged or absent item does not change the command's own result: the line is still a
        // successful completion.
        EXPECT_EQ(stub.CheckResponseStatus(c.line), S_OK);
        EXPECT_EQ(stub.ModificationIdSeen(), c.seen);
        EXPECT_EQ(std::vector<std::int32_t>(stub.ModificationId(), stub.ModificationId() + 5),
                  std::vector<std::int32_t>(c.numbers, c.numbers + 5));
    }
    // Every line clears the flag first: after a read it describes the completion line.
    CImapStub stub(nullptr);
    stub.NextTag(3);
    // An untagged line completes nothing: only the flag it leaves matters here.
    (void)stub.CheckResponseStatus("* 1 FETCH (MODIFICATIONID 1_2_3(4_5))\r\n");
    // The item is looked for in untagged lines too, so the flag alone does not prove that the
    // completion carried one.
    EXPECT_TRUE(stub.ModificationIdSeen());
    EXPECT_EQ(stub.CheckResponseStatus("A000003 OK done\r\n"), S_OK);
    EXPECT_FALSE(stub.ModificationIdSeen());
}

TEST_F(ImapStubTest, ValidFolderNames) {
    // An empty name is refused. A tilde is refused at the front but allowed further in, as
    // "~tilde" and "a~b" show, while the percent sign, star, slash and backslash rows are refused
    // with the character inside or at the end.
    const struct {
        const char16_t* name;
        bool valid;
    } cases[] = {
        {u"Inbox", true}, {u"Entwürfe", true}, {u"a b", true},    {u"", false},    {u"~tilde", false},
        {u"a~b", true},   {u"50%", false},     {u"star*", false}, {u"a/b", false}, {u"a\\b", false},
    };
    for (const auto& c : cases) {
        const std::u16string_view name(c.name);
        // Narrowing each unit to a char serves only the failure message here; a non-ASCII letter
        // may print wrongly without affecting the check.
        EXPECT_EQ(CImapStub::IsValidFolderName(name), c.valid) << std::string(name.begin(), name.end());
        // The narrow overload is compared only for ASCII names, where cutting each unit to one
        // byte gives the same text. "Entwürfe" is skipped because its ü would not survive that as
        // the same name.
        if (std::all_of(name.begin(), name.end(), [](char16_t u) { return u < 0x80; })) {
            EXPECT_EQ(CImapStub::IsValidFolderName(std::string(name.begin(), name.end())), c.valid);
        }
    }
}

TEST_F(ImapStubTest, TextInsideLiteralsAndRepliesNeverCompletesACommand) {
    ScriptedServer server;
    // The body holds a completion line of this very command, and ends in what looks like another
    // literal's announcement; a status line ending in "{5}" announces nothing.
    const std::string body = "A000001 OK inside the body\r\nx {9}\r\n";
    // The first literal is announced with the body's real size, 35 bytes, so a reader that counts
    // correctly passes over both the false completion and the false "{9}" and resumes at " UID
    // 1)". The second uses the "{4+}" form: its four bytes are "A000", and the ")" after them ends
    // the line.
    ASSERT_TRUE(server.Start(
        Script()
            .Cmd("UID FETCH 1 BODY[]")
            .Send("* 1 FETCH (BODY[] {" + std::to_string(body.size()) + "}\r\n" + body + " UID 1)\r\n")
            .Drip(0.002)
            .Line("* OK ready A000001 OK")
            .Line("* 2 FETCH (BODY[] {4+}")
            .Send("A000")
            .Line(")")
            .Line("* OK note {5}")
            .Line("A000001 OK done")
            .ExpectClose()));
    CImapStub stub(nullptr);
    ASSERT_EQ(Connect(stub, server.Port()), S_OK);
    ASSERT_EQ(Send(stub, "UID FETCH 1 BODY[]"), S_OK);
    std::string response;
    EXPECT_EQ(stub.ReceiveResponse(&response, 65536), S_OK);
    // The caller gets the reply byte for byte: literal announcements, literal data, line ends and
    // the completion line itself.
    EXPECT_EQ(response,
              "* 1 FETCH (BODY[] {" + std::to_string(body.size()) + "}\r\n" + body +
                  " UID 1)\r\n* OK ready A000001 OK\r\n* 2 FETCH (BODY[] {4+}\r\nA000)\r\n* OK note "
                  "{5}\r\nA000001 OK done\r\n");
    stub.Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// A NUL is a byte of its line, and only a CR LF outside literal data ends one: the bytes after
// them never make a line of their own, so they cannot pass for the completion.
TEST_F(ImapStubTest, LinesEndOnlyAtCrLf) {
    // Rows run in order on one connection and their expected responses spell out the tags A000001
    // to A000003, so a row cannot be moved or inserted without renumbering. Strings holding a NUL
    // need the s suffix: as plain literals they would be cut at the NUL when converted to
    // std::string.
    const struct {
        const char* name;
        std::string reply;
        HRESULT expected;
        std::string response;
    } cases[] = {
        {"completion after a NUL in an untagged line", "* OK x\0${tag} OK done\r\n${tag} NO real\r\n"s,
         E_FAIL, "* OK x\0A000001 OK done\r\nA000001 NO real\r\n"s},
        {"NUL inside the completion", "${tag} NO x\0 COLLISION\r\n"s, MAPI_E_COLLISION,
         "A000002 NO x\0 COLLISION\r\n"s},
        // The CR of the CR LF is the literal's last byte: the line goes on with the LF.
        {"line end straddling a literal", "* 1 FETCH (BODY[] {1}\r\n\r\n${tag} OK x)\r\n${tag} NO real\r\n",
         E_FAIL, "* 1 FETCH (BODY[] {1}\r\n\r\nA000003 OK x)\r\nA000003 NO real\r\n"},
    };
    Script script;
    for (const auto& c : cases) {
        script.Cmd("NOOP").Send(c.reply);
    }
    ScriptedServer server;
    ASSERT_TRUE(server.Start(script.ExpectClose()));
    CImapStub stub(nullptr);
    ASSERT_EQ(Connect(stub, server.Port()), S_OK);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Send(stub, "NOOP"), S_OK);
        std::string response;
        EXPECT_EQ(stub.ReceiveResponse(&response, 65536), c.expected);
        EXPECT_EQ(response, c.response);
        // The stub stays connected, and the next row then proves it is in step: bytes left over
        // from this reply would be read as the start of the next one.
        EXPECT_TRUE(stub.IsConnected());
    }
    stub.Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// An untagged denial gives the result, but the reply is read on to its completion: the command
// after it reads its own reply, not the denied command's completion.
TEST_F(ImapStubTest, AnUntaggedDenialIsReadOnToItsCompletion) {
    // In the second row the command completes with OK, yet the earlier denial remains the result.
    // The third row has no denial, so a result carried over from the row before would show up
    // there.
    const struct {
        const char* name;
        std::string reply;
        HRESULT expected;
    } cases[] = {
        {"refused", "* NO ACL denied\r\n${tag} NO denied\r\n", E_ACCESSDENIED},
        {"completed anyway", "* NO ACL denied\r\n* 3 EXISTS\r\n${tag} OK done\r\n", E_ACCESSDENIED},
        {"the next command", "${tag} OK done\r\n", S_OK},
    };
    Script script;
    // The whole table is scripted twice, first sent at once and then dripped. The loops further
    // down run in the same order, "whole" before "dripped", and must stay matched to this one.
    for (const bool drip : {false, true}) {
        for (const auto& c : cases) {
            script.Cmd("NOOP").Send(c.reply);
            // Dripping lets the denial reach the stub before its completion does, so stopping at
            // the denial would leave the completion unread for the following command.
            if (drip) {
                script.Drip(0.0005);
            }
        }
    }
    ScriptedServer server;
    ASSERT_TRUE(server.Start(script.ExpectClose()));
    CImapStub stub(nullptr);
    ASSERT_EQ(Connect(stub, server.Port()), S_OK);
    for (const char* run : {"whole", "dripped"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + run);
            ASSERT_EQ(Send(stub, "NOOP"), S_OK);
            // A null buffer with size 0 asks for the status alone; the reply is still read to its
            // end.
            EXPECT_EQ(stub.ReceiveResponse(nullptr, 0), c.expected);
            EXPECT_TRUE(stub.IsConnected());
        }
    }
    stub.Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

TEST_F(ImapStubTest, SelectFolderSendsOnlyWhenTheFolderChanges) {
    ScriptedServer server;
    // Seven SelectFolder calls follow but only five commands are scripted: the call with a null
    // count and the unforced repeat must send nothing. An extra command would not fit the script
    // and would show in the server's verdict.
    ASSERT_TRUE(server.Start(Exchange("VYNSELECT (5 7 0)", {"* 42 EXISTS"})
                                 .Then(Exchange("VYNSELECT (5 7 0)", {"* 43 EXISTS"}))
                                 .Then(Exchange("VYNSELECT (5 7 1)", {"* 3 EXISTS"}))
                                 .Then(Exchange("VYNSELECT (5 8 0)", {}, "NO no such folder"))
                                 .Then(Exchange("VYNSELECT (5 7 1)", {}, "OK no count"))
                                 .ExpectClose()));
    CImapStub stub(nullptr);
    ASSERT_EQ(Connect(stub, server.Port()), S_OK);
    // -1 means that no count is known, which keeps it apart from an empty folder's 0.
    EXPECT_EQ(stub.MessageCount(), -1);
    std::int32_t count = 0;
    // The missing count pointer is refused before anything goes out; the first scripted exchange
    // is used by the next call.
    EXPECT_EQ(stub.SelectFolder(Folder(5, 7), nullptr, false), SORVAN_E_FAILED_VYNSELECT);
    ASSERT_EQ(stub.SelectFolder(Folder(5, 7), &count, false), S_OK);
    EXPECT_EQ(count, 42);
    // The same folder again: nothing is sent.
    count = 0;
    ASSERT_EQ(stub.SelectFolder(Folder(5, 7), &count, false), S_OK);
    // The count was cleared just before, so this 42 comes from what the stub remembered of the
    // earlier selection.
    EXPECT_EQ(count, 42);
    // The last argument forces the command out even though the folder has not changed, which is
    // how a caller gets a fresh count.
    ASSERT_EQ(stub.SelectFolder(Folder(5, 7), &count, true), S_OK);
    EXPECT_EQ(count, 43);
    // The folder's associated contents are another selection.
    ASSERT_EQ(stub.SelectFolder(Folder(5, 7, true), &count, false), S_OK);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(stub.SelectedFolder().objectNumber, 7u);
    // A refusal forgets the selection, so the next one is sent even for the same folder.
    EXPECT_EQ(stub.SelectFolder(Folder(5, 8), &count, false), SORVAN_E_FAILED_VYNSELECT);
    // Object number 0 marks that no folder is selected. The previous selection is dropped as well,
    // not brought back.
    EXPECT_EQ(stub.SelectedFolder().objectNumber, 0u);
    EXPECT_EQ(stub.MessageCount(), -1);
    // A reply without a count keeps the caller's value.
    count = 77;
    ASSERT_EQ(stub.SelectFolder(Folder(5, 7, true), &count, false), S_OK);
    EXPECT_EQ(count, 77);
    // The stub takes over the value the caller passed in, so a later unforced call for this folder
    // would report 77 and not -1.
    EXPECT_EQ(stub.MessageCount(), 77);
    // A disconnect forgets the count but keeps the folder.
    stub.Disconnect();
    EXPECT_EQ(stub.MessageCount(), -1);
    EXPECT_EQ(stub.SelectedFolder().objectNumber, 7u);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// The message count comes from the first untagged line that opens with a whole number; anything
// else leaves the caller's value.
TEST_F(ImapStubTest, SelectionCountComesOnlyFromAWholeNumber) {
    // A number is used only if it is unsigned, fits 31 bits and ends as a whole word: 2147483647
    // is taken and 2147483648 is not. Lines before it that do not open with a number are passed
    // over whatever their length, as the 2000-byte row shows. A row expecting 77 is one where the
    // caller's own value must come through.
    const struct {
        const char* name;
        std::vector<std::string> lines;
        std::int32_t count;
    } cases[] = {
        {"after a status line", {"* OK [UIDVALIDITY 3] ready", "* 42 EXISTS"}, 42},
        {"signed", {"* -5 EXISTS"}, 77},
        {"beyond 31 bits", {"* 2147483648 EXISTS"}, 77},
        {"largest", {"* 2147483647 EXISTS"}, 2147483647},
        {"beyond 32 bits", {"* 99999999999 EXISTS"}, 77},
        {"digits run into a letter", {"* 12x EXISTS"}, 77},
        {"digits run into a NUL", {"* 12\0 EXISTS"s}, 77},
        {"after a NUL in a status line", {"* OK x\0y"s, "* 9 EXISTS"}, 9},
        {"after a kilobyte of other lines", {"* OK " + std::string(2000, 'x'), "* 5 EXISTS"}, 5},
        {"in the completion only", {}, 77},
    };
    Script script;
    for (const auto& c : cases) {
        // Every completion carries "[*7]", a star and a number that are not an untagged line. Any
        // row that reports 7 has read its count from the completion.
        script.Then(Exchange("VYNSELECT (5 7 0)", c.lines, "OK [*7] selected"));
    }
    ScriptedServer server;
    ASSERT_TRUE(server.Start(script.ExpectClose()));
    CImapStub stub(nullptr);
    ASSERT_EQ(Connect(stub, server.Port()), S_OK);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::int32_t count = 77;
        // Every row selects the same folder, so the call must be forced; without that, only the
        // first row would send a command.
        ASSERT_EQ(stub.SelectFolder(Folder(5, 7), &count, true), S_OK);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(stub.MessageCount(), c.count);
    }
    stub.Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// A logon, the selection of folder (5 7 0) and a NOOP that the server answers by closing the
// connection; the steps that follow are those of the next connection.
Script LostAfterSelecting() {
    // The server reads the NOOP and closes without replying, so the client's send succeeds and the
    // loss first shows when it reads the reply.
    return testing::LoginLogonSteps()
        .Then(Exchange("VYNSELECT (5 7 0)", {"* 12 EXISTS"}))
        .Cmd("NOOP")
        .Close()
        .NextConnection();
}

// A lost connection: the next command reconnects, logs on, selects the folder again and goes out
// once more with its own tag; balloons tell the user unless the profile works offline.
TEST_F(ImapStubTest, LostConnectionIsRecoveredWithTheFolderReselectedAndTheSameTag) {
    // The whole scenario runs for both modes, with its own server and stub each time. The recorded
    // balloons are cleared because addin_ is shared by the two rounds.
    for (const bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "cached mode" : "online");
        addin_.Clear();
        ScriptedServer server;
        // On the new connection the logon and the selection use tags of their own before the
        // search goes out. WithTag pins the repeated search to A000001, the tag it was built with,
        // and not the next number in the new connection's count.
        ASSERT_TRUE(server.Start(LostAfterSelecting()
                                     .Then(testing::LoginLogonSteps())
                                     .Then(Exchange("VYNSELECT (5 7 0)", {"* 13 EXISTS"}))
                                     .Cmd("UID SEARCH ALL")
                                     .WithTag("A000001")
                                     .Line("* SEARCH 4 9")
                                     .Line("A000001 OK [MODIFICATIONID 1_2_3(4_5)] done")
                                     .ExpectClose()));
        UseServer(server.Port());
        context_.SetHasOfflineStore(cached);
        CImapStub stub(&context_);
        ASSERT_EQ(stub.Relogon(), S_OK);
        std::int32_t count = 0;
        ASSERT_EQ(stub.SelectFolder(Folder(5, 7), &count, false), S_OK);
        EXPECT_EQ(count, 12);
        ASSERT_EQ(Send(stub, "NOOP"), S_OK);
        // Sent without retry, so the loss is only reported here; recovery waits for the next
        // command that allows it.
        EXPECT_EQ(stub.ReceiveResponse(nullptr, 0), kConnectionLost);
        EXPECT_FALSE(stub.IsConnected());

        testing::ScopedLogCapture log;
        const std::string command = std::string(stub.NextTag(1)) + " UID SEARCH ALL\r\n";
        // Losing the connection restarted the tag counter, hence 1 again after the logon,
        // selection and NOOP.
        EXPECT_EQ(command, "A000001 UID SEARCH ALL\r\n");
        ASSERT_EQ(stub.SendCommand(command, true), S_OK);
        // Recovery moved the counter on, so the command's own tag has to be put back before the
        // reply is read; otherwise the completion "A000001 OK" would match nothing.
        EXPECT_STREQ(stub.Tag(), "A000001");
        UidArray uids;
        EXPECT_EQ(stub.ParseSearchResponse("SEARCH", &uids), S_OK);
        EXPECT_EQ(uids.Stored(), (std::vector<std::uint32_t>{4, 9}));
        EXPECT_TRUE(stub.ModificationIdSeen());
        // 13 is the count from the second selection, where the first gave 12, which shows that the
        // folder really was selected again during recovery.
        EXPECT_EQ(stub.MessageCount(), 13);
        EXPECT_FALSE(stub.Recovering());
        EXPECT_TRUE(testing::Logged(log, kLogError, "failed and retry"));
        EXPECT_TRUE(testing::Logged(log, kLogInfo, "success after retry"));

        const std::vector<testing::BalloonRecord> balloons = addin_.BalloonsOf(kBalloonConnection);
        // With an offline store the recovery goes the same way but shows the user nothing.
        if (cached) {
            EXPECT_TRUE(balloons.empty());
        } else {
            // One balloon for each phase, in order: lost, reconnecting, restored. The restored one
            // carries the information icon, where the lost one carries the error icon.
            ASSERT_EQ(balloons.size(), 3u);
            EXPECT_EQ(balloons[0].text, LoadLanguageString(kTextConnectionLost));
            EXPECT_EQ(balloons[0].icon, kBalloonIconError);
            EXPECT_EQ(balloons[0].phase, kBalloonPhaseLost);
            EXPECT_EQ(balloons[1].text, LoadLanguageString(kTextReconnecting));
            EXPECT_EQ(balloons[1].phase, kBalloonPhaseReconnecting);
            EXPECT_EQ(balloons[2].text, LoadLanguageString(kTextConnectionRestored));
            EXPECT_EQ(balloons[2].icon, kBalloonIconInformation);
            EXPECT_EQ(balloons[2].phase, kBalloonPhaseRestored);
            for (const testing::BalloonRecord& balloon : balloons) {
                EXPECT_EQ(balloon.title, ProductTitle());
                EXPECT_FALSE(balloon.force);
            }
        }
        stub.Disconnect();
        EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
    }
    // A loss that is recovered is told through balloons alone; no message box may appear in either
    // mode.
    EXPECT_TRUE(notifier_.Boxes().empty());
}

// The selection inside a recovery fails at once: it is not recovered itself (which would nest
// recoveries without bound); the command fails.
TEST_F(ImapStubTest, RecoveryDoesNotNest) {
    ScriptedServer server;
    // The second connection is cut in the late part of the logon, at GETQUOTA, so the selection
    // that follows finds no connection. No third connection is scripted, so a nested recovery
    // would have nothing to talk to.
    ASSERT_TRUE(server.Start(LostAfterSelecting()
                                 .Then(testing::LoginSteps())
                                 .Then(testing::ShortStartSteps())
                                 .Cmd("GETQUOTA \"\"")
                                 .Close()));
    UseServer(server.Port());
    CImapStub stub(&context_);
    ASSERT_EQ(stub.Relogon(), S_OK);
    std::int32_t count = 0;
    ASSERT_EQ(stub.SelectFolder(Folder(5, 7), &count, false), S_OK);
    ASSERT_EQ(Send(stub, "NOOP"), S_OK);
    EXPECT_EQ(stub.ReceiveResponse(nullptr, 0), kConnectionLost);

    testing::ScopedLogCapture log;
    const std::string command = std::string(stub.NextTag(1)) + " NOOP\r\n";
    // Only failure is required, not a particular code.
    EXPECT_TRUE(FAILED(stub.SendCommand(command, true)));
    // The command's tag is put back on the failing path too, and the recovering mark is cleared,
    // so a later command can still start a recovery of its own.
    EXPECT_STREQ(stub.Tag(), "A000001");
    EXPECT_FALSE(stub.Recovering());
    EXPECT_TRUE(testing::Logged(log, kLogError, "select folder failed after retry"));
    // One recovery: one "connection lost" balloon.
    std::size_t lost = 0;
    for (const testing::BalloonRecord& balloon : addin_.BalloonsOf(kBalloonConnection)) {
        // Only balloons of the lost phase are counted, since one recovery shows balloons of other
        // phases as well.
        lost += balloon.phase == kBalloonPhaseLost ? 1 : 0;
    }
    EXPECT_EQ(lost, 1u);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// A command with a synchronising literal that loses its connection before the continuation is
// sent again from its first line, never from the literal's data.
TEST_F(ImapStubTest, CommandWithLiteralIsRetriedFromItsFirstLine) {
    ScriptedServer server;
    // On the repeat, the five bytes "hello" match the announced {5}. The empty Expect stands for
    // the "\r\n" passed as the tail, which ends the command line after the literal.
    ASSERT_TRUE(server.Start(testing::LoginLogonSteps()
                                 .Cmd("VYNSETRULES {5}")
                                 .Close()
                                 .NextConnection()
                                 .Then(testing::LoginLogonSteps())
                                 .Cmd("VYNSETRULES {5}")
                                 .WithTag("A000006")
                                 .Line("+ go ahead")
                                 .ExpectBytes("hello")
                                 .Expect("")
                                 .Line("${tag} OK stored")
                                 .Then(Exchange("VYNSETRULES {3}", {}, "NO no rules today"))
                                 .ExpectClose()));
    UseServer(server.Port());
    CImapStub stub(&context_);
    ASSERT_EQ(stub.Relogon(), S_OK);
    std::string head = std::string(stub.NextTag(1)) + " VYNSETRULES {5}\r\n";
    // The logon has taken the numbers up to 5, so the first command after it is A000006. If the
    // logon steps change in number, this tag and the one in the script must change with them.
    EXPECT_EQ(head, "A000006 VYNSETRULES {5}\r\n");
    // Success here means that the server asked for the literal and it was sent. The command's own
    // completion is still unread and needs the ReceiveResponse below.
    ASSERT_EQ(stub.SendCommandWithLiteral(head, "hello", "\r\n", true), S_OK);
    EXPECT_STREQ(stub.Tag(), "A000006");
    EXPECT_EQ(stub.ReceiveResponse(nullptr, 0), S_OK);
    // A refusal of the literal is returned as it came, without a retry.
    head = std::string(stub.NextTag(1)) + " VYNSETRULES {3}\r\n";
    // The NO arrives in place of the "+", so it is already the command's completion: this call
    // returns it, "abc" is not sent, and there is no further reply to read. Retry is allowed here,
    // but a refusal is an answer and not a lost connection.
    EXPECT_EQ(stub.SendCommandWithLiteral(head, "abc", "\r\n", true), E_FAIL);
    EXPECT_TRUE(stub.IsConnected());
    stub.Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

TEST_F(ImapStubTest, LogoutEndsTheSessionAndTheDestructorLogsOut) {
    ScriptedServer server;
    ASSERT_TRUE(server.Start(testing::LoginLogonSteps()
                                 .Then(Exchange("LOGOUT", {"* BYE bye"}))
                                 .ExpectClose()
                                 .NextConnection()
                                 .Then(testing::LoginLogonSteps())
                                 .Then(Exchange("LOGOUT", {"* BYE bye"}))
                                 .ExpectClose()));
    UseServer(server.Port());
    {
        // The inner scope makes the destructor run before the server is waited for. The stub is
        // still logged on at that point, and the second scripted LOGOUT comes from the destructor.
        CImapStub stub(&context_);
        ASSERT_EQ(stub.Relogon(), S_OK);
        EXPECT_TRUE(stub.IsLoggedOn());
        // Logging out also closes the connection, so a new logon has to open another one.
        EXPECT_EQ(stub.DoLogout(), S_OK);
        EXPECT_FALSE(stub.IsLoggedOn());
        EXPECT_FALSE(stub.IsConnected());
        // Not logged on: nothing is sent.
        EXPECT_EQ(stub.DoLogout(), S_OK);
        // The logged-out connection is replaced by the next logon's.
        ASSERT_EQ(stub.Relogon(), S_OK);
    }
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// A scripted reply to a UID search and what ParseSearchResponse should make of it. The prefix is
// the word expected after "* ", which lets the same reader serve SEARCH, SORT and VYNGETID.
struct SearchCase {
    const char* name;
    std::string reply;  // ${tag} is the command's tag
    const char* prefix;
    HRESULT expected;
    // The full content of the array after the call, not an addition to it; rows that fail expect
    // it empty.
    std::vector<std::uint32_t> uids;
};

// Builds one line of 16425 bytes holding 7, 14, 21 and so on up to 21000, and records the same
// numbers as the expected result. Being multiples of 7, the values differ from their positions, so
// a lost or split number shows in the comparison.
std::string LongSearchLine(std::vector<std::uint32_t>* uids) {
    std::string line = "* SEARCH";
    for (std::uint32_t uid = 1; uid <= 3000; ++uid) {
        line += " " + std::to_string(uid * 7);
        uids->push_back(uid * 7);
    }
    return line + "\r\n";
}

TEST_F(ImapStubTest, SearchRepliesAreReadToTheirCompletion) {
    std::vector<std::uint32_t> many;
    const std::string longLine = LongSearchLine(&many);
    // Numbers are unsigned 32-bit: 4294967295 is accepted and 4294967296 fails. One bad item fails
    // the whole reply and empties the list, but the reader still goes on to the completion, so the
    // row after it finds the connection in step. The prefix must match as a whole word, so
    // "SEARCHES" is passed over like any unsolicited line, and numbers from several matching lines
    // are joined in order.
    const std::vector<SearchCase> cases = {
        {"bare prefix", "* SEARCH\r\n${tag} OK done\r\n", "SEARCH", S_OK, {}},
        {"refused", "${tag} NO bad\r\n", "SEARCH", E_FAIL, {}},
        {"bad", "${tag} BAD syntax\r\n", "SEARCH", E_INVALIDARG, {}},
        {"numbers", "* SEARCH 1 22 333\r\n${tag} OK done\r\n", "SEARCH", S_OK, {1, 22, 333}},
        {"refused after a list", "* SEARCH 1 2\r\n${tag} NO partial\r\n", "SEARCH", E_FAIL, {}},
        {"largest", "* SEARCH 4294967295\r\n${tag} OK\r\n", "SEARCH", S_OK, {4294967295u}},
        {"overflow", "* SEARCH 4294967296\r\n${tag} OK\r\n", "SEARCH", E_FAIL, {}},
        {"not a digit", "* SEARCH 1 2x 3\r\n${tag} OK\r\n", "SEARCH", E_FAIL, {}},
        {"sign", "* SEARCH -1\r\n${tag} OK\r\n", "SEARCH", E_FAIL, {}},
        {"unsolicited lines",
         "* 3 EXISTS\r\n* SEARCH 5\r\n* 1 EXPUNGE\r\n${tag} OK\r\n",
         "SEARCH",
         S_OK,
         {5}},
        {"two lists", "* SEARCH 5 6\r\n* SEARCH 7\r\n${tag} OK\r\n", "SEARCH", S_OK, {5, 6, 7}},
        {"trailing blank", "* SEARCH 5 \r\n${tag} OK\r\n", "SEARCH", S_OK, {5}},
        {"sort", "* SORT 8 7\r\n${tag} OK sorted\r\n", "SORT", S_OK, {8, 7}},
        {"another prefix", "* SEARCHES 8\r\n${tag} OK\r\n", "SEARCH", S_OK, {}},
        {"id", "* VYNGETID 34049 0\r\n${tag} OK\r\n", "VYNGETID", S_OK, {34049, 0}},
        {"longer than a piece", longLine + "${tag} OK\r\n", "SEARCH", S_OK, many},
        // A NUL or a bare LF is a byte of its line, never its end.
        {"NUL inside a number", "* SEARCH 12\0\r\n${tag} OK\r\n"s, "SEARCH", E_FAIL, {}},
        {"NUL between numbers", "* SEARCH 1\0 2\r\n${tag} OK\r\n"s, "SEARCH", E_FAIL, {}},
        {"NUL in an unsolicited line", "* 3 EX\0ISTS\r\n* SEARCH 5\r\n${tag} OK\r\n"s, "SEARCH", S_OK, {5}},
        {"completion after a NUL", "* OK x\0${tag} OK\r\n* SEARCH 4\r\n${tag} OK\r\n"s, "SEARCH", S_OK, {4}},
        // The status word is a word: a NUL after it makes no completion this reader knows.
        {"NUL after the status word", "* SEARCH 4\r\n${tag} OK\0\0 done\r\n"s, "SEARCH", E_FAIL, {}},
        {"status word in lower case", "* SEARCH 4\r\n${tag} ok\r\n", "SEARCH", S_OK, {4}},
        {"bare LF between numbers", "* SEARCH 1\n2\r\n${tag} OK\r\n", "SEARCH", E_FAIL, {}},
        {"completion after a bare LF",
         "* OK x\n${tag} OK\r\n* SEARCH 4\r\n${tag} OK\r\n",
         "SEARCH",
         S_OK,
         {4}},
    };
    Script script;
    for (const SearchCase& c : cases) {
        script.Cmd("UID SEARCH ALL").Send(c.reply);
    }
    ScriptedServer server;
    // One reply beyond the table, with neither a star nor the tag in front. It must come last
    // because the stub drops the connection on it.
    ASSERT_TRUE(server.Start(script.Cmd("UID SEARCH ALL").Send("hello\r\n").ExpectClose()));
    CImapStub stub(nullptr);
    ASSERT_EQ(Connect(stub, server.Port()), S_OK);
    for (const SearchCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Send(stub, "UID SEARCH ALL"), S_OK);
        // The array starts with stale UIDs to show that the call replaces its content, also when
        // the reply holds no list or fails.
        UidArray uids = testing::MakeUids({99, 98});
        EXPECT_EQ(stub.ParseSearchResponse(c.prefix, &uids), c.expected);
        EXPECT_EQ(uids.Stored(), c.uids);
        // Read to the completion: the connection is in step for the next command.
        EXPECT_TRUE(stub.IsConnected());
    }
    // A line that belongs to no reply: out of step, so the connection is dropped.
    ASSERT_EQ(Send(stub, "UID SEARCH ALL"), S_OK);
    UidArray uids;
    EXPECT_EQ(stub.ParseSearchResponse("SEARCH", &uids), E_FAIL);
    EXPECT_FALSE(stub.IsConnected());
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// Replies that end the connection or put it out of step: the result, and an empty list whatever
// was read before.
TEST_F(ImapStubTest, SearchReplyThatFailsLeavesNoUids) {
    // The close field says which side ends the connection: true makes the server close after the
    // reply, false makes it wait for the stub to do so. The results differ to match, with the
    // lost-connection code in the first case and E_FAIL for a reply that is out of step.
    const struct {
        const char* name;
        std::string reply;
        bool close;
        HRESULT expected;
    } cases[] = {
        {"cut short", "* SEARCH 1 2", true, kConnectionLost},
        {"cut after whole lines", "* SEARCH 1 2\r\n", true, kConnectionLost},
        {"a line of no reply", "* SEARCH 1 2\r\nhello\r\n${tag} OK\r\n", false, E_FAIL},
        // One NUL: the line it starts never ends.
        {"one NUL", "\0"s, true, kConnectionLost},
        {"one NUL line", "\0\r\n${tag} OK\r\n"s, false, E_FAIL},
        {"NUL after the list", "* SEARCH 3\r\n\0"s, true, kConnectionLost},
    };
    Script script;
    for (const auto& c : cases) {
        // A script starts on its first connection, so a new one is begun only before the later
        // rows. The address test finds the first row, which works because c is a reference into
        // the array.
        if (&c != &cases[0]) {
            script.NextConnection();
        }
        script.Cmd("UID SEARCH ALL").Send(c.reply);
        if (c.close) {
            script.Close();
        } else {
            script.ExpectClose();
        }
    }
    ScriptedServer server;
    ASSERT_TRUE(server.Start(script));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CImapStub stub(nullptr);
        ASSERT_EQ(Connect(stub, server.Port()), S_OK);
        ASSERT_EQ(Send(stub, "UID SEARCH ALL"), S_OK);
        UidArray uids = testing::MakeUids({99});
        EXPECT_EQ(stub.ParseSearchResponse("SEARCH", &uids), c.expected);
        // In several rows the numbers 1 and 2, or 3, had arrived in a complete line before the
        // failure; they must not remain, and neither may the 99 put in beforehand.
        EXPECT_TRUE(uids.Empty());
        EXPECT_FALSE(stub.IsConnected());
    }
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// A scripted reply to a copy command and the array expected from ReadCopyResponse. A drip of 0
// sends the reply in the ordinary way.
struct CopyCase {
    const char* name;
    std::string reply;
    double drip;
    HRESULT expected;
    std::vector<std::uint32_t> uids;  // after the 1 already in the array
};

TEST_F(ImapStubTest, CopyRepliesAreReadWholeAndTheirSetsBounded) {
    // Begins with the 1 that each test array already holds. The loop then adds 1 again, so the
    // expected list has it twice: copied UIDs are appended without removing duplicates.
    std::vector<std::uint32_t> limit = {1};
    for (std::uint32_t uid = 1; uid <= CImapStub::kMaxCopiedUids; ++uid) {
        limit.push_back(uid);
    }
    // In "17 4,9:11" the set is "4,9:11" and expands to 4, 9, 10, 11; a reversed range such as
    // 11:9 gives the same ascending run as 9:11. A set is taken whole or not at all: "4,x" does
    // not leave the 4 behind. "1:4294967295" is well formed but gives MAPI_E_TOO_BIG, while
    // 4294967296 is no valid UID and gives E_FAIL. The row with a line feed inside VYNCOPY still
    // yields 4 and 5, so finding the set does not depend on that word being intact.
    const std::vector<CopyCase> cases = {
        {"set", "${tag} OK VYNCOPY 17 4,9:11 copied\r\n", 0, S_OK, {1, 4, 9, 10, 11}},
        {"set at the line's end", "${tag} OK VYNCOPY 17 5:6\r\n", 0, S_OK, {1, 5, 6}},
        {"in a bracket", "${tag} OK [VYNCOPY 17 7] done\r\n", 0, S_OK, {1, 7}},
        {"reversed range", "${tag} OK VYNCOPY 17 11:9 copied\r\n", 0, S_OK, {1, 9, 10, 11}},
        // Short reads do not end the reply: it is read to its completion.
        {"dripped", "* 1 EXISTS\r\n${tag} OK VYNCOPY 17 4,9:11 copied\r\n", 0.002, S_OK, {1, 4, 9, 10, 11}},
        {"largest set", "${tag} OK VYNCOPY 17 1:" + std::to_string(CImapStub::kMaxCopiedUids) + " copied\r\n",
         0, S_OK, limit},
        // A copy of nothing: the set "0" names no UID; UID 0 beside others is no set.
        {"copy of nothing", "${tag} OK VYNCOPY 17 0 completed\r\n", 0, S_OK, {1}},
        {"copy of nothing in a bracket", "${tag} OK [VYNCOPY 17 0] done\r\n", 0, S_OK, {1}},
        {"UID 0 in a list", "${tag} OK VYNCOPY 17 4,0 copied\r\n", 0, E_FAIL, {1}},
        {"range from 0", "${tag} OK VYNCOPY 17 0:3 copied\r\n", 0, E_FAIL, {1}},
        {"range to 0", "${tag} OK VYNCOPY 17 3:0 copied\r\n", 0, E_FAIL, {1}},
        {"zero written twice", "${tag} OK VYNCOPY 17 00 copied\r\n", 0, E_FAIL, {1}},
        {"hostile range", "${tag} OK VYNCOPY 17 1:4294967295 copied\r\n", 0, MAPI_E_TOO_BIG, {1}},
        {"too many items", "${tag} OK VYNCOPY 17 1:1048576,5 copied\r\n", 0, MAPI_E_TOO_BIG, {1}},
        {"not a set", "${tag} OK VYNCOPY 17 4,x copied\r\n", 0, E_FAIL, {1}},
        {"open item", "${tag} OK VYNCOPY 17 4, copied\r\n", 0, E_FAIL, {1}},
        {"overflow", "${tag} OK VYNCOPY 17 4294967296 copied\r\n", 0, E_FAIL, {1}},
        {"no set", "${tag} OK done\r\n", 0, E_FAIL, {1}},
        {"collision", "${tag} NO [COLLISION] exists\r\n", 0, MAPI_E_COLLISION, {1}},
        {"refused", "${tag} NO no such message 1 2 3\r\n", 0, E_FAIL, {1}},
        {"bad", "${tag} BAD syntax\r\n", 0, E_INVALIDARG, {1}},
        // Lines end only at CR LF: a bare LF is a byte of the completion line.
        {"bare LF after the set", "${tag} OK VYNCOPY 17 4\n5 copied\r\n", 0, E_FAIL, {1}},
        {"bare LF before the set", "${tag} OK VYN\nCOPY 17 4,5 copied\r\n", 0, S_OK, {1, 4, 5}},
        {"bare LF in an untagged line", "* 1 EXISTS\n\r\n${tag} OK VYNCOPY 17 8 copied\r\n", 0, S_OK, {1, 8}},
        {"set inside a literal", "* 1 FETCH (X {5}\r\n1 2 3)\r\n${tag} OK VYNCOPY 17 6\r\n", 0, S_OK, {1, 6}},
    };
    Script script;
    for (const CopyCase& c : cases) {
        script.Cmd("UID VYNCOPY 1:3 (5 9 0)").Send(c.reply);
        if (c.drip > 0) {
            script.Drip(c.drip);
        }
    }
    ScriptedServer server;
    ASSERT_TRUE(server.Start(script.ExpectClose()));
    CImapStub stub(nullptr);
    ASSERT_EQ(Connect(stub, server.Port()), S_OK);
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Send(stub, "UID VYNCOPY 1:3 (5 9 0)"), S_OK);
        // Unlike ParseSearchResponse, this reader adds to the array, so the 1 must still be there
        // after success and failure alike.
        UidArray uids = testing::MakeUids({1});
        EXPECT_EQ(stub.ReadCopyResponse(&uids), c.expected);
        EXPECT_EQ(uids.Stored(), c.uids);
        // A bad set is an error in the content, not in the framing: the completion line has been
        // read in full, so the connection is kept for the next row.
        EXPECT_TRUE(stub.IsConnected());
    }
    stub.Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

TEST_F(ImapStubTest, ConnectFailureShowsOneBoxPerLogon) {
    const testing::HeldLoopbackPort refusing(testing::HeldLoopbackPort::kRefusing);
    const std::uint16_t port = refusing.Port();
    // Port 0 would mean that no port was obtained, and the connects below would then prove nothing
    // about a refusal.
    ASSERT_NE(port, 0);
    UseServer(port);
    CImapStub stub(&context_);
    stub.SetIoTimeout(5000);
    EXPECT_EQ(stub.ConnectToServer(u"127.0.0.1", port, 0), kConnectionLost);
    // The first failure showed the box and cleared the first-logon flag; this one finds the flag
    // clear and fails with the same code but without a box.
    EXPECT_EQ(stub.ConnectToServer(u"127.0.0.1", port, 0), kConnectionLost);
    ASSERT_EQ(notifier_.Boxes().size(), 1u);
    const testing::BoxRecord box = notifier_.Boxes()[0];
    EXPECT_EQ(box.textId, static_cast<std::uint32_t>(kTextCannotConnect));
    EXPECT_EQ(box.text, LoadLanguageString(kTextCannotConnect));
    EXPECT_EQ(box.caption, ProductTitle());
    EXPECT_EQ(box.icon, kMessageBoxIconError);
    EXPECT_EQ(box.owner, nullptr);
    EXPECT_FALSE(FirstLogonFlag());

    // A logon that cannot connect ends the attempt: the flag stays clear, no further box.
    SetFirstLogonFlag(true);
    EXPECT_EQ(stub.Relogon(), kConnectionLost);
    // Setting the flag again allows one more box, so there are now two in total, both with the
    // same text.
    EXPECT_EQ(notifier_.TextIds(), (std::vector<std::uint32_t>{kTextCannotConnect, kTextCannotConnect}));
    EXPECT_FALSE(FirstLogonFlag());
    // A cancelled connect shows nothing.
    SetFirstLogonFlag(true);
    context_.SetConnectCancelled(true);
    // The port still refuses, but the cancellation decides the result, so the caller can tell a
    // user's cancel from a server that cannot be reached.
    EXPECT_EQ(stub.Relogon(), MAPI_E_USER_CANCEL);
    EXPECT_EQ(notifier_.Boxes().size(), 2u);
    // Cancelling clears the flag too, although no box was shown, so the attempt counts as finished
    // here as well.
    EXPECT_FALSE(FirstLogonFlag());
}

}  // namespace
}  // namespace sorvan
