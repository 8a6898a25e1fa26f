// The Kerberos package against a throwaway MIT realm and MIT's own acceptor: contexts with mutual
// authentication for each form of target name, the sizes, and wrap tokens both ways.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sspi/sspi.h"
#include "platform/sspi/testing/gss_acceptor.h"
#include "platform/sspi/testing/kerberos_realm.h"

namespace {

using sspi::test::GssAcceptor;

// Takes the length from cbBuffer rather than from a terminator, so zero bytes inside a token
// survive. Called after a table call, it sees the size that call left in the buffer, not the room
// first offered.
std::string Bytes(const SecBuffer& buffer) {
    return std::string(static_cast<const char*>(buffer.pvBuffer), buffer.cbBuffer);
}

// The client side, through the stand-in's table.
class Client {
public:
    // A constructor cannot use gtest's ASSERT macros, so the result is stored and a test asks for
    // it through HasCredentials(). The package name sits in a local string because the table takes
    // a non-const SEC_WCHAR*.
    explicit Client(PSecurityFunctionTableW table) : table_(table) {
        std::u16string package = u"Kerberos";
        status_ = table_->AcquireCredentialsHandleW(nullptr, package.data(), SECPKG_CRED_OUTBOUND, nullptr,
                                                    nullptr, nullptr, nullptr, &credential_, nullptr);
    }
    // A copy would hold the same two handles, and both destructors would release them.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // The context goes first, then the credentials it was made from. Each is released only if it
    // was obtained, so a client whose first step failed frees just its credentials.
    ~Client() {
        if (hasContext_) {
            table_->DeleteSecurityContext(&context_);
        }
        if (status_ == SEC_E_OK) {
            table_->FreeCredentialsHandle(&credential_);
        }
    }

    bool HasCredentials() const { return status_ == SEC_E_OK; }
    CtxtHandle* Context() { return &context_; }

    // Makes one InitializeSecurityContextW call and returns its status unchanged. On any status
    // other than SEC_E_OK or SEC_I_CONTINUE_NEEDED, `output` keeps its old content and no new
    // context is stored. `room` is the size announced for the output token, which lets a test
    // provoke the too-small case.
    SECURITY_STATUS Step(std::u16string target, const std::string& input, std::string* output,
                         ULONG request = ISC_REQ_MUTUAL_AUTH, ULONG room = 48000) {
        // SecBuffer holds a non-const pointer, so the call gets a private copy and the caller's
        // token stays as it was.
        std::string in = input;
        SecBuffer inBuffer{static_cast<ULONG>(in.size()), SECBUFFER_TOKEN, in.data()};
        SecBufferDesc inDesc{SECBUFFER_VERSION, 1, &inBuffer};
        std::vector<char> out(room);
        // With ISC_REQ_ALLOCATE_MEMORY the pointer starts null and the package supplies the
        // memory; otherwise the token is written into `out`, which lives only until this function
        // returns.
        SecBuffer outBuffer{room, SECBUFFER_TOKEN,
                            (request & ISC_REQ_ALLOCATE_MEMORY) ? nullptr : out.data()};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuffer};
        CtxtHandle next{};
        // The first step passes neither a context nor an input descriptor. Later steps pass the
        // stored context together with the acceptor's reply.
        const SECURITY_STATUS status = table_->InitializeSecurityContextW(
            &credential_, hasContext_ ? &context_ : nullptr, target.data(), request, 0, SECURITY_NATIVE_DREP,
            input.empty() ? nullptr : &inDesc, 0, &next, &outDesc, &attributes_, nullptr);
        if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) {
            // Only the handle from the first successful step is kept; later steps continue that
            // same context, and their `next` is ignored.
            if (!hasContext_) {
                context_ = next;
                hasContext_ = true;
            }
            // The token must be copied before FreeContextBuffer below releases memory the package
            // allocated.
            output->assign(Bytes(outBuffer));
            if (request & ISC_REQ_ALLOCATE_MEMORY) {
                allocated_ = outBuffer.pvBuffer != nullptr;
                table_->FreeContextBuffer(outBuffer.pvBuffer);
            }
        }
        return status;
    }

    // Runs the exchange to its end; false with a test failure when it does not complete.
    bool Establish(const std::u16string& target, GssAcceptor* acceptor, ULONG request = ISC_REQ_MUTUAL_AUTH) {
        // With mutual authentication the usual run is: the first Step yields a token and
        // SEC_I_CONTINUE_NEEDED, Accept turns it into a reply, and the second Step returns
        // SEC_E_OK with an empty token. `request` must therefore include ISC_REQ_MUTUAL_AUTH;
        // without it the client finishes in its first step, and the loop never hands the token to
        // the acceptor.
        std::string token;
        std::string reply;
        SECURITY_STATUS status = Step(target, "", &token, request);
        // The bound keeps an exchange that never settles from hanging the test. After five rounds
        // the status is still SEC_I_CONTINUE_NEEDED and is reported as a failure below.
        for (int round = 0; round < 5 && status == SEC_I_CONTINUE_NEEDED; ++round) {
            if (!acceptor->Accept(token, &reply)) {
                ADD_FAILURE() << "acceptor: " << acceptor->ErrorText();
                return false;
            }
            status = Step(target, reply, &token, request);
        }
        if (status != SEC_E_OK) {
            ADD_FAILURE() << "status " << std::hex << status << ": " << sspi::LastErrorText();
            return false;
        }
        // Mutual authentication ends on the client: nothing more goes to the acceptor.
        EXPECT_TRUE(token.empty());
        return acceptor->Established();
    }

    ULONG Attributes() const { return attributes_; }
    bool Allocated() const { return allocated_; }

