// The server side against `openssl s_client` on loopback: per-name contexts, EC and RSA
// certificates, DH parameters the openssl tool wrote, and the handshake log of what the client
// sent over TLS 1.2 and 1.3.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/core/errors.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/net/inet_socket.h"
#include "lib/base/net/listening_socket.h"
#include "lib/base/testing/openssl_server.h"
#include "lib/base/testing/run_tool.h"
#include "lib/base/tls/connection.h"
#include "lib/base/tls/handshake_log.h"
#include "lib/base/tls/ssl_context.h"
#include "lib/base/tls/tls_library.h"
#include "platform/win32/error.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan::TeskelSSL {
namespace {

using sorvan::testing::kOpenSsl;
using sorvan::testing::RunTool;

// Keeps each formatted line so that tests can compare exact text. It has no lock: during a
// handshake the server thread appends to it, and the tests read it only after that thread has been
// joined.
class CapturingLog : public LogClient {
public:
    void PrintV(std::uint32_t, std::uint32_t, const char* prefix, const char* format,
                va_list arguments) override {
        // A longer line is cut to 8191 characters, and vsnprintf still ends it with a null.
        char text[8192];
        std::vsnprintf(text, sizeof text, format, arguments);
        // The prefix may be null, and building a std::string from a null pointer is undefined, so
        // null becomes an empty prefix.
        lines.push_back(std::string(prefix != nullptr ? prefix : "") + text);
    }
    // The whole line must be equal, so a line with extra text before or after the expected words
    // does not count. Where it stands in the log does not matter.
    bool Has(const std::string& line) const {
        for (const auto& each : lines) {
            if (each == line) {
                return true;
            }
        }
        return false;
    }
    std::string All() const {
        std::string all;
        for (const auto& each : lines) {
            all += each + "\n";
        }
        return all;
    }
    std::vector<std::string> lines;
};

std::vector<std::string> g_hookLines;
// The hook is a plain function with no object to keep its lines in, so they go into a global. A
// test that installs it has to clear that global first.
void CaptureHook(int, const char* format, va_list arguments) {
    char text[2048];
    std::vsnprintf(text, sizeof text, format, arguments);
    g_hookLines.emplace_back(text);
}

// What one run of Serve leaves behind. The server thread fills accepted, cipher and log, the
// test's own thread fills client, and all may be read once Serve has returned. If no connection
// arrives, accepted keeps its -1.
struct Served {
    int accepted = -1;
    std::string cipher;
    std::string client;
    CapturingLog log;
};

// The library is started once for all tests of the suite, before any of them makes a context. The
// directory belongs to the fixture object, which is new for each test, so two tests may use the
// same file names.
class ServerSideTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(TlsLibraryInit(), 0); }
    static void TearDownTestSuite() { TlsLibraryCleanup(); }

    std::string Path(const std::string& name) const { return directory_.Path() + "/" + name; }

    // A self-signed certificate and its key in one PEM file.
    std::string MakeServerFile(const std::string& name, const std::string& commonName, bool ec) {
        std::vector<std::string> arguments = {"req",
                                              "-x509",
                                              "-nodes",
                                              "-days",
                                              "2",
                                              "-subj",
                                              "/CN=" + commonName,
                                              "-keyout",
                                              Path(name + ".key"),
                                              "-out",
                                              Path(name + ".crt")};
        const std::vector<std::string> key =
            ec ? std::vector<std::string>{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"}
               : std::vector<std::string>{"-newkey", "rsa:2048"};
        // The key options go in behind "req" and "-x509", so the EC command begins "req -x509
        // -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes".
        arguments.insert(arguments.begin() + 2, key.begin(), key.end());
        const auto made = RunTool(kOpenSsl, arguments);
        // This is an EXPECT because an ASSERT can only be used in a function that returns void.
        // After a failure the path is still returned, and the caller's load then fails as well.
        EXPECT_TRUE(made.Succeeded()) << made.err;
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before its path reaches a loader.
        std::ofstream(Path(name + ".pem")) << ReadFile(Path(name + ".crt")) << ReadFile(Path(name + ".key"));
        return Path(name + ".pem");
    }

    // A file that cannot be opened gives an empty string, not an error.
    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // One server handshake on loopback while s_client connects with `arguments`.
    void Serve(SslContext& context, const std::vector<std::string>& arguments, Served* served) {
        const std::uint16_t port = sorvan::testing::FreeLoopbackPort();
        InetSrvSocket listener;
        // The port is bound before either side starts, so s_client cannot arrive too early. A
        // failed ASSERT leaves only this function, not the calling test, which then sees accepted
        // at -1. No thread is running yet at this point, so leaving early is harmless.
        ASSERT_EQ(listener.Bind(InetSocketAddr(InetAddrLoopback(), port), 4), 0) << GetLastError();
        std::thread server([&] {
            InetSocket socket;
            // The bounded wait lets the thread end when the client never connects; without it the
            // join below would hang.
            if (listener.Accept(&socket, 10000) != 0) {
                return;
            }
            (void)socket.SetReadTimeout(10000);
            Connection connection(context, &socket, &socket, &served->log, 0, nullptr);
            served->accepted = connection.Accept();
            // The name can be null, which must not be assigned to a std::string.
            const char* cipher = connection.CipherName();
            served->cipher = cipher != nullptr ? cipher : "";
            char buffer[256];
            // Reading on after the handshake keeps the connection open until s_client leaves or
            // the read times out. Closing at once could cut the client off before it has printed
            // the certificate the tests look for.
            while (served->accepted == 0 && connection.Read(buffer, sizeof buffer) > 0) {
            }
        });
        std::vector<std::string> all = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port)};
        all.insert(all.end(), arguments.begin(), arguments.end());
        const auto client = RunTool(kOpenSsl, all);
        served->client = client.out;
        // After the join nothing else touches served or the locals the thread captured by
        // reference, so the caller can read the results without a lock.
        server.join();
    }

    win32::test::TemporaryDirectory directory_;
};

