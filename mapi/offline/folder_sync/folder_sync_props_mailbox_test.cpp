// The properties step of a folder pair against the mailbox test server and a local store file:
// the local folder's sync properties, the folder properties changed offline (uploaded, given back
// after a refused upload, copied whole either way, downloaded from a read-only server folder), the
// read-state changes made offline replayed in batches, and the folder's name (following the
// server's, kept while a rename made offline waits, renamed on both sides after a clash).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/base/testing/eventually.h"
#include "lib/base/testing/log_capture.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/testing/folder_census.h"
#include "mapi/offline/folder_sync/folder_sync_object.h"
#include "mapi/offline/folder_sync/generic_folder_wrapper.h"
#include "mapi/offline/sync/msg_store_sync_job.h"
#include "mapi/offline/sync/testing/faulty_objects.h"
#include "mapi/offline/testing/logon_outputs.h"
#include "mapi/offline/testing/mailbox_store_logons.h"
#include "mapi/protocol/runtime/generic_wrapper.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/protocol/runtime/testing/recording_sync.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/utf.h"

namespace sorvan {
namespace {

using mapi::localstore::test::EntryIdOf;
using mapi::localstore::test::Ref;
using Bytes = std::vector<BYTE>;

constexpr std::uint32_t kStartKey = 0x5EED0001;
constexpr ULONG kClearReadFlag = 0x4;  // SetReadFlags: mark unread

struct Releaser {
    void operator()(IUnknown* object) const {
        if (object != nullptr) {
            object->Release();
        }
    }
};
template <class T>
using Held = std::unique_ptr<T, Releaser>;
constexpr ULONG kComment = PR_COMMENT_W;

// A folder object whose download steps and properties step consult the test's profile.
class PropsFolder : public FolderSyncObject {
public:
    PropsFolder(const Bytes& local, const Bytes& remote, ProfileContext* context)
        : FolderSyncObject(static_cast<ULONG>(local.size()), local.data(), static_cast<ULONG>(remote.size()),
                           remote.data(), false, false),
          context_(context) {}

protected:
    ProfileContext* JobContext(MsgStoreSyncJob* /*job*/) override { return context_; }

private:
    ProfileContext* context_;
};

// A local folder that refuses the display names its sibling folders hold, as a store keeping names
// unique under a parent does (the local store file renames freely), and optionally every write of
// the list of read-state changes being sent.
class RefusingFolder final : public testing::FaultyFolder {
public:
    RefusingFolder(LPMAPIFOLDER inner, std::set<std::u16string> taken, bool refuseReadFlags)
        : FaultyFolder(inner, std::make_shared<testing::FaultPlan>()),
          taken_(std::move(taken)),
          refuseReadFlags_(refuseReadFlags) {}
    HRESULT SetProps(ULONG count, LPSPropValue values, LPSPropProblemArray* problems) override {
        for (ULONG i = 0; i < count; ++i) {
            if (values[i].ulPropTag == PR_DISPLAY_NAME_W &&
                taken_.count(reinterpret_cast<const char16_t*>(values[i].Value.lpszW)) != 0) {
                return MAPI_E_COLLISION;
            }
            if (values[i].ulPropTag == PR_FOLDER_LAST_READ_FLAGS && refuseReadFlags_) {
                return MAPI_E_DISK_ERROR;
            }
        }
        return inner_->SetProps(count, values, problems);
    }

private:
    std::set<std::u16string> taken_;
    bool refuseReadFlags_;
};

std::u16string Wide(const std::string& text) {
    return win32::Utf8ToUtf16(text);
}

SPropValue Binary(ULONG tag, const Bytes& bytes) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.bin = {static_cast<ULONG>(bytes.size()), const_cast<BYTE*>(bytes.data())};
    return value;
}

SPropValue Text(ULONG tag, const std::u16string& text) {
    SPropValue value{};
    value.ulPropTag = tag;
    value.Value.lpszW = const_cast<LPWSTR>(reinterpret_cast<const WCHAR*>(text.c_str()));
    return value;
}

std::optional<std::u16string> TextOf(IMAPIProp* object, ULONG tag) {
    LPSPropValue value = nullptr;
    std::optional<std::u16string> text;
    if (HrGetOneProp(object, tag, &value) == S_OK && value != nullptr) {
        text = reinterpret_cast<const char16_t*>(value->Value.lpszW);
    }
    MAPIFreeBuffer(value);
    return text;
}

std::optional<Bytes> BinaryOf(IMAPIProp* object, ULONG tag) {
    LPSPropValue value = nullptr;
    std::optional<Bytes> bytes;
    if (HrGetOneProp(object, tag, &value) == S_OK && value != nullptr) {
        bytes = Bytes(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
    }
    MAPIFreeBuffer(value);
    return bytes;
}

std::optional<ULONG> LongOf(IMAPIProp* object, ULONG tag) {
    LPSPropValue value = nullptr;
    std::optional<ULONG> number;
    if (HrGetOneProp(object, tag, &value) == S_OK && value != nullptr) {
        number = value->Value.ul;
    }
    MAPIFreeBuffer(value);
    return number;
}

std::optional<bool> BoolOf(IMAPIProp* object, ULONG tag) {
    LPSPropValue value = nullptr;
    std::optional<bool> flag;
    if (HrGetOneProp(object, tag, &value) == S_OK && value != nullptr) {
        flag = value->Value.b != 0;
    }
    MAPIFreeBuffer(value);
    return flag;
}

bool Has(IMAPIProp* object, ULONG tag) {
    LPSPropValue value = nullptr;
    const bool has = HrGetOneProp(object, tag, &value) == S_OK;
    MAPIFreeBuffer(value);
    return has;
}

// One record of the folder's list of read-state changes: flags, count, idSize, the IDs.
Bytes ReadFlagRecordOf(ULONG flags, const std::vector<Bytes>& ids) {
    Bytes record;
    const auto word = [&record](ULONG value) {
        for (int i = 0; i < 4; ++i) {
            record.push_back(static_cast<BYTE>(value >> (8 * i)));
        }
    };
    word(flags);
    word(static_cast<ULONG>(ids.size()));
    word(ids.empty() ? 0 : static_cast<ULONG>(ids[0].size()));
    for (const Bytes& id : ids) {
        record.insert(record.end(), id.begin(), id.end());
    }
    return record;
}

class FolderSyncPropsMailboxTest : public testing::MailboxStoreLogonSuite<FolderSyncPropsMailboxTest> {
protected:
    void SetUp() override {
        MailboxStoreLogonSuite::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        Logon(logon_, "props");
        ASSERT_EQ(logon_.hr, S_OK);
        context_ = ProfileContext::FindOrCreate(this, "props");
        ASSERT_NE(context_, nullptr);
        sync_->sessionKey = kStartKey;
        context_->SetSynchroniser(sync_);
        server_ = static_cast<CMsgStore*>(context_->GetRemoteBackEnd(false));
        ASSERT_NE(server_, nullptr);
        user_ = context_->Identifier(ProfileId::kUser);
        ASSERT_EQ(mapi::localstore::OpenLocalStore(dir_ / "props.store", {}, &local_), S_OK);
        context_->AttachStore(ProfileContext::kOfflineStore, local_.get());
        context_->SetHasOfflineStore(true);
        ASSERT_EQ(mapi::localstore::test::OpenSubtree(local_.get(), &top_), S_OK);
        job_ = std::make_unique<MsgStoreSyncJob>(nullptr, nullptr, nullptr, local_.get(), server_);
        engine_ = std::make_unique<SyncEngine>(job_.get());
    }
    void TearDown() override {
        engine_.reset();
        job_.reset();
        top_.Reset();
        if (context_ != nullptr) {
            context_->AttachStore(ProfileContext::kOfflineStore, nullptr);
            context_->SetSynchroniser(nullptr);
        }
        local_.Reset();
        if (server_ != nullptr) {
            server_->Release();
        }
        logon_.Release();
        MailboxStoreLogonSuite::TearDown();
    }

    std::string Control(const std::string& request) {
        const std::string answer = peer_->Control(request);
        EXPECT_NE(answer.find("\"ok\": true"), std::string::npos) << request << " -> " << answer;
        return answer;
    }
    // A folder of alice's made on the server by another client: its server entry ID.
    Bytes ServerFolder(const std::string& path, ULONG owner = 0, const std::string& user = "alice") {
        const std::string answer =
            Control(R"({"op": "create_folder", "user": ")" + user + R"(", "path": ")" + path + R"("})");
        const std::size_t at = answer.find("\"id\": ");
        EXPECT_NE(at, std::string::npos) << answer;
        if (at == std::string::npos) {
            return {};
        }
        const StoreEntryId id = server_->MakeFolderEntryId(
            owner != 0 ? owner : user_, static_cast<ULONG>(std::stoul(answer.substr(at + 6))));
        return Bytes(reinterpret_cast<const BYTE*>(&id), reinterpret_cast<const BYTE*>(&id) + sizeof id);
    }
    Bytes LocalFolder(const std::string& name) {
        Ref<IMAPIFolder> made;
        EXPECT_EQ(
            top_->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>(name.c_str()), nullptr, nullptr, 0, &made),
            S_OK);
        return made ? EntryIdOf(made.get()) : Bytes{};
    }
    template <class T>
    Held<T> Open(IMsgStore* store, const Bytes& id, ULONG flags = MAPI_MODIFY) {
        LPUNKNOWN object = nullptr;
        ULONG type = 0;
        EXPECT_EQ(store->OpenEntry(static_cast<ULONG>(id.size()),
                                   reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), nullptr, flags,
                                   &type, &object),
                  S_OK);
        return Held<T>(static_cast<T*>(object));
    }
    Held<IMAPIFolder> Local(const Bytes& id) { return Open<IMAPIFolder>(local_.get(), id); }
    Held<IMAPIFolder> Server(const Bytes& id) { return Open<IMAPIFolder>(server_, id, MAPI_BEST_ACCESS); }