private:
    PSecurityFunctionTableW table_;
    // The result of acquiring the credentials only; the status of a context step is returned by
    // Step and not kept here.
    SECURITY_STATUS status_;
    CredHandle credential_{};
    CtxtHandle context_{};
    // Decides both whether Step continues an existing context and whether the destructor deletes
    // one.
    bool hasContext_ = false;
    // Handed to every InitializeSecurityContextW call, so after Establish it reflects the last
    // step.
    ULONG attributes_ = 0;
    bool allocated_ = false;
};

class SspiKerberosTest : public sspi::test::KerberosRealmTest {
protected:
    void SetUp() override {
        KerberosRealmTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be checked here before the library is bound.
        if (IsSkipped() || HasFailure()) {
            return;
        }
        table_ = InitSecurityInterfaceW();
        ASSERT_NE(table_, nullptr);
    }

    PSecurityFunctionTableW table_ = nullptr;
};

TEST_F(SspiKerberosTest, EveryTargetFormReachesItsService) {
    // The realm is a DNS domain to the platform, so its case does not matter; without one the
    // configuration's default realm is taken.
    const std::u16string targets[] = {u"imap/localhost@TEST.LOCAL", u"imap/localhost@test.local",
                                      u"imap/localhost", u"imap/localhost.test.local@test.local",
                                      u"imap/localhost@"};
    for (const std::u16string& target : targets) {
        SCOPED_TRACE(std::string(target.begin(), target.end()));
        // A new acceptor and client for each target, so no context carries over from one name form
        // to the next.
        GssAcceptor acceptor;
        Client client(table_);
        ASSERT_TRUE(client.HasCredentials());
        ASSERT_TRUE(client.Establish(target, &acceptor));
        EXPECT_EQ(acceptor.ClientName(), "alice@TEST.LOCAL");
        EXPECT_NE(client.Attributes() & ISC_RET_MUTUAL_AUTH, 0u);
        EXPECT_NE(acceptor.Flags() & GSS_C_MUTUAL_FLAG, 0u);
    }
}

TEST_F(SspiKerberosTest, UnknownServiceIsAnUnknownTarget) {
    Client client(table_);
    std::string token;
    // The credentials are usable here; the step fails because the realm has no such service, which
    // must be distinguishable from SEC_E_NO_CREDENTIALS.
    EXPECT_EQ(client.Step(u"imap/nowhere@TEST.LOCAL", "", &token), SEC_E_TARGET_UNKNOWN);
    EXPECT_STRNE(sspi::LastErrorText(), "");
}

TEST_F(SspiKerberosTest, TokenBufferTooSmallOrAllocated) {
    {
        Client client(table_);
        std::string token;
        // Only 16 bytes are announced for the token. The failed step leaves this client without a
        // context, and the block ends it before the second client starts.
        EXPECT_EQ(client.Step(u"imap/localhost@TEST.LOCAL", "", &token, ISC_REQ_MUTUAL_AUTH, 16),
                  SEC_E_BUFFER_TOO_SMALL);
    }
    Client client(table_);
    std::string token;
    ASSERT_EQ(
        client.Step(u"imap/localhost@TEST.LOCAL", "", &token, ISC_REQ_MUTUAL_AUTH | ISC_REQ_ALLOCATE_MEMORY),
        SEC_I_CONTINUE_NEEDED);
    EXPECT_TRUE(client.Allocated());
    EXPECT_NE(client.Attributes() & ISC_RET_ALLOCATED_MEMORY, 0u);
    GssAcceptor acceptor;
    std::string reply;
    // The token was copied out before its memory was freed; the acceptor taking it shows that the
    // allocated buffer held a complete token.
    EXPECT_TRUE(acceptor.Accept(token, &reply)) << acceptor.ErrorText();
}

