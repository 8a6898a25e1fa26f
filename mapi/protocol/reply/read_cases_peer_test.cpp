// The FETCH reply reader over the read path's hard cases (tests/corpus/read_cases.py), the same
// message files seeded into the mailbox test server and appended to a throwaway Dovecot: each
// message fetched alone with the items a message is opened with, and read as the store reads it,
// its "X-" headers looked up in a named-property cache that asks the server over the same
// connection (here a NOOP exchange stands for the cache's VYNGETID, which Dovecot lacks).
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "lib/base/testing/mailbox_peer.h"
#include "lib/base/testing/python_peer.h"
#include "mapi/protocol/connection/dovecot_test_support.h"
#include "mapi/protocol/reply/fetch_header_parser.h"
#include "mapi/protocol/reply/fetch_props.h"
#include "mapi/protocol/reply/header_fields_reader.h"
#include "mapi/protocol/reply/reply_test_support.h"
#include "mapi/protocol/session/dovecot_raw_logon.h"
#include "mapi/values/text_conversion.h"
#include "platform/mapi/code_page.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

// What the back end asks for when it opens a message, less the server's own items.
constexpr char kOpenItems[] = "(UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])";
constexpr char kFolder[] = "Cases";

struct Case {
    std::string file;
    std::string subject;
    std::string kind;
    std::string argument;
};

// A named-property cache as the store's behaves towards the connection: a name it has not seen
// costs an exchange with the server on the session that is reading the reply.
class ServerNames : public NamedPropLookup {
public:
    explicit ServerNames(CImapStub* stub) : stub_(stub) {}
    HRESULT GetPropId(const GUID&, const WCHAR* name, bool create, std::uint16_t* id) override {
        const std::u16string key(reinterpret_cast<const char16_t*>(name));
        if (const auto known = ids.find(key); known != ids.end()) {
            *id = known->second;
            return S_OK;
        }
        if (!create) {
            return MAPI_E_NOT_FOUND;
        }
        HRESULT result = stub_->SendCommand(std::string(stub_->NextTag(1)) + " NOOP\r\n", false);
        if (SUCCEEDED(result)) {
            result = stub_->ReceiveResponse(nullptr, 0);
        }
        if (FAILED(result)) {
            ++failures;
            return result;
        }
        *id = ids.emplace(key, static_cast<std::uint16_t>(0x8000 + ids.size())).first->second;
        return S_OK;
    }
    std::map<std::u16string, std::uint16_t> ids;
    int failures = 0;

private:
    CImapStub* stub_;
};

std::string Utf8(const std::u16string& text) {
    std::string out;
    EXPECT_EQ(ConvertToMultiByteText(text, CP_UTF8, true, &out), S_OK);
    return out;
}

std::string LongValue(std::size_t length) {
    static const std::string kPattern = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string value;
    while (value.size() < length) {
        value += kPattern;
    }
    return value.substr(0, length);
}

