// Self-tests of the test peers' launchers: the scripted server and Dovecot, driven from a socket
// and a TLS connection of the foundation.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/net/inet_socket.h"
#include "lib/base/testing/dovecot_peer.h"
#include "lib/base/testing/mailbox_peer.h"
#include "lib/base/testing/openssl_server.h"
#include "lib/base/testing/scripted_server.h"
#include "lib/base/tls/connection.h"
#include "lib/base/tls/ssl_context.h"
#include "lib/base/tls/tls_library.h"
#include "platform/win32/error.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan::testing {
namespace {

// A socket connected to 127.0.0.1:`port`, every read bounded.
std::unique_ptr<InetSocket> Connect(std::uint16_t port) {
    auto socket = std::make_unique<InetSocket>();
    InetSocketAddr address(InetAddrLoopback(), port);
    // A failed connect is recorded but does not stop the caller: the socket is returned all the
    // same, never null, and the caller's next read or write is what then goes wrong.
    EXPECT_EQ(socket->Connect(address, 5000), 0) << GetLastError();
    EXPECT_EQ(socket->SetReadTimeout(10000), 0);
    return socket;
}

// Reads until `expected` has come, the peer ends or a read fails.
std::string ReadUntil(sorvan::Stream& stream, const std::string& expected) {
    std::string received;
    char buffer[4096];
    // The search runs over everything received, not just the last chunk, because `expected` may be
    // split between two reads, such as "\r" ending one and "\n" starting the next. Bytes that came
    // in the same read after `expected` are returned too. The size limit of 1 MiB ends the loop
    // when a peer keeps sending without ever matching.
    while (received.find(expected) == std::string::npos && received.size() < (1 << 20)) {
        const std::int32_t got = stream.Read(buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        received.append(buffer, static_cast<std::size_t>(got));
    }
    return received;
}

// Reads the untagged lines and the completion of the command tagged `tag`.
std::string ReadUntilCompleted(sorvan::Stream& stream, const std::string& tag) {
    std::string received;
    char buffer[4096];
    for (;;) {
        // The "\r\n" put in front lets a tag on the very first line match like one on a later
        // line. It also makes the position found the index of the tag itself in `received`: for "*
        // X\r\na1 OK\r\n" and tag "a1" the match is at 5 in the longer string, and `received[5]`
        // is the "a". The second search therefore starts at the tag and finds the end of that
        // line, so a completion that has only partly arrived keeps the loop reading.
        const std::size_t tagged = ("\r\n" + received).find("\r\n" + tag + " ");
        if ((tagged != std::string::npos && received.find("\r\n", tagged) != std::string::npos) ||
            received.size() >= (1 << 20)) {
            return received;
        }
        const std::int32_t got = stream.Read(buffer, sizeof buffer);
        // At the end of the stream or on a failed read the partial text is returned, and the
        // caller's comparison reports what was missing.
        if (got <= 0) {
            return received;
        }
        received.append(buffer, static_cast<std::size_t>(got));
    }
}

bool Send(sorvan::Stream& stream, const std::string& text) {
    const auto count = static_cast<std::int32_t>(text.size());
    return stream.WriteFully(text.data(), count) == count;
}

// The last step waits for the client to close, so a test that expects kPassed must let go of its
// socket before it waits for the server.
const Script kNoopScript = Script().Line("* OK scripted").Cmd("NOOP").Line("${tag} OK done").ExpectClose();

struct ExchangeCase {
    const char* name;
    // Carries its own line ending, since the ending is what the "bare LF" case varies.
    const char* clientLine;
    int status;
    // In the server's error output; empty for none at all.
    const char* error;
};

TEST(ScriptedServerTest, ExchangesAreJudgedByTheScript) {
    const ExchangeCase cases[] = {
        {"as scripted", "a1 NOOP\r\n", ScriptedServer::kPassed, ""},
        {"wrong command", "a1 CHECK\r\n", ScriptedServer::kMismatch, "MISMATCH conn 1 step 2"},
        {"bare LF", "a1 NOOP\n", ScriptedServer::kMismatch, "bare LF"},
    };
    for (const ExchangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        ASSERT_TRUE(server.Start(kNoopScript, {.idleTimeoutSeconds = 2}));
        {
            // The socket lives only in this block. Its end closes the connection before Wait
            // below, which the script's final ExpectClose needs in order to pass.
            auto socket = Connect(server.Port());
            EXPECT_EQ(ReadUntil(*socket, "\r\n"), "* OK scripted\r\n");
            ASSERT_TRUE(Send(*socket, c.clientLine));
            // Only the matching exchange gets a reply; in the other cases the script stops at the
            // command, so there is no line to read.
            if (c.status == ScriptedServer::kPassed) {
                EXPECT_EQ(ReadUntil(*socket, "\r\n"), "a1 OK done\r\n");
            }
        }
        const int status = server.Wait();
        const std::string errors = server.Errors();
        EXPECT_EQ(status, c.status) << errors;
        // An empty expectation needs a comparison of its own: searching for "" succeeds in any
        // text and would let unexpected error output through.
        if (*c.error == '\0') {
            EXPECT_EQ(errors, "");
        } else {
            EXPECT_NE(errors.find(c.error), std::string::npos) << errors;
        }
    }
}

TEST(ScriptedServerTest, MismatchNamesTheLineReceived) {
    ScriptedServer server;
    ASSERT_TRUE(server.Start(kNoopScript));
    auto socket = Connect(server.Port());
    EXPECT_EQ(ReadUntil(*socket, "\r\n"), "* OK scripted\r\n");
    ASSERT_TRUE(Send(*socket, "a7 SELECT Sent\r\n"));
    // After a mismatch the server drops the connection.
    EXPECT_EQ(ReadUntil(*socket, "\r\n"), "");
    // The socket is still open here, unlike in the passing exchange: a mismatch ends the script
    // without waiting for the client to close.
    EXPECT_EQ(server.Wait(), ScriptedServer::kMismatch);
    EXPECT_NE(server.Errors().find("SELECT Sent"), std::string::npos) << server.Errors();
}

TEST(ScriptedServerTest, MalformedScriptFailsTheStartWithItsReason) {
    ScriptedServer server;
    bool started = true;
    // The macro takes the failure that Start records and passes only if there is exactly one,
    // non-fatal, containing this text. `started` begins as true so that the check below proves
    // that Start returned false.
    EXPECT_NONFATAL_FAILURE(started = server.Start("{\"steps\": [ {\"line\": "), "cannot read script");
    EXPECT_FALSE(started);
    EXPECT_EQ(server.Wait(), ScriptedServer::kBadScript);
}

// Script's bytes as the server takes them: every byte value in a line the client must send and
// in one the server sends back, the UTF-8 forms that are not well formed, literals of text and of
// binary bytes, and ${tag} beside raw bytes. A byte the builder wrote wrongly is a mismatch, or a
// reply that differs.
TEST(ScriptedServerTest, ScriptBytesReachTheWireAsWritten) {
    std::vector<std::string> lines;
    for (int byte = 0; byte < 256; ++byte) {
        // A line feed would end the line early, so it is the one value left out, which leaves 255
        // lines. The brackets keep the byte away from the line's ends; a carriage return, for one,
        // does not touch the closing "\r\n".
        if (byte != '\n') {
            lines.push_back("<" + std::string(1, static_cast<char>(byte)) + ">");
        }
    }
    // Well-formed sequences of two, three and four bytes come first, then an overlong form, a
    // surrogate, a sequence cut short by an ASCII letter, a value above U+10FFFF, an invalid lead
    // byte, Latin-1 letters and a lone lead byte. The "A" is a separate literal because a hex
    // escape takes every hex digit that follows: "\x82A" would be read as one escape.
    for (const char* form : {"\xc3\xa4", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xc0\xaf", "\xed\xa0\x80",
                             "\xe2\x82"
                             "A",
                             "\xf4\x90\x80\x80", "\xf5\x80", "p\xe4ssw\xf6rd", "\xc3"}) {
        lines.push_back(form);
    }
    Script script;
    std::string expected;
    for (const std::string& line : lines) {
        script.Expect(line).Line(line);
        expected += line + "\r\n";
    }
    // The length is given because the first byte is NUL; without it the string would be empty. The
    // "\r\n" inside checks that a literal is measured by its count and not by line ends.
    const std::string binary("\x00\xff\r\n\x80", 5);
    script.Cmd("FETCH \xff").Send({"* 1 (", Literal("\xc3\xa4"), Literal(binary), ")\r\n"});
    // The tag is the one the client sends with FETCH, "t1", and is put in at both places.
    // ExpectBytes stands for input without a line ending, which is why the client later sends
    // those bytes bare.
    script.Send("${tag}\xff OK \x80${tag}\r\n").ExpectBytes("hi\xc3\xa4").ExpectClose();
    // Literal sizes count bytes, not characters: the two bytes of one letter give {2}, the binary
    // string gives {5}.
    expected += "* 1 ({2}\r\n\xc3\xa4{5}\r\n" + binary + ")\r\nt1\xff OK \x80t1\r\n";

    ScriptedServer server;
    ASSERT_TRUE(server.Start(script, {.idleTimeoutSeconds = 5}));
    {
        auto socket = Connect(server.Port());
        std::string received;
        for (const std::string& line : lines) {
            ASSERT_TRUE(Send(*socket, line + "\r\n"));
            // Each echo is awaited before the next line goes out. The pieces are joined and
            // compared as a whole at the end, so extra or reordered bytes show up as well.
            received += ReadUntil(*socket, line + "\r\n");
        }
        ASSERT_TRUE(Send(*socket, "t1 FETCH \xff\r\n"));
        // The reply holds the tag twice, but only the second is followed by "\r\n", so this reads
        // to the end of the reply.
        received += ReadUntil(*socket, "t1\r\n");
        ASSERT_TRUE(Send(*socket, "hi\xc3\xa4"));
        EXPECT_EQ(received, expected);
    }
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

TEST(ScriptedServerTest, ServerStillRunningIsKilledByWait) {
    ScriptedServer server;
    // The pause and the idle timeout both have to outlast the short Wait below; otherwise the
    // server would end by itself and kTimedOut would not be the result.
    ASSERT_TRUE(server.Start(Script().Line("* OK").Pause(30), {.idleTimeoutSeconds = 30}));
    auto socket = Connect(server.Port());
    EXPECT_EQ(ReadUntil(*socket, "\r\n"), "* OK\r\n");
    EXPECT_EQ(server.Wait(100), ScriptedServer::kTimedOut);
    // Killed: the connection ends, and the result stays.
    EXPECT_EQ(ReadUntil(*socket, "\r\n"), "");
    EXPECT_EQ(server.Wait(100), ScriptedServer::kTimedOut);
}

TEST(ScriptedServerTest, ServerHoldsNoneOfTheTestsSockets) {
    // A server started while the test holds a connection to another must not inherit it: the
    // test's close would then send nothing, and the first server would wait for it in vain. A
    // bare close (no shutdown), from a descriptor without close-on-exec, shows it.
    ScriptedServer first;
    ASSERT_TRUE(first.Start(Script().Line("* OK first").ExpectClose(), {.idleTimeoutSeconds = 3}));
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(first.Port());
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << errno;
    ScriptedServer second;
    // Nothing connects to this server and its own result is not checked. It only has to be running
    // while `client` is closed and `first` is waited for.
    EXPECT_TRUE(second.Start(Script().Line("* OK second")));
    ::close(client);
    EXPECT_EQ(first.Wait(), ScriptedServer::kPassed) << first.Errors();
}

// The TLS library is set up once before the first test of this suite and cleaned up after the
// last, so the tests share it, and their contexts and connections must be gone by the end of each
// test body.
class TlsPeerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(TlsLibraryInit(), 0); }
    static void TearDownTestSuite() { TlsLibraryCleanup(); }
};

TEST_F(TlsPeerTest, ScriptedServerSpeaksImplicitTlsAndStarttls) {
    win32::test::TemporaryDirectory directory;
    TestCertificates certificates;
    ASSERT_TRUE(certificates.Make(directory.Path()));
    // The server certificate made above is signed by this CA for localhost, the name given to
    // Connect below, so both the chain and the name can be verified.
    const TeskelSSL::TrustSettings trust{certificates.caCertificate, ""};
    for (const bool starttls : {false, true}) {
        SCOPED_TRACE(starttls ? "STARTTLS" : "implicit TLS");
        const Script script = starttls ? Script()
                                             .Line("* OK plain")
                                             .Cmd("STARTTLS")
                                             .Line("${tag} OK begin")
                                             .StartTls()
                                             .Cmd("NOOP")
                                             .Line("${tag} OK done")
                                       : Script().Line("* OK tls").Cmd("NOOP").Line("${tag} OK done");
        ScriptedServer server;
        ASSERT_TRUE(server.Start(script, {.certificate = certificates.serverCertificate,
                                          .key = certificates.serverKey,
                                          .starttlsOnly = starttls}));
        auto socket = Connect(server.Port());
        if (starttls) {
            EXPECT_EQ(ReadUntil(*socket, "\r\n"), "* OK plain\r\n");
            ASSERT_TRUE(Send(*socket, "s1 STARTTLS\r\n"));
            // The plain reply has to be read before the handshake, because the TLS connection
            // reads from the same socket. ReadUntil may take more than one line, but nothing
            // follows here: in TLS the client speaks first.
            EXPECT_EQ(ReadUntil(*socket, "\r\n"), "s1 OK begin\r\n");
        }
        TeskelSSL::SslContext context(nullptr);
        // The connection gets plain pointers while the unique_ptr keeps the socket. Declared
        // later, the connection is destroyed first and never outlives what it points to.
        TeskelSSL::Connection connection(context, socket.get(), socket.get(), nullptr, 0, nullptr);
        ASSERT_EQ(connection.Connect("localhost", trust), 0) << GetLastErrorText();
        // The STARTTLS script sends no second greeting after the handshake, so reading one there
        // would only wait for the timeout.
        if (!starttls) {
            EXPECT_EQ(ReadUntil(connection, "\r\n"), "* OK tls\r\n");
        }
        ASSERT_TRUE(Send(connection, "s2 NOOP\r\n"));
        EXPECT_EQ(ReadUntil(connection, "\r\n"), "s2 OK done\r\n");
        EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
    }
}

TEST_F(TlsPeerTest, DovecotGreetsAndAnswersCapabilityPlainAndOverTls) {
    DovecotPeer peer;
    if (!peer.Start()) {
        GTEST_SKIP() << peer.SkipReason();
    }
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "implicit TLS" : "plain");
        auto socket = Connect(tls ? peer.ImapsPort() : peer.ImapPort());
        TeskelSSL::SslContext context(nullptr);
        std::unique_ptr<TeskelSSL::Connection> connection;
        // The exchange below is written once against this pointer: it stays on the socket for the
        // plain pass and moves to the connection once the handshake has succeeded.
        sorvan::Stream* stream = socket.get();
        if (tls) {
            connection = std::make_unique<TeskelSSL::Connection>(context, socket.get(), socket.get(), nullptr,
                                                                 0, nullptr);
            ASSERT_EQ(connection->Connect("localhost", {peer.Certificate(), ""}), 0) << GetLastErrorText();
            stream = connection.get();
        }
        const std::string greeting = ReadUntil(*stream, "\r\n");
        // With a start position of 0, rfind can match only at the beginning, so this tests for a
        // prefix.
        EXPECT_EQ(greeting.rfind("* OK ", 0), 0u) << greeting;
        ASSERT_TRUE(Send(*stream, "a1 CAPABILITY\r\n"));
        const std::string reply = ReadUntilCompleted(*stream, "a1");
        EXPECT_EQ(reply.rfind("* CAPABILITY IMAP4rev1", 0), 0u) << reply;
        // The plain port has to offer STARTTLS, while the PLAIN mechanism is looked for once the
        // connection is encrypted.
        EXPECT_NE(reply.find(tls ? "AUTH=PLAIN" : "STARTTLS"), std::string::npos) << reply;
        EXPECT_NE(reply.find("\r\na1 OK "), std::string::npos) << reply;
        EXPECT_TRUE(Send(*stream, "a2 LOGOUT\r\n"));
    }
}