TEST_F(SspiKerberosTest, EncryptedAndSignedMessagesReachTheAcceptor) {
    GssAcceptor acceptor;
    Client client(table_);
    ASSERT_TRUE(client.Establish(u"imap/localhost@TEST.LOCAL", &acceptor));
    SecPkgContext_Sizes sizes{};
    ASSERT_EQ(table_->QueryContextAttributesW(client.Context(), SECPKG_ATTR_SIZES, &sizes), SEC_E_OK);
    EXPECT_GT(sizes.cbSecurityTrailer, 0u);
    EXPECT_GT(sizes.cbMaxSignature, 0u);
    EXPECT_GT(sizes.cbBlockSize, 0u);
    EXPECT_GE(sizes.cbMaxToken, 12000u);

    struct Case {
        std::string plain;
        ULONG qop;
        bool confidential;
    };
    // The explicit length 4 matters: built from the literal alone, the string would end at the
    // first zero byte and hold one byte. The cases pair a short and a long text with each
    // protection level.
    const Case cases[] = {{std::string("\x01\x00\x00\x00", 4), KERB_WRAP_NO_ENCRYPT, false},
                          {std::string(1000, 'x'), KERB_WRAP_NO_ENCRYPT, false},
                          {"secret text", 0, true},
                          {std::string(3000, '\xA5'), 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plain.size());
        // The caller provides room as QueryContextAttributesW reported it: cbSecurityTrailer for
        // the token part and cbBlockSize for the padding. The data buffer holds exactly the plain
        // text and is overwritten in place.
        std::vector<char> token(sizes.cbSecurityTrailer);
        std::string data = c.plain;
        std::vector<char> padding(sizes.cbBlockSize);
        SecBuffer buffers[3] = {{sizes.cbSecurityTrailer, SECBUFFER_TOKEN, token.data()},
                                {static_cast<ULONG>(data.size()), SECBUFFER_DATA, data.data()},
                                {sizes.cbBlockSize, SECBUFFER_PADDING, padding.data()}};
        SecBufferDesc message{SECBUFFER_VERSION, 3, buffers};
        ASSERT_EQ(table_->EncryptMessage(client.Context(), c.qop, &message, 0), SEC_E_OK);
        // The data part keeps its length, 1000 bytes in and 1000 out, so whatever the wrap adds
        // has to fit in the other two buffers.
        EXPECT_EQ(buffers[1].cbBuffer, c.plain.size());
        const std::string wrapped = Bytes(buffers[0]) + Bytes(buffers[1]) + Bytes(buffers[2]);
        std::string plain;
        // Starts as the opposite of the expected value, so an Unwrap that never sets it fails the
        // comparison below.
        bool confidential = !c.confidential;
        ASSERT_TRUE(acceptor.Unwrap(wrapped, &plain, &confidential)) << acceptor.ErrorText();
        EXPECT_EQ(plain, c.plain);
        EXPECT_EQ(confidential, c.confidential);
        if (c.confidential) {
            EXPECT_EQ(wrapped.find(c.plain), std::string::npos);
        }
    }
}

