/*
 * Drives Connection against a TLS server on the loopback address and checks what a caller sees:
 * return values, stream states, last errors and the bytes that come back. A test starts a server
 * with one of the fixture's certificates, opens a socket, stacks a Connection on it and calls
 * Connect. The server answers a line with its characters reversed, so "slt olleh" shows that data
 * went through the session both ways. Declaration order matters: the socket and the context come
 * before the connection, so that the connection is destroyed first, while what it uses still
 * exists.
 */
#include "lib/base/tls/connection.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "lib/base/core/errors.h"
#include "lib/base/net/inet_socket.h"
#include "lib/base/stream/buffered_reader_impl.h"
#include "lib/base/stream/stream_ptr.h"
#include "lib/base/testing/log_capture.h"
#include "lib/base/testing/openssl_server.h"
#include "lib/base/tls/ssl_context.h"
#include "lib/base/tls/tls_library.h"
#include "lib/base/tls/tls_private.h"
#include "platform/win32/error.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan::TeskelSSL {
namespace {

// A writer over the socket whose writes time out while its gate is shut, to drive the retry
// rule of timed-out writes.
class GatedWriter : public sorvan::Stream {
public:
    // Keeps only a reference, so the target must outlive this writer; the test using it declares
    // the socket first.
    explicit GatedWriter(sorvan::Stream& target) : target_(target) {}
    std::int32_t Read(void*, std::int32_t) override { return -1; }
    std::int32_t Write(const void* data, std::int32_t count) override {
        // The refusal comes before the target is touched, so no byte of the record reaches the
        // socket. State and last error together present it to the connection above as a time-out.
        if (shut) {
            state_ = kStreamTimedOut;
            SetLastError(ERROR_TIMEOUT);
            return -1;
        }
        const std::int32_t result = target_.Write(data, count);
        state_ = target_.WriteState();
        return result;
    }
    // Serves as a writer only; the connection is given the socket itself as its reader, so the
    // read side here is a constant failure.
    StreamState ReadState() override { return kStreamError; }
    StreamState WriteState() override { return state_; }

    bool shut = false;

private:
    sorvan::Stream& target_;
    StreamState state_ = kStreamOk;
};

// The TLS library is set up once for the suite, while directory, certificates and server belong to
// the fixture object, which GoogleTest creates anew for each test. A test can therefore kill its
// server or rewrite a CA file without disturbing the next one.
class ConnectionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(TlsLibraryInit(), 0); }
    static void TearDownTestSuite() { TlsLibraryCleanup(); }

    void SetUp() override { ASSERT_TRUE(certificates_.Make(directory_.Path())); }

    // The certificate decides what a client must trust: the CA file for the signed one, the
    // fingerprint for the self-signed one. `more` holds further command-line arguments for the
    // server, such as -tls1 to hold it to one protocol version.
    bool StartServer(bool selfSigned, const std::vector<std::string>& more = {}) {
        return selfSigned
                   ? server_.Start(certificates_.selfSignedCertificate, certificates_.selfSignedKey, more)
                   : server_.Start(certificates_.serverCertificate, certificates_.serverKey, more);
    }

    // A socket connected to the server, with a read time-out as a safety net for every read.
    std::unique_ptr<InetSocket> ConnectSocket() {
        auto socket = std::make_unique<InetSocket>();
        InetSocketAddr address(InetAddrLoopback(), server_.Port());
        // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return without a value
        // and do not compile in a function that returns one. A failed connect is recorded and the
        // test goes on with the socket as it is.
        EXPECT_EQ(socket->Connect(address, 5000), 0) << GetLastError();
        EXPECT_EQ(socket->SetReadTimeout(10000), 0);
        return socket;
    }

    TrustSettings TrustingTheCa() const { return TrustSettings{certificates_.caCertificate, ""}; }

    // Reads until `expected` has come, the peer ends or a read fails.
    static std::string ReadUntil(sorvan::Stream& stream, const std::string& expected) {
        std::string received;
        char buffer[4096];
        // The whole text is searched after each read because `expected` may be split between two
        // of them. The 1 MiB cap ends the loop when a peer keeps sending something else. The
        // result can hold more than `expected`, or less after a failure, so callers have to
        // compare it.
        while (received.find(expected) == std::string::npos && received.size() < (1 << 20)) {
            const std::int32_t got = stream.Read(buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            received.append(buffer, static_cast<std::size_t>(got));
        }
        return received;
    }

    // Members are destroyed in reverse order: the server goes first, the directory the
    // certificates were made in last.
    win32::test::TemporaryDirectory directory_;
    testing::TestCertificates certificates_;
    testing::OpenSslServer server_;
};