class ReadCasesPeerTest : public testing::DovecotSuite<ReadCasesPeerTest> {
protected:
    static void SetUpTestSuite() {
        files_ = std::make_unique<win32::test::TemporaryDirectory>();
        mailbox_ = std::make_unique<testing::MailboxPeer>();
        if (!mailbox_->Start()) {
            NotStarted(mailbox_->SkipReason(), "the mailbox test server did not start");
            return;
        }
        StartDovecot();
        if (!skipReason_.empty()) {
            return;
        }
        const std::string directory = *files_ / "cases";
        for (const std::string& line :
             testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_READ_CASES, "write " + directory + " long\n")) {
            std::istringstream in(line);
            std::string word;
            Case c;
            in >> word >> c.file >> c.subject >> c.kind >> c.argument;
            c.subject = testing::PeerUnhex(c.subject);
            cases_.push_back(c);
        }
        const std::string seed = std::string(SORVAN_PYTHON3) + " " + std::string(SORVAN_TESTS_DIR) +
                                 "/server/mailbox_server.py seed " + mailbox_->Directory() + " --corpus " +
                                 directory + " --folder " + kFolder;
        ASSERT_EQ(std::system(seed.c_str()), 0) << seed;
        ASSERT_EQ(testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_READ_CASES,
                                         "append " + std::to_string(peer_->ImapPort()) + " alice alicepw " +
                                             kFolder + " " + directory + "\n"),
                  std::vector<std::string>{"appended " + std::to_string(cases_.size())});
    }
    static void TearDownTestSuite() {
        cases_.clear();
        mailbox_.reset();
        files_.reset();
        DovecotSuite::TearDownTestSuite();
    }

    // Each case of `kind` read from the server on `port`: `check` sees its list.
    template <typename Check>
    void ReadEach(std::uint16_t port, const std::string& kind, Check check) {
        CImapStub stub(nullptr);
        ASSERT_EQ(testing::RawLogonAndSelect(stub, port, "alice", "alicepw", kFolder), S_OK);
        for (std::size_t k = 0; k < cases_.size(); ++k) {
            const Case& c = cases_[k];
            if (c.kind != kind) {
                continue;
            }
            SCOPED_TRACE(c.file);
            ASSERT_EQ(stub.SendCommand(std::string(stub.NextTag(1)) + " UID FETCH " + std::to_string(k + 1) + " " +
                                           kOpenItems + "\r\n",
                                       false),
                      S_OK);
            PropValueList list;
            BodyStructurePart root;
            ITableData* recipients = testing::NewRecipientTable();
            ServerNames names(&stub);
            {
                CFetchHeaderParser parser(stub.CurrentStream(), stub.Tag(), nullptr, nullptr, &stub);
                EXPECT_EQ(parser.ParseMessage(0x80000000u, &names, &list, recipients, &root, nullptr), S_OK);
            }
            recipients->Release();
            ASSERT_TRUE(stub.IsConnected());
            EXPECT_EQ(names.failures, 0) << "an exchange inside the reply";
            EXPECT_EQ(Utf8(testing::Text(list, PR_SUBJECT_W)), c.subject);
            check(c, list, names);
        }
        stub.Disconnect();
    }

    static void CheckLongHeader(const Case& c, PropValueList& list, ServerNames& names) {
        const std::size_t length = std::stoul(c.argument);
        const auto id = names.ids.find(u"X-Long");
        ASSERT_NE(id, names.ids.end());
        // A value is kept to its bound; the rest of the header is read as usual.
        EXPECT_EQ(Utf8(testing::Text(list, static_cast<ULONG>(id->second) << 16 | PT_UNICODE)),
                  LongValue(std::min<std::size_t>(length, HeaderFieldsReader::kValueLimit)));
        EXPECT_EQ(Utf8(testing::Text(list, PR_SENT_REPRESENTING_EMAIL_ADDRESS_W)), "ann@example.com");
        EXPECT_EQ(Utf8(testing::Text(list, PR_INTERNET_MESSAGE_ID_W)),
                  "<long-" + c.argument + "@read-cases.example>");
        const std::u16string transport = testing::Text(list, PR_TRANSPORT_MESSAGE_HEADERS_W);
        EXPECT_LE(transport.size(), CFetchHeaderParser::kTransportHeaderLimit);
        EXPECT_EQ(transport.rfind(u"From: Ann Example", 0), 0u);
    }

    static inline std::unique_ptr<win32::test::TemporaryDirectory> files_;
    static inline std::unique_ptr<testing::MailboxPeer> mailbox_;
    static inline std::vector<Case> cases_;
};

// A header line of any length, from one byte to 200,000, across each buffer the reply passes.
TEST_F(ReadCasesPeerTest, LongHeaderLinesOnDovecot) {
    ReadEach(peer_->ImapPort(), "long", CheckLongHeader);
}

TEST_F(ReadCasesPeerTest, LongHeaderLinesOnTheMailboxServer) {
    ReadEach(mailbox_->ImapPort(), "long", CheckLongHeader);
}

}  // namespace
}  // namespace sorvan
