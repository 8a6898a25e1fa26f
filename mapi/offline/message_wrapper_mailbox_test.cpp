// The message wrapper over a real local store paired with the real server store of a logon as
// alice against the mailbox test server, with the local store's PR_MESSAGE_FLAGS rule on and off:
// a client's script saved online (the synchroniser told of the new message in its folder, the
// file holding content and records from one commit), and new messages in a folder bob shares with
// alice sent on bob's behalf: the owner's name at the sender's domain, the name alone for a sender
// without one, nothing changed for another address type, and the save refused offline.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mapi/offline/folder_wrapper.h"
#include "mapi/offline/message_wrapper.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/offline/testing/client_script.h"
#include "mapi/offline/testing/local_store_reader.h"
#include "mapi/offline/testing/logon_outputs.h"
#include "mapi/offline/testing/mailbox_store_logons.h"
#include "mapi/protocol/runtime/msg_store_sync.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/testing/recording_sync.h"
#include "mapi/values/mapi_folder_ptr.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/testing/source_paths.h"
#include "platform/win32/testing/temp_directory.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using Method = testing::RecordingSync::Method;

// The fixture opens the local store and its wrapper together and gives them a recording
// synchroniser. Folders are made directly in the local store and then opened by ID through the
// wrapper, so that messages are created and saved by way of the wrapper. The test reads the
// outcome from the recorded calls, from the file and from the properties of the message. The whole
// test runs once for each value of the flags option.
constexpr ULONG kBob = 102;

using testing::BinaryOf;

using testing::TextOf;

// The value only points at the text, so the text must outlive its use; here the texts come from
// string literals.
SPropValue Text(ULONG tag, const char* text) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.lpszA = const_cast<char*>(text);
    return v;
}

class MessageWrapperMailboxTest : public testing::MailboxStoreLogonSuite<MessageWrapperMailboxTest>,
                                  public ::testing::WithParamInterface<bool> {
protected:
    // A fatal failure inside a called function ends only that function, so SetUp asks after the
    // base's SetUp and after OpenCachedStores whether it may go on.
    void SetUp() override {
        MailboxStoreLogonSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // Each parameter value gets a profile name of its own, so the two runs do not share one.
        profile_ = GetParam() ? "cachedmessages1" : "cachedmessages0";
        mapi::localstore::LocalStoreOptions options;
        options.messageFlagsWritable = GetParam();
        path_ = directory_ / "local.db";
        OpenCachedStores(profile_, path_, options, sync_, stores_);
        if (HasFatalFailure()) {
            return;
        }
        // Opened for modification because MakeLocal creates its folders in it.
        ASSERT_EQ(localTop_.OpenIPMSubtree(stores_.local, MAPI_MODIFY), S_OK);
    }
    // Undoes SetUp in reverse: the folder goes before the store it came from, and the base comes
    // last. GoogleTest calls this also when SetUp returned early, so the stores may never have
    // been opened.
    void TearDown() override {
        (void)localTop_.Reset();
        CloseCachedStores(stores_);
        MailboxStoreLogonSuite::TearDown();
    }
    // A local folder below the top (paired with a server folder when one is given); its ID.
    std::vector<BYTE> MakeLocal(const char* name, const std::vector<BYTE>& serverId = {}) {
        // GoogleTest's ASSERT macros work only in functions returning void, so failures are
        // recorded with EXPECT and an empty ID tells the caller that no folder was made.
        LPMAPIFOLDER made = nullptr;
        EXPECT_EQ(localTop_.Get()->CreateFolder(FOLDER_GENERIC, const_cast<LPTSTR>(name), nullptr, nullptr, 0,
                                                &made),
                  S_OK);
        if (made == nullptr) {
            return {};
        }
        // The server folder's entry ID, stored on the local folder, is what pairs the two. Without
        // an ID the folder stays purely local, as "Notes" does.
        if (!serverId.empty()) {
            SPropValue value{};
            value.ulPropTag = PR_REMOTE_OBJECT_ENTRYID;
            value.Value.bin = {static_cast<ULONG>(serverId.size()), const_cast<BYTE*>(serverId.data())};
            EXPECT_EQ(made->SetProps(1, &value, nullptr), S_OK);
            EXPECT_EQ(made->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        }
        std::vector<BYTE> id = BinaryOf(made, PR_ENTRYID);
        made->Release();
        return id;
    }
    // The caller owns the returned folder and releases it. The pointer starts as null, and the
    // test checks it before use.
    LPMAPIFOLDER OpenWrapped(const std::vector<BYTE>& id) {
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        EXPECT_EQ(stores_.wrapper->OpenEntry(static_cast<ULONG>(id.size()),
                                             reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())),
                                             nullptr, MAPI_MODIFY, &type, &object),
                  S_OK);
        return static_cast<LPMAPIFOLDER>(object);
    }

    std::string profile_;
    CachedStores stores_;
    // The fixture keeps its own reference to the synchroniser it hands to the stores, in order to
    // read the recorded calls afterwards.
    std::shared_ptr<testing::RecordingSync> sync_ = std::make_shared<testing::RecordingSync>();
    win32::test::TemporaryDirectory directory_;
    std::string path_;
    MapiFolderPtr localTop_;
};