// Runs with a DNS name and with a numeric address, since a certificate lists these as different
// kinds of name and they are matched separately.
TEST_F(ConnectionTest, TrustedServerMovesDataBothWays) {
    ASSERT_TRUE(StartServer(false));
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        auto socket = ConnectSocket();
        SslContext context(nullptr);
        context.SetProtocols(SslContext::kTls11 | SslContext::kTls12);
        Connection connection(context, socket.get(), socket.get(), nullptr, 0, nullptr);
        ASSERT_EQ(connection.Connect(host, TrustingTheCa()), 0) << GetLastErrorText();
        // The mask above also allows TLS 1.1, so this check catches a session that settles below
        // 1.2; a newer version passes.
        EXPECT_GE(SSL_version(connection.NativeSession()->native), TLS1_2_VERSION);
        ASSERT_EQ(connection.WriteFully("hello tls\n", 10), 10);
        EXPECT_EQ(ReadUntil(connection, "\n"), "slt olleh\n");
        EXPECT_EQ(connection.ReadState(), kStreamOk);
        // ConnectSocket put 10000 on the socket, yet -1 is expected here: the time-out set below
        // the connection does not show through as its own.
        EXPECT_EQ(connection.GetReadTimeout(), -1);
    }
}

TEST_F(ConnectionTest, ServerNameGoesOutInTheHello) {
    // Without the name the server presents its self-signed certificate, which is refused; with
    // it, the certificate the CA signed.
    ASSERT_TRUE(server_.Start(certificates_.selfSignedCertificate, certificates_.selfSignedKey,
                              {"-servername", "localhost", "-cert2", certificates_.serverCertificate, "-key2",
                               certificates_.serverKey}));
    auto socket = ConnectSocket();
    SslContext context(nullptr);
    Connection connection(context, socket.get(), socket.get(), nullptr, 0, nullptr);
    ASSERT_EQ(connection.Connect("localhost", TrustingTheCa()), 0) << GetLastErrorText();
    ASSERT_EQ(connection.WriteFully("sni\n", 4), 4);
    EXPECT_EQ(ReadUntil(connection, "\n"), "ins\n");
}

// One refused connection: which server is contacted, what the client trusts, the name it asks for,
// and a fragment the error text must contain. An empty `pin` means that none is set.
struct RefusalCase {
    const char* name;
    bool selfSigned;
    bool trustCa;
    const char* pin;
    const char* host;
    const char* why;
};

TEST_F(ConnectionTest, UntrustedServersAreRefusedWithTheirReason) {
    const std::string wrongPin(95, '0');
    const RefusalCase cases[] = {
        {"unknown CA", false, false, "", "localhost", "unable to get local issuer certificate"},
        {"wrong host name", false, true, "", "mail.example.org", "hostname mismatch"},
        {"wrong address", false, true, "", "127.0.0.2", "IP address mismatch"},
        {"self-signed, not trusted", true, false, "", "localhost", "self-signed certificate"},
        {"self-signed, CA file of another", true, true, "", "localhost", "self-signed certificate"},
        {"self-signed, other pin", true, false,
         "00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00",
         "localhost", "pinned SHA-256 fingerprint"},
    };
    // Two servers run side by side, so that a case picks its certificate by port alone; the
    // fixture's own server is not started.
    testing::OpenSslServer caSigned;
    ASSERT_TRUE(caSigned.Start(certificates_.serverCertificate, certificates_.serverKey));
    testing::OpenSslServer selfSigned;
    ASSERT_TRUE(selfSigned.Start(certificates_.selfSignedCertificate, certificates_.selfSignedKey));
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new socket and connection, because a refusal leaves both stream states
        // at kStreamError.
        InetSocket socket;
        ASSERT_EQ(
            socket.Connect(
                InetSocketAddr(InetAddrLoopback(), c.selfSigned ? selfSigned.Port() : caSigned.Port()), 5000),
            0);
        ASSERT_EQ(socket.SetReadTimeout(10000), 0);
        SslContext context(nullptr);
        Connection connection(context, &socket, &socket, nullptr, 0, nullptr);
        TrustSettings trust{c.trustCa ? certificates_.caCertificate : "", c.pin};
        EXPECT_EQ(connection.Connect(c.host, trust), -1);
        // ERROR_TEXT_SET says that the reason is in the text. Apart from the pin case, the
        // fragments looked for are OpenSSL's own verification messages, so a library wording them
        // differently would fail this test without any change in who is refused.
        EXPECT_EQ(GetLastError(), ERROR_TEXT_SET);
        EXPECT_NE(std::string(GetLastErrorText()).find(c.why), std::string::npos) << GetLastErrorText();
        EXPECT_EQ(connection.ReadState(), kStreamError);
        EXPECT_EQ(connection.WriteState(), kStreamError);
    }
}

