// Test support: the client's script the message wrapper suites run through a folder wrapper (on
// the local store alone and beside the mailbox test server): CreateMessage, SetProps,
// CreateAttach with the attachment's data written through a stream on it, the body written
// through a stream, SaveChanges; and what the file must hold afterwards, read by the independent
// reader (local_store_reader.h).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "mapi/offline/attach_wrapper.h"
#include "mapi/offline/message_wrapper.h"
#include "mapi/offline/property_wrappers.h"
#include "mapi/offline/testing/cached_wrapper_fixture.h"
#include "mapi/offline/testing/local_store_reader.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan::testing {

struct ClientScript {
    const char* subject;
    const char* attachName;
    std::string_view attachData;
    std::string_view body;
};

// Writes a stream opened on `object` whole and checks that it came wrapped for `owner` and `tag`
// (so that its writes join the owner's change record).
inline void WriteWrappedStream(LPMAPIPROP object, ULONG tag, GenericWrapper* owner, std::string_view text) {
    IStream* stream = nullptr;
    ASSERT_EQ(object->OpenProperty(tag, &IID_IStream, STGM_WRITE, MAPI_CREATE | MAPI_MODIFY,
                                   reinterpret_cast<LPUNKNOWN*>(&stream)),
              S_OK);
    const StreamWrapper* wrapped = test::WrapperOf<StreamWrapper>(stream);
    EXPECT_NE(wrapped, nullptr) << "the stream comes wrapped";
    if (wrapped != nullptr) {
        EXPECT_EQ(wrapped->Owner(), owner);
        EXPECT_EQ(wrapped->Tag(), tag);
    }
    ULONG written = 0;
    EXPECT_EQ(stream->Write(text.data(), static_cast<ULONG>(text.size()), &written), S_OK);
    EXPECT_EQ(stream->Commit(0), S_OK);
    stream->Release();
}

// Runs `script` in `folder` (a folder wrapper), the message marked unsent; `beforeSave` runs just
// before the message's SaveChanges. The saved message's entry ID (empty after a failure, which is
// a test failure).
inline std::vector<BYTE> RunClientScript(LPMAPIFOLDER folder, const ClientScript& script,
                                         const std::function<void()>& beforeSave) {
    LPMESSAGE message = nullptr;
    EXPECT_EQ(folder->CreateMessage(nullptr, 0, &message), S_OK);
    if (message == nullptr) {
        return {};
    }
    std::vector<BYTE> id;
    [&] {
        CMessageWrapper* wrapped = test::WrapperOf<CMessageWrapper>(message);
        ASSERT_NE(wrapped, nullptr);
        SPropValue values[2] = {};
        values[0].ulPropTag = PR_SUBJECT_A;
        values[0].Value.lpszA = const_cast<char*>(script.subject);
        values[1].ulPropTag = PR_MESSAGE_FLAGS;
        values[1].Value.l = MSGFLAG_UNSENT;
        ASSERT_EQ(message->SetProps(2, values, nullptr), S_OK);
        LPATTACH attach = nullptr;
        ULONG number = 0;
        ASSERT_EQ(message->CreateAttach(nullptr, 0, &number, &attach), S_OK);
        CAttachWrapper* attachWrapper = test::WrapperOf<CAttachWrapper>(attach);
        EXPECT_NE(attachWrapper, nullptr) << "the attachment comes wrapped";
        EXPECT_EQ(attachWrapper != nullptr ? attachWrapper->Parent() : nullptr, wrapped);
        SPropValue attachValues[2] = {};
        attachValues[0].ulPropTag = PR_ATTACH_METHOD;
        attachValues[0].Value.l = ATTACH_BY_VALUE;
        attachValues[1].ulPropTag = PR_ATTACH_LONG_FILENAME_A;
        attachValues[1].Value.lpszA = const_cast<char*>(script.attachName);
        EXPECT_EQ(attach->SetProps(2, attachValues, nullptr), S_OK);
        WriteWrappedStream(attach, PR_ATTACH_DATA_BIN, attachWrapper, script.attachData);
        EXPECT_EQ(attach->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        attach->Release();
        EXPECT_TRUE(wrapped->HasDirtyAttach()) << "the saved attachment marks its message";
        WriteWrappedStream(message, PR_BODY_A, wrapped, script.body);
        if (beforeSave) {
            beforeSave();
        }
        ASSERT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        id = BinaryOf(message, PR_ENTRYID);
    }();
    message->Release();
    return id;
}

// What the local store file at `path` holds for the message `id` the script saved: its content
// (subject, body, the attachment with its data) together with its records (the change record
// naming the subject and the body, the full-sync action of a new attachment, the attachment
// names, the wrapped flags), all from one commit (one journal row for the message: its creation).
inline void ExpectScriptInFile(const std::string& path, const std::vector<BYTE>& id,
                               const ClientScript& script) {
    std::uint32_t node = 0;
    ASSERT_GE(id.size(), 4u);
    std::memcpy(&node, id.data() + id.size() - 4, 4);
    const nlohmann::json dump = ReadLocalStoreFile("dump", path);
    ASSERT_TRUE(dump.is_object());
    const nlohmann::json& props = dump["nodes"][std::to_string(node)]["props"];
    ASSERT_TRUE(props.is_object()) << dump.dump();
    EXPECT_EQ(props.value("0037001E", ""), script.subject);
    EXPECT_EQ(props.value("1000001E", props.value("1000001F", "")), script.body);
    ASSERT_TRUE(props.contains("32EB1003")) << props.dump();
    const std::vector<long long> modified = props["32EB1003"].get<std::vector<long long>>();
    for (const ULONG tag : {PR_SUBJECT_A, PR_BODY_A}) {
        EXPECT_NE(std::find(modified.begin(), modified.end(), static_cast<long long>(tag)), modified.end())
            << std::hex << tag << " in the change record";
    }
    EXPECT_EQ(props.value("32E90003", -1), static_cast<int>(GenericWrapper::MESSAGE_FULL_SYNC))
        << "a new attachment";
    EXPECT_NE(props.value("32D7001F", "").find(script.attachName), std::string::npos);
    EXPECT_EQ(props.value("32D80003", -1) & 0xFF, MSGFLAG_UNSENT | MSGFLAG_HASATTACH);
    std::string data;
    for (const unsigned char c : script.attachData) {
        static const char kHex[] = "0123456789ABCDEF";
        data += kHex[c >> 4];
        data += kHex[c & 0x0F];
    }
    int attachments = 0;
    for (const auto& entry : dump["nodes"].items()) {
        const nlohmann::json& object = entry.value();
        if (object.value("kind", 0u) == MAPI_ATTACH && object.value("parent", 0u) == node) {
            ++attachments;
            EXPECT_EQ(object["props"].value("37010102", ""), data);
        }
    }
    EXPECT_EQ(attachments, 1);
    const nlohmann::json journal = ReadLocalStoreFile("journal", path);
    int rows = 0;
    for (const auto& row : journal) {
        if (row.value("node", 0u) == node) {
            ++rows;
            EXPECT_EQ(row.value("event", 0), 4) << "created";
        }
    }
    EXPECT_EQ(rows, 1) << journal.dump();
}

}  // namespace sorvan::testing