// Root has an RSA certificate and its child an EC one, each with its own name, so the subject
// s_client prints tells which context answered.
TEST_F(ServerSideTest, NamedContextsServeTheirCertificates) {
    SslContext root(nullptr);
    ASSERT_EQ(root.LoadCertificate(MakeServerFile("root", "root.example", false).c_str()), 0);
    // The state is 1 once a certificate and its matching key are loaded; LoadersFailAndSay gets 2
    // for a pair that does not match.
    EXPECT_EQ(root.CertificateState(), 1);
    auto child = std::make_unique<SslContext>("mail.example");
    ASSERT_EQ(child->LoadCertificate(MakeServerFile("mail", "mail.example", true).c_str()), 0);
    // The child moves into root, which owns it from here on.
    ASSERT_EQ(root.AddServerContext(std::move(child)), 0);

    // The first name matches the child exactly. The second has no context of its own and goes to
    // its parent name, mail.example. The third matches nothing, so root answers with its own
    // certificate.
    const struct {
        const char* name;
        const char* subject;
    } cases[] = {{"mail.example", "subject=CN = mail.example"},
                 {"imap.mail.example", "subject=CN = mail.example"},
                 {"other.test", "subject=CN = root.example"}};
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        Served served;
        Serve(root, {"-servername", each.name}, &served);
        EXPECT_EQ(served.accepted, 0);
        EXPECT_NE(served.client.find(each.subject), std::string::npos) << served.client;
    }
}

