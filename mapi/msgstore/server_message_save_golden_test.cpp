// What a message's save puts on the wire, byte for byte: CMessage::SaveChanges runs over the
// fake back end, which keeps each upload (folder, UID, text, flag bits, date) and each flag change
// it was asked for; the same requests then go through the server back end to the scripted server,
// whose script holds the exact VYNSAVE heads, flag words and dates the message's state must give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mapi/common/backend/server_back_end_test_support.h"
#include "mapi/common/streams/stream_test_util.h"
#include "mapi/msgstore/server_message.h"
#include "mapi/msgstore/testing/store_suite.h"
#include "platform/mapi/com_streams.h"
#include "platform/mapi/mapi_allocation.h"

namespace sorvan {
namespace {

using test::ReadAll;

using testing::Exchange;
using testing::Script;
using testing::ScriptedServer;
using testing::StoreObject;

constexpr ULONG kStored = 77;
constexpr ULONG kCreatedHere = 0x2000;
constexpr LONG kFlagStatusFlagged = 2;

// One request the message's save made of its back end.
struct Request {
    bool upload = false;
    StoreEntryId folder{};
    ULONG uid = 0;     // upload: the UID replaced (0: a new message)
    std::string text;  // upload: the MIME text
    ULONG flags = 0;   // upload: the flag bits; flag change: the bits changed
    bool dated = false;
    FILETIME date{};
    ULONG add = 0;            // flag change: 1 adds, 0 removes
    std::vector<BYTE> entry;  // flag change: the message's entry ID
};

struct Case {
    const char* name;
    ULONG messageFlags;
    LONG flagStatus;                    // 0: none set
    bool submitted;                     // PR_CLIENT_SUBMIT_TIME set to 2026-01-02 03:04:05 UTC
    bool stored;                        // a stored message (UID kStored) rather than a new one
    ULONG storedState;                  // for a stored message: the flag it had before, to see a change sent
    std::vector<std::string> commands;  // the exact commands, "{SIZE}" standing for the text's size
};

class MessageSaveGoldenTest : public testing::StoreSuite {
protected:
    MessageSaveGoldenTest() { store_ = MakeStore(); }

    CMessage* MakeMessage(const Case& c) {
        auto props = std::make_unique<PropValueList>();
        SPropValue value{};
        value.ulPropTag = PR_MESSAGE_CLASS_W;
        value.Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"IPM.Note"));
        EXPECT_EQ(props->Set(&value, 0), 0);
        // A stored message starts with the flags it was stored with; a new one with none.
        value.ulPropTag = PR_MESSAGE_FLAGS;
        value.Value.l = static_cast<LONG>(c.stored ? c.storedState : c.messageFlags);
        EXPECT_EQ(props->Set(&value, 0), 0);
        auto* message = new CMessage(store_, StoreObject(3, testing::kInbox),
                                     StoreObject(5, c.stored ? kStored : 0, testing::kInbox),
                                     std::move(props), kAccessModify | kAccessRead | kAccessDelete, nullptr,
                                     store_->NamedProps(), EmptyTable(), nullptr);
        if (!c.stored) {
            message->AddState(kStateNew | kCreatedHere);
        }
        return message;
    }

    void Record() {
        fake_->ScriptSaveMessage([this](const StoreEntryId& folder, ULONG* uid, IStream* text, ULONG* size,
                                        ULONG flags, const FILETIME* date) {
            Request request;
            request.upload = true;
            request.folder = folder;
            request.uid = *uid;
            request.text = ReadAll(text);
            request.flags = flags;
            request.dated = date != nullptr;
            request.date = date != nullptr ? *date : FILETIME{};
            requests_.push_back(request);
            *uid = *uid != 0 ? *uid : 500;
            *size = static_cast<ULONG>(request.text.size());
            return S_OK;
        });
        for (int k = 0; k < 2; ++k) {
            fake_->ScriptSetMessageFlags(
                [this](const StoreEntryId& folder, const ENTRYLIST* list, ULONG add, ULONG flags) {
                    Request request;
                    request.folder = folder;
                    request.flags = flags;
                    request.add = add;
                    request.entry.assign(list->lpbin[0].lpb, list->lpbin[0].lpb + list->lpbin[0].cb);
                    requests_.push_back(request);
                    return S_OK;
                });
        }
        fake_->ScriptSaveProps([](StoreEntryId*, const StoreEntryId&, PropValueList* props, PropStreamList*) {
            props->ClearFlags();
            return S_OK;
        });
    }