// Trust stores are kept from one connection to the next, but a CA file rewritten in place is read
// again: trusting what it says now, never what it said before.
TEST_F(ConnectionTest, ACaFileRewrittenInPlaceIsReadAgain) {
    ASSERT_TRUE(StartServer(false));
    const std::string file = directory_.Path() + "/trusted.pem";
    const struct {
        const std::string* certificate;
        bool trusted;
    } steps[] = {{&certificates_.caCertificate, true},
                 {&certificates_.selfSignedCertificate, false},
                 {&certificates_.caCertificate, true}};
    for (const auto& step : steps) {
        SCOPED_TRACE(*step.certificate);
        // From the second step on the target exists, and copy_file without overwrite_existing
        // would throw.
        std::filesystem::copy_file(*step.certificate, file,
                                   std::filesystem::copy_options::overwrite_existing);
        // The first pass after a rewrite is the one a stale store would get wrong: step two would
        // still succeed with the CA's store, step three would still fail with the other
        // certificate's. The second pass finds the file unchanged and must reach the same verdict.
        for (int again = 0; again < 2; ++again) {
            auto socket = ConnectSocket();
            SslContext context(nullptr);
            Connection connection(context, socket.get(), socket.get(), nullptr, 0, nullptr);
            const int connected = connection.Connect("localhost", TrustSettings{file, ""});
            if (step.trusted) {
                EXPECT_EQ(connected, 0) << GetLastErrorText();
            } else {
                EXPECT_EQ(connected, -1);
                EXPECT_NE(std::string(GetLastErrorText()).find("unable to get local issuer certificate"),
                          std::string::npos)
                    << GetLastErrorText();
            }
        }
    }
    // A CA file gone since is refused, not taken from the store made of it.
    std::filesystem::remove(file);
    auto socket = ConnectSocket();
    SslContext context(nullptr);
    Connection connection(context, socket.get(), socket.get(), nullptr, 0, nullptr);
    EXPECT_EQ(connection.Connect("localhost", TrustSettings{file, ""}), -1);
    EXPECT_EQ(GetLastError(), HE_LSN_SSL_CA_FILE);
}

TEST_F(ConnectionTest, ServerOfferingOnlyTls10IsRefused) {
    // A cipher list the old version can use, so that the version is what fails.
    ASSERT_TRUE(StartServer(false, {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}));
    auto socket = ConnectSocket();
    SslContext context(nullptr);
    // Even a caller allowing TLS 1.0 does not get it.
    context.SetProtocols(SslContext::kTls10 | SslContext::kTls11 | SslContext::kTls12);
    Connection connection(context, socket.get(), socket.get(), nullptr, 0, nullptr);
    EXPECT_EQ(connection.Connect("localhost", TrustingTheCa()), -1);
    // The CA is trusted and the name is right, so the word "protocol" is enough to tell a version
    // failure from a refused certificate.
    EXPECT_NE(std::string(GetLastErrorText()).find("protocol"), std::string::npos) << GetLastErrorText();
    EXPECT_EQ(connection.ReadState(), kStreamError);
    EXPECT_EQ(connection.WriteState(), kStreamError);
}