TEST(DovecotPeerTest, StopClosesThePortsAndRemovesTheDirectory) {
    DovecotPeer peer;
    if (!peer.Start()) {
        GTEST_SKIP() << peer.SkipReason();
    }
    // Copied while the peer runs, so the checks after Stop do not depend on what a stopped peer
    // reports.
    const std::string directory = peer.Directory();
    const std::uint16_t ports[] = {peer.ImapPort(), peer.ImapsPort()};
    EXPECT_TRUE(std::filesystem::exists(peer.Certificate()));
    peer.Stop();
    EXPECT_FALSE(std::filesystem::exists(directory));
    for (const std::uint16_t port : ports) {
        InetSocket socket;
        InetSocketAddr address(InetAddrLoopback(), port);
        EXPECT_EQ(socket.Connect(address, 2000), -1) << port;
    }
}

// A restart in the kept directory comes back on the same three ports with the mailbox as it was;
// a server in a temporary directory cannot be restarted (the directory goes with the stop).
TEST(MailboxPeerTest, RestartKeepsTheDirectoryThePortsAndTheMailbox) {
    // Declared before the peer, so it is removed only after the server using it has been stopped.
    // Passing it as --dir is also what makes Restart accept this server.
    const win32::test::TemporaryDirectory directory;
    MailboxPeer peer;
    if (!peer.Start({"--dir", directory / "box"})) {
        GTEST_SKIP() << peer.SkipReason();
    }
    const std::uint16_t ports[] = {peer.ImapPort(), peer.ImapsPort(), peer.ControlPort()};
    const std::string delivered =
        peer.Control(R"({"op": "deliver", "user": "alice", "mime": "Subject: kept\r\n\r\nx\r\n"})");
    ASSERT_NE(delivered.find(R"("uid": 1)"), std::string::npos) << delivered;
    ASSERT_TRUE(peer.Restart());
    EXPECT_EQ(peer.ImapPort(), ports[0]);
    EXPECT_EQ(peer.ImapsPort(), ports[1]);
    EXPECT_EQ(peer.ControlPort(), ports[2]);
    // Flagging uid 1 can succeed only if the message delivered before the restart is still there.
    const std::string flagged =
        peer.Control(R"({"op": "flag", "user": "alice", "uid": 1, "add": ["\\Seen"]})");
    EXPECT_NE(flagged.find(R"("ok": true)"), std::string::npos) << flagged;
    // The stored arguments now end with the --ports pair from the first restart. Restart drops
    // that pair and appends the current ports, so the option is given once, not twice.
    ASSERT_TRUE(peer.Restart());  // a second time, now started with the ports given
    EXPECT_EQ(peer.ControlPort(), ports[2]);
    peer.Stop();
    EXPECT_TRUE(std::filesystem::exists(directory / "box/mailbox.sqlite3"));

    MailboxPeer temporary;
    ASSERT_TRUE(temporary.Start());
    // Started without arguments, the peer has no --dir, and Restart gives up before it stops
    // anything. Exactly one failure is allowed here, so if Restart returned true, the inner check
    // would add another and fail the test.
    EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(temporary.Restart()), "needs a server started with --dir");
}

}  // namespace
}  // namespace sorvan::testing