// The certificate is an EC one because the TLS 1.2 case asks for an ECDSA suite, which an RSA
// certificate could not serve.
TEST_F(ServerSideTest, HandshakeLogListsWhatTheClientSent) {
    SslContext root(nullptr);
    ASSERT_EQ(root.LoadCertificate(MakeServerFile("ec", "ec.example", true).c_str()), 0);
    const auto serial = RunTool(kOpenSsl, {"x509", "-in", Path("ec.crt"), "-noout", "-serial"});
    ASSERT_TRUE(serial.Succeeded()) << serial.err;
    // The serial differs on each run, so it is taken from the tool's "serial=..." line. For
    // "serial=4F2A" and a newline, '=' is at 6 and the newline at 11, so 11 - 6 - 1 = 4 characters
    // are copied from position 7.
    const std::string serialLine =
        ">> SSL: server write cert, remote -, certificate 1: serial " +
        serial.out.substr(serial.out.find('=') + 1, serial.out.find('\n') - serial.out.find('=') - 1);
    // The one suite asked for and the renegotiation signal, the name, the server's reply, and
    // the certificate sent (over TLS 1.3 in a message with a context and entry extensions).
    const struct {
        std::vector<std::string> arguments;
        const char* cipher;
        // Suite ids are logged as four hex digits each with nothing between them: c02b00ff is C02B
        // followed by 00FF. A TLS 1.3 hello still carries 0303 in its old version field, so the
        // 0304 expected in the second case cannot come from there.
        std::vector<std::string> lines;
    } cases[] = {
        {{"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256", "-servername", "named.example"},
         "ECDHE-ECDSA-AES128-GCM-SHA256",
         {"<< SSL: client hello, remote -, version TLS 1.2 (0303)",
          "<< SSL: client hello, remote -, 2 cipher suites: c02b00ff",
          "<< SSL: client hello, remote -, sni extension for named.example",
          ">> SSL: server hello, remote -, version TLS 1.2 (0303)",
          ">> SSL: server hello, remote -, cipher suite c02b",
          ">> SSL: server write cert, remote -, version TLS 1.2 (0303)", serialLine}},
        {{"-tls1_3", "-ciphersuites", "TLS_AES_256_GCM_SHA384", "-servername", "three.example"},
         "TLS_AES_256_GCM_SHA384",
         {"<< SSL: client hello, remote -, version TLS 1.3 (0304)",
          "<< SSL: client hello, remote -, 2 cipher suites: 130200ff",
          "<< SSL: client hello, remote -, sni extension for three.example",
          ">> SSL: server hello, remote -, version TLS 1.3 (0304)",
          ">> SSL: server hello, remote -, cipher suite 1302",
          ">> SSL: server write cert, remote -, version TLS 1.3 (0304)", serialLine}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.cipher);
        // A new Served for each case keeps the lines of one handshake from satisfying the checks
        // of the next, though both use the same root.
        Served served;
        Serve(root, each.arguments, &served);
        EXPECT_EQ(served.accepted, 0);
        EXPECT_EQ(served.cipher, each.cipher);
        for (const auto& line : each.lines) {
            EXPECT_TRUE(served.log.Has(line)) << line << "\n" << served.log.All();
        }
    }
}

TEST_F(ServerSideTest, DhParametersFromTheToolLoad) {
    // The parameters are made in two steps: genpkey writes the named group, then dhparam reads it
    // and writes dh.pem, the file the context loads.
    auto made = RunTool(kOpenSsl, {"genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "group:ffdhe2048",
                                   "-out", Path("group.pem")});
    ASSERT_TRUE(made.Succeeded()) << made.err;
    made = RunTool(kOpenSsl, {"dhparam", "-in", Path("group.pem"), "-out", Path("dh.pem")});
    ASSERT_TRUE(made.Succeeded()) << made.err;
    SslContext root(nullptr);
    // An RSA certificate is needed because the suite below signs its key exchange with RSA.
    ASSERT_EQ(root.LoadCertificate(MakeServerFile("rsa", "rsa.example", false).c_str()), 0);
    ASSERT_EQ(root.LoadDHParams(Path("dh.pem").c_str()), 0);
    // Server and client are both held to one DHE suite, so the handshake cannot settle on an
    // elliptic-curve exchange that would leave the loaded parameters unused. The client is also
    // held to TLS 1.2, since TLS 1.3 suites do not name a key exchange.
    ASSERT_EQ(root.SetCipherList("DHE-RSA-AES128-GCM-SHA256"), 0);
    Served served;
    Serve(root, {"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256"}, &served);
    EXPECT_EQ(served.accepted, 0);
    EXPECT_EQ(served.cipher, "DHE-RSA-AES128-GCM-SHA256");

    // rsa.pem holds a certificate and a key but no DH parameters. Both refusals are tried after
    // the handshake, so they cannot disturb it.
    EXPECT_EQ(root.LoadDHParams(Path("rsa.pem").c_str()), -1);
    EXPECT_EQ(root.SetCipherList("NO-SUCH-SUITE"), -1);
}

