// Test support for the reply readers: a recording FETCH callback with real table data for the
// recipients, a named-property cache, property lookups, and the scripted server's exchanges of
// one FETCH command per connection.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lib/base/testing/scripted_server.h"
#include "lib/base/testing/server_script.h"
#include "mapi/protocol/reply/fetch_header_parser.h"
#include "mapi/protocol/reply/reply_tables_testing.h"
#include "mapi/protocol/session/imap_stub.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/table/table_data.h"

namespace sorvan::testing {

// The command every scripted exchange answers.
inline constexpr char kFetchCommand[] = "UID FETCH 1:* (UID FLAGS BODYSTRUCTURE BODY.PEEK[HEADER])";

// A recipient table as the back end makes one: table data keyed by PR_ROWID.
inline ITableData* NewRecipientTable() {
    ITableData* table = NewTableKeyedBy(PR_ROWID);
    EXPECT_NE(table, nullptr);
    return table;
}

// The rows of a table in table-data order, each as its values; the caller frees nothing.
struct TableRows {
    explicit TableRows(ITableData* table) {
        for (ULONG i = 0; table != nullptr; ++i) {
            SRow* row = nullptr;
            if (FAILED(table->HrEnumRow(i, &row)) || row == nullptr) {
                break;
            }
            rows.push_back(row);
        }
    }
    ~TableRows() {
        for (SRow* row : rows) {
            MAPIFreeBuffer(row);
        }
    }
    // The value of `tag` in row `index`, or null.
    const SPropValue* Value(std::size_t index, ULONG tag) const {
        const SRow* row = rows.at(index);
        for (ULONG i = 0; i < row->cValues; ++i) {
            if (row->lpProps[i].ulPropTag == tag) {
                return &row->lpProps[i];
            }
        }
        return nullptr;
    }
    std::vector<SRow*> rows;
};

// Named properties numbered from 0x8000 in the order asked; a name listed in `refused` fails.
class TestNames : public NamedPropLookup {
public:
    HRESULT GetPropId(const GUID& set, const WCHAR* name, bool create, std::uint16_t* id) override {
        const std::u16string key(reinterpret_cast<const char16_t*>(name));
        if (refused.count(key) != 0 || !create) {
            return MAPI_E_NOT_FOUND;
        }
        auto [it, added] = ids.emplace(key, static_cast<std::uint16_t>(0x8000 + ids.size()));
        *id = it->second;
        return S_OK;
    }
    std::map<std::u16string, std::uint16_t> ids;
    std::set<std::u16string> refused;
};

// One message as the callback saw it.
struct RecordedMessage {
    std::unique_ptr<PropValueList> list = std::make_unique<PropValueList>();
    std::unique_ptr<BodyStructurePart> root = std::make_unique<BodyStructurePart>();
    ITableData* recipients = nullptr;
    std::uint32_t uid = CFetchHeaderParser::kNoUid;
    bool ended = false;
    bool unmodified = false;
};

class RecordingCallback : public CFetchHeaderParserCallback {
public:
    ~RecordingCallback() override {
        for (auto& message : messages) {
            if (message->recipients != nullptr) {
                message->recipients->Release();
            }
        }
    }
    void BeginMessage(FetchMessageObjects* objects) override {
        messages.push_back(std::make_unique<RecordedMessage>());
        objects->flagsBase = 0x80000000u;
        objects->list = messages.back()->list.get();
        objects->root = messages.back()->root.get();
        objects->folders = &folders;
        objects->names = &names;
    }
    void SetUid(std::uint32_t uid, ITableData** table) override {
        RecordedMessage& message = *messages.back();
        message.uid = uid;
        if (message.recipients == nullptr) {
            message.recipients = NewRecipientTable();
        }
        *table = message.recipients;
    }
    void EndMessage(std::uint32_t uid, bool unmodified) override {
        RecordedMessage& message = *messages.back();
        EXPECT_EQ(uid, message.uid);
        message.ended = true;
        message.unmodified = unmodified;
    }
    std::vector<std::uint32_t> EndedUids() const {
        std::vector<std::uint32_t> uids;
        for (const auto& message : messages) {
            if (message->ended) {
                uids.push_back(message->uid);
            }
        }
        return uids;
    }
    // The ended message with this UID.
    RecordedMessage* Ended(std::uint32_t uid) {
        for (auto& message : messages) {
            if (message->ended && message->uid == uid) {
                return message.get();
            }
        }
        return nullptr;
    }

