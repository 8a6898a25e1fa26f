// The back end's saves, copies and deletions against the scripted server: golden command texts
// (literals included), refusals tried again after an injected wait, checks made before the first
// byte, a failure half-way that drops the connection, the new UID read from the completion line
// however many lines come before it, and lists that span two folders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/testing/scripted_server.h"
#include "mapi/common/backend/append_uid.h"
#include "mapi/common/backend/message_set.h"
#include "mapi/common/backend/server_back_end.h"
#include "mapi/common/backend/server_back_end_test_support.h"
#include "mapi/protocol/runtime/session_errors.h"
#include "mapi/runtime/testing/counting_profiler.h"
#include "platform/mapi/com_streams.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace {

using testing::ConstructionSteps;
using testing::Exchange;
using testing::OwnFolder;
using testing::OwnMessage;
using testing::Script;
using testing::ScriptedServer;

constexpr ULONG kFlagsTag = 0x0E070003;  // PR_MESSAGE_FLAGS

void SetLong(PropValueList* list, ULONG tag, LONG value, ULONG flags) {
    SPropValue prop{};
    prop.ulPropTag = tag;
    prop.Value.l = value;
    ASSERT_EQ(list->Set(&prop, flags), 0);
}

std::string SerialBytes(PropValueList& list, ULONG tag) {
    const PropValueList::Entry* entry = list.RawEntry(tag);
    const std::size_t skip = entry->withTag ? 4 : 0;
    return std::string(reinterpret_cast<const char*>(entry->bytes.data()) + skip, entry->bytes.size() - skip);
}

IStream* MemoryStream(const std::string& bytes) {
    IStream* stream = nullptr;
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    ULONG written = 0;
    EXPECT_EQ(stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written), S_OK);
    return stream;
}

// A stream whose reads fail after its size was told: a save that has begun sending it must not
// leave the server inside the command.
class FailingStream final : public IStream {
public:
    HRESULT QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++references_; }
    ULONG Release() override { return --references_; }
    HRESULT Read(void*, ULONG, ULONG* read) override {
        if (read != nullptr) {
            *read = 0;
        }
        return E_FAIL;
    }
    HRESULT Write(const void*, ULONG, ULONG*) override { return E_FAIL; }
    HRESULT Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return S_OK; }
    HRESULT SetSize(ULARGE_INTEGER) override { return E_FAIL; }
    HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_FAIL; }
    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return S_OK; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_FAIL; }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_FAIL; }
    HRESULT Stat(STATSTG* stat, DWORD) override {
        *stat = STATSTG{};
        stat->cbSize.QuadPart = size_;
        return S_OK;
    }
    HRESULT Clone(IStream** clone) override {
        *clone = nullptr;
        return E_FAIL;
    }
    std::uint64_t size_ = 5;

private:
    ULONG references_ = 1;
};

class ServerBackEndSaveTest : public testing::ServerBackEndSuite {
protected:
    void SetUp() override {
        ServerBackEndSuite::SetUp();
        waits_.clear();
    }
    void InjectWait(CServerBackEnd* backEnd) {
        backEnd->SetRetryWait([this](std::uint32_t ms) { waits_.push_back(ms); });
    }
    std::vector<std::uint32_t> waits_;
};