TEST_F(ServerSideTest, LoadersFailAndSay) {
    g_hookLines.clear();
    // The checks up to the point where the old hook is put back are all EXPECTs, so a failed one
    // cannot leave the test early with CaptureHook still installed.
    const LogHook previous = SetLogHook(CaptureHook);
    MakeServerFile("one", "one.example", true);
    MakeServerFile("two", "two.example", true);
    // Both pairs are EC keys on the same curve, so the file is well formed and the key has the
    // right type; it just does not belong to the certificate.
    std::ofstream(Path("mismatch.pem")) << ReadFile(Path("one.crt")) << ReadFile(Path("two.key"));
    SslContext context(nullptr);
    EXPECT_EQ(context.LoadCertificate(Path("mismatch.pem").c_str()), -1);
    EXPECT_EQ(context.CertificateState(), 2);

    // Export-grade temporary keys no longer exist: the call says so rather than pretending.
    SetLastError(0);
    EXPECT_EQ(context.UseTemporaryRSAKey(), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    SetLogHook(previous);

    bool certificateLine = false;
    bool volatileLine = false;
    for (const auto& line : g_hookLines) {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        // The flags are or-ed over all lines, so extra lines and their order do not matter.
        certificateLine = certificateLine || line.rfind("SSL load certificate ", 0) == 0;
        volatileLine = volatileLine || line.rfind("SSL use volatile keys ", 0) == 0;
    }
    EXPECT_TRUE(certificateLine);
    EXPECT_TRUE(volatileLine);
}

// Serve cannot be used here: the client needs a line on its input, and the connection must be
// asked about the refusal while it still exists.
TEST_F(ServerSideTest, RenegotiationSoonAfterTheHandshakeIsRefused) {
    SslContext root(nullptr);
    ASSERT_EQ(root.LoadCertificate(MakeServerFile("reneg", "reneg.example", true).c_str()), 0);
    const std::uint16_t port = sorvan::testing::FreeLoopbackPort();
    InetSrvSocket listener;
    ASSERT_EQ(listener.Bind(InetSocketAddr(InetAddrLoopback(), port), 4), 0) << GetLastError();
    bool refused = false;
    int accepted = -1;
    std::thread server([&] {
        InetSocket socket;
        if (listener.Accept(&socket, 10000) != 0) {
            return;
        }
        (void)socket.SetReadTimeout(10000);
        Connection connection(root, &socket, &socket, nullptr, 0, nullptr);
        accepted = connection.Accept();
        char buffer[256];
        // The client's request arrives as a handshake message, which the library handles inside a
        // read, so this loop is what gives the server the chance to refuse it.
        while (accepted == 0 && connection.Read(buffer, sizeof buffer) > 0) {
        }
        refused = connection.RenegotiationRefused();
    });
    // s_client asks for a renegotiation when it reads "R" on its input, then ends at its end.
    const std::string command = std::string(kOpenSsl) +
                                " s_client -tls1_2 -connect 127.0.0.1:" + std::to_string(port) + " >" +
                                Path("client.out") + " 2>&1";
    FILE* client = ::popen(command.c_str(), "w");
    ASSERT_NE(client, nullptr);
    // Flushing sends the request at once. pclose then ends the client's input and waits for it to
    // exit, so client.out is complete when it is read below.
    std::fputs("R\n", client);
    std::fflush(client);
    ::pclose(client);
    server.join();
    EXPECT_EQ(accepted, 0);
    // Shows that the client really asked, so that the refusal checked next has a request behind
    // it.
    EXPECT_NE(ReadFile(Path("client.out")).find("RENEGOTIATING"), std::string::npos)
        << ReadFile(Path("client.out"));
    EXPECT_TRUE(refused);
}

TEST(ServerContextTest, FindsByNameParentAndDefault) {
    SslContext root(nullptr);
    ASSERT_EQ(root.AddServerContext(std::make_unique<SslContext>("b.c")), 0);
    // The empty name makes this the default context, and its ServerName is null. That is how the
    // checks below recognise it.
    ASSERT_EQ(root.AddServerContext(std::make_unique<SslContext>("")), 0);
    // Names are compared without regard to case, so B.C is a duplicate of b.c.
    EXPECT_EQ(root.AddServerContext(std::make_unique<SslContext>("B.C")), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(root.AddServerContext(nullptr), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_ARGUMENTS));

    // There is no a.b.c yet, so the search settles for the parent name b.c. The pointer is
    // borrowed; root still owns the context.
    SslContext* bc = root.FindServerContext("a.b.c", false);
    ASSERT_NE(bc, nullptr);
    EXPECT_STREQ(bc->ServerName(), "b.c");
    ASSERT_EQ(bc->AddServerContext(std::make_unique<SslContext>("a.b.c")), 0);
    // The search goes down the tree: root leads to b.c, and b.c now holds the closer match a.b.c.
    EXPECT_STREQ(root.FindServerContext("A.b.c", false)->ServerName(), "a.b.c");
    EXPECT_EQ(root.FindServerContext("d.e", false)->ServerName(), nullptr);  // the default
    // With true a parent name is not enough. By the rule above x.b.c would give b.c with false,
    // but here it goes to the default.
    EXPECT_EQ(root.FindServerContext("x.b.c", true)->ServerName(), nullptr);

    // Removal hands the context back to the caller. With the default gone, an unmatched name finds
    // nothing, while SelectContext still answers with root itself.
    auto removed = root.RemoveServerContext("");
    ASSERT_NE(removed, nullptr);
    EXPECT_EQ(root.FindServerContext("d.e", false), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(root.SelectContext("d.e"), &root);
    EXPECT_EQ(root.RemoveServerContext("nothing"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

    SslContext named("Example.com");
    // A name matches only when at least one character and a dot stand before the context's name.
    // So "xexample.com" fails for want of the dot, ".example.com" for want of a label, and the
    // bare name does not match itself.
    const struct {
        const char* name;
        bool matches;
    } cases[] = {{"mail.example.com", true}, {"MAIL.EXAMPLE.COM", true}, {"example.com", false},
                 {"xexample.com", false},    {".example.com", false},    {"", false}};
    for (const auto& each : cases) {
        EXPECT_EQ(SslContext::MatchesServerName(&named, each.name), each.matches) << each.name;
    }
    // A context without a name matches any name, and a null context matches none.
    EXPECT_TRUE(SslContext::MatchesServerName(&root, "any.thing"));
    EXPECT_FALSE(SslContext::MatchesServerName(nullptr, "any.thing"));
}

TEST(HandshakeNamesTest, VersionsAndSuites) {
    // A version without a name gives null, so a caller must check before printing it. An unknown
    // suite gives the text "Unknown" instead.
    EXPECT_EQ(TlsVersionName(0x0300), nullptr);
    EXPECT_STREQ(TlsVersionName(0x0303), "TLS 1.2");
    EXPECT_STREQ(TlsVersionName(0x0304), "TLS 1.3");
    const struct {
        // The id is wider than 16 bits because SSL 2 suites are three bytes long, as 0x010080
        // below.
        std::uint32_t id;
        const char* name;
    } cases[] = {
        {0x002F, "TLS_RSA_WITH_AES_128_CBC_SHA"},
        {0x1234, "Unknown"},
        {0x1301, "TLS_AES_128_GCM_SHA256"},
        {0x1303, "TLS_CHACHA20_POLY1305_SHA256"},
        {0xCCA8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
        {0xCCA9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"},
        {0xCCAA, "TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
        {0xC02B, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"},
        {0x00FF, "TLS_EMPTY_RENEGOTIATION_INFO_SCSV"},
        {0x001C, "SSL_FORTEZZA_KEA_WITH_NULL_SHA"},
        {0x010080, "SSL2_RC4_128_WITH_MD5"},
    };
    for (const auto& each : cases) {
        EXPECT_STREQ(CipherSuiteName(each.id), each.name) << std::hex << each.id;
    }
}

TEST(HandshakeLogTest, LengthsPastTheMessageStopTheWalk) {
    CapturingLog log;
    // A client hello whose session id length runs past the message.
    std::vector<unsigned char> hello(4 + 2 + 32 + 1, 0);
    // The hello is 39 bytes: a type byte, a three-byte length, two of version, 32 of random and
    // the session id length at index 38. The header claims 39 - 4 = 35 bytes, which is right; only
    // the 200 at index 38 points past the end.
    hello[0] = 1;
    hello[3] = static_cast<unsigned char>(hello.size() - 4);
    hello[4] = 3;
    hello[5] = 3;
    hello[38] = 200;
    LogHandshakeMessage(log, 0, "peer", false, 0x0303, hello.data(), hello.size());
    // The version stands before the bad length, so its line is still logged; nothing after it is.
    EXPECT_EQ(log.lines,
              std::vector<std::string>{"<< SSL: client hello, remote peer, version TLS 1.2 (0303)"});
    // A header claiming more than was handed over logs nothing; neither does every prefix of
    // a hello cut short (the sanitizers watch the reads).
    hello[3] = 255;
    log.lines.clear();
    LogHandshakeMessage(log, 0, "peer", false, 0x0303, hello.data(), hello.size());
    EXPECT_TRUE(log.lines.empty());
    // Cuts 0 to 3 are shorter than the four-byte header, so even the claimed length may not be
    // read before the size is checked.
    for (std::size_t cut = 0; cut < hello.size(); ++cut) {
        LogHandshakeMessage(log, 0, "peer", true, 0x0304, hello.data(), cut);
    }
    // A certificate list whose entry runs past the list.
    const unsigned char certificate[] = {11, 0, 0, 10, 0, 0, 7, 0, 0, 9, 1, 2, 3, 4};
    log.lines.clear();
    LogHandshakeMessage(log, 0, "peer", true, 0x0303, certificate, sizeof certificate);
    // Only the version line appears, with no serial line, since the entry is dropped before it is
    // parsed.
    EXPECT_EQ(log.lines,
              std::vector<std::string>{">> SSL: server write cert, remote peer, version TLS 1.2 (0303)"});
}

TEST(SeedRandomTest, ReadsOneChunk) {
    win32::test::TemporaryDirectory directory;
    const std::string path = directory.Path() + "/seed";
    std::ofstream(path) << std::string(5000, 'x');
    // One read takes at most 1024 of the 5000 bytes. The limit is also what lets the call return
    // for /dev/urandom, which has no end.
    EXPECT_EQ(SeedRandomFromFile(path.c_str()), 1024);
    EXPECT_EQ(SeedRandomFromFile("/dev/urandom"), 1024);
    EXPECT_EQ(SeedRandomFromFile((directory.Path() + "/missing").c_str()), -1);
}

}  // namespace
}  // namespace sorvan::TeskelSSL
