// The back end's part loaders against the scripted server: the commands they send (golden
// texts), the decoding of base64, quoted-printable and 8-bit parts whose body-structure size is
// only an upper bound, the server's NIL and empty answers, and replies the client cannot follow,
// which disconnect.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/testing/python_peer.h"
#include "lib/base/testing/scripted_server.h"
#include "lib/mail/mime_keywords.h"
#include "mapi/common/backend/part_download.h"
#include "mapi/common/backend/prop_storage_factory.h"
#include "mapi/common/backend/server_back_end.h"
#include "mapi/common/backend/server_back_end_test_support.h"
#include "mapi/values/prop_value.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/com_streams.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/temp_path.h"
#include "platform/win32/testing/source_paths.h"

namespace sorvan {
namespace {

using testing::ConstructionSteps;
using testing::Exchange;
using testing::OwnMessage;
using testing::Script;
using testing::ScriptedServer;

// multipart/mixed of a plain body (part 1) and an attachment (part 2).
struct Tree {
    Tree(std::uint8_t encoding, std::uint32_t size, const char* charset = "") {
        root.type = kMimeMultipart;
        root.subtype = kMimeMixed;
        auto body = std::make_unique<BodyStructurePart>();
        body->type = kMimeText;
        body->subtype = kMimePlain;
        body->flags = BodyStructurePart::kPlainBody;
        body->encoding = encoding;
        body->size = size;
        if (*charset != 0) {
            body->SetCharset(charset);
        }
        body->parent = &root;
        plain = root.AddChild(std::move(body));
        auto data = std::make_unique<BodyStructurePart>();
        data->type = kMimeApplication;
        data->subtype = kMimeOctetStream;
        data->encoding = encoding;
        data->size = size;
        data->parent = &root;
        attachment = root.AddChild(std::move(data));
    }
    BodyStructurePart root;
    BodyStructurePart* plain = nullptr;
    BodyStructurePart* attachment = nullptr;
};

std::string FetchLine(const std::string& section, std::size_t size) {
    return "* 1 FETCH (UID 31 BODY[" + section + "] {" + std::to_string(size) + "}\r\n";
}

// The MIME header fetch and the content fetch of `section`, answered with `content`.
Script PartSteps(const std::string& section, const std::string& content) {
    const std::string header = "Content-Type: application/octet-stream\r\n\r\n";
    return Script()
        .Cmd("UID FETCH 31 (UID BODY.PEEK[" + section + ".MIME])")
        .Send({FetchLine(section + ".MIME", header.size()), header, ")\r\n${tag} OK done\r\n"})
        .Cmd("UID FETCH 31 (UID BODY.PEEK[" + section + "])")
        .Send({FetchLine(section, content.size()), content, ")\r\n${tag} OK done\r\n"});
}

// A fresh folder of this process made the temporary folder (TMPDIR) for a test; the old setting
// comes back and the folder goes at the end.
struct TemporaryFolder {
    explicit TemporaryFolder(const std::string& prefix)
        : path(std::filesystem::temp_directory_path() / (prefix + std::to_string(::getpid()))) {
        std::filesystem::create_directories(path);
        const char* saved = std::getenv("TMPDIR");
        hadSetting = saved != nullptr;
        setting = hadSetting ? saved : "";
        installed = ::setenv("TMPDIR", path.c_str(), 1) == 0;
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    ~TemporaryFolder() {
        if (hadSetting) {
            (void)::setenv("TMPDIR", setting.c_str(), 1);
        } else {
            (void)::unsetenv("TMPDIR");
        }
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
    bool hadSetting = false;
    std::string setting;
    bool installed = false;
};

// The whole content of a stream from where it stands.
std::string ReadAll(IStream* stream) {
    std::string text;
    char piece[65536];
    ULONG got = 0;
    while (SUCCEEDED(stream->Read(piece, sizeof piece, &got)) && got != 0) {
        text.append(piece, got);
    }
    return text;
}

class ServerBackEndPartsTest : public testing::ServerBackEndSuite {
protected:
    testing::ScopedAllocators allocators_;

    static Script Selected() {
        return ConstructionSteps({}).Then(Exchange("VYNSELECT (13 120 0)", {"* 2 EXISTS"}));
    }
    // The same for a second back end of the same profile, which knows the user already.
    static Script SelectedAgain() {
        return testing::LoginLogonSteps()
            .Then(Exchange("CAPABILITY", {"* CAPABILITY IMAP4rev1 ACL LITERAL+"}))
            .Then(Exchange(testing::SpecialFolderStartRequest(), testing::SpecialFolderStartReply({})))
            .Then(Exchange("VYNSELECT (13 120 0)", {"* 2 EXISTS"}));
    }
};

// LoadPropertyValue of each encoding: the value holds the decoded bytes, however far below the
// structure's size they end.
TEST_F(ServerBackEndPartsTest, LoadPropertyValueDecodesThePartAndSizesTheValueToIt) {
    struct Case {
        const char* name;
        std::uint8_t encoding;
        const char* charset;  // of the body; "" names none
        ULONG tag;
        std::string wire;
        std::string expected;  // bytes of a narrow or binary value, UTF-8 of a wide one
    };
    const std::vector<Case> cases = {
        {"base64 attachment", kMimeBase64, "", PR_ATTACH_DATA_BIN, "aGVsbG8s\r\nIHdvcmxkIQ==\r\n",
         "hello, world!"},
        {"base64 with bytes NUL and CR", kMimeBase64, "", PR_ATTACH_DATA_BIN,
         "AA0KAP8=", std::string("\0\r\n\0\xFF", 5)},
        {"quoted-printable body", kMimeQuotedPrintable, "", PR_BODY_A, "caf=E9 =\r\nbar=3D", "caf\xE9 bar="},
        {"8-bit body as Unicode, no charset", kMime8Bit, "", PR_BODY_W, "caf\xE9", "caf\xC3\xA9"},
        {"8-bit body as Unicode in UTF-8", kMime8Bit, "utf-8", PR_BODY_W, "caf\xC3\xA9", "caf\xC3\xA9"},
        {"empty part", kMimeBase64, "", PR_ATTACH_DATA_BIN, "", ""},
        // Only a shift back to ASCII: an empty text, not a failed conversion.
        {"body in ISO-2022-JP holding only ESC ( B", kMime8Bit, "iso-2022-jp", PR_BODY_W, "\x1B(B", ""},
    };
    Script steps = Selected();
    for (const Case& c : cases) {
        const bool body = c.tag == PR_BODY_A || c.tag == PR_BODY_W;
        steps.Then(PartSteps(body ? "1" : "2", c.wire));
    }
    ScriptedServer server;
    ASSERT_TRUE(server.Start(steps.Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree(c.encoding, static_cast<std::uint32_t>(c.wire.size()), c.charset);
        const bool body = c.tag == PR_BODY_A || c.tag == PR_BODY_W;
        void* root = nullptr;
        ASSERT_EQ(MAPIAllocateBuffer(8, &root), S_OK);
        SPropValue value{};
        value.ulPropTag = c.tag;
        ASSERT_EQ(backEnd->LoadPropertyValue(OwnMessage(120, 31), 0, root,
                                             body ? &tree.root : tree.attachment, &value),
                  S_OK);
        if (PROP_TYPE(c.tag) == PT_BINARY) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(value.Value.bin.lpb), value.Value.bin.cb),
                      c.expected);
        } else if (PROP_TYPE(c.tag) == PT_STRING8) {
            EXPECT_EQ(std::string(value.Value.lpszA), c.expected);
        } else {
            std::string utf8;
            for (const WCHAR* p = value.Value.lpszW; *p != 0; ++p) {
                if (*p < 0x80) {
                    utf8.push_back(static_cast<char>(*p));
                } else {
                    utf8.push_back(static_cast<char>(0xC0 | (*p >> 6)));
                    utf8.push_back(static_cast<char>(0x80 | (*p & 0x3F)));
                }
            }
            EXPECT_EQ(utf8, c.expected);
        }
        EXPECT_FALSE((body ? tree.plain : tree.attachment)->mimeHeader.empty());
        (void)MAPIFreeBuffer(root);
    }
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// Answers that say the part is not there leave the connection in step: the next command goes out
// on it. A limit the part exceeds fails before any command.
TEST_F(ServerBackEndPartsTest, MissingPartsAndLimitsAnswerWithoutBreakingTheConnection) {
    const std::string header = "Content-Type: text/plain\r\n\r\n";
    Script steps = Selected();
    steps.Cmd("UID FETCH 31 (UID BODY.PEEK[2.MIME])")
        .Send({"* 1 FETCH (UID 31 BODY[2.MIME] NIL)\r\n", "${tag} OK done\r\n"})
        .Cmd("UID FETCH 31 (UID BODY.PEEK[2.MIME])")
        .Send({"* 3 EXISTS\r\n", FetchLine("2.MIME", header.size()), header, ")\r\n${tag} OK done\r\n"})
        .Cmd("UID FETCH 31 (UID BODY.PEEK[2])")
        .Line("${tag} OK nothing to fetch")
        .Cmd("UID FETCH 31 (UID BODY.PEEK[2])")
        .Line("${tag} NO gone");
    ScriptedServer server;
    ASSERT_TRUE(server.Start(steps.Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    Tree tree(kMimeBase64, 600);
    SPropValue value{};
    value.ulPropTag = PR_ATTACH_DATA_BIN;
    EXPECT_EQ(backEnd->LoadPropertyValue(OwnMessage(120, 31), 0, nullptr, tree.attachment, &value),
              MAPI_E_NOT_FOUND);
    EXPECT_EQ(backEnd->LoadPropertyValue(OwnMessage(120, 31), 0, nullptr, tree.attachment, &value),
              MAPI_E_NOT_FOUND);
    EXPECT_EQ(tree.attachment->mimeHeader, header);
    EXPECT_EQ(backEnd->LoadPropertyValue(OwnMessage(120, 31), 0, nullptr, tree.attachment, &value), E_FAIL);
    // Twice 600 bytes of a wide body do not fit 1000; no command goes out.
    value.ulPropTag = PR_BODY_W;
    EXPECT_EQ(backEnd->LoadPropertyValue(OwnMessage(120, 31), 1000, nullptr, &tree.root, &value),
              E_OUTOFMEMORY);
    // Compressed RTF is the message object's business.
    value.ulPropTag = PR_RTF_COMPRESSED;
    EXPECT_EQ(backEnd->LoadPropertyValue(OwnMessage(120, 31), 0, nullptr, &tree.root, &value),
              MAPI_E_NOT_FOUND);
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// A reply the client cannot follow: MAPI_E_CORRUPT_DATA and the connection closed, so the next
// command starts on a fresh one.
TEST_F(ServerBackEndPartsTest, RepliesThatCannotBeFollowedDisconnect) {
    struct Case {
        const char* name;
        std::string reply;
        HRESULT expected;
    };
    const std::vector<Case> cases = {
        {"literal cut short by a close", FetchLine("2", 40) + "only a part", MAPI_E_CORRUPT_DATA},
        {"no section in the answer", "* 1 FETCH (UID 31)\r\n${tag} OK done\r\n", MAPI_E_CORRUPT_DATA},
        {"another tag", "A999999 OK not yours\r\n", MAPI_E_CORRUPT_DATA},
        {"a continuation", "+ go on\r\n", MAPI_E_CORRUPT_DATA},
        {"literal past 32 bits", FetchLine("2", 4294967296ull) + "x", MAPI_E_CORRUPT_DATA},
        {"base64 that is not", FetchLine("2", 4) + "!!!!)\r\n${tag} OK done\r\n", S_OK},
        {"connection closed before the answer", "", MAPI_E_NETWORK_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The user information is asked at the first session start only.
        Script steps = &c == &cases.front() ? Selected() : SelectedAgain();
        steps.Cmd("UID FETCH 31 (UID BODY.PEEK[2])");
        if (!c.reply.empty()) {
            steps.Send(c.reply);
        }
        if (c.expected == S_OK) {
            steps.Then(LogoutSteps());
        } else if (c.reply.empty() || c.reply.starts_with("* 1 FETCH (UID 31 BODY[2] {40}")) {
            steps.Close();
        } else {
            steps.ExpectClose();
        }
        ScriptedServer server;
        ASSERT_TRUE(server.Start(steps));
        CServerBackEnd* backEnd = Open(server);
        ASSERT_NE(backEnd, nullptr);
        Tree tree(kMimeBase64, 40);
        tree.attachment->mimeHeader = "Content-Type: application/octet-stream\r\n\r\n";
        SPropValue value{};
        value.ulPropTag = PR_ATTACH_DATA_BIN;
        void* root = nullptr;
        ASSERT_EQ(MAPIAllocateBuffer(8, &root), S_OK);
        EXPECT_EQ(backEnd->LoadPropertyValue(OwnMessage(120, 31), 0, root, tree.attachment, &value),
                  c.expected);
        (void)MAPIFreeBuffer(root);
        if (c.expected == S_OK) {
            Close(backEnd);
        } else {
            EXPECT_EQ(backEnd->Release(), 0u);
        }
        EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
    }
}

// Streams: up to 1 MiB into the caller's stream, beyond into a temporary file that replaces it
// and goes with its last reference; FetchPartStream names the file it made.
TEST_F(ServerBackEndPartsTest, LargePartsGoToTemporaryFilesThatGoWithTheirStreams) {
    const TemporaryFolder temporary("sorvan-parts-");
    const std::filesystem::path& folder = temporary.path;
    ASSERT_TRUE(temporary.installed);

    const std::string exact(kPartInMemoryLimit, 'm');
    std::string large(2 * kPartInMemoryLimit, 'L');
    large[12345] = '\0';
    Script steps = Selected();
    steps.Then(PartSteps("2", exact)).Then(PartSteps("2", large));
    steps.Cmd("UID FETCH 31 (UID BODY.PEEK[2])")
        .Send({FetchLine("2", large.size()), large, ")\r\n${tag} OK done\r\n"});
    ScriptedServer server;
    ASSERT_TRUE(server.Start(steps.Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);

    const ULONGLONG placeholder = MakePlaceholder(PT_BINARY, 1, 2);
    {
        Tree tree(kMime7Bit, static_cast<std::uint32_t>(exact.size()));
        IStream* memory = nullptr;
        ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &memory), S_OK);
        IUnknown* given = memory;
        ASSERT_EQ(backEnd->OpenPropertyStream(OwnMessage(120, 31), PR_ATTACH_DATA_BIN, placeholder,
                                              tree.attachment, &given),
                  S_OK);
        EXPECT_EQ(given, memory);
        EXPECT_EQ(ReadAll(memory), exact);
        memory->Release();
    }
    {
        Tree tree(kMime7Bit, static_cast<std::uint32_t>(large.size()));
        IStream* memory = nullptr;
        ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &memory), S_OK);
        IUnknown* given = memory;
        ASSERT_EQ(backEnd->OpenPropertyStream(OwnMessage(120, 31), PR_ATTACH_DATA_BIN, placeholder,
                                              tree.attachment, &given),
                  S_OK);
        EXPECT_NE(given, memory);
        EXPECT_EQ(ReadAll(static_cast<IStream*>(given)), large);
        EXPECT_FALSE(std::filesystem::is_empty(folder));
        given->Release();
        EXPECT_TRUE(std::filesystem::is_empty(folder));
    }
    {
        Tree tree(kMime7Bit, static_cast<std::uint32_t>(large.size()));
        tree.attachment->mimeHeader = "cached";
        char name[MAX_PATH] = {};
        IStream* stream = nullptr;
        ASSERT_EQ(backEnd->FetchPartStream(OwnMessage(120, 31), tree.attachment, name, &stream), S_OK);
        EXPECT_TRUE(std::filesystem::exists(name));
        EXPECT_EQ(std::filesystem::path(name).parent_path(), folder);
        EXPECT_EQ(ReadAll(stream), large);
        stream->Release();
        EXPECT_FALSE(std::filesystem::exists(name));
    }
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// Makes the object of an OLE attachment as the object layer would: records what it is given and
// hands back the content stream itself (or fails when told to).
class RecordingStorageFactory final : public PropStorageFactory {
public:
    HRESULT CreateOver(IUnknown* asked, IStream* content, IUnknown** made) override {
        askedFor = asked;
        seen = ReadAll(content);
        LARGE_INTEGER start{};
        (void)content->Seek(start, STREAM_SEEK_SET, nullptr);
        if (FAILED(result)) {
            return result;
        }
        content->AddRef();
        *made = content;
        return S_OK;
    }
    HRESULT result = S_OK;
    IUnknown* askedFor = nullptr;
    std::string seen;
};

// An OLE attachment (kind 2): without the object layer's factory nothing is asked of the server;
// with it the part goes to a temporary file and the factory's object over it replaces the
// caller's, which is released; the file goes with the object. A failing factory leaves the
// caller's object in place and no file behind.
TEST_F(ServerBackEndPartsTest, OleAttachmentsComeBackAsTheFactorysObjectOverATemporaryFile) {
    const TemporaryFolder temporary("sorvan-ole-");
    const std::filesystem::path& folder = temporary.path;
    ASSERT_TRUE(temporary.installed);

    std::string content = "OLE storage bytes";
    content[3] = '\0';
    Script steps = Selected();
    steps.Then(PartSteps("2", content));
    // The part's MIME header is known by now.
    steps.Cmd("UID FETCH 31 (UID BODY.PEEK[2])")
        .Send({FetchLine("2", content.size()), content, ")\r\n${tag} OK done\r\n"});
    ScriptedServer server;
    ASSERT_TRUE(server.Start(steps.Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);

    const ULONGLONG placeholder = MakePlaceholder(PT_BINARY, 2, 2);
    Tree tree(kMime7Bit, static_cast<std::uint32_t>(content.size()));
    IStream* callers = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &callers), S_OK);
    IUnknown* given = callers;
    EXPECT_EQ(backEnd->OpenPropertyStream(OwnMessage(120, 31), PR_ATTACH_DATA_BIN, placeholder, tree.attachment,
                                          &given),
              MAPI_E_NO_SUPPORT);
    EXPECT_EQ(given, callers);

    RecordingStorageFactory factory;
    backEnd->SetPropStorageFactory(&factory);
    callers->AddRef();  // to see the back end's Release
    callers->AddRef();
    ASSERT_EQ(backEnd->OpenPropertyStream(OwnMessage(120, 31), PR_ATTACH_DATA_BIN, placeholder, tree.attachment,
                                          &given),
              S_OK);
    EXPECT_EQ(factory.askedFor, callers);
    EXPECT_EQ(factory.seen, content);
    ASSERT_NE(given, callers);
    EXPECT_EQ(ReadAll(static_cast<IStream*>(given)), content) << "rewound";
    EXPECT_EQ(callers->Release(), 1u) << "the caller's object was released once";
    EXPECT_FALSE(std::filesystem::is_empty(folder));
    given->Release();
    EXPECT_TRUE(std::filesystem::is_empty(folder));

    factory.result = E_OUTOFMEMORY;
    given = callers;
    EXPECT_EQ(backEnd->OpenPropertyStream(OwnMessage(120, 31), PR_ATTACH_DATA_BIN, placeholder, tree.attachment,
                                          &given),
              E_OUTOFMEMORY);
    EXPECT_EQ(given, callers) << "kept on failure";
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    callers->Release();
    backEnd->SetPropStorageFactory(nullptr);

    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// Every leaf part of the MIME corpus (and of the peer's own messages: base64, quoted-printable and
// 8bit parts in several charsets, nested multiparts, an attached message, calendar and vCard
// parts) served as BODY[n] comes back from LoadPropertyValue, OpenPropertyStream and
// FetchPartStream as Python's email package decodes it (get_payload(decode=True)), its
// structure size being the encoded size.
TEST_F(ServerBackEndPartsTest, CorpusPartsDecodeAsPythonDoes) {
    struct CorpusPart {
        std::string name;
        std::string section;
        std::uint8_t encoding;
        std::string body;
        std::string decoded;
    };
    std::vector<CorpusPart> parts;
    for (const std::string& line : testing::RunPythonPeer(SORVAN_PYTHON3, SORVAN_PARTS_PEER, "go\n")) {
        std::istringstream fields(line);
        std::string word, nameHex, sectionText, encodingText, bodyHex, decodedHex;
        fields >> word >> nameHex >> sectionText >> encodingText >> bodyHex >> decodedHex;
        ASSERT_EQ(word, "part");
        const std::uint8_t kind = encodingText == "base64"             ? kMimeBase64
                                  : encodingText == "quoted-printable" ? kMimeQuotedPrintable
                                                                       : kMime8Bit;
        parts.push_back({testing::PeerUnhex(nameHex), sectionText, kind,
                         bodyHex == "-" ? "" : testing::PeerUnhex(bodyHex),
                         decodedHex == "-" ? "" : testing::PeerUnhex(decodedHex)});
    }
    ASSERT_GE(parts.size(), 40u);
    ASSERT_TRUE(std::any_of(parts.begin(), parts.end(),
                            [](const CorpusPart& p) { return p.encoding == kMimeBase64; }));
    ASSERT_TRUE(std::any_of(parts.begin(), parts.end(),
                            [](const CorpusPart& p) { return p.encoding == kMimeQuotedPrintable; }));
    Script steps = Selected();
    for (const CorpusPart& part : parts) {
        for (int k = 0; k < 3; ++k) {
            steps.Cmd("UID FETCH 31 (UID BODY.PEEK[1])")
                .Send({FetchLine("1", part.body.size()), part.body, ")\r\n${tag} OK done\r\n"});
        }
    }
    ScriptedServer server;
    ASSERT_TRUE(server.Start(steps.Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    const ULONGLONG placeholder = MakePlaceholder(PT_BINARY, 1, 1);
    for (const CorpusPart& part : parts) {
        SCOPED_TRACE(part.name + " part " + part.section);
        BodyStructurePart root;
        root.type = kMimeApplication;
        root.subtype = kMimeOctetStream;
        root.encoding = part.encoding;
        root.size = static_cast<std::uint32_t>(part.body.size());
        SPropValue value{};
        value.ulPropTag = PR_ATTACH_DATA_BIN;
        void* block = nullptr;
        ASSERT_EQ(MAPIAllocateBuffer(8, &block), S_OK);
        ASSERT_EQ(backEnd->LoadPropertyValue(OwnMessage(120, 31), 0, block, &root, &value), S_OK);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(value.Value.bin.lpb), value.Value.bin.cb),
                  part.decoded);
        (void)MAPIFreeBuffer(block);

        IStream* memory = nullptr;
        ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &memory), S_OK);
        IUnknown* given = memory;
        ASSERT_EQ(
            backEnd->OpenPropertyStream(OwnMessage(120, 31), PR_ATTACH_DATA_BIN, placeholder, &root, &given),
            S_OK);
        EXPECT_EQ(ReadAll(static_cast<IStream*>(given)), part.decoded);
        given->Release();

        char name[MAX_PATH] = {};
        IStream* whole = nullptr;
        ASSERT_EQ(backEnd->FetchPartStream(OwnMessage(120, 31), &root, name, &whole), S_OK);
        EXPECT_EQ(ReadAll(whole), part.decoded);
        whole->Release();
    }
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

}  // namespace
}  // namespace sorvan
