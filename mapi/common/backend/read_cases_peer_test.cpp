// The read of a message over the read path's hard cases (tests/corpus/read_cases.py: header lines
// of every length, every charset name Python's codecs and ICU both know, 8-bit text that names
// no charset, From and Sender, control characters, attached messages), the same message files
// seeded into the mailbox test server and appended to a throwaway Dovecot. On Dovecot each
// message is read by the readers the back end reads it with: fetched alone with the items a
// message is opened with, its "X-" headers looked up in a named-property cache that asks the
// server over the same connection (a NOOP exchange stands for the cache's VYNGETID, which Dovecot
// lacks), and its plain body downloaded as a part. On the mailbox server each is opened by the
// back end as the store opens it, over the same readers: its properties, its body loaded, its
// attachment table. What each reads is compared with what Python's codecs read from the bytes the
// generator wrote.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "lib/base/stream/stream_ptr.h"
#include "lib/base/testing/mailbox_peer.h"
#include "lib/base/testing/python_peer.h"
#include "mapi/common/backend/named_prop_cache.h"
#include "mapi/common/backend/part_copy.h"
#include "mapi/common/backend/part_download.h"
#include "mapi/common/backend/server_back_end.h"
#include "mapi/common/backend/server_back_end_test_support.h"
#include "mapi/common/table/table_data.h"
#include "mapi/protocol/connection/dovecot_test_support.h"
#include "mapi/protocol/connection/imap_literal_stream.h"
#include "mapi/protocol/reply/fetch_header_parser.h"
#include "mapi/protocol/reply/fetch_props.h"
#include "mapi/protocol/reply/header_fields_reader.h"
#include "mapi/protocol/reply/reply_test_support.h"
#include "mapi/protocol/session/dovecot_raw_logon.h"
#include "mapi/values/header_words.h"
#include "mapi/values/text_conversion.h"
#include "platform/mapi/code_page.h"
#include "platform/mapi/com_streams.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/testing/memory_stream.h"
#include "platform/win32/testing/temp_directory.h"

namespace sorvan {
namespace {

// What the back end asks for when it opens a message, less the server's own items.
constexpr char kOpenItems[] = "(UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])";
const char* const kKinds[] = {"long", "charsets", "undeclared", "senders", "controls", "attached"};

struct Case {
    std::uint32_t uid = 0;
    std::string file;
    std::string kind;
    std::string argument;
    std::map<std::string, std::vector<std::string>> expect;  // field: its texts (a person: name, address)