// What goes out: nothing for MIME-carried values alone; a deleted folder value as "<tag> 0"; a
// changed message value as a non-synchronising literal; streams as synchronising literals, an
// emptied one as a deletion; a deleted stream as "<tag> 0".
TEST_F(ServerBackEndSaveTest, SavesSendTheGoldenCommands) {
    PropValueList subjectOnly;
    SPropValue subject{};
    subject.ulPropTag = PR_SUBJECT_W;
    subject.Value.lpszW = const_cast<WCHAR*>(u"hello");
    ASSERT_EQ(subjectOnly.Set(&subject, kPropChanged), 0);

    PropValueList folderList;
    SetLong(&folderList, CHANGE_PROP_TYPE(PR_COMMENT_W, PT_LONG), 1, 0);
    (void)folderList.Delete(CHANGE_PROP_TYPE(PR_COMMENT_W, PT_LONG), nullptr, kDeleteMark);

    PropValueList messageList;
    SetLong(&messageList, kFlagsTag, 0x41424344, kPropChanged);
    SetLong(&messageList, 0x0E170003, 7, 0);  // unchanged: not sent
    const std::string flagsBytes = SerialBytes(messageList, kFlagsTag);

    Script steps = ConstructionSteps({});
    steps.Cmd("VYNSETFLD (13 120) " + std::to_string(CHANGE_PROP_TYPE(PR_COMMENT_W, PT_LONG)) + " 0")
        .Line("${tag} OK done");
    steps
        .Cmd("VYNSETMSG (13 120 0 4711 0) " + std::to_string(kFlagsTag) + " {" +
             std::to_string(flagsBytes.size()) + "+}")
        .ExpectBytes(flagsBytes + "\r\n")
        .Line("${tag} OK done");
    // Streams: a changed one of 5 bytes, an emptied one, a deleted one, then the values.
    steps.Cmd("VYNSETMSG (13 120 1 4711 2) 268501250 {5}")
        .Line("+ go ahead")
        .ExpectBytes("bytes 268566786 0 268632322 0 " + std::to_string(kFlagsTag) + " {" +
                     std::to_string(flagsBytes.size()) + "+}\r\n" + flagsBytes + "\r\n")
        .Line("${tag} OK done");
    ScriptedServer server;
    ASSERT_TRUE(server.Start(steps.Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);

    StoreEntryId root = OwnFolder(5);
    EXPECT_EQ(backEnd->SaveProps(&root, OwnMessage(120, 4711), &subjectOnly, nullptr), S_OK);
    EXPECT_EQ(subjectOnly.GetFlags(PR_SUBJECT_W), 0u);

    EXPECT_EQ(backEnd->SaveProps(&root, OwnFolder(120), &folderList, nullptr), S_OK);
    EXPECT_EQ(folderList.Count(), 0);

    StoreEntryId parent = OwnMessage(120, 4711);
    EXPECT_EQ(backEnd->SaveProps(&parent, OwnMessage(120, 4711), &messageList, nullptr), S_OK);
    EXPECT_EQ(parent.type, 3);
    EXPECT_EQ(parent.objectNumber, 120u);
    EXPECT_EQ(messageList.GetFlags(kFlagsTag), 0u);

    // An attachment (number 2) of an associated message: the parent pair carries the bit.
    SetLong(&messageList, kFlagsTag, 0x41424344, kPropChanged);
    StoreEntryId attachment = OwnMessage(120, 4711);
    attachment.type = 7;
    attachment.attachmentNumber = 2;
    StoreEntryId associatedParent = OwnMessage(120, 4711);
    associatedParent.type |= kEntryIdAssociated;
    IStream* changed = MemoryStream("bytes");
    IStream* emptied = MemoryStream("");
    const std::vector<CServerBackEnd::SaveStream> streams = {
        {0x10010102, kPropChanged, changed},  // 268501250
        {0x10020102, kPropChanged, emptied},  // 268566786, emptied: sent as a deletion
        {0x1000001E, kPropChanged, changed},  // PR_BODY_A travels in the MIME content: never sent
        {0x10030102, kPropDeleted, nullptr},  // 268632322
    };
    EXPECT_EQ(backEnd->SavePropsAndStreams(&associatedParent, attachment, &messageList, streams), S_OK);
    changed->Release();
    emptied->Release();
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// Refused once, then accepted: one wait of 1000 ms and the flags cleared. Refused three times:
// two waits, no fourth attempt, the refusal returned, the flags as they were.
TEST_F(ServerBackEndSaveTest, RefusalsAreTriedAgainThreeAttemptsInAll) {
    const std::string deleted = "VYNSETFLD (13 120) 805306371 0";
    Script steps = ConstructionSteps({});
    steps.Cmd(deleted).Line("${tag} NO busy").Cmd(deleted).Line("${tag} OK done");
    for (int k = 0; k < 3; ++k) {
        steps.Cmd(deleted).Line("${tag} NO busy");
    }
    ScriptedServer server;
    ASSERT_TRUE(server.Start(steps.Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    InjectWait(backEnd);
    StoreEntryId root = OwnFolder(5);
    for (const auto& [expected, waits] :
         {std::pair{S_OK, std::vector<std::uint32_t>{1000}},
          std::pair{SORVAN_E_FAILED_VYNSETFLD, std::vector<std::uint32_t>{1000, 1000}}}) {
        waits_.clear();
        PropValueList list;
        SetLong(&list, 0x30000003, 1, 0);
        (void)list.Delete(0x30000003, nullptr, kDeleteMark);
        EXPECT_EQ(backEnd->SaveProps(&root, OwnFolder(120), &list, nullptr), expected);
        EXPECT_EQ(waits_, waits);
        EXPECT_EQ(list.Count(), expected == S_OK ? 0 : 1);
    }
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// Checks before the first byte send nothing; a stream that fails once its literal was announced
// drops the connection, so the next command starts on a new one.
TEST_F(ServerBackEndSaveTest, BadStreamsSendNothingAndAFailureHalfWayDisconnects) {
    Script steps = ConstructionSteps({});
    steps.Cmd("VYNSETMSG (13 120 0 4711 0) 268501250 {5}").Line("+ go ahead").ExpectClose();
    ScriptedServer server;
    ASSERT_TRUE(server.Start(steps));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    PropValueList list;
    StoreEntryId parent = OwnFolder(120);
    FailingStream huge;
    huge.size_ = 0x100000000ull;
    const std::vector<std::pair<std::vector<CServerBackEnd::SaveStream>, HRESULT>> refused = {
        {{{0x10010102, kPropChanged, nullptr}}, E_INVALIDARG},
        {{{0x10030102, kPropDeleted, nullptr}, {0x10010102, kPropChanged, &huge}}, E_OUTOFMEMORY},
    };
    for (const auto& [streams, expected] : refused) {
        EXPECT_EQ(backEnd->SavePropsAndStreams(&parent, OwnMessage(120, 4711), &list, streams), expected);
    }
    FailingStream failing;
    EXPECT_EQ(backEnd->SavePropsAndStreams(
                  &parent, OwnMessage(120, 4711), &list,
                  std::vector<CServerBackEnd::SaveStream>{{0x10010102, kPropChanged, &failing}}),
              E_FAIL);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
    EXPECT_EQ(backEnd->Release(), 0u);
}

// A new message's UID comes from the completion line, even after more than a kilobyte of untagged
// lines; a completion without APPENDUID is a failed save.
TEST_F(ServerBackEndSaveTest, SaveMessageReadsTheUidFromTheCompletionLine) {
    const std::string message = "Subject: hi\r\n\r\nbody\r\n";
    std::vector<std::string> news;
    for (int k = 0; k < 60; ++k) {
        news.push_back("* " + std::to_string(k + 1) + " EXISTS and some more words to fill the line");
    }
    Script steps = ConstructionSteps({});
    steps.Cmd("VYNSAVE (13 120 0) (\\Seen \\Flagged) 0 {" + std::to_string(message.size()) + "}")
        .Line("+ ready")
        .ExpectBytes(message + "\r\n");
    for (const std::string& line : news) {
        steps.Line(line);
    }
    steps.Line("${tag} OK [APPENDUID 3 512] stored");
    steps.Cmd("VYNSAVE (13 120 0) 0 {" + std::to_string(message.size()) + "}")
        .Line("+ ready")
        .ExpectBytes(message + "\r\n")
        .Line("${tag} OK stored");
    steps.Cmd("VYNSAVE (13 120 0) 77 {" + std::to_string(message.size()) + "}")
        .Line("+ ready")
        .ExpectBytes(message + "\r\n")
        .Line("${tag} OK replaced");
    ScriptedServer server;
    ASSERT_TRUE(server.Start(steps.Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    IStream* stream = MemoryStream(message);
    ULONG uid = 0;
    ULONG size = 0;
    EXPECT_EQ(backEnd->SaveMessage(OwnFolder(120), &uid, stream, &size,
                                   CImapStub::kFlagSeen | CImapStub::kFlagFlagged, nullptr),
              S_OK);
    EXPECT_EQ(uid, 512u);
    EXPECT_EQ(size, message.size());
    uid = 0;
    EXPECT_EQ(backEnd->SaveMessage(OwnFolder(120), &uid, stream, &size, 0, nullptr), SORVAN_E_FAILED_VYNSAVE);
    uid = 77;
    EXPECT_EQ(backEnd->SaveMessage(OwnFolder(120), &uid, stream, &size, 0, nullptr), S_OK);
    EXPECT_EQ(uid, 77u);
    stream->Release();
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// The CR LF that ends a message's literal goes out in one write with the literal's last piece:
// written alone it would wait for the server's acknowledgement of the bytes before it, which a
// server answering only the complete command delays. Sizes across the 16 KiB pieces: one write
// for the command line, one a piece.
TEST_F(ServerBackEndSaveTest, TheLiteralsEndGoesOutWithItsLastPiece) {
    struct Case {
        std::size_t size;
        int writes;
    };
    const Case cases[] = {{1, 2}, {10240, 2}, {16384, 2}, {16385, 3}, {40000, 4}};
    Script steps = ConstructionSteps({});
    std::vector<std::string> messages;
    for (const Case& c : cases) {
        std::string message(c.size, 'x');
        for (std::size_t k = 0; k < c.size; k += 77) {
            message[k] = static_cast<char>('a' + k % 26);
        }
        steps.Cmd("VYNSAVE (13 120 0) 0 {" + std::to_string(c.size) + "}")
            .Line("+ ready")
            .ExpectBytes(message + "\r\n")
            .Line("${tag} OK [APPENDUID 3 " + std::to_string(c.size) + "] stored");
        messages.push_back(std::move(message));
    }
    ScriptedServer server;
    ASSERT_TRUE(server.Start(steps.Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    for (std::size_t k = 0; k < messages.size(); ++k) {
        SCOPED_TRACE(cases[k].size);
        IStream* stream = MemoryStream(messages[k]);
        ULONG uid = 0;
        ULONG size = 0;
        testing::CountingProfiler profiler;
        {
            testing::ScopedProfiler installed(&profiler);
            EXPECT_EQ(backEnd->SaveMessage(OwnFolder(120), &uid, stream, &size, 0, nullptr), S_OK);
        }
        EXPECT_EQ(uid, cases[k].size);
        EXPECT_EQ(profiler.Count(kProfileNetworkWrite), cases[k].writes);
        stream->Release();
    }

    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// A property stream's literal ends in one write with what follows it in the command: the next
// stream's announcement, or the values and the closing CR LF. A stream of two pieces and one of
// one piece: the head, the first piece, and one write a stream's end.
TEST_F(ServerBackEndSaveTest, AStreamsLiteralEndsWithTheRestOfTheCommand) {
    const std::string longer(20000, 'y');
    PropValueList values;
    SetLong(&values, kFlagsTag, 5, kPropChanged);
    const std::string flagsBytes = SerialBytes(values, kFlagsTag);
    Script steps = ConstructionSteps({});
    steps.Cmd("VYNSETMSG (13 120 0 4711 0) 268501250 {20000}")
        .Line("+ go ahead")
        .ExpectBytes(longer + " 268566786 {5}\r\n")
        .Line("+ go ahead")
        .ExpectBytes("bytes " + std::to_string(kFlagsTag) + " {" + std::to_string(flagsBytes.size()) + "+}\r\n" +
                     flagsBytes + "\r\n")
        .Line("${tag} OK done");
    ScriptedServer server;
    ASSERT_TRUE(server.Start(steps.Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    IStream* first = MemoryStream(longer);
    IStream* second = MemoryStream("bytes");
    const std::vector<CServerBackEnd::SaveStream> streams = {{0x10010102, kPropChanged, first},
                                                             {0x10020102, kPropChanged, second}};
    StoreEntryId parent = OwnMessage(120, 4711);
    testing::CountingProfiler profiler;
    {
        testing::ScopedProfiler installed(&profiler);
        EXPECT_EQ(backEnd->SavePropsAndStreams(&parent, OwnMessage(120, 4711), &values, streams), S_OK);
    }
    EXPECT_EQ(profiler.Count(kProfileNetworkWrite), 4);
    first->Release();
    second->Release();
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

TEST(AppendUidTest, ReadsOnlyAWellFormedCodeOfTheOwnCompletion) {
    struct Case {
        const char* reply;
        bool found;
        ULONG uid;
    };
    const std::vector<Case> cases = {
        {"A000007 OK [APPENDUID 3 512] done\r\n", true, 512},
        {"* OK [APPENDUID 3 9]\r\nA000007 OK [APPENDUID 3 512]\r\n", true, 512},
        {"A0000071 OK [APPENDUID 3 512]\r\n", false, 0},
        {"A000007 NO [APPENDUID 3 512]\r\n", false, 0},
        {"A000007 OK [APPENDUID 3 4294967296]\r\n", false, 0},
        {"A000007 OK [APPENDUID 3 0]\r\n", false, 0},
        {"A000007 OK [APPENDUID 3 12\r\n", false, 0},
        {"A000007 OK [APPENDUID 3 -1]\r\n", false, 0},
        {"A000007 OK [APPENDUID 3 4294967295]\r\n", true, 4294967295u},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        ULONG uid = 0;
        EXPECT_EQ(ReadAppendUid(c.reply, "A000007", &uid), c.found);
        EXPECT_EQ(uid, c.uid);
    }
}

// Lists that name messages of two folders: one selection and one command per folder, in the
// order the folders first appear. Copying into the IPM root is refused without a command.
TEST_F(ServerBackEndSaveTest, CopyAndDeleteGoFolderByFolder) {
    Script steps = ConstructionSteps({});
    steps.Then(Exchange("VYNSELECT (13 120 0)", {"* 3 EXISTS"}))
        .Then(Exchange("UID VYNCOPY 5,7 (13 300 0)", {}))
        .Then(Exchange("VYNSELECT (13 121 0)", {"* 1 EXISTS"}))
        .Then(Exchange("UID VYNCOPY 6 (13 300 0)", {}))
        .Then(Exchange("VYNSELECT (13 120 0)", {"* 3 EXISTS"}))
        .Then(Exchange("UID EXPUNGE 5,7", {}))
        .Then(Exchange("VYNSELECT (13 121 0)", {"* 1 EXISTS"}))
        .Then(Exchange("UID EXPUNGE 6", {}))
        .Then(Exchange("VYNDELETE (13 300) (\\Empty \\Associated)", {}))
        .Then(Exchange("VYNDELETE (13 301) (\\Delete)", {}))
        // One message: marked \Deleted first, for UID EXPUNGE removes only marked messages.
        .Then(Exchange("VYNSELECT (13 120 0)", {"* 3 EXISTS"}))
        .Then(Exchange("UID STORE 7 +FLAGS.SILENT (\\Deleted)", {}))
        .Then(Exchange("UID EXPUNGE 7", {}));
    ScriptedServer server;
    ASSERT_TRUE(server.Start(steps.Then(LogoutSteps())));
    CServerBackEnd* backEnd = Open(server);
    ASSERT_NE(backEnd, nullptr);
    std::vector<StoreEntryId> messages = {OwnMessage(120, 5), OwnMessage(121, 6), OwnMessage(120, 7)};
    std::vector<SBinary> entries;
    for (StoreEntryId& message : messages) {
        entries.push_back({kStoreEntryIdSize, reinterpret_cast<BYTE*>(&message)});
    }
    ENTRYLIST list{static_cast<ULONG>(entries.size()), entries.data()};
    MessageSet set;
    set.messages = &list;
    EXPECT_EQ(backEnd->CopyMessages(OwnFolder(120), OwnFolder(205), 0, 0, &set), E_INVALIDARG);
    EXPECT_EQ(backEnd->CopyMessages(OwnFolder(120), OwnFolder(300), 0, 0, &set), S_OK);
    EXPECT_EQ(backEnd->DeleteMessages(OwnFolder(120), CServerBackEnd::kDeleteListedMessages, &set, false),
              S_OK);
    set.deleteFlags = CImapStub::kDeleteEmpty;
    EXPECT_EQ(backEnd->DeleteMessages(OwnFolder(300), CServerBackEnd::kDeleteFolder, &set, false), S_OK);
    EXPECT_EQ(backEnd->DeleteMessages(OwnFolder(300), 8, &set, false), E_INVALIDARG);
    EXPECT_EQ(backEnd->DeleteObject(OwnFolder(301), OwnFolder(5)), S_OK);
    StoreEntryId store{};
    store.type = 1;
    EXPECT_EQ(backEnd->DeleteObject(store, OwnFolder(5)), S_OK);
    EXPECT_EQ(backEnd->DeleteObject(OwnMessage(120, 7), OwnFolder(120)), S_OK);
    Close(backEnd);
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

}  // namespace
}  // namespace sorvan