    std::unique_ptr<PropsFolder> Pair(const Bytes& local, const Bytes& remote) {
        return std::make_unique<PropsFolder>(local, remote, context_);
    }
    // A pair past its first full property sync whose contents were scanned: the offline changes
    // are synchronised, and no scan starts.
    std::unique_ptr<PropsFolder> OfflinePair(const Bytes& local, const Bytes& remote) {
        std::unique_ptr<PropsFolder> folder = Pair(local, remote);
        folder->firstPropertySync = false;
        folder->syncType = kFolderSyncInitialUpdate;
        return folder;
    }
    int Run(PropsFolder& folder) { return folder.SyncProps(engine_.get(), nullptr, nullptr); }

    // What the client's folder wrapper records of an offline change of the folder, saved.
    void RecordOffline(const Bytes& localId, std::vector<ULONG> tags, ULONG actions = 0) {
        Held<IMAPIFolder> folder = Local(localId);
        GenericFolderWrapper wrapper(folder.get(), localId);
        if (!tags.empty()) {
            wrapper.AddModifiedPropTags(static_cast<ULONG>(tags.size()), tags.data());
        }
        if (actions != 0) {
            wrapper.AddOfflineActions(actions);
        }
    }
    std::vector<ULONG> RecordedTags(const Bytes& localId) {
        Held<IMAPIFolder> folder = Local(localId);
        LPSPropValue value = nullptr;
        std::vector<ULONG> tags;
        if (HrGetOneProp(folder.get(), PR_OFFLINE_MODIFIED_PROPERTIES, &value) == S_OK) {
            tags.assign(value->Value.MVl.lpl, value->Value.MVl.lpl + value->Value.MVl.cValues);
        }
        MAPIFreeBuffer(value);
        return tags;
    }
    void SetText(IMAPIProp* object, ULONG tag, const std::string& text) {
        const std::u16string wide = Wide(text);
        SPropValue value = Text(tag, wide);
        ASSERT_EQ(HrSetOneProp(object, &value), S_OK);
        ASSERT_EQ(object->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    }

    mapi::localstore::test::MemoryFolder dir_;
    testing::LogonOutputs logon_;
    ProfileContext* context_ = nullptr;
    std::shared_ptr<testing::RecordingSync> sync_ = std::make_shared<testing::RecordingSync>();
    CMsgStore* server_ = nullptr;
    ULONG user_ = 0;
    Ref<IMsgStore> local_;
    Ref<IMAPIFolder> top_;
    std::unique_ptr<MsgStoreSyncJob> job_;
    std::unique_ptr<SyncEngine> engine_;
};

// The local folder's sync properties: written (all five, in the pair's values) when one is missing
// or differs, nothing written when all four match; a folder paired with another server folder, or
// under another server parent, also loses its content sync key, which the other differences keep.
TEST_F(FolderSyncPropsMailboxTest, SyncPropertiesAreRefreshedOncePerStart) {
    const Bytes remoteId = ServerFolder("Keys");
    const Bytes localId = LocalFolder("Keys");
    Held<IMAPIFolder> server = Server(remoteId);
    const std::optional<Bytes> parent = BinaryOf(server.get(), PR_PARENT_ENTRYID);
    const std::optional<ULONG> access = LongOf(server.get(), PR_ACCESS);
    ASSERT_TRUE(parent.has_value() && access.has_value());
    Bytes other = remoteId;
    other.back() ^= 0x5A;

    enum class Change { kMissing, kOtherFolder, kOtherParent, kEarlierStart, kOtherAccess, kNone };
    const struct {
        const char* name;
        Change change;
        bool written;
        bool keyKept;
    } cases[] = {
        {"missing", Change::kMissing, true, false},
        {"another server folder", Change::kOtherFolder, true, false},
        {"another server parent", Change::kOtherParent, true, false},
        {"an earlier start of the synchroniser", Change::kEarlierStart, true, true},
        {"other access rights", Change::kOtherAccess, true, true},
        {"all equal", Change::kNone, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Held<IMAPIFolder> local = Local(localId);
            SPropValue values[6] = {
                Binary(PR_REMOTE_OBJECT_ENTRYID, c.change == Change::kOtherFolder ? other : remoteId),
                Binary(PR_REMOTE_PARENT_ENTRYID, c.change == Change::kOtherParent ? other : *parent),
                {},
                {},
                {},
                {}};
            values[2].ulPropTag = PR_REMOTE_OBJECT_ACCESS;
            values[2].Value.ul = c.change == Change::kOtherAccess ? *access ^ 0x2 : *access;
            values[3].ulPropTag = PR_PROP_SYNC_KEY;
            values[3].Value.ul = c.change == Change::kEarlierStart ? kStartKey - 1 : kStartKey;
            values[4].ulPropTag = PR_FOLDER_SYNC_KEY;
            values[4].Value.li.QuadPart = 1234;
            values[5].ulPropTag = PR_OWNED_REMOTE_OBJECT;
            values[5].Value.b = FALSE;
            ASSERT_EQ(local->SetProps(6, values, nullptr), S_OK);
            if (c.change == Change::kMissing) {
                SizedSPropTagArray<1> accessTag = {1, {PR_REMOTE_OBJECT_ACCESS}};
                ASSERT_EQ(local->DeleteProps(accessTag.AsTagArray(), nullptr), S_OK);
            }
            ASSERT_EQ(local->SaveChanges(0), S_OK);
        }
        const std::unique_ptr<PropsFolder> folder = Pair(localId, remoteId);
        folder->syncType = kFolderSyncInitialUpdate;
        testing::ScopedLogCapture capture;
        EXPECT_EQ(Run(*folder), kSyncFinished);
        EXPECT_TRUE(folder->contentCountRequested);
        EXPECT_EQ(capture.Contains("local folder sync properties updated"), c.written);

        Held<IMAPIFolder> local = Local(localId);
        EXPECT_EQ(BinaryOf(local.get(), PR_REMOTE_OBJECT_ENTRYID), remoteId);
        EXPECT_EQ(BinaryOf(local.get(), PR_REMOTE_PARENT_ENTRYID), parent);
        EXPECT_EQ(LongOf(local.get(), PR_REMOTE_OBJECT_ACCESS), access);
        EXPECT_EQ(LongOf(local.get(), PR_PROP_SYNC_KEY), kStartKey);
        // Written with the others: the server folder is alice's own.
        EXPECT_EQ(BoolOf(local.get(), PR_OWNED_REMOTE_OBJECT), c.written);
        EXPECT_EQ(Has(local.get(), PR_FOLDER_SYNC_KEY), c.keyKept);
    }

    // A server folder whose properties cannot be read: nothing is written, the step fails.
    {
        const std::unique_ptr<PropsFolder> folder = Pair(localId, remoteId);
        ASSERT_EQ(folder->Init(job_.get()), 0);
        auto plan = std::make_shared<testing::FaultPlan>();
        plan->FailCall("IMAPIFolder::GetProps", 1, MAPI_E_NETWORK_ERROR);
        folder->remoteFolder = testing::DecorateFolder(folder->remoteFolder, plan);  // takes the reference
        testing::ScopedLogCapture capture;
        EXPECT_EQ(Run(*folder), kSyncError);
        EXPECT_TRUE(capture.Contains("unable to get remote folder sync properties"));
        EXPECT_EQ(folder->localFolder, nullptr);  // closed
    }
}

// The folder properties changed offline, once the first full property sync was asked for: the
// recorded tags go up and the records are emptied; a refused upload gives them back (kSyncError)
// and a rename among them stays local until it goes up; a whole-folder copy goes up (0x40) or
// comes down over the local values (0x80); a read-only server folder's values come down over the
// offline changes, which are dropped.
TEST_F(FolderSyncPropsMailboxTest, OfflineFolderChanges) {
    const Bytes remoteId = ServerFolder("Offline");
    const Bytes localId = LocalFolder("Offline");

    // The recorded tags go up; the records are emptied.
    {
        SetText(Local(localId).get(), kComment, "written offline");
        RecordOffline(localId, {kComment});
        const std::unique_ptr<PropsFolder> folder = OfflinePair(localId, remoteId);
        EXPECT_EQ(Run(*folder), kSyncFinished);
        EXPECT_EQ(TextOf(Server(remoteId).get(), kComment), u"written offline");
        EXPECT_TRUE(RecordedTags(localId).empty());
    }

    // A rename and a comment made offline, the server refusing both: the records come back, and
    // the name the server still has does not overwrite the local one. Once the server takes them
    // both go up.
    {
        Held<IMAPIFolder> local = Local(localId);
        SetText(local.get(), kComment, "second edit");
        SetText(local.get(), PR_DISPLAY_NAME_W, "Renamed offline");
        local.reset();
        RecordOffline(localId, {kComment, PR_DISPLAY_NAME_W});
        for (const char* command : {"VYNSETFLD", "VYNRENAME"}) {
            Control(std::string(
                        R"({"op": "fault", "user": "alice", "kind": "refuse", "count": -1, "command": ")") +
                    command + "\"}");
        }
        const std::unique_ptr<PropsFolder> folder = OfflinePair(localId, remoteId);
        testing::ScopedLogCapture capture;
        EXPECT_EQ(Run(*folder), kSyncError);
        Control(R"({"op": "clear_faults"})");
        EXPECT_TRUE(capture.Contains("unable to upload folder 2 modified properties and name"));
        const std::vector<ULONG> kept = RecordedTags(localId);
        EXPECT_EQ(std::set<ULONG>(kept.begin(), kept.end()), (std::set<ULONG>{kComment, PR_DISPLAY_NAME_W}));
        EXPECT_EQ(TextOf(Local(localId).get(), PR_DISPLAY_NAME_W), u"Renamed offline");
        EXPECT_EQ(TextOf(Server(remoteId).get(), PR_DISPLAY_NAME_W), u"Offline");

        EXPECT_EQ(Run(*folder), kSyncFinished);
        EXPECT_TRUE(RecordedTags(localId).empty());
        EXPECT_EQ(TextOf(Server(remoteId).get(), PR_DISPLAY_NAME_W), u"Renamed offline");
        EXPECT_EQ(TextOf(Server(remoteId).get(), kComment), u"second edit");
        EXPECT_EQ(TextOf(Local(localId).get(), PR_DISPLAY_NAME_W), u"Renamed offline");
    }

    // The rename's command cut by a lost connection: its request dropped half way (the server
    // never ran it: the records come back and the next run renames), or its reply lost after the
    // server ran it (recognised as done). Either way the offline name ends on both sides.
    const struct {
        const char* kind;
        int firstRun;
    } cuts[] = {
        {R"("drop_request", "after_bytes": 30)", kSyncError},
        {R"("drop", "after_bytes": 100000)", kSyncFinished},
    };
    for (const auto& c : cuts) {
        SCOPED_TRACE(c.kind);
        const std::string name = std::string("Cut ") + (c.firstRun == kSyncError ? "request" : "reply");
        SetText(Local(localId).get(), PR_DISPLAY_NAME_W, name);
        RecordOffline(localId, {PR_DISPLAY_NAME_W});
        ASSERT_NE(Control(std::string(R"({"op": "fault", "user": "alice", "kind": )") + c.kind +
                          R"(, "command": "VYNRENAME"})")
                      .find("\"ok\": true"),
                  std::string::npos);
        const std::unique_ptr<PropsFolder> folder = OfflinePair(localId, remoteId);
        EXPECT_EQ(Run(*folder), c.firstRun);
        Control(R"({"op": "clear_faults"})");
        EXPECT_EQ(TextOf(Local(localId).get(), PR_DISPLAY_NAME_W), Wide(name));
        EXPECT_EQ(RecordedTags(localId).empty(), c.firstRun == kSyncFinished);
        EXPECT_EQ(Run(*folder), kSyncFinished);
        EXPECT_TRUE(RecordedTags(localId).empty());
        EXPECT_EQ(TextOf(Server(remoteId).get(), PR_DISPLAY_NAME_W), Wide(name));
        EXPECT_EQ(TextOf(Local(localId).get(), PR_DISPLAY_NAME_W), Wide(name));
    }

    // Whole-folder copies: up with 0x40 (the rename made offline with it), down with 0x80.
    const struct {
        const char* name;
        ULONG action;
        const char* expected;
    } whole[] = {
        {"whole folder up", GenericWrapper::FOLDER_FULL_SYNC_UPLOAD, "local value"},
        {"whole folder down", GenericWrapper::FOLDER_FULL_SYNC_DOWNLOAD, "server value"},
    };
    for (const auto& c : whole) {
        SCOPED_TRACE(c.name);
        SetText(Server(remoteId).get(), kComment, "server value");
        Held<IMAPIFolder> local = Local(localId);
        SetText(local.get(), kComment, "local value");
        SetText(local.get(), PR_DISPLAY_NAME_W, std::string("Whole ") + c.name);
        local.reset();
        RecordOffline(localId, {PR_DISPLAY_NAME_W}, c.action);
        const std::unique_ptr<PropsFolder> folder = OfflinePair(localId, remoteId);
        EXPECT_EQ(Run(*folder), kSyncFinished);
        EXPECT_EQ(TextOf(Server(remoteId).get(), kComment), Wide(c.expected));
        EXPECT_EQ(TextOf(Local(localId).get(), kComment), Wide(c.expected));
        EXPECT_TRUE(RecordedTags(localId).empty());
        // Up, the name goes with the copy; down, the server's name comes by the name step.
        const std::u16string name = TextOf(Server(remoteId).get(), PR_DISPLAY_NAME_W).value_or(u"");
        EXPECT_EQ(TextOf(Local(localId).get(), PR_DISPLAY_NAME_W), name);
        EXPECT_EQ(name == Wide(std::string("Whole ") + c.name),
                  c.action == GenericWrapper::FOLDER_FULL_SYNC_UPLOAD);
    }

    // bob's folder, which alice may only read: the offline change is overwritten by the server's
    // value and dropped.
    {
        Control(R"({"op": "set_user_id", "user": "bob", "id": 7101})");
        const Bytes sharedId = ServerFolder("Readable", 7101, "bob");
        Control(
            R"({"op": "set_acl", "owner": "bob", "path": "Readable", "identifier": "alice", "rights": "lrswipkxtea"})");
        SetText(Server(sharedId).get(), kComment, "bob's comment");
        Control(
            R"({"op": "set_acl", "owner": "bob", "path": "Readable", "identifier": "alice", "rights": "lr"})");
        const Bytes readableId = LocalFolder("Readable");
        SetText(Local(readableId).get(), kComment, "alice's offline comment");
        RecordOffline(readableId, {kComment});
        const std::unique_ptr<PropsFolder> folder = OfflinePair(readableId, sharedId);
        testing::ScopedLogCapture capture;
        EXPECT_EQ(Run(*folder), kSyncFinished);
        EXPECT_TRUE(folder->remoteReadOnly);
        EXPECT_TRUE(capture.Contains("folder 1 modified properties and name downloaded"));
        EXPECT_EQ(TextOf(Local(readableId).get(), kComment), u"bob's comment");
        EXPECT_EQ(TextOf(Server(sharedId).get(), kComment), u"bob's comment");
        EXPECT_TRUE(RecordedTags(readableId).empty());
        EXPECT_EQ(BoolOf(Local(readableId).get(), PR_OWNED_REMOTE_OBJECT), false);
    }
}

// The read-state changes made offline: moved from the pending list to the one being sent, sent in
// one SetReadFlags call per run of equal flags, the list dropped once every call succeeded; a
// refused call keeps the whole list for the next run; a record the reader refuses is skipped; a
// pending list that cannot be moved stays pending.
TEST_F(FolderSyncPropsMailboxTest, ReadFlagsReplayedInBatches) {
    const Bytes remoteId = ServerFolder("Reading");
    const Bytes localId = LocalFolder("Reading");
    for (int i = 0; i < 6; ++i) {
        Control(R"({"op": "deliver", "user": "alice", "folder": "Reading", "filters": false, )" +
                std::string(i == 3 ? R"("flags": ["\\Seen"], )" : "") + R"("mime": "Subject: r)" +
                std::to_string(i) + R"(\r\n\r\nx\r\n"})");
    }
    // The server's messages in the order of their subjects, each with a local copy.
    std::vector<Bytes> remote(6);
    std::vector<Bytes> local(6);
    ASSERT_TRUE(testing::Eventually([&] {
        Held<IMAPIFolder> folder = Server(remoteId);
        Ref<IMAPITable> table;
        if (folder->GetContentsTable(0, &table) != S_OK) {
            return false;
        }
        SizedSPropTagArray<2> columns = {2, {PR_ENTRYID, PR_SUBJECT_W}};
        LPSRowSet rows = nullptr;
        int found = 0;
        if (table->SetColumns(columns.AsTagArray(), 0) == S_OK && table->QueryRows(100, 0, &rows) == S_OK) {
            for (ULONG r = 0; r < rows->cRows; ++r) {
                const SPropValue* row = rows->aRow[r].lpProps;
                if (PROP_TYPE(row[1].ulPropTag) == PT_UNICODE && row[1].Value.lpszW[0] == u'r') {
                    const int n = row[1].Value.lpszW[1] - u'0';
                    if (n >= 0 && n < 6) {
                        remote[n].assign(row[0].Value.bin.lpb, row[0].Value.bin.lpb + row[0].Value.bin.cb);
                        ++found;
                    }
                }
            }
        }
        FreeProws(rows);
        return found == 6;
    }));
    {
        Held<IMAPIFolder> folder = Local(localId);
        for (int i = 0; i < 6; ++i) {
            Ref<IMessage> copy;
            ASSERT_EQ(folder->CreateMessage(nullptr, 0, &copy), S_OK);
            SPropValue values[2] = {Binary(PR_REMOTE_OBJECT_ENTRYID, remote[i]),
                                    Binary(PR_REMOTE_PARENT_ENTRYID, remoteId)};
            ASSERT_EQ(copy->SetProps(2, values, nullptr), S_OK);
            ASSERT_EQ(copy->SaveChanges(0), S_OK);
            local[i] = EntryIdOf(copy.get());
        }
    }
    // The server's own record of the read state (the messages in the order they were delivered).
    const auto isRead = [&](int i) {
        const std::vector<testing::CensusRow> rows =
            testing::FolderCensus(SORVAN_PYTHON3, SORVAN_SAVE_PEER, peer_->Directory(), "alice", "Reading");
        return static_cast<std::size_t>(i) < rows.size() && rows[i].flags.find("\\Seen") != std::string::npos;
    };
    const auto pend = [&](const std::vector<Bytes>& records) {
        Held<IMAPIFolder> folder = Local(localId);
        std::vector<SBinary> bins;
        for (const Bytes& record : records) {
            bins.push_back({static_cast<ULONG>(record.size()), const_cast<BYTE*>(record.data())});
        }
        SPropValue value{};
        value.ulPropTag = PR_FOLDER_PENDING_LAST_READ_FLAGS;
        value.Value.MVbin = {static_cast<ULONG>(bins.size()), bins.data()};
        ASSERT_EQ(HrSetOneProp(folder.get(), &value), S_OK);
        ASSERT_EQ(folder->SaveChanges(0), S_OK);
    };
    const auto stores = [] { return CommandLogCount("UID STORE"); };
    Bytes truncated = ReadFlagRecordOf(kClearReadFlag, {Bytes(36, 1), Bytes(36, 1)});
    truncated.resize(80);  // count 2 of 36 bytes: 84 needed

    const std::unique_ptr<PropsFolder> folder = Pair(localId, remoteId);
    folder->firstPropertySync = false;

    // Never scanned: the step scans the folder for its map first. Two records of flags 0 and one
    // clearing the read flag: two calls.
    {
        pend({ReadFlagRecordOf(0, {local[0], local[1]}), ReadFlagRecordOf(0, {local[2]}),
              ReadFlagRecordOf(kClearReadFlag, {local[3]})});
        const std::size_t before = stores();
        testing::ScopedLogCapture capture;
        EXPECT_EQ(Run(*folder), kSyncFinished);
        EXPECT_EQ(folder->syncType, kFolderSyncInitialUpdate);
        EXPECT_TRUE(capture.Contains("remote read flags set to 0 for 3 remote messages"));
        EXPECT_TRUE(capture.Contains("remote read flags set to 4 for 1 remote messages"));
        EXPECT_TRUE(testing::Eventually([&] { return stores() - before >= 2; }));
        EXPECT_EQ(stores() - before, 2u);
        EXPECT_TRUE(isRead(0) && isRead(1) && isRead(2));
        EXPECT_FALSE(isRead(3));
        Held<IMAPIFolder> after = Local(localId);
        EXPECT_FALSE(Has(after.get(), PR_FOLDER_PENDING_LAST_READ_FLAGS));
        EXPECT_FALSE(Has(after.get(), PR_FOLDER_LAST_READ_FLAGS));
    }

    // The server refuses the call: the list stays whole and goes at the next run.
    {
        pend({ReadFlagRecordOf(0, {local[4]})});
        Control(R"({"op": "fault", "user": "alice", "kind": "refuse", "count": -1, "command": "UID STORE"})");
        testing::ScopedLogCapture capture;
        EXPECT_EQ(Run(*folder), kSyncFinished);
        Control(R"({"op": "clear_faults"})");
        EXPECT_TRUE(capture.Contains("unable to set remote read flags to 0 for 1 remote messages"));
        EXPECT_FALSE(isRead(4));
        EXPECT_TRUE(Has(Local(localId).get(), PR_FOLDER_LAST_READ_FLAGS));
        EXPECT_EQ(Run(*folder), kSyncFinished);
        EXPECT_TRUE(isRead(4));
        EXPECT_FALSE(Has(Local(localId).get(), PR_FOLDER_LAST_READ_FLAGS));
    }

    // Records the reader refuses are skipped: shorter than their IDs (also when count × idSize
    // wraps in 32 bits to almost nothing), claiming too much, shorter than a header. The others of
    // equal flags go in one call.
    {
        Bytes wrapping = ReadFlagRecordOf(kClearReadFlag, {});
        wrapping[4] = 0;  // count 0x8000000 of 256 bytes: 2^35 + 12 needed, 12 in 32 bits
        wrapping[7] = 0x08;
        wrapping[9] = 0x01;
        Bytes tooMany = ReadFlagRecordOf(kClearReadFlag, {});
        tooMany[4] = 0x01;  // count 0x8000001
        tooMany[7] = 0x08;
        tooMany[8] = 36;
        pend({ReadFlagRecordOf(kClearReadFlag, {local[0]}), truncated, wrapping, tooMany, Bytes(8, 0),
              ReadFlagRecordOf(kClearReadFlag, {local[1]})});
        const std::size_t before = stores();
        testing::ScopedLogCapture capture;
        EXPECT_EQ(Run(*folder), kSyncFinished);
        EXPECT_TRUE(capture.Contains("invalid FolderReadFlags entry #1 - size=80, neededSize=84"));
        EXPECT_TRUE(capture.Contains("invalid FolderReadFlags entry #2 - size=12, neededSize=34359738380"));
        EXPECT_TRUE(capture.Contains("invalid FolderReadFlags entry #3 - cValues=134217729, entryIdSize=36"));
        EXPECT_TRUE(capture.Contains("invalid FolderReadFlags entry #4 - size=8"));
        EXPECT_TRUE(capture.Contains("remote read flags set to 4 for 2 remote messages"));
        EXPECT_TRUE(testing::Eventually([&] { return stores() - before >= 1; }));
        EXPECT_EQ(stores() - before, 1u);
        EXPECT_FALSE(isRead(0) || isRead(1));
        EXPECT_FALSE(Has(Local(localId).get(), PR_FOLDER_LAST_READ_FLAGS));
    }

    // The list being sent cannot be written: the pending list stays, nothing is sent, and the next
    // run sends it.
    {
        pend({ReadFlagRecordOf(0, {local[5]})});
        ASSERT_EQ(folder->Init(job_.get()), 0);
        IMAPIFolder* plain = folder->localFolder;
        folder->localFolder = new RefusingFolder(plain, {}, true);
        plain->Release();
        testing::ScopedLogCapture capture;
        EXPECT_EQ(Run(*folder), kSyncFinished);
        EXPECT_TRUE(capture.Contains("unable to move pendingLastReadFlags (1 changes) to active list"));
        EXPECT_FALSE(isRead(5));
        Held<IMAPIFolder> after = Local(localId);
        EXPECT_TRUE(Has(after.get(), PR_FOLDER_PENDING_LAST_READ_FLAGS));
        EXPECT_FALSE(Has(after.get(), PR_FOLDER_LAST_READ_FLAGS));
        after.reset();
        EXPECT_EQ(Run(*folder), kSyncFinished);
        EXPECT_TRUE(isRead(5));
        EXPECT_FALSE(Has(Local(localId).get(), PR_FOLDER_PENDING_LAST_READ_FLAGS));
    }
}