    FolderNameMap folders;
    TestNames names;
    std::vector<std::unique_ptr<RecordedMessage>> messages;
};

// The value of `tag` in `list`, or null.
inline const SPropValue* Prop(PropValueList& list, ULONG tag) {
    const SPropValue* value = nullptr;
    if (list.Lookup(tag, &value) != 0 || value == nullptr || value->ulPropTag != tag) {
        return nullptr;
    }
    return value;
}
inline std::u16string Text(PropValueList& list, ULONG tag) {
    const SPropValue* value = Prop(list, tag);
    return value != nullptr ? std::u16string(reinterpret_cast<const char16_t*>(value->Value.lpszW))
                            : u"<none>";
}
inline LONG Long(PropValueList& list, ULONG tag, LONG none = -12345) {
    const SPropValue* value = Prop(list, tag);
    return value != nullptr ? value->Value.l : none;
}

// Connects a session (no logon) to the scripted server and sends the FETCH command (or `command`).
inline void ConnectAndSend(CImapStub& stub, std::uint16_t port, std::string_view command = kFetchCommand) {
    ASSERT_EQ(stub.ConnectToServer(u"127.0.0.1", port, 0), S_OK);
    ASSERT_EQ(stub.SendCommand(std::string(stub.NextTag(1)) + " " + std::string(command) + "\r\n", false), S_OK);
}

// A script answering the FETCH command (or `command`) on one connection per reply; `cut` replies end with the
// server closing the connection, the others wait for the client to close it.
struct ScriptedReply {
    std::string reply;
    bool cut = false;
};
inline Script RepliesScript(const std::vector<ScriptedReply>& replies, std::string_view command = kFetchCommand) {
    Script script;
    // The client reads each reply whole before it closes, which for the long address lists and
    // header blocks of these tests took over the default 10 s under the sanitizers on a loaded
    // machine: the bounds only keep a hung client from waiting for ever.
    script.IdleTimeout(60).MaxTime(600);
    for (std::size_t i = 0; i < replies.size(); ++i) {
        if (i > 0) {
            script.NextConnection();
        }
        script.Cmd(command).Send(replies[i].reply);
        if (replies[i].cut) {
            script.Close();
        } else {
            script.ExpectClose();
        }
    }
    return script;
}

// Each reply on a connection of its own (the script of RepliesScript), read in callback mode;
// `check(index, result, callback, stub)` sees each run before its session is closed.
template <typename Check>
void ForEachCallbackRun(const std::vector<ScriptedReply>& replies, Check&& check) {
    ScriptedServer server;
    ASSERT_TRUE(server.Start(RepliesScript(replies)));
    for (std::size_t i = 0; i < replies.size(); ++i) {
        CImapStub stub(nullptr);
        ConnectAndSend(stub, server.Port());
        auto callback = std::make_unique<RecordingCallback>();
        HRESULT result;
        {
            CFetchHeaderParser parser(stub.CurrentStream(), stub.Tag(), nullptr, nullptr, &stub);
            result = parser.ParseWithCallback(callback.get());
        }
        check(i, result, std::move(callback), stub);
        stub.Disconnect();
    }
    EXPECT_EQ(server.Wait(), ScriptedServer::kPassed) << server.Errors();
}

// A header literal item of `header`.
inline std::string HeaderItem(const std::string& header) {
    return "BODY[HEADER] {" + std::to_string(header.size()) + "}\r\n" + header;
}

}  // namespace sorvan::testing
