/*
 * Runs the protocol stub against scripted loopback servers and checks the results, the bytes, the
 * log lines and the state it leaves behind. A typical test starts a ScriptedServer, connects a
 * TestStub through the fixture's Connect, sends a command, receives up to the tagged completion,
 * then disconnects and waits for the server's verdict. The script is half of each such test: a
 * byte or a close it does not expect makes the server's result differ from kPassed. Tags count up
 * from A000001 with the commands of a stub, so expected replies depend on the order of the sends.
 * The TLS fixture adds freshly made certificates, and several tests loop over plain and TLS to
 * show that both behave alike.
 */
#include "mapi/protocol/connection/protocol_stub.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/stream/line_end.h"
#include "lib/base/stream/line_tokenizer.h"
#include "lib/base/testing/log_capture.h"
#include "lib/base/testing/loopback_port.h"
#include "lib/base/testing/openssl_server.h"
#include "lib/base/testing/scripted_server.h"
#include "lib/base/tls/tls_library.h"
#include "mapi/protocol/connection/connection_stream.h"
#include "mapi/protocol/connection/error_stream.h"
#include "mapi/protocol/connection/imap_literal_stream.h"
#include "mapi/protocol/connection/protocol_stub_test_support.h"
#include "platform/win32/testing/temp_directory.h"
#include "platform/win32/winsock.h"

namespace sorvan {
namespace {

using testing::kBytesLeftUnread;
using testing::kConnectionLost;
using testing::kInvalidFunction;
using testing::Literal;
using testing::RecordingProfiler;
using testing::ScopedProfiler;
using testing::Script;
using testing::ScriptedServer;
using testing::ScriptedServerOptions;
using testing::TestStub;

// A script of `count` connections that the client only opens and closes.
Script OpenAndCloseScript(int count) {
    // NextConnection separates the steps of one connection from those of the next, so it is left
    // out before the first. A count of 2 gives ExpectClose, NextConnection, ExpectClose. A byte
    // sent by the client on one of these connections is a mismatch.
    Script script;
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            script.NextConnection();
        }
        script.ExpectClose();
    }
    return script;
}