// The folder's name follows the server's, except while a rename made offline waits in the
// folder's records (stored, or in an open wrapper); a name the local store refuses renames both
// folders "<base>_<n>", going on from a number the server name ends in.
TEST_F(FolderSyncPropsMailboxTest, FolderNameFollowsTheServer) {
    // Renamed on the server by another client.
    {
        const Bytes remoteId = ServerFolder("Before");
        const Bytes localId = LocalFolder("Before");
        Control(R"({"op": "rename_folder", "user": "alice", "path": "Before", "name": "After"})");
        const std::unique_ptr<PropsFolder> folder = Pair(localId, remoteId);
        EXPECT_EQ(Run(*folder), kSyncFinished);
        EXPECT_TRUE(folder->IsRemovable());
        EXPECT_EQ(TextOf(Local(localId).get(), PR_DISPLAY_NAME_W), u"After");
        EXPECT_EQ(Run(*folder), kSyncFinished);  // equal now
        EXPECT_EQ(TextOf(Local(localId).get(), PR_DISPLAY_NAME_W), u"After");
    }

    // Renamed offline, before the first full property sync: the record stored on the folder, or
    // held by the client's open wrapper alone, keeps the name.
    for (const bool stored : {true, false}) {
        SCOPED_TRACE(stored ? "stored" : "in an open wrapper");
        const std::string name = stored ? "Stored" : "Held";
        const Bytes remoteId = ServerFolder(name);
        const Bytes localId = LocalFolder(name);
        Held<IMAPIFolder> local = Local(localId);
        SetText(local.get(), PR_DISPLAY_NAME_W, name + " mine");
        std::optional<GenericFolderWrapper> open;
        if (stored) {
            RecordOffline(localId, {PR_DISPLAY_NAME_W});
        } else {
            open.emplace(local.get(), localId);
            const ULONG tag = PR_DISPLAY_NAME_W;
            open->AddModifiedPropTags(1, &tag);
            ASSERT_TRUE(context_->RegisterOpenObject(&*open));
        }
        const std::unique_ptr<PropsFolder> folder = Pair(localId, remoteId);
        testing::ScopedLogCapture capture;
        EXPECT_EQ(Run(*folder), kSyncFinished);
        EXPECT_TRUE(capture.Contains("folder name changed offline; folder name kept"));
        EXPECT_EQ(TextOf(Local(localId).get(), PR_DISPLAY_NAME_W), Wide(name + " mine"));
        EXPECT_EQ(TextOf(Server(remoteId).get(), PR_DISPLAY_NAME_W), Wide(name));
        if (open) {
            context_->UnregisterOpenObject(&*open);
        }
    }

    // Clashes. The local store refuses the names its other folders hold; the server refuses a
    // name one of its folders holds.
    const struct {
        const char* server;
        std::vector<std::string> serverTaken;
        std::vector<std::string> localTaken;
        const char* expected;
    } clashes[] = {
        {"Clash", {"Clash_1"}, {"Clash"}, "Clash_2"},
        {"Num_7", {}, {"Num_7"}, "Num_8"},
        {"Big_100", {}, {"Big_100"}, "Big_100_1"},
        {"Ver_2b", {}, {"Ver_2b"}, "Ver_2b_1"},
    };
    for (const auto& c : clashes) {
        SCOPED_TRACE(c.server);
        const Bytes remoteId = ServerFolder(c.server);
        for (const std::string& taken : c.serverTaken) {
            (void)ServerFolder(taken);
        }
        const Bytes localId = LocalFolder(std::string("Local ") + c.server);
        std::set<std::u16string> taken;
        for (const std::string& name : c.localTaken) {
            taken.insert(Wide(name));
        }
        const std::unique_ptr<PropsFolder> folder = Pair(localId, remoteId);
        ASSERT_EQ(folder->Init(job_.get()), 0);
        IMAPIFolder* plain = folder->localFolder;
        folder->localFolder = new RefusingFolder(plain, taken, false);
        plain->Release();
        testing::ScopedLogCapture capture;
        EXPECT_EQ(Run(*folder), kSyncFinished);
        EXPECT_TRUE(capture.Contains("try mangling local and remote folders name"));
        EXPECT_EQ(TextOf(Local(localId).get(), PR_DISPLAY_NAME_W), Wide(c.expected));
        EXPECT_EQ(TextOf(Server(remoteId).get(), PR_DISPLAY_NAME_W), Wide(c.expected));
    }
}

}  // namespace
}  // namespace sorvan