    bool Expects(const std::string& field) const { return expect.count(field) != 0; }
    const std::string& Expected(const std::string& field, std::size_t k = 0) const { return expect.at(field).at(k); }
};

// What one read of a message gave.
struct Read {
    std::string subject;
    std::optional<std::pair<std::string, std::string>> from;    // the sent-representing name, address
    std::optional<std::pair<std::string, std::string>> sender;  // the sender's
    std::optional<std::string> longValue;                       // the X-Long header's value
    std::string body;
    std::vector<std::string> attachments;  // the names the attachment rows show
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

std::string Utf8(std::u16string_view text) {
    std::string out;
    EXPECT_EQ(ConvertToMultiByteText(text, CP_UTF8, true, &out), S_OK);
    return out;
}

std::optional<std::string> TextOf(PropValueList& list, ULONG tag) {
    const SPropValue* value = testing::Prop(list, tag);
    if (value == nullptr || PROP_TYPE(value->ulPropTag) != PT_UNICODE) {
        return std::nullopt;
    }
    return Utf8(reinterpret_cast<const char16_t*>(value->Value.lpszW));
}

std::optional<std::pair<std::string, std::string>> PersonOf(PropValueList& list, ULONG name, ULONG address) {
    const std::optional<std::string> shown = TextOf(list, name);
    const std::optional<std::string> mailbox = TextOf(list, address);
    if (!shown && !mailbox) {
        return std::nullopt;
    }
    return std::make_pair(shown.value_or(""), mailbox.value_or(""));
}

// A text as a reader compares it: LF line ends, none at its end.
std::string Lines(std::string text) {
    std::string out;
    for (std::size_t k = 0; k < text.size(); ++k) {
        if (!(text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n')) {
            out += text[k];
        }
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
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

// The properties of a read list every way of reading shares.
void TakeProperties(PropValueList& list, std::optional<std::uint16_t> longId, Read* read) {
    read->subject = TextOf(list, PR_SUBJECT_W).value_or("<none>");
    read->from = PersonOf(list, PR_SENT_REPRESENTING_NAME_W, PR_SENT_REPRESENTING_EMAIL_ADDRESS_W);
    read->sender = PersonOf(list, PR_SENDER_NAME_W, PR_SENDER_EMAIL_ADDRESS_W);
    if (longId) {
        read->longValue = TextOf(list, static_cast<ULONG>(*longId) << 16 | PT_UNICODE);
    }
}

// A read compared with what the generator wrote.
void Compare(const Case& c, const Read& read) {
    SCOPED_TRACE(c.file + " (" + c.kind + " " + c.argument + ")");
    if (c.Expects("subject")) {
        EXPECT_EQ(read.subject, c.Expected("subject"));
    }
    if (c.Expects("body")) {
        EXPECT_EQ(Lines(read.body), c.Expected("body"));
    }
    const auto person = [&](const char* field) {
        return c.Expects(field) ? std::make_optional(std::make_pair(c.Expected(field, 0), c.Expected(field, 1)))
                                : std::nullopt;
    };
    // The reader names a person without a name by the address.
    const auto shown = [](std::optional<std::pair<std::string, std::string>> p) {
        if (p && p->first.empty()) {
            p->first = p->second;
        }
        return p;
    };
    if (c.Expects("from") || c.kind == "senders") {
        EXPECT_EQ(read.from, shown(person("from")));
        // Who sent the message: the Sender field's, else the author.
        EXPECT_EQ(read.sender, shown(c.Expects("sender") ? person("sender") : person("from")));
    }
    if (c.Expects("attachment")) {
        EXPECT_NE(std::find(read.attachments.begin(), read.attachments.end(), c.Expected("attachment")),
                  read.attachments.end())
            << "attachments: " << ::testing::PrintToString(read.attachments);
    }
    if (c.kind == "long") {
        const std::size_t length = std::stoul(c.argument);
        // A value is kept to its bound; the rest of the header is read as usual.
        EXPECT_EQ(read.longValue, LongValue(std::min<std::size_t>(length, HeaderFieldsReader::kValueLimit)));
    }
}

// The name an attachment row shows of a part: its file name, else its name, decoded.
std::string PartName(const BodyStructurePart& part) {
    const std::string& raw = part.fileName.empty() ? part.name : part.fileName;
    std::vector<WCHAR> decoded(4096, 0);
    UINT codePage = 0;
    if (raw.empty() || DecodeHeaderWords(raw.c_str(), decoded.data(), decoded.size() * sizeof(WCHAR), &codePage) == 0) {
        return raw;
    }
    return Utf8(reinterpret_cast<const char16_t*>(decoded.data()));
}

// The leaves of a tree that are no body; an attached message is one, whatever it holds.
void CollectAttachmentNames(const BodyStructurePart& part, const BodyStructurePart* body, std::vector<std::string>* out) {
    if ((part.FirstChild() == nullptr || IsEmbeddedMessagePart(part)) && &part != body) {
        out->push_back(PartName(part));
        return;
    }
    for (const BodyStructurePart* child = part.FirstChild(); child != nullptr; child = child->NextSibling()) {
        CollectAttachmentNames(*child, body, out);
    }
}

// The part's content as the back end's download reads it: its reply's head, the literal, the
// transfer decoder, then the text of the part's charset.
std::string DownloadText(CImapStub& stub, std::uint32_t uid, const BodyStructurePart& part) {
    const std::string section = part.IsRoot() ? "1" : part.GetPartNumber();
    EXPECT_EQ(stub.SendCommand(std::string(stub.NextTag(1)) + " UID FETCH " + std::to_string(uid) +
                                   " (UID BODY.PEEK[" + section + "])\r\n",
                               false),
              S_OK);
    PartReplyHead head{};
    std::uint64_t size = 0;
    HRESULT status = S_OK;
    EXPECT_EQ(ReadPartReplyHead(stub.CurrentStream(), stub.Tag(), &head, &size, &status), S_OK);
    if (head != PartReplyHead::kLiteral) {
        ADD_FAILURE() << "no literal for part " << section;
        return {};
    }
    StreamPtr literal;
    literal.Assign(new IMAPLiteralStream(static_cast<std::int64_t>(size), stub.CurrentStream(), 0));
    StreamPtr content;
    content.Assign(OpenPartDecoder(literal.Get(), part.encoding));
    IStream* target = nullptr;
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &target), S_OK);
    EXPECT_EQ(CopyPartToStream(part.GetPartCharset().c_str(), part.size, PartLength::kUpperBound, content.Get(), target),
              S_OK);
    const std::string bytes = ::mapi::test::ContentOf(target);
    target->Release();
    char piece[4096];
    while (literal->Read(piece, sizeof piece) > 0) {
    }
    content.Assign(nullptr);
    literal.Assign(nullptr);
    EXPECT_EQ(stub.ReceiveResponse(nullptr, 0), S_OK);
    return Utf8(std::u16string_view(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2));
}

class ReadCasesTest : public testing::DovecotSuite<ReadCasesTest> {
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
        std::string request = "write " + directory;
        for (const char* kind : kKinds) {
            request += std::string(" ") + kind;
        }
        for (const std::string& line : testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_READ_CASES, request + "\n")) {
            std::istringstream in(line);
            std::string word;
            in >> word;
            if (word == "message") {
                cases_.emplace_back();
                cases_.back().uid = static_cast<std::uint32_t>(cases_.size());
                in >> cases_.back().file >> cases_.back().kind >> cases_.back().argument;
            } else if (word == "expect" && !cases_.empty()) {
                std::string field;
                std::string text;
                in >> field;
                while (in >> text) {
                    cases_.back().expect[field].push_back(testing::PeerUnhex(text == "-" ? std::string() : text));
                }
            }
        }
        const std::string seed = std::string(SORVAN_PYTHON3) + " " + std::string(SORVAN_TESTS_DIR) +
                                 "/server/mailbox_server.py seed " + mailbox_->Directory() + " --corpus " + directory;
        ASSERT_EQ(std::system(seed.c_str()), 0) << seed;
        ASSERT_EQ(testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_READ_CASES,
                                         "append " + std::to_string(peer_->ImapPort()) + " alice alicepw INBOX " +
                                             directory + "\n"),
                  std::vector<std::string>{"appended " + std::to_string(cases_.size())});
    }
    static void TearDownTestSuite() {
        cases_.clear();
        mailbox_.reset();
        files_.reset();
        DovecotSuite::TearDownTestSuite();
    }
    void SetUp() override {
        DovecotSuite::SetUp();
        if (!IsSkipped() && !HasFatalFailure()) {
            ASSERT_GT(cases_.size(), 300u) << "the cases did not come";
        }
    }