TEST_P(MessageWrapperMailboxTest, AScriptSavedOnlineAndSharedMessagesSentOnTheOwnersBehalf) {
    // The client's script in a folder made offline, the server connected.
    const std::vector<BYTE> notesId = MakeLocal("Notes");
    LPMAPIFOLDER notes = OpenWrapped(notesId);
    ASSERT_NE(notes, nullptr);
    const testing::ClientScript script{"Script", "plan.txt", "planned", "Text"};
    // The callback drops the calls recorded up to the moment the script invokes it, so calls[0]
    // below is the first one after that.
    const std::vector<BYTE> id = testing::RunClientScript(notes, script, [&] { sync_->Clear(); });
    notes->Release();
    ASSERT_FALSE(id.empty());
    const auto calls = sync_->Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].method, Method::kOfflineObjChanged);
    EXPECT_EQ(calls[0].kind, OfflineChange::kCreated);
    EXPECT_EQ(calls[0].entryId, id);
    EXPECT_EQ(calls[0].folderEntryId, notesId);
    testing::ExpectScriptInFile(path_, id, script);

    // bob's folder shared with alice, paired with a local folder.
    const std::string made = peer_->Control(R"({"op": "create_folder", "user": "bob", "path": "Shared"})");
    // The searched text is six characters long, so at + 6 is where the number begins, and stoul
    // stops at the first character that is not a digit: an answer containing "id": 57} gives 57.
    const std::size_t at = made.find("\"id\": ");
    ASSERT_NE(at, std::string::npos) << made;
    std::vector<BYTE> serverShared(kStoreEntryIdSize);
    MakeFolderEntryId(kBob, static_cast<ULONG>(std::stoul(made.substr(at + 6))), serverShared.data());
    const std::string granted = peer_->Control(
        R"({"op": "set_acl", "owner": "bob", "path": "Shared", "identifier": "alice", "rights": "lri"})");
    ASSERT_NE(granted.find("\"ok\": true"), std::string::npos) << granted;
    const std::vector<BYTE> sharedId = MakeLocal("Shared", serverShared);
    LPMAPIFOLDER shared = OpenWrapped(sharedId);
    ASSERT_NE(shared, nullptr);
    struct Case {
        const char* name;
        const char* type;
        const char* address;
        bool online;
        HRESULT result;
        const char* sentAs;  // null: unchanged
    } cases[] = {
        {"a sender at a domain", "SMTP", "ann@example.org", true, S_OK, "bob@example.org"},
        {"a sender without one", "SMTP", "ann", true, S_OK, "bob"},
        {"another address type", "EX", "ann@example.org", true, S_OK, nullptr},
        {"offline", "SMTP", "ann@example.org", false, MAPI_E_NO_ACCESS, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The wrapper counts as offline once the context has no server store, so the store is
        // taken out before the message is created.
        if (!c.online) {
            stores_.context->AttachStore(ProfileContext::kStoreSideServerStore, nullptr);
        }
        LPMESSAGE created = nullptr;
        ASSERT_EQ(shared->CreateMessage(nullptr, 0, &created), S_OK);
        SPropValue sender[2] = {Text(0x0064001E, c.type), Text(0x0065001E, c.address)};
        ASSERT_EQ(created->SetProps(2, sender, nullptr), S_OK);
        // Not fatal, so that after a wrong result the message is still released and the server
        // store put back.
        EXPECT_EQ(created->SaveChanges(KEEP_OPEN_READWRITE), c.result);
        // The same property identifier, 0x0065, as the address set above, read with a different
        // type.
        const std::string sentAs = TextOf(created, 0x0065001F);
        if (c.sentAs != nullptr) {
            EXPECT_EQ(sentAs, c.sentAs);
            EXPECT_FALSE(TextOf(created, 0x0042001F).empty());
            EXPECT_FALSE(BinaryOf(created, 0x00410102).empty());
            // Builds the expected key: the type, a colon and the address in capitals, followed by
            // a terminating zero byte. For bob that is SMTP:BOB and the zero, nine bytes.
            std::string key = std::string("SMTP:") + c.sentAs;
            for (char& ch : key) {
                // The cast to unsigned char is needed because toupper is undefined for negative
                // values, which a plain char may hold.
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            }
            const std::vector<BYTE> stored = BinaryOf(created, 0x003B0102);
            EXPECT_EQ(std::string(stored.begin(), stored.end()), key + std::string(1, '\0'));
        } else {
            // Covers the other address type, where the save succeeds, and the refused save, which
            // must leave the client's address alone too.
            EXPECT_EQ(sentAs, c.address) << "unchanged";
        }
        created->Release();
        // Puts the context back as SetUp left it, for the teardown and for any case added after
        // this one.
        if (!c.online) {
            stores_.context->AttachStore(ProfileContext::kStoreSideServerStore, stores_.server);
        }
    }
    shared->Release();
}

INSTANTIATE_TEST_SUITE_P(MessageFlagsRule, MessageWrapperMailboxTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // GoogleTest appends this to the test's name, so it must be unique
                             // and made of letters, digits and underscores only.
                             return info.param ? std::string("FlagsWritable") : std::string("FlagsKept");
                         });

}  // namespace
}  // namespace sorvan