TEST_F(SspiKerberosTest, AcceptorTokensDecryptFromAStreamOrFromParts) {
    GssAcceptor acceptor;
    Client client(table_);
    ASSERT_TRUE(client.Establish(u"imap/localhost@TEST.LOCAL", &acceptor));
    // Both rounds share one context. Each token is decrypted before the next is wrapped, which
    // keeps the sequence numbers in order.
    for (const bool confidential : {false, true}) {
        SCOPED_TRACE(confidential);
        const std::string plain = std::string("\x07\x00\x10\x00", 4) + "layer offer";
        std::string wrapped = acceptor.Wrap(plain, confidential);
        ASSERT_FALSE(wrapped.empty()) << acceptor.ErrorText();

        std::string stream = wrapped;
        // The data buffer goes in empty and comes back pointing into `stream`, so that string has
        // to outlive the checks on it.
        SecBuffer streamBuffers[2] = {{static_cast<ULONG>(stream.size()), SECBUFFER_STREAM, stream.data()},
                                      {0, SECBUFFER_DATA, nullptr}};
        SecBufferDesc streamMessage{SECBUFFER_VERSION, 2, streamBuffers};
        // Neither of the two expected results, so the check below proves that the call wrote the
        // value.
        ULONG qop = 0x1234;
        ASSERT_EQ(table_->DecryptMessage(client.Context(), &streamMessage, 0, &qop), SEC_E_OK);
        EXPECT_EQ(Bytes(streamBuffers[1]), plain);
        EXPECT_GE(static_cast<char*>(streamBuffers[1].pvBuffer), stream.data());
        EXPECT_LE(static_cast<char*>(streamBuffers[1].pvBuffer) + streamBuffers[1].cbBuffer,
                  stream.data() + stream.size());
        EXPECT_EQ(qop, confidential ? 0u : KERB_WRAP_NO_ENCRYPT);

        // A second token (its sequence number follows), cut into a token part and a data part.
        wrapped = acceptor.Wrap(plain, confidential);
        // The first 16 bytes go into the token buffer and the remainder into the data buffer,
        // which must then come back holding just the plain text.
        std::string head = wrapped.substr(0, 16);
        std::string rest = wrapped.substr(16);
        SecBuffer parts[2] = {{static_cast<ULONG>(head.size()), SECBUFFER_TOKEN, head.data()},
                              {static_cast<ULONG>(rest.size()), SECBUFFER_DATA, rest.data()}};
        SecBufferDesc partMessage{SECBUFFER_VERSION, 2, parts};
        // Passing null for the quality of protection is allowed when the caller does not want it.
        ASSERT_EQ(table_->DecryptMessage(client.Context(), &partMessage, 0, nullptr), SEC_E_OK);
        EXPECT_EQ(Bytes(parts[1]), plain);
    }
}

TEST_F(SspiKerberosTest, AlteredOrRepeatedTokensAreRefused) {
    GssAcceptor acceptor;
    Client client(table_);
    ASSERT_TRUE(client.Establish(u"imap/localhost@TEST.LOCAL", &acceptor,
                                 ISC_REQ_MUTUAL_AUTH | ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT));
    EXPECT_NE(client.Attributes() & ISC_RET_REPLAY_DETECT, 0u);
    const std::string wrapped = acceptor.Wrap("four", false);
    ASSERT_FALSE(wrapped.empty());

    std::string altered = wrapped;
    // Flips a single bit and keeps the length, so the refusal comes from the content and not from
    // a truncated token.
    altered[altered.size() - 20] ^= 0x01;
    SecBuffer alteredBuffers[2] = {{static_cast<ULONG>(altered.size()), SECBUFFER_STREAM, altered.data()},
                                   {0, SECBUFFER_DATA, nullptr}};
    SecBufferDesc alteredMessage{SECBUFFER_VERSION, 2, alteredBuffers};
    EXPECT_EQ(table_->DecryptMessage(client.Context(), &alteredMessage, 0, nullptr), SEC_E_MESSAGE_ALTERED);

    std::string first = wrapped;
    SecBuffer buffers[2] = {{static_cast<ULONG>(first.size()), SECBUFFER_STREAM, first.data()},
                            {0, SECBUFFER_DATA, nullptr}};
    SecBufferDesc message{SECBUFFER_VERSION, 2, buffers};
    // The unaltered token still decrypts after the altered copy was refused, so the failed attempt
    // must not use up its sequence number.
    ASSERT_EQ(table_->DecryptMessage(client.Context(), &message, 0, nullptr), SEC_E_OK);
    // A fresh copy of the original bytes, since the earlier call may have changed `first`. The
    // refusal is then due to the repetition alone.
    std::string again = wrapped;
    SecBuffer againBuffers[2] = {{static_cast<ULONG>(again.size()), SECBUFFER_STREAM, again.data()},
                                 {0, SECBUFFER_DATA, nullptr}};
    SecBufferDesc againMessage{SECBUFFER_VERSION, 2, againBuffers};
    EXPECT_EQ(table_->DecryptMessage(client.Context(), &againMessage, 0, nullptr), SEC_E_OUT_OF_SEQUENCE);
}

}  // namespace