    // The requests the save made, sent again by the server back end to a server expecting exactly
    // `commands` in that order.
    void Replay(const std::vector<std::string>& commands) {
        Script steps = testing::ConstructionSteps({});
        std::size_t next = 0;  // the request the next command stands for
        for (const std::string& expected : commands) {
            if (expected.starts_with("VYNSELECT ")) {
                // The back end's own choice of folder before a flag change: no request of the save.
                steps.Then(Exchange(expected, {"* 1 EXISTS"}));
                continue;
            }
            if (next >= requests_.size()) {
                ADD_FAILURE() << "fewer requests than commands: " << expected;
                return;
            }
            const Request& request = requests_[next++];
            std::string command = expected;
            if (request.upload) {
                const std::size_t at = command.find("{SIZE}");
                ASSERT_NE(at, std::string::npos) << command;
                command.replace(at, 6, "{" + std::to_string(request.text.size()) + "}");
                steps.Cmd(command)
                    .Line("+ ready")
                    .ExpectBytes(request.text + "\r\n")
                    .Line("${tag} OK [APPENDUID 3 " + std::to_string(request.uid != 0 ? request.uid : 500) +
                          "] stored");
            } else {
                steps.Then(Exchange(command, {}));
            }
        }
        ASSERT_EQ(next, requests_.size()) << "more requests than commands";
        ScriptedServer server;
        ASSERT_TRUE(server.Start(steps.Then(Exchange("LOGOUT", {"* BYE logging out"}).ExpectClose())));
        ProfileContext context;
        IUnknown* unknown = nullptr;
        ASSERT_EQ(testing::CreateScriptedBackEnd(server.Port(), &context, &unknown), S_OK);
        auto* backEnd = static_cast<CServerBackEnd*>(unknown);
        for (const Request& request : requests_) {
            if (request.upload) {
                IStream* stream = nullptr;
                ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
                ULONG written = 0;
                ASSERT_EQ(
                    stream->Write(request.text.data(), static_cast<ULONG>(request.text.size()), &written),
                    S_OK);
                ULONG uid = request.uid;
                ULONG size = 0;
                EXPECT_EQ(backEnd->SaveMessage(request.folder, &uid, stream, &size, request.flags,
                                               request.dated ? &request.date : nullptr),
                          S_OK);
                stream->Release();
            } else {
                SBinary one{static_cast<ULONG>(request.entry.size()),
                            const_cast<BYTE*>(request.entry.data())};
                ENTRYLIST list{1, &one};
                EXPECT_EQ(backEnd->SetMessageFlags(request.folder, &list, request.add, request.flags), S_OK);
            }
        }
        EXPECT_EQ(backEnd->Logout(), S_OK);
        EXPECT_EQ(backEnd->Release(), 0u);
        EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
    }

    CMsgStore* store_;
    std::vector<Request> requests_;
};

TEST_F(MessageSaveGoldenTest, HeadsAndFlagWordsFollowTheMessage) {
    const std::string inbox = "(13 " + std::to_string(testing::kInbox) + " 0)";
    const std::string date = "\"02-Jan-2026 03:04:05 +0000\"";
    const std::vector<Case> cases = {
        {"a new draft",
         MSGFLAG_READ | MSGFLAG_UNSENT,
         0,
         false,
         false,
         0,
         {"VYNSAVE " + inbox + " (\\Seen \\Draft) 0 {SIZE}"}},
        {"a new unread message", 0, 0, false, false, 0, {"VYNSAVE " + inbox + " 0 {SIZE}"}},
        {"a new flagged message with its date",
         MSGFLAG_READ,
         kFlagStatusFlagged,
         true,
         false,
         0,
         {"VYNSAVE " + inbox + " (\\Seen \\Flagged) " + date + " 0 {SIZE}"}},
        {"a new flagged unsent message",
         MSGFLAG_UNSENT,
         kFlagStatusFlagged,
         false,
         false,
         0,
         {"VYNSAVE " + inbox + " (\\Draft \\Flagged) 0 {SIZE}"}},
        {"a stored unread message replaced and flagged since",
         0,
         kFlagStatusFlagged,
         true,
         true,
         0,
         {"VYNSAVE " + inbox + " (\\Flagged) " + date + " 77 {SIZE}", "VYNSELECT " + inbox,
          "UID STORE 77 +FLAGS.SILENT (\\Flagged)", "UID STORE 77 -FLAGS.SILENT ($Completed)"}},
        // Its read state is changed by SetReadFlag, not by the flags set with SetProps.
        {"a stored read message replaced",
         0,
         0,
         false,
         true,
         MSGFLAG_READ,
         {"VYNSAVE " + inbox + " (\\Seen) 77 {SIZE}"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        requests_.clear();
        CMessage* message = MakeMessage(c);
        SPropValue values[5] = {};
        ULONG count = 0;
        values[count].ulPropTag = PR_SUBJECT_W;
        values[count++].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"Golden"));
        values[count].ulPropTag = PR_BODY_W;
        values[count++].Value.lpszW = reinterpret_cast<LPWSTR>(const_cast<char16_t*>(u"Text"));
        values[count].ulPropTag = PR_MESSAGE_FLAGS;
        values[count++].Value.l = static_cast<LONG>(c.messageFlags);
        if (c.flagStatus != 0) {
            values[count].ulPropTag = PR_FLAG_STATUS;
            values[count++].Value.l = c.flagStatus;
        }
        if (c.submitted) {
            // 2026-01-02 03:04:05 UTC in 100 ns ticks since 1601.
            constexpr std::uint64_t kTicks = 134117966450000000ull;
            values[count].ulPropTag = PR_CLIENT_SUBMIT_TIME;
            values[count].Value.ft.dwLowDateTime = static_cast<DWORD>(kTicks & 0xFFFFFFFF);
            values[count++].Value.ft.dwHighDateTime = static_cast<DWORD>(kTicks >> 32);
        }
        EXPECT_EQ(message->SetProps(count, values, nullptr), S_OK);
        Record();
        const HRESULT saved = message->SaveChanges(KEEP_OPEN_READWRITE);
        message->Release();
        ASSERT_EQ(saved, S_OK);
        Replay(c.commands);
    }
}

}  // namespace
}  // namespace sorvan