    // Every case read by the reply readers from the server on `port`.
    static void ReadWithTheReaders(std::uint16_t port) {
        CImapStub stub(nullptr);
        ASSERT_EQ(testing::RawLogonAndSelect(stub, port, "alice", "alicepw"), S_OK);
        for (const Case& c : cases_) {
            SCOPED_TRACE(c.file);
            ASSERT_EQ(stub.SendCommand(std::string(stub.NextTag(1)) + " UID FETCH " + std::to_string(c.uid) + " " +
                                           kOpenItems + "\r\n",
                                       false),
                      S_OK);
            PropValueList list;
            BodyStructurePart root;
            ITableData* recipients = testing::NewRecipientTable();
            ServerNames names(&stub);
            {
                CFetchHeaderParser parser(stub.CurrentStream(), stub.Tag(), nullptr, nullptr, &stub);
                EXPECT_EQ(parser.ParseMessage(c.uid, 0x80000000u, &names, &list, recipients, &root, nullptr), S_OK);
            }
            recipients->Release();
            ASSERT_TRUE(stub.IsConnected());
            EXPECT_EQ(names.failures, 0) << "an exchange inside the reply";
            Read read;
            const auto longId = names.ids.find(u"X-Long");
            TakeProperties(list, longId == names.ids.end() ? std::nullopt : std::make_optional(longId->second), &read);
            const BodyStructurePart* body = root.Find(IsPlainBodyPart);
            if (body != nullptr) {
                read.body = DownloadText(stub, c.uid, *body);
            }
            CollectAttachmentNames(root, body, &read.attachments);
            Compare(c, read);
        }
        stub.Disconnect();
    }