TEST_F(ConnectionTest, PinnedFingerprintLetsASelfSignedServerIn) {
    ASSERT_TRUE(StartServer(true));
    // Drops the colons and lowers the case, so that "AB:0F" becomes "ab0f"; the loop below then
    // tries the fingerprint in both notations. The cast to unsigned char keeps the argument within
    // the range tolower is defined for.
    std::string bare;
    for (const char c : certificates_.selfSignedSha256) {
        if (c != ':') {
            bare += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    for (const std::string& pin : {certificates_.selfSignedSha256, bare}) {
        SCOPED_TRACE(pin);
        auto socket = ConnectSocket();
        SslContext context(nullptr);
        Connection connection(context, socket.get(), socket.get(), nullptr, 0, nullptr);
        // With no CA file given, the pin is the only thing that can let this certificate in.
        ASSERT_EQ(connection.Connect("localhost", TrustSettings{"", pin}), 0) << GetLastErrorText();
        ASSERT_EQ(connection.WriteFully("pinned\n", 7), 7);
        EXPECT_EQ(ReadUntil(connection, "\n"), "dennip\n");
    }
}

TEST_F(ConnectionTest, BadSettingsFailBeforeTheHandshake) {
    ASSERT_TRUE(StartServer(false));
    struct Case {
        const char* host;
        TrustSettings trust;
        DWORD error;
    };
    // The malformed fingerprints fail for different reasons: "12:34" has 4 digits instead of 64,
    // while sixty-four 'g' characters have the right length but are not hexadecimal. A missing
    // host name is tried both as null and as empty, and must give the same code.
    const Case cases[] = {
        {nullptr, {}, ERROR_BAD_ARGUMENTS},
        {"", {}, ERROR_BAD_ARGUMENTS},
        // A malformed fingerprint is named as such.
        {"localhost", {"", "12:34"}, ERROR_TEXT_SET},
        {"localhost", {"", std::string(64, 'g')}, ERROR_TEXT_SET},
        {"localhost", {"/nonexistent/ca.pem", ""}, HE_LSN_SSL_CA_FILE},
    };
    for (const Case& c : cases) {
        auto socket = ConnectSocket();
        SslContext context(nullptr);
        Connection connection(context, socket.get(), socket.get(), nullptr, 0, nullptr);
        EXPECT_EQ(connection.Connect(c.host, c.trust), -1);
        EXPECT_EQ(GetLastError(), c.error);
        if (c.error == ERROR_TEXT_SET) {
            EXPECT_NE(std::string(GetLastErrorText()).find("fingerprint is malformed"), std::string::npos);
        }
    }
}

TEST_F(ConnectionTest, ReadTimeOutCloseNotifyAndTruncation) {
    ASSERT_TRUE(StartServer(false));
    {
        auto socket = ConnectSocket();
        SslContext context(nullptr);
        Connection connection(context, socket.get(), socket.get(), nullptr, 0, nullptr);
        ASSERT_EQ(connection.Connect("localhost", TrustingTheCa()), 0) << GetLastErrorText();
        ASSERT_EQ(connection.SetReadTimeout(100), 0);
        char buffer[64];
        // No line has been sent, so the server has nothing to answer and the read runs into its
        // 100 ms limit. The session must survive that: the same connection goes on to write and
        // read below.
        EXPECT_EQ(connection.Read(buffer, sizeof buffer), -1);
        EXPECT_EQ(connection.ReadState(), kStreamTimedOut);
        EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
        ASSERT_EQ(connection.SetReadTimeout(10000), 0);
        // The server answers CLOSE by ending the connection with a close notify.
        ASSERT_EQ(connection.WriteFully("CLOSE\n", 6), 6);
        // The byte 0x01 never comes, so ReadUntil goes on until the peer ends; the empty result
        // shows that no data came before that end.
        EXPECT_EQ(ReadUntil(connection, "\x01"), "");
        EXPECT_EQ(connection.ReadState(), kStreamEnd);
    }
    auto socket = ConnectSocket();
    SslContext context(nullptr);
    Connection connection(context, socket.get(), socket.get(), nullptr, 0, nullptr);
    ASSERT_EQ(connection.Connect("localhost", TrustingTheCa()), 0) << GetLastErrorText();
    ASSERT_EQ(connection.WriteFully("x\n", 2), 2);
    EXPECT_EQ(ReadUntil(connection, "\n"), "x\n");
    // Capturing starts only now, after the handshake, so the last check covers just the cut-off:
    // it must reach the caller through the result and the state, without a log line.
    testing::ScopedLogCapture log;
    server_.Kill();
    char buffer[64];
    // Cut off without a close notify: an error (the data may be incomplete), not an end.
    EXPECT_EQ(connection.Read(buffer, sizeof buffer), -1);
    EXPECT_EQ(connection.ReadState(), kStreamError);
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ConnectionTest, TimedOutWriteMustBeRetriedWithTheSameData) {
    ASSERT_TRUE(StartServer(false));
    auto socket = ConnectSocket();
    GatedWriter writer(*socket);
    SslContext context(nullptr);
    Connection connection(context, socket.get(), &writer, nullptr, 0, nullptr);
    ASSERT_EQ(connection.Connect("localhost", TrustingTheCa()), 0) << GetLastErrorText();

    // Makes 200 lines of 99 letters and a newline. Such a line reads the same reversed, and the
    // echo has the size of what was sent, which the final count relies on.
    std::string data(20000, 'a');
    for (std::size_t k = 99; k < data.size(); k += 100) {
        data[k] = '\n';
    }
    // The gate stays open until here because the handshake itself writes through it.
    writer.shut = true;
    EXPECT_EQ(connection.Write(data.data(), static_cast<std::int32_t>(data.size())), -1);
    EXPECT_EQ(connection.WriteState(), kStreamTimedOut);
    std::string other = data;
    other[0] = 'b';
    SetLastError(0);
    // OpenSSL has already encrypted the record of a write that was cut short, so other data cannot
    // take its place. One changed byte of 20000 is enough for a refusal, and clearing the last
    // error first shows that the code comes from this call.
    EXPECT_EQ(connection.Write(other.data(), static_cast<std::int32_t>(other.size())), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    EXPECT_EQ(connection.WriteState(), kStreamError);

    writer.shut = false;
    // The refused write must not spoil the pending one: the original data still goes through. A
    // call may take only a part, at most kRetryBufferSize bytes, so the remainder is sent from
    // offset `first`; if that were 16384, 3616 bytes would follow.
    const std::int32_t first = connection.Write(data.data(), static_cast<std::int32_t>(data.size()));
    EXPECT_GT(first, 0);
    EXPECT_LE(first, kRetryBufferSize);
    const std::int32_t rest =
        connection.WriteFully(data.data() + first, static_cast<std::int32_t>(data.size()) - first);
    EXPECT_EQ(first + rest, static_cast<std::int32_t>(data.size()));
    // Marks the end of the echo: "gnip" cannot occur among the a's, so once it is seen all earlier
    // data has arrived, 20000 + 5 bytes in total.
    ASSERT_EQ(connection.WriteFully("ping\n", 5), 5);
    const std::string back = ReadUntil(connection, "gnip\n");
    EXPECT_NE(back.find("gnip\n"), std::string::npos);
    EXPECT_EQ(back.size(), data.size() + 5);
}

TEST_F(ConnectionTest, ABurstOfRecordsInTheReadersBufferCountsAsReadable) {
    // The server answers each line with a record of its own. Both lines go out in one write, so
    // both answers arrive together and the buffered reader's first read takes both off the
    // socket: the second then lies only in its buffer, where waiting on the socket cannot see it.
    ASSERT_TRUE(StartServer(false));
    auto socket = ConnectSocket();
    const BasicStreamPtr<BufferedReaderImpl> reader(new BufferedReaderImpl(socket.get(), 16384));
    SslContext context(nullptr);
    Connection connection(context, reader.Get(), socket.get(), nullptr, 0, nullptr);
    ASSERT_EQ(connection.Connect("localhost", TrustingTheCa()), 0) << GetLastErrorText();
    ASSERT_EQ(connection.WriteFully("first\nsecond\n", 13), 13);
    // The bytes the kernel holds for the socket.
    const auto queued = [&socket] {
        int count = 0;
        return ::ioctl(static_cast<int>(socket->SocketHandle()), FIONREAD, &count) == 0 ? count : -1;
    };
    // Waits until the kernel's count is above zero and equal in two polls 20 ms apart, which is
    // taken to mean that both answers are in. Counts of 0, 40, 80, 80 end the loop in the fourth
    // round. After 100 rounds, about two seconds, the test goes on regardless and the assertions
    // below decide.
    int arrived = 0;
    for (int round = 0; round < 100; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int now = queued();
        if (now > 0 && now == arrived) {
            break;
        }
        arrived = now;
    }
    char buffer[64];
    // Only 6 bytes come back, not 13, although both answers have arrived: a read gives the plain
    // text of one record.
    ASSERT_EQ(connection.Read(buffer, sizeof buffer), 6);
    EXPECT_EQ(std::string(buffer, 6), "tsrif\n");
    // These two assertions establish the situation under test: nothing left in the kernel,
    // something left in the buffered reader. Without them the ReadAvailable check could pass for
    // another reason.
    ASSERT_EQ(queued(), 0);
    ASSERT_GT(reader->WindowSize(), 0) << "the second answer did not come in the first read";
    // Counts plain text, the 7 characters of "dnoces\n", not the larger encrypted record in the
    // window; the record has to be opened to know this.
    EXPECT_EQ(connection.ReadAvailable(), 7);
    ASSERT_EQ(connection.Read(buffer, sizeof buffer), 7);
    EXPECT_EQ(std::string(buffer, 7), "dnoces\n");
    EXPECT_EQ(reader->WindowSize(), 0);
    // With session, buffer and socket all drained the answer is 0, and having nothing to read must
    // not count as an error or a time-out.
    EXPECT_EQ(connection.ReadAvailable(), 0);
    EXPECT_EQ(connection.ReadState(), kStreamOk);
}

}  // namespace
}  // namespace sorvan::TeskelSSL