// Whether a line of `level` containing `text` was logged.
bool Logged(const testing::ScopedLogCapture& log, int level, const std::string& text) {
    // The level must match exactly while the text may stand anywhere in the line, so an expected
    // message logged at another severity does not count.
    for (const testing::CapturedLine& line : log.Lines()) {
        if (line.level == level && line.text.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Formats the id as the stub's log lines show it, in eight upper-case hexadecimal digits: 0x2A
// gives "0000002A". A 32-bit value never needs more than eight digits, so the text and its
// terminator fit the 16 bytes.
std::string SessionText(std::uint32_t sessionId) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", sessionId);
    return text;
}

bool IsErrorStream(Stream* stream) {
    return CastTo<ErrorStream>(stream) != nullptr;
}

// A loopback listener that never accepts: the system completes the TCP handshake, then nothing
// ever answers.
class SilentListener : public testing::HeldLoopbackPort {
public:
    // Connections to this port succeed at the TCP level and stay unaccepted, so a plain connect
    // returns S_OK while a TLS handshake or a read waits until the stub gives up.
    SilentListener() : HeldLoopbackPort(4) {}
};

// Holds the profile context that the stubs of a test point to. As a fixture member it outlives the
// stubs declared in the test body. Tests that need a trusted certificate build a ProfileContext of
// their own instead.
class ProtocolStubTest : public ::testing::Test {
protected:
    // Needed by this suite too, not just by the derived TLS one: some tests here start a handshake
    // with a silent peer.
    static void SetUpTestSuite() { ASSERT_EQ(TlsLibraryInit(), 0); }

    void SetUp() override { context_.SetConnectionSettings(testing::SettingsFor(&context_)); }

    // Takes the port first and the host last, unlike OpenConnection, so that most tests can leave
    // out the host and the TLS flag. A tls of 0 connects plainly, 1 adds the handshake.
    [[nodiscard]] static HRESULT Connect(TestStub& stub, std::uint16_t port, std::uint32_t tls = 0,
                                         const char16_t* host = u"127.0.0.1") {
        return stub.OpenConnection(host, port, tls);
    }

    // The stub is disconnected, with an ErrorStream that fails every send at once.
    static void ExpectDisconnected(TestStub& stub) {
        // Call this only on a stub expected to be down. The final Send would otherwise put a NOOP
        // on the wire that the server's script does not expect. The send answers kInvalidFunction,
        // which differs from the kConnectionLost a failed read reports.
        EXPECT_FALSE(stub.IsConnected());
        EXPECT_TRUE(IsErrorStream(stub.CurrentStream()));
        EXPECT_EQ(stub.CurrentConnection(), nullptr);
        EXPECT_EQ(stub.Send("NOOP"), kInvalidFunction);
    }

    ProfileContext context_;
};

// The second untagged line carries the tag in its middle. Reading must go on past it, because a
// completion is recognised by the tag at the start of a line.
TEST_F(ProtocolStubTest, ExchangeReadsUpToTheTaggedCompletion) {
    ScriptedServer server;
    ASSERT_TRUE(server.Start(Script()
                                 .Cmd("CAPABILITY")
                                 .Line("* CAPABILITY IMAP4rev1 VYN")
                                 .Line("* OK A000001 is not at the start")
                                 .Line("${tag} OK CAPABILITY completed")
                                 .Cmd("NOOP")
                                 .Line("${tag} NO not now")
                                 .ExpectClose()));
    TestStub stub(&context_);
    ASSERT_EQ(Connect(stub, server.Port()), S_OK) << stub.LastConnectError();
    EXPECT_TRUE(stub.IsConnected());
    EXPECT_NE(stub.CurrentConnection(), nullptr);
    EXPECT_STREQ(stub.LastConnectError(), "");
    EXPECT_EQ(stub.Host(), u"127.0.0.1");
    EXPECT_EQ(stub.Port(), server.Port());
    EXPECT_EQ(stub.Tls(), 0u);
    // Connected already: nothing happens (the script has one connection).
    EXPECT_EQ(Connect(stub, server.Port()), S_OK);

    ASSERT_EQ(stub.Send("CAPABILITY"), S_OK);
    std::string response;
    EXPECT_EQ(stub.Receive(&response), S_OK);
    EXPECT_EQ(response,
              "* CAPABILITY IMAP4rev1 VYN\r\n* OK A000001 is not at the start\r\nA000001 OK CAPABILITY "
              "completed\r\n");
    // Each line reaches the check once, whole and with its line end, the completion included.
    EXPECT_EQ(stub.checked, (std::vector<std::string>{"* CAPABILITY IMAP4rev1 VYN\r\n",
                                                      "* OK A000001 is not at the start\r\n",
                                                      "A000001 OK CAPABILITY completed\r\n"}));

    // A refusal is a failure of the command, not of the connection.
    testing::ScopedLogCapture log;
    // The second command gets tag A000002. Its NO is mapped to E_FAIL, the 80004005 of the log
    // line, and the connection stays usable.
    ASSERT_EQ(stub.Send("NOOP"), S_OK);
    EXPECT_EQ(stub.Receive(&response), E_FAIL);
    EXPECT_EQ(response, "A000002 NO not now\r\n");
    EXPECT_TRUE(stub.IsConnected());
    EXPECT_TRUE(Logged(
        log, kLogWarning,
        "ReceiveResponse(sessionId=" + SessionText(stub.SessionId()) + "): failed: 80004005 (MAPI_E_CALL_FAILED)"));
    stub.Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// Each new stub starts on a block boundary, and both a connect and a disconnect add one to its id.
// Two rounds therefore take an id from base to base + 4, and log lines of different connections
// can be told apart by the number.
TEST_F(ProtocolStubTest, SessionIdsStepByBlocksAndByConnects) {
    ScriptedServer server;
    ASSERT_TRUE(server.Start(OpenAndCloseScript(2)));
    TestStub first(&context_);
    TestStub second(&context_);
    // Holds because the two stubs are constructed one right after the other. A third stub created
    // between them would add another block to the difference.
    EXPECT_EQ(second.SessionId() - first.SessionId(), CProtocolStub::kSessionIdBlock);
    EXPECT_EQ(first.SessionId() % CProtocolStub::kSessionIdBlock, 0u);

    const std::uint32_t base = first.SessionId();
    ASSERT_EQ(Connect(first, server.Port()), S_OK);
    EXPECT_EQ(first.SessionId(), base + 1);
    first.Disconnect();
    EXPECT_EQ(first.SessionId(), base + 2);
    ASSERT_EQ(Connect(first, server.Port()), S_OK);
    EXPECT_EQ(first.SessionId(), base + 3);
    first.Disconnect();
    EXPECT_EQ(first.SessionId(), base + 4);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

TEST_F(ProtocolStubTest, CompletionLineLongerThanOnePieceIsRecognised) {
    // 11 + 4987 + 2 = 5000 bytes: read as a piece of 4096 bytes and the rest.
    const std::string completion = "A000001 OK " + std::string(4987, 'x') + "\r\n";
    ASSERT_EQ(completion.size(), 5000u);
    ScriptedServer server;
    ASSERT_TRUE(server.Start(
        Script().Cmd("NOOP").Line("* 1 EXISTS").Line("${tag} OK " + std::string(4987, 'x')).ExpectClose()));
    TestStub stub(&context_);
    ASSERT_EQ(Connect(stub, server.Port()), S_OK);
    ASSERT_EQ(stub.Send("NOOP"), S_OK);
    std::string response;
    // The limit is above the whole reply, 12 bytes of "* 1 EXISTS" with its line end plus 5000 of
    // completion, so the comparison below sees nothing cut off.
    EXPECT_EQ(stub.Receive(&response, 8192), S_OK);
    EXPECT_EQ(response, "* 1 EXISTS\r\n" + completion);
    ASSERT_FALSE(stub.checked.empty());
    // The check sees the whole line, whose tag is in its first piece.
    EXPECT_EQ(stub.checked.back(), completion);
    EXPECT_TRUE(stub.IsConnected());
    stub.Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// Literal bytes are payload: they must reach the caller's buffer unchanged, yet must not be
// searched for a tag or for another literal announcement. Otherwise a message body could end a
// response early or swallow the lines after it.
TEST_F(ProtocolStubTest, LiteralDataIsStoredButNeverChecked) {
    // The body holds a line that would complete the command; a status line that ends in "{4}" and
    // a completion that does announce no literal.
    ScriptedServer server;
    // The first body is "A000001 OK body" and its line end, 15 + 2 = 17 bytes, which looks just
    // like the completion of this command. The second body, "x {3}" and its line end, is 5 + 2 = 7
    // bytes and looks like an announcement of three more. The drip spreads the first reply over
    // many small arrivals, so the counting has to work across reads.
    ASSERT_TRUE(
        server.Start(Script()
                         .Cmd("FETCH 1 BODY[]")
                         .Send("* 1 FETCH (BODY[] {17}\r\nA000001 OK body\r\n UID 7 BODY[1] {0}\r\n)\r\n")
                         .Drip(0.002)
                         .Line("* OK note {4}")
                         .Line({"* 2 FETCH (BODY[] ", Literal("x {3}\r\n"), ")"})
                         .Line("${tag} OK done {2}")
                         .ExpectClose()));
    TestStub stub(&context_);
    ASSERT_EQ(Connect(stub, server.Port()), S_OK);
    ASSERT_EQ(stub.Send("FETCH 1 BODY[]"), S_OK);
    std::string response;
    EXPECT_EQ(stub.Receive(&response), S_OK);
    // The buffer holds everything that was sent, bodies included, in its original order.
    EXPECT_EQ(response,
              "* 1 FETCH (BODY[] {17}\r\nA000001 OK body\r\n UID 7 BODY[1] {0}\r\n)\r\n* OK note {4}\r\n"
              "* 2 FETCH (BODY[] {7}\r\nx {3}\r\n)\r\nA000001 OK done {2}\r\n");
    // The pieces around a literal are joined into one logical line before the check. For message 1
    // that is the text up to {17}, the text up to {0} and the closing parenthesis, without the 17
    // bytes between them. An empty literal splits the line in the same way.
    EXPECT_EQ(stub.checked, (std::vector<std::string>{"* 1 FETCH (BODY[] {17}\r\n UID 7 BODY[1] {0}\r\n)\r\n",
                                                      "* OK note {4}\r\n", "* 2 FETCH (BODY[] {7}\r\n)\r\n",
                                                      "A000001 OK done {2}\r\n"}));
    stub.Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// Covers the two decisions behind literal handling separately: whether a line may carry a literal
// at all, judged by its start, and how many bytes its end announces.
TEST(LiteralAnnouncementTest, OnlyUntaggedDataLinesAnnounceLiterals) {
    // The status words are matched in either case and as whole words: "* ok" is a status line, "*
    // OKAY" is not. The asterisk needs its space, so "*{5}" carries nothing, and neither do tagged
    // lines or continuation requests.
    const struct {
        const char* line;
        bool mayCarry;
    } lines[] = {
        {"* 1 FETCH (BODY[] {5}\r\n", true},
        {"* LIST () \"/\" {3}\r\n", true},
        {"* OK ready {5}\r\n", false},
        {"* ok ready {5}\r\n", false},
        {"* NO x {5}\r\n", false},
        {"* BYE {5}\r\n", false},
        {"* BAD {5}\r\n", false},
        {"* PREAUTH {5}\r\n", false},
        {"A000001 OK {5}\r\n", false},
        {"+ {5}\r\n", false},
        {"*{5}\r\n", false},
        {"* OKAY {5}\r\n", true},
    };
    for (const auto& c : lines) {
        EXPECT_EQ(MayCarryLiterals(c.line), c.mayCarry) << c.line;
    }
    // An announcement needs a brace pair with at least one digit, an optional plus sign, and CRLF
    // straight after it. A bare LF, a missing brace or a space before the line end gives
    // kNoLiteral. Zero is a real size and must stay distinct from that value.
    const struct {
        const char* tail;
        std::uint64_t size;
    } tails[] = {
        {"BODY[] {5}\r\n", 5},  {"{5+}\r\n", 5},         {"{0}\r\n", 0},
        {"{}\r\n", kNoLiteral}, {"{+}\r\n", kNoLiteral}, {"{5x}\r\n", kNoLiteral},
        {"{5}\n", kNoLiteral},  {"5}\r\n", kNoLiteral},  {"{5} \r\n", kNoLiteral},
    };
    for (const auto& c : tails) {
        EXPECT_EQ(AnnouncedLiteral(c.tail), c.size) << c.tail;
    }
    // A count beyond any real literal stays huge (the rest of the data is its body) and finite.
    const std::uint64_t huge = AnnouncedLiteral("{99999999999999999999999}\r\n");
    // The count has more digits than 64 bits can hold. It must neither wrap round to a small
    // number, which would end the body too early, nor land on kNoLiteral, which would mean that
    // there is no body.
    EXPECT_GT(huge, kLiteralCountLimit);
    EXPECT_NE(huge, kNoLiteral);
    // A long line arrives in pieces, so only its last kLineTailSize bytes are kept. Here 100 + 7
    // bytes go in, the oldest are dropped, and the announcement at the end is still readable.
    std::string tail;
    AppendLineTail(&tail, std::string(100, 'a'));
    AppendLineTail(&tail, " {12}\r\n");
    EXPECT_EQ(tail.size(), kLineTailSize);
    EXPECT_EQ(AnnouncedLiteral(tail), 12u);
}

// A buffer that is too small limits what is stored, not what is read. The stub has to consume the
// whole response and judge its completion, or the rest would be taken for the answer to the next
// command.
TEST_F(ProtocolStubTest, SmallBufferKeepsTheStartOfTheResponseAndTheStatus) {
    // Nine untagged lines of 298 bytes and a completion of 318: 3000 bytes.
    std::string expected;
    Script script;
    script.Cmd("FETCH 1:9 BODY[]");
    for (int i = 0; i < 9; ++i) {
        // The parts are 2 + 1 + 1 + 292 = 296 bytes, and the line end makes 298. This relies on a
        // one-digit message number, so a tenth line would break the sum. Each line has its own
        // letter, which makes a misplaced piece show up in the comparison.
        const std::string line = "* " + std::to_string(i + 1) + " " + std::string(294 - 2, 'a' + i);
        expected += line + "\r\n";
        script.Line(line);
    }
    const std::string completionText = std::string(305, 'z');
    expected += "A000001 OK " + completionText + "\r\n";
    ASSERT_EQ(expected.size(), 3000u);
    script.Line("${tag} OK " + completionText);
    // Then the same reply for a buffer of nothing, and one of a single byte.
    for (const char* command : {"NOOP", "CHECK"}) {
        script.Cmd(command).Line("* 2 EXPUNGE").Line("${tag} OK done");
    }
    ScriptedServer server;
    ASSERT_TRUE(server.Start(script.ExpectClose()));
    TestStub stub(&context_);
    ASSERT_EQ(Connect(stub, server.Port()), S_OK);

    ASSERT_EQ(stub.Send("FETCH 1:9 BODY[]"), S_OK);
    // The filler is not a zero byte, so the terminator checked below must have been written by the
    // call.
    std::vector<char> buffer(1024, '#');
    EXPECT_EQ(stub.ReceiveResponse(buffer.data(), 1024), S_OK);
    // Of the 1024 bytes one goes to the terminator, leaving 1023 of the 3000: three whole lines of
    // 298 (894 bytes) and 129 bytes of the fourth.
    EXPECT_EQ(std::string(buffer.data()), expected.substr(0, 1023));
    EXPECT_EQ(buffer[1023], '\0');

    // No buffer: the response is still read whole, so the next command finds the line clean.
    ASSERT_EQ(stub.Send("NOOP"), S_OK);
    EXPECT_EQ(stub.ReceiveResponse(nullptr, 0), S_OK);
    ASSERT_EQ(stub.Send("CHECK"), S_OK);
    // A buffer of one byte has room for just the terminator. The reply is still read to its end,
    // as the completion with the third tag in the check list shows.
    char one = '#';
    EXPECT_EQ(stub.ReceiveResponse(&one, 1), S_OK);
    EXPECT_EQ(one, '\0');
    EXPECT_EQ(stub.checked.back(), "A000003 OK done\r\n");
    EXPECT_TRUE(stub.IsConnected());
    stub.Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

TEST_F(ProtocolStubTest, PrefetchedReplyIsReplayedWithItsTagRewrittenAndNeverSent) {
    // The server sees the NOOP first: a UID FETCH that reached it would be a mismatch. Only after
    // the replies are cleared does the command go out.
    ScriptedServer server;
    ASSERT_TRUE(server.Start(Script()
                                 .Cmd("NOOP")
                                 .Line("${tag} OK noop done")
                                 .Cmd("UID FETCH 12 (UID BODY.PEEK[1])")
                                 .Line("${tag} OK from the server")
                                 .ExpectClose()));
    // The profiler is installed after the connect, so the counts below cover the commands alone.
    TestStub stub(&context_);
    ASSERT_EQ(Connect(stub, server.Port()), S_OK);
    RecordingProfiler profiler;
    ScopedProfiler installed(&profiler);

    // The stored completion carries the placeholder tag A000000, which a replay must replace with
    // the tag of the command being answered. The key is in lower case and the commands are in
    // upper case, so the match ignores case. It includes the line end, which Send is not given
    // here.
    const std::string body = "* 12 FETCH (UID 12 BODY[1] {5}\r\nhello)\r\n";
    stub.AddPrefetchedReply("uid fetch 12 (uid body.peek[1])\r\n", testing::NewTextStream(body),
                            testing::NewTextStream("A000000 OK fetched\r\n"), false);
    std::string response;
    // Replaying twice shows that a stored reply is not used up: its streams are read from the
    // start each time. Setting the counter to tag - 1 makes the next Send use A000007 and then
    // A000009, so each replay must be rewritten with its own tag.
    for (const int tag : {7, 9}) {
        stub.tagCounter = tag - 1;
        ASSERT_EQ(stub.Send("UID FETCH 12 (UID BODY.PEEK[1])"), S_OK);
        EXPECT_EQ(stub.Receive(&response), S_OK);
        EXPECT_EQ(response, body + stub.tag + " OK fetched\r\n");
    }
    EXPECT_EQ(profiler.Count(kProfileReplayStart), 2);
    EXPECT_GE(profiler.Count(kProfileReplayRead), 2);
    EXPECT_EQ(profiler.Count(kProfileNetworkWrite), 0);

    // The counter stands at 9 after the loop, so this command is A000010. It has no stored reply
    // and is the first to cause a network write.
    ASSERT_EQ(stub.Send("NOOP"), S_OK);
    EXPECT_EQ(stub.Receive(&response), S_OK);
    EXPECT_EQ(response, "A000010 OK noop done\r\n");
    EXPECT_EQ(profiler.Count(kProfileNetworkWrite), 1);

    stub.ClearPrefetchedReplies();
    ASSERT_EQ(stub.Send("UID FETCH 12 (UID BODY.PEEK[1])"), S_OK);
    EXPECT_EQ(stub.Receive(&response), S_OK);
    EXPECT_EQ(response, "A000011 OK from the server\r\n");
    stub.Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// With no connection there is nothing to attach the reply to, so the stub must not keep the
// streams. What it does with the caller's reference depends on the last argument: false hands the
// reference over, true only lends it.
TEST_F(ProtocolStubTest, PrefetchedReplyWithoutAConnectionReleasesWhatItWasGiven) {
    TestStub stub(&context_);
    for (const bool addReferences : {false, true}) {
        SCOPED_TRACE(addReferences);
        Stream* body = testing::NewTextStream("body");
        Stream* completion = testing::NewTextStream("A000000 OK\r\n");
        // A second reference keeps the streams alive for the count checks. Without it, a stream
        // that was handed over would be freed inside the call and the RefCount below would read
        // freed memory.
        AddStreamRef(body);
        AddStreamRef(completion);
        stub.AddPrefetchedReply("noop\r\n", body, completion, addReferences);
        // Handed over: the stub released its reference; lent: it kept none.
        EXPECT_EQ(body->RefCount(), addReferences ? 2 : 1);
        EXPECT_EQ(completion->RefCount(), addReferences ? 2 : 1);
        ReleaseStream(body);
        ReleaseStream(completion);
        // Lent streams still have both references of this test, so each is released once more
        // here. Handed-over ones are already down to zero.
        if (addReferences) {
            ReleaseStream(body);
            ReleaseStream(completion);
        }
    }
    // Removing a key that is not stored and clearing an empty set must both be harmless.
    stub.RemovePrefetchedReply("noop\r\n");
    stub.ClearPrefetchedReplies();
}

// Says when, if at all, ClearStreamFlag is called. With both flags false the connection stays
// strict, which is the default.
struct StrictCase {
    const char* name;
    bool clearBeforeConnect;
    bool clearAfterConnect;
};

// In strict mode, bytes that follow the completion mean that client and server are out of step.
// Otherwise they are kept and become the start of the next response. The flag must take effect
// whether it is cleared before the connection exists or on a live one.
TEST_F(ProtocolStubTest, BytesAfterTheCompletionAreReportedOnlyWhenStrict) {
    const StrictCase cases[] = {
        {"strict", false, false},
        {"cleared before the connect", true, false},
        {"cleared on the connection", false, true},
    };
    for (const StrictCase& c : cases) {
        SCOPED_TRACE(c.name);
        const bool strict = !c.clearBeforeConnect && !c.clearAfterConnect;
        ScriptedServer server;
        // The completion and the extra untagged line go out in a single Send, so the stub can
        // already hold bytes beyond the completion when it finishes the response.
        Script script = Script().Cmd("NOOP").Send("${tag} OK done\r\n* 3 EXISTS\r\n");
        if (!strict) {
            script.Cmd("NOOP").Line("${tag} OK again");
        }
        // In the strict case the script ends here, so a passing server also shows that the second
        // NOOP was refused before a byte of it was written.
        ASSERT_TRUE(server.Start(script.ExpectClose()));
        TestStub stub(&context_);
        if (c.clearBeforeConnect) {
            stub.ClearStreamFlag();
        }
        ASSERT_EQ(Connect(stub, server.Port()), S_OK);
        if (c.clearAfterConnect) {
            stub.ClearStreamFlag();
        }
        ASSERT_NE(stub.CurrentConnection(), nullptr);
        EXPECT_EQ(stub.CurrentConnection()->Strict(), strict);
        testing::ScopedLogCapture log;
        ASSERT_EQ(stub.Send("NOOP"), S_OK);
        std::string response;
        if (strict) {
            // The response itself is complete and stored; the result tells the caller about the
            // surplus. At this point the connection is still up, and it is the next write that
            // gives it up.
            EXPECT_EQ(stub.Receive(&response), kBytesLeftUnread);
            EXPECT_EQ(response, "A000001 OK done\r\n");
            EXPECT_TRUE(Logged(log, kLogWarning,
                               "ReceiveResponse(sessionId=" + SessionText(stub.SessionId()) +
                                   "): failed: 800704CD (_WIN32_ERROR_CONNECTION_INVALID)"));
            EXPECT_TRUE(stub.IsConnected());
            EXPECT_NE(stub.CurrentConnection(), nullptr);
            // A command written over the unread line is refused, and that loses the connection.
            EXPECT_EQ(stub.Send("NOOP"), kInvalidFunction);
            ExpectDisconnected(stub);
        } else {
            EXPECT_EQ(stub.Receive(&response), S_OK);
            EXPECT_EQ(response, "A000001 OK done\r\n");
            ASSERT_EQ(stub.Send("NOOP"), S_OK);
            EXPECT_EQ(stub.Receive(&response), S_OK);
            // The surplus line from the first exchange comes first, followed by the completion of
            // the second command.
            EXPECT_EQ(response, "* 3 EXISTS\r\nA000002 OK again\r\n");
            stub.Disconnect();
        }
        EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
    }
}

// The response field is what the buffer must hold afterwards, also when the read fails: bytes that
// arrived before the loss are kept.
struct BrokenReplyCase {
    const char* name;
    Script steps;  // after the NOOP command
    HRESULT expected;
    const char* response;
};

TEST_F(ProtocolStubTest, ReplyCutShortLosesTheConnectionAndASlowOneSucceeds) {
    // The cut-off "A000001 OK do" starts with the right tag but has no line end, so it must not
    // pass for a completion. The pause before the reset gives the stub time to read the first
    // line, since a reset can discard data that has arrived but is still unread.
    const BrokenReplyCase cases[] = {
        {"close in the middle", Script().Send("* 1 EXISTS\r\n${tag} OK do").Close(), kConnectionLost,
         "* 1 EXISTS\r\nA000001 OK do"},
        {"reset", Script().Send("* 1 EXISTS\r\n").Pause(0.2).Reset(), kConnectionLost, "* 1 EXISTS\r\n"},
        {"slow drip",
         Script().Line("* 1 EXISTS").Drip(0.005).Line("${tag} OK slowly").Drip(0.005).ExpectClose(), S_OK,
         "* 1 EXISTS\r\nA000001 OK slowly\r\n"},
    };
    for (const BrokenReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        ASSERT_TRUE(server.Start(Script().Cmd("NOOP").Then(c.steps)));
        TestStub stub(&context_);
        ASSERT_EQ(Connect(stub, server.Port()), S_OK);
        ASSERT_EQ(stub.Send("NOOP"), S_OK);
        // Taken before the read, because losing the connection disconnects the stub and steps the
        // id. The log line must name the session that failed, not the one after it.
        const std::uint32_t sessionId = stub.SessionId();
        testing::ScopedLogCapture log;
        std::string response;
        EXPECT_EQ(stub.Receive(&response), c.expected);
        EXPECT_EQ(response, c.response);
        if (c.expected == kConnectionLost) {
            EXPECT_TRUE(Logged(log, kLogError,
                               "ReceiveResponse(sessionId=" + SessionText(sessionId) +
                                   "): communication failed: 800704D0 (_WIN32_ERROR_HOST_UNREACHABLE)"));
            EXPECT_EQ(stub.SessionId(), sessionId + 1);
            ExpectDisconnected(stub);
        } else {
            EXPECT_TRUE(stub.IsConnected());
            stub.Disconnect();
        }
        EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
    }
}

// Covers two states without a connection: before the first connect, when there is no stream, and
// after a disconnect, when an ErrorStream stands in. Callers get the same result code from Send in
// both.
TEST_F(ProtocolStubTest, WithoutAConnectionEverySendFailsAtOnce) {
    TestStub stub(&context_);
    // Before the first connect there is no stream at all.
    EXPECT_EQ(stub.CurrentStream(), nullptr);
    EXPECT_EQ(stub.Send("NOOP"), kInvalidFunction);
    std::string response;
    EXPECT_EQ(stub.Receive(&response), kConnectionLost);
    EXPECT_EQ(response, "");
    EXPECT_TRUE(IsErrorStream(stub.CurrentStream()));

    // The server expects nothing but the close: a byte sent after the disconnect is a mismatch.
    ScriptedServer server;
    ASSERT_TRUE(server.Start(OpenAndCloseScript(1)));
    ASSERT_EQ(Connect(stub, server.Port()), S_OK);
    stub.Disconnect();
    // Repeated to show that a failed send changes nothing: the stub neither reconnects by itself
    // nor runs out of its ErrorStream.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(stub.Send("NOOP"), kInvalidFunction);
        EXPECT_EQ(stub.SendData("x", 1), kInvalidFunction);
        EXPECT_FALSE(stub.IsConnected());
        EXPECT_TRUE(IsErrorStream(stub.CurrentStream()));
    }
    // Sending no bytes succeeds even while disconnected, because there is nothing to write that
    // could fail.
    EXPECT_EQ(stub.SendData("", 0), S_OK);
    EXPECT_EQ(stub.Receive(&response), kConnectionLost);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

TEST_F(ProtocolStubTest, FailedWriteDisconnects) {
    ScriptedServer server;
    ASSERT_TRUE(server.Start(Script().Cmd("NOOP").Reset()));
    TestStub stub(&context_);
    ASSERT_EQ(Connect(stub, server.Port()), S_OK);
    ASSERT_EQ(stub.Send("NOOP"), S_OK);
    // Waits for the script to end, so the server has already issued its reset when the writes
    // begin.
    ASSERT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
    // The reset reaches the socket at some point; from then on a write fails.
    HRESULT result = S_OK;
    // Writes may still succeed until the reset has been noticed. The loop allows 500 tries with 10
    // ms between them, about five seconds, and stops at the first failure. That first failure must
    // carry the socket's own code, which later sends on the ErrorStream would hide.
    for (int i = 0; i < 500 && result == S_OK; ++i) {
        result = stub.Send("NOOP");
        if (result == S_OK) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_EQ(result, HRESULT_FROM_WIN32(WSAECONNRESET));
    ExpectDisconnected(stub);
}

// A peer that accepts the connection and then says nothing must not hold the caller beyond the
// time-out. The handshake is bounded by it as well as the read of a response.
TEST_F(ProtocolStubTest, SilentPeerFailsWithinTheIoTimeOut) {
    SilentListener silent;
    ASSERT_NE(silent.Port(), 0);
    {
        SCOPED_TRACE("TLS handshake");
        TestStub stub(&context_);
        stub.SetIoTimeout(500);
        testing::ScopedLogCapture log;
        EXPECT_EQ(Connect(stub, silent.Port(), 1), kConnectionLost);
        EXPECT_STRNE(stub.LastConnectError(), "");
        EXPECT_TRUE(Logged(log, kLogError, stub.LastConnectError()));
        ExpectDisconnected(stub);
    }
    {
        SCOPED_TRACE("plain read");
        TestStub stub(&context_);
        stub.SetIoTimeout(1200);
        // Succeeds although nobody accepts, because a plain connect needs no answer beyond the TCP
        // handshake. The silence shows in the Receive below.
        ASSERT_EQ(Connect(stub, silent.Port()), S_OK);
        ASSERT_EQ(stub.Send("NOOP"), S_OK);
        std::string response;
        EXPECT_EQ(stub.Receive(&response), kConnectionLost);
        ExpectDisconnected(stub);
    }
}

// A clock whose copy fails as an exhausted heap does, once armed: the stub copies its clock into
// the streams it builds while it connects, the TLS handshake's input first.
struct ClockThatCannotBeCopied {
    // The flag is shared through a pointer, so the test can arm a clock that the stub already
    // owns, together with the copies made from it.
    explicit ClockThatCannotBeCopied(std::shared_ptr<bool> armed) : armed_(std::move(armed)) {}
    ClockThatCannotBeCopied(const ClockThatCannotBeCopied& other) : armed_(other.armed_) {
        if (*armed_) {
            throw std::bad_alloc();
        }
    }
    // Moving stays possible while armed. Just the copy stands for the allocation that fails.
    ClockThatCannotBeCopied(ClockThatCannotBeCopied&&) noexcept = default;
    // Time stands still for the stub in this test, so the outcome cannot come from a time-out
    // measured on this clock.
    std::int64_t operator()() const { return 0; }

    std::shared_ptr<bool> armed_;
};

// Building the connection throws (on the TLS path before the TLS connection is made, on the
// plain one after the connection stream is): OpenConnection answers with the mapped result and
// leaves the stub disconnected, never with the exception, and the next connect succeeds.
TEST_F(ProtocolStubTest, ConnectionThatCannotBeBuiltIsAResultNotAnException) {
    for (const std::uint32_t tls : {1u, 0u}) {
        SCOPED_TRACE(tls);
        SilentListener silent;
        ASSERT_NE(silent.Port(), 0);
        TestStub stub(&context_);
        stub.SetIoTimeout(500);
        // Starts disarmed, since handing the clock to the stub may copy it. It is armed right
        // after that, so the first failing copy falls inside OpenConnection.
        auto armed = std::make_shared<bool>(false);
        stub.SetClockForTesting(ClockThatCannotBeCopied(armed));
        *armed = true;
        testing::ScopedLogCapture log;
        HRESULT hr = S_OK;
        // The assignment is inside the macro, so hr stays S_OK if an exception escapes and the
        // check below fails as well.
        EXPECT_NO_THROW(hr = Connect(stub, silent.Port(), tls));
        EXPECT_EQ(hr, MAPI_E_NOT_ENOUGH_MEMORY);
        EXPECT_TRUE(Logged(log, kLogError, "CProtocolStub::OpenConnection"));
        EXPECT_STRNE(stub.LastConnectError(), "");
        ExpectDisconnected(stub);
        *armed = false;
        // Reconnects on the plain path alone. The listener never answers a handshake, so a second
        // TLS connect would end in a time-out and prove nothing about recovery.
        if (tls == 0) {
            EXPECT_EQ(Connect(stub, silent.Port()), S_OK);
            EXPECT_TRUE(stub.IsConnected());
        }
    }
}

TEST_F(ProtocolStubTest, ConnectionKeepsTheProductionTimeOutAndTheSystemSendBuffer) {
    TestStub stub(&context_);
    // The value is in milliseconds: 900000 is 15 minutes. The stream must be given the same
    // figure, which is checked after the connect.
    EXPECT_EQ(stub.IoTimeout(), 900000);
    ScriptedServer server;
    ASSERT_TRUE(server.Start(OpenAndCloseScript(1)));
    ASSERT_EQ(Connect(stub, server.Port()), S_OK);
    EXPECT_EQ(stub.CurrentStream()->GetReadTimeout(), 900000);

    // A send buffer of 0 would be cut to the system's smallest one; the stub leaves the default
    // (which the system may only raise once connected).
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(probe, 0);
    int systemDefault = 0;
    socklen_t length = sizeof systemDefault;
    ASSERT_EQ(::getsockopt(probe, SOL_SOCKET, SO_SNDBUF, &systemDefault, &length), 0);
    ::close(probe);
    // On a plain connection the stream underneath is the socket itself, so the cast works. Over
    // TLS a TeskelSSL::Connection sits there instead.
    auto* socket = CastTo<InetSocket>(stub.CurrentConnection()->GetStream());
    ASSERT_NE(socket, nullptr);
    int sendBuffer = 0;
    int size = sizeof sendBuffer;
    ASSERT_EQ(socket->GetOption(SO_SNDBUF, &sendBuffer, &size, SOL_SOCKET), 0);
    // Compared with a fresh socket of this machine rather than a fixed number, because the default
    // differs between systems.
    EXPECT_GE(sendBuffer, systemDefault);

    stub.Disconnect();
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// Adds a directory with a CA, a certificate issued for the server and a self-signed one, made anew
// for each test. The directory is declared first, so it is destroyed after the member that refers
// to its files.
class ProtocolStubTlsTest : public ProtocolStubTest {
protected:
    void SetUp() override {
        // This override replaces the base version, so the base has to be called for context_ to
        // get its settings.
        ProtocolStubTest::SetUp();
        ASSERT_TRUE(certificates_.Make(directory_.Path()));
    }

    // Picks a certificate together with its own key; mixing the two pairs would keep the server
    // from completing a handshake. Servers in the plain cases get default options instead.
    ScriptedServerOptions Serving(bool selfSigned) const {
        ScriptedServerOptions options;
        options.certificate =
            selfSigned ? certificates_.selfSignedCertificate : certificates_.serverCertificate;
        options.key = selfSigned ? certificates_.selfSignedKey : certificates_.serverKey;
        return options;
    }

    win32::test::TemporaryDirectory directory_;
    testing::TestCertificates certificates_;
};

// A server that sends its reply a byte at a time, never completing the line before the I/O time-out
// would have passed several times over: the response ends once a window of the time-out, counted
// from the command's send, brought no more than a trickle, though no single wait was long. Plain
// and TLS alike.
TEST_F(ProtocolStubTlsTest, TricklingReplyEndsWithinTheIoTimeOut) {
    for (const std::uint32_t tls : {0u, 1u}) {
        SCOPED_TRACE(tls != 0 ? "TLS" : "plain");
        ScriptedServer server;
        // The line and its end are 56 bytes. At one byte every 0.2 seconds that takes about 11
        // seconds and brings some ten bytes per two-second window.
        ASSERT_TRUE(server.Start(
            Script().Cmd("NOOP").Line("* OK this line takes the server twelve seconds to send").Drip(0.2),
            tls != 0 ? Serving(false) : ScriptedServerOptions{}));
        ProfileContext context;
        context.SetConnectionSettings(testing::SettingsFor(&context, {certificates_.caCertificate, ""}));
        TestStub stub(&context);
        stub.SetIoTimeout(2000);
        ASSERT_EQ(Connect(stub, server.Port(), tls, u"localhost"), S_OK) << stub.LastConnectError();
        ASSERT_EQ(stub.Send("NOOP"), S_OK);
        testing::ScopedLogCapture log;
        std::string response;
        EXPECT_EQ(stub.Receive(&response), kConnectionLost);
        EXPECT_TRUE(Logged(log, kLogWarning, "bytes within 2000 ms"));
        // The prefix is 31 bytes long, about six seconds of dripping. A shorter response therefore
        // shows that the read ended within about three windows and not at the end of the line.
        EXPECT_LT(response.size(), std::string("* OK this line takes the server").size());
        ExpectDisconnected(stub);
    }
}

// A long reply that keeps coming at a steady 8 KB/s takes half again the I/O time-out (one second
// here), yet each window brings far more than the floor: it is read whole. Plain and TLS alike.
TEST_F(ProtocolStubTlsTest, SteadyReplyLongerThanTheIoTimeOutIsReadWhole) {
    const std::string line = "* OK " + std::string(12000, 'x');
    for (const std::uint32_t tls : {0u, 1u}) {
        SCOPED_TRACE(tls != 0 ? "TLS" : "plain");
        ScriptedServer server;
        // 400 bytes every 0.05 seconds make 8000 a second. The line has 5 + 12000 + 2 = 12007
        // bytes and so takes about 1.5 seconds against a time-out of 1. It fails if the time-out
        // is applied to the response as a whole instead of to each window.
        ASSERT_TRUE(
            server.Start(Script().Cmd("NOOP").Line(line).Drip(0.05, 400).Line("${tag} OK done").ExpectClose(),
                         tls != 0 ? Serving(false) : ScriptedServerOptions{}));
        ProfileContext context;
        context.SetConnectionSettings(testing::SettingsFor(&context, {certificates_.caCertificate, ""}));
        TestStub stub(&context);
        stub.SetIoTimeout(1000);
        ASSERT_EQ(Connect(stub, server.Port(), tls, u"localhost"), S_OK) << stub.LastConnectError();
        ASSERT_EQ(stub.Send("NOOP"), S_OK);
        std::string response;
        EXPECT_EQ(stub.Receive(&response), S_OK);
        EXPECT_EQ(response, line + "\r\nA000001 OK done\r\n");
        EXPECT_TRUE(stub.IsConnected());
        stub.Disconnect();
        EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
    }
}

// Pairs the certificate the server shows with the trust the client is given. The pin is the
// fingerprint of the self-signed certificate, so it belongs with selfSigned.
struct TrustedCase {
    const char* name;
    bool selfSigned;
    bool trustCa;
    bool pin;
    const char16_t* host;
};

// Either kind of trust is enough by itself: a CA file for an issued certificate, under the host
// name as well as the address, or a pin for a self-signed one that no CA vouches for.
TEST_F(ProtocolStubTlsTest, TrustedServerExchangesOverTls) {
    const TrustedCase cases[] = {
        {"CA file, host name", false, true, false, u"localhost"},
        {"CA file, address", false, true, false, u"127.0.0.1"},
        {"pinned fingerprint", true, false, true, u"localhost"},
    };
    for (const TrustedCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        ASSERT_TRUE(server.Start(
            // The disconnect ends TLS with the client's close notify before the socket closes.
            Script()
                .Cmd("CAPABILITY")
                .Line("* CAPABILITY IMAP4rev1")
                .Line("${tag} OK done")
                .ExpectCloseNotify(),
            Serving(c.selfSigned)));
        ProfileContext context;
        context.SetConnectionSettings(testing::SettingsFor(
            &context,
            {c.trustCa ? certificates_.caCertificate : "", c.pin ? certificates_.selfSignedSha256 : ""},
            c.host));
        TestStub stub(&context);
        ASSERT_EQ(Connect(stub, server.Port(), 1, c.host), S_OK) << stub.LastConnectError();
        EXPECT_EQ(stub.Tls(), 1u);
        ASSERT_NE(stub.CurrentConnection(), nullptr);
        // Shows that the exchange really runs over TLS, since a plain connection would have the
        // bare socket here.
        EXPECT_NE(CastTo<TeskelSSL::Connection>(stub.CurrentConnection()->GetStream()), nullptr);
        ASSERT_EQ(stub.Send("CAPABILITY"), S_OK);
        std::string response;
        EXPECT_EQ(stub.Receive(&response), S_OK);
        EXPECT_EQ(response, "* CAPABILITY IMAP4rev1\r\nA000001 OK done\r\n");
        stub.Disconnect();
        EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
    }
}

// The last field is the piece of the cause that must show up both in LastConnectError and in the
// error log.
struct RefusedCase {
    const char* name;
    bool selfSigned;
    bool trustCa;
    const char* pin;
    const char* why;
};

// The result code is the same kConnectionLost for every refusal, so the text is what tells a user
// why the server was not trusted. Each case must keep its own wording.
TEST_F(ProtocolStubTlsTest, UntrustedServerIsALostConnectionWithItsCause) {
    const RefusedCase cases[] = {
        {"unknown CA", false, false, "", "unable to get local issuer certificate"},
        {"self-signed", true, false, "", "self-signed certificate"},
        {"other pin", true, false,
         "00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00",
         "pinned SHA-256 fingerprint"},
        // Named as what it is, not as some argument that is not correct.
        {"malformed pin", true, false, "00:11:zz", "the pinned SHA-256 fingerprint is malformed"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        ASSERT_TRUE(server.Start(Script().ExpectClose(), Serving(c.selfSigned)));
        ProfileContext context;
        context.SetConnectionSettings(testing::SettingsFor(
            &context, {c.trustCa ? certificates_.caCertificate : "", c.pin}, u"localhost"));
        TestStub stub(&context);
        testing::ScopedLogCapture log;
        // The id goes up by two, not one, because the TCP connection counts as a connect before
        // the handshake is refused.
        const std::uint32_t before = stub.SessionId();
        EXPECT_EQ(Connect(stub, server.Port(), 1, u"localhost"), kConnectionLost);
        EXPECT_NE(std::string(stub.LastConnectError()).find(c.why), std::string::npos)
            << stub.LastConnectError();
        EXPECT_TRUE(Logged(log, kLogError, c.why));
        // Connected, then disconnected.
        EXPECT_EQ(stub.SessionId(), before + 2);
        ExpectDisconnected(stub);
    }
}

// A cancelled context stops the connect before it has any effect: no id is used and not even an
// ErrorStream is installed, so the stub looks as if it had never been asked. The port does not
// matter for that reason.
TEST_F(ProtocolStubTest, CancelledConnectDoesNothing) {
    context_.SetConnectCancelled(true);
    TestStub stub(&context_);
    const std::uint32_t before = stub.SessionId();
    EXPECT_EQ(Connect(stub, 1), MAPI_E_USER_CANCEL);
    EXPECT_EQ(stub.SessionId(), before);
    EXPECT_EQ(stub.CurrentStream(), nullptr);
    EXPECT_FALSE(stub.IsConnected());
    context_.SetConnectCancelled(false);
}

// The refusing port is known only at run time, so the table holds a flag for it. The other rows
// use 143, which is not reached because their host names already fail.
struct UnreachableCase {
    const char* name;
    const char16_t* host;
    bool refusedPort;
    const char* why;
};

TEST_F(ProtocolStubTest, UnreachableServerIsALostConnection) {
    // Holds the port for the whole test, so no other program can start listening on it and turn
    // the refusal into a connection.
    const testing::HeldLoopbackPort refusing(testing::HeldLoopbackPort::kRefusing);
    const std::uint16_t refused = refusing.Port();
    ASSERT_NE(refused, 0);
    // The .invalid domain is reserved and does not resolve, which makes the resolver's failure
    // dependable. An empty host is turned down with a message of its own.
    const UnreachableCase cases[] = {
        // The socket's and the resolver's codes come with their texts.
        {"unresolvable host", u"name.invalid", false,
         "cannot resolve name.invalid: The host name is unknown."},
        {"refused port", u"127.0.0.1", true, "The connection was refused"},
        {"no host", u"", false, "no server host name"},
    };
    for (const UnreachableCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestStub stub(&context_);
        const std::uint32_t before = stub.SessionId();
        testing::ScopedLogCapture log;
        EXPECT_EQ(Connect(stub, c.refusedPort ? refused : 143, 0, c.host), kConnectionLost);
        EXPECT_NE(std::string(stub.LastConnectError()).find(c.why), std::string::npos)
            << stub.LastConnectError();
        EXPECT_TRUE(Logged(log, kLogError, c.why));
        // Never connected: only the disconnect counts.
        EXPECT_EQ(stub.SessionId(), before + 1);
        ExpectDisconnected(stub);
    }
}

// The order of the recorded events matters: the write of the command comes first, the reads
// follow, and the disconnect is last. Installing the profiler after the connect keeps connection
// events out of the record.
TEST_F(ProtocolStubTest, ProfilerBracketsWritesReadsAndTheDisconnect) {
    ScriptedServer server;
    ASSERT_TRUE(server.Start(Script().Cmd("NOOP").Line("${tag} OK done").ExpectClose()));
    TestStub stub(&context_);
    ASSERT_EQ(Connect(stub, server.Port()), S_OK);
    RecordingProfiler profiler;
    {
        ScopedProfiler installed(&profiler);
        ASSERT_EQ(stub.Send("NOOP"), S_OK);
        std::string response;
        EXPECT_EQ(stub.Receive(&response), S_OK);
        // Set after the exchange, so the 5 can reach the caller through Disconnect alone. The
        // second Disconnect, outside the scope, falls back to the shared profiler and answers 0.
        profiler.leaveResult = 5;
        EXPECT_EQ(stub.Disconnect(), 5) << "Disconnect answers what its Leave does";
    }
    EXPECT_EQ(stub.Disconnect(), 0) << "the shared profiler's Leave answers 0";
    ASSERT_FALSE(profiler.codes.empty());
    EXPECT_EQ(profiler.codes.front(), kProfileNetworkWrite);
    // The value of a write is its byte count: a tag of 7, a space, the 4 of NOOP and the line end
    // make 14.
    EXPECT_EQ(profiler.values.front(), 14);  // "A000001 NOOP\r\n"
    EXPECT_GE(profiler.Count(kProfileNetworkRead), 1);
    EXPECT_EQ(profiler.Count(kProfileDisconnect), 1);
    EXPECT_EQ(profiler.codes.back(), kProfileDisconnect);
    EXPECT_EQ(profiler.codes.size(), profiler.values.size());
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// A literal can outlive the connection it was read from. It holds a reference to the connection's
// stream, so after a disconnect that stream must stay allocated but fail its reads, and must not
// hand out bytes of a later connection.
TEST_F(ProtocolStubTlsTest, RetiredStreamHeldByALiteralFailsAndIsFreedWithIt) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        ScriptedServer server;
        ASSERT_TRUE(server.Start(Script()
                                     .Cmd("FETCH 1 BODY[]")
                                     .Send("* 1 FETCH (BODY[] {10}\r\n01234")
                                     .ExpectClose()
                                     .NextConnection()
                                     .Cmd("NOOP")
                                     .Line("${tag} OK done")
                                     .ExpectClose(),
                                 tls ? Serving(false) : ScriptedServerOptions{}));
        ProfileContext context;
        context.SetConnectionSettings(testing::SettingsFor(&context, {certificates_.caCertificate, ""}));
        // The count covers the whole process, so every check is made relative to its value at the
        // start.
        const std::int64_t base = ConnectionStream::LiveCount();
        TestStub stub(&context);
        ASSERT_EQ(Connect(stub, server.Port(), tls ? 1 : 0), S_OK) << stub.LastConnectError();
        ASSERT_EQ(stub.Send("FETCH 1 BODY[]"), S_OK);
        {
            // The tokenizer lives in its own block so that it is gone before the literal takes
            // over the same stream and before the live streams are counted.
            LineTokenizer header(stub.CurrentStream(), kLineEndCrLf, true);
            // Goes in as the longest piece wanted and comes back as the length of the line found.
            std::int32_t count = 4096;
            const char* line = header.NextToken(&count);
            ASSERT_NE(line, nullptr);
            EXPECT_EQ(std::string(line, static_cast<std::size_t>(count)), "* 1 FETCH (BODY[] {10}\r\n");
        }
        // The server announced ten bytes but sends five, so the literal is still waiting for the
        // other half when the connection goes away.
        auto* literal = new IMAPLiteralStream(10, stub.CurrentStream(), 2);
        char bytes[16] = {};
        ASSERT_EQ(literal->ReadFully(bytes, 5), 5);
        EXPECT_EQ(std::string(bytes, 5), "01234");
        EXPECT_EQ(ConnectionStream::LiveCount(), base + 1);

        stub.Disconnect();
        // The literal's reference keeps the retired stream, cut off from the connection.
        EXPECT_EQ(ConnectionStream::LiveCount(), base + 1);
        EXPECT_EQ(literal->Read(bytes, 5), -1);

        ASSERT_EQ(Connect(stub, server.Port(), tls ? 1 : 0), S_OK) << stub.LastConnectError();
        // Two streams are alive now: the retired one, held by the literal, and the one of the new
        // connection. The old one must not disturb the exchange that follows, whose tag continues
        // with A000002 because the counter survives a reconnect.
        EXPECT_EQ(ConnectionStream::LiveCount(), base + 2);
        ASSERT_EQ(stub.Send("NOOP"), S_OK);
        std::string response;
        EXPECT_EQ(stub.Receive(&response), S_OK);
        EXPECT_EQ(response, "A000002 OK done\r\n");

        // Five bytes of the body never came, so the literal cannot be finished. Releasing it drops
        // the last reference to the retired stream, and the count falls by one.
        EXPECT_FALSE(literal->Finish());
        ReleaseStream(literal);
        EXPECT_EQ(ConnectionStream::LiveCount(), base + 1);
        stub.Disconnect();
        EXPECT_EQ(ConnectionStream::LiveCount(), base);
        EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
    }
}

// Checks the count on every round, so a stream kept by mistake shows up at the first reconnect and
// not as slow growth. TLS gets 10 rounds against 40, each of them costing a handshake.
TEST_F(ProtocolStubTlsTest, ManyReconnectsKeepOneStreamAlive) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        const int rounds = tls ? 10 : 40;
        ScriptedServer server;
        ASSERT_TRUE(server.Start(OpenAndCloseScript(rounds), tls ? Serving(false) : ScriptedServerOptions{}));
        ProfileContext context;
        context.SetConnectionSettings(testing::SettingsFor(&context, {certificates_.caCertificate, ""}));
        const std::int64_t base = ConnectionStream::LiveCount();
        TestStub stub(&context);
        for (int i = 0; i < rounds; ++i) {
            ASSERT_EQ(Connect(stub, server.Port(), tls ? 1 : 0), S_OK)
                << i << ": " << stub.LastConnectError();
            EXPECT_EQ(ConnectionStream::LiveCount(), base + 1);
            stub.Disconnect();
            EXPECT_EQ(ConnectionStream::LiveCount(), base);
        }
        EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
    }
}

// Connects only with a host and a port whose low 16 bits are not 0, over a real loopback listener.
TEST_F(ProtocolStubTest, ConnectIfConfigured) {
    // The connects that succeed are never accepted, which is enough here because a plain connect
    // does not wait for a greeting.
    SilentListener listener;
    ASSERT_NE(listener.Port(), 0);
    struct Case {
        const char16_t* host;
        std::uint32_t port;
        bool connected;
    };
    // The port is a 32-bit value of which the low 16 bits count. 0x10000 has the low half 0 and is
    // treated as not configured, while 0xABCD0000 combined with the listener's port still reaches
    // that port. A null host and an empty one are both taken as missing.
    const Case cases[] = {
        {nullptr, listener.Port(), false},
        {u"", listener.Port(), false},
        {u"127.0.0.1", 0, false},
        {u"127.0.0.1", 0x10000, false},
        {u"127.0.0.1", listener.Port(), true},
        {u"127.0.0.1", 0xABCD0000u | listener.Port(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        TestStub stub(&context_);
        EXPECT_EQ(stub.ConnectIfConfigured(c.host, c.port, 0), c.connected);
        EXPECT_EQ(stub.IsConnected(), c.connected);
    }
}

}  // namespace
}  // namespace sorvan