    static inline std::unique_ptr<win32::test::TemporaryDirectory> files_;
    static inline std::unique_ptr<testing::MailboxPeer> mailbox_;
    static inline std::vector<Case> cases_;
};

TEST_F(ReadCasesTest, TheReadersOnDovecot) {
    ReadWithTheReaders(peer_->ImapPort());
}

// As the store opens a message: the back end over TLS with the store's named-property cache, each
// message opened, its plain body loaded, its attachment table read.
TEST_F(ReadCasesTest, TheBackEndOnTheMailboxServer) {
    testing::ScopedAllocators allocators;
    ProfileContext context;
    const ConnectionSettings settings = testing::MailboxPeerSettings(&context, *mailbox_);
    static constexpr BYTE kEntryId[5] = {1, 2, 3, 4, 5};
    SBinary storeId{static_cast<ULONG>(sizeof(kEntryId)), const_cast<BYTE*>(kEntryId)};
    IUnknown* unknown = nullptr;
    ASSERT_EQ(CreateServerBackEnd(settings, kStoreProviderUid, storeId, &unknown), S_OK);
    auto* backEnd = static_cast<CServerBackEnd*>(unknown);
    {
        NamedPropCache names(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, backEnd);
        ASSERT_EQ(names.Load(context.Identifier(ProfileId::kNameSignature)), S_OK);
        const std::uint32_t inbox = context.SessionFolderId(12);
        for (const Case& c : cases_) {
            SCOPED_TRACE(c.file);
            StoreEntryId message = testing::OwnMessage(inbox, c.uid);
            message.owner = context.Identifier(ProfileId::kUser);
            PropValueList props;
            CTableData* recipients = nullptr;
            BodyStructurePart* tree = nullptr;
            ASSERT_EQ(backEnd->OpenObject(0, message, &names, &props, nullptr, &recipients, &tree, false), S_OK);
            const std::unique_ptr<BodyStructurePart> heldTree(tree);
            recipients->Release();
            Read read;
            std::optional<std::uint16_t> longId;
            if (c.kind == "long") {
                std::uint16_t id = 0;
                EXPECT_EQ(names.GetPropId(kPsInternetHeaders, reinterpret_cast<const WCHAR*>(u"X-Long"), false, &id), S_OK);
                longId = id;
            }
            TakeProperties(props, longId, &read);
            SPropValue body{};
            body.ulPropTag = PR_BODY_W;
            void* block = nullptr;
            ASSERT_EQ(MAPIAllocateBuffer(8, &block), S_OK);
            if (props.Contains(PR_BODY_W, nullptr) &&
                backEnd->LoadPropertyValue(message, 0, block, tree, &body) == S_OK) {
                read.body = Utf8(reinterpret_cast<const char16_t*>(body.Value.lpszW));
            }
            (void)MAPIFreeBuffer(block);
            CTableData* attachments = nullptr;
            ULONG count = 0;
            ASSERT_EQ(backEnd->GetTable(4, MAPI_UNICODE, message, tree, nullptr, &count, nullptr, &attachments), S_OK);
            for (ULONG k = 0;; ++k) {
                SRow* row = nullptr;
                if (FAILED(attachments->HrEnumRow(k, &row)) || row == nullptr) {
                    break;
                }
                for (ULONG v = 0; v < row->cValues; ++v) {
                    if (row->lpProps[v].ulPropTag == PR_ATTACH_LONG_FILENAME_W) {
                        read.attachments.push_back(Utf8(reinterpret_cast<const char16_t*>(row->lpProps[v].Value.lpszW)));
                    }
                }
                (void)MAPIFreeBuffer(row);
            }
            attachments->Release();
            Compare(c, read);
        }
    }
    EXPECT_EQ(backEnd->Logout(), S_OK);
    EXPECT_EQ(backEnd->Release(), 0u);
}

}  // namespace
}  // namespace sorvan
