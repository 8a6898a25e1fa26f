// The scans of the local folder over a real local store file: batches, the kinds of messages the
// first scan sorts into the map and the queues, the derived server parent and its stamp, read
// failures and a scan killed part-way, and the pass that looks for parts a new sync type asks for.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "mapi/offline/folder_sync/folder_sync_object.h"
#include "mapi/offline/folder_sync/generic_folder_wrapper.h"
#include "mapi/offline/message_copy.h"
#include "mapi/offline/sync/testing/faulty_objects.h"
#include "mapi/offline/testing/local_store_reader.h"
#include "mapi/protocol/runtime/generic_wrapper.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/testing/mapi_memory_test.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/win32/testing/crash_harness.h"

namespace sorvan {
namespace {

using mapi::localstore::test::EntryIdOf;
using mapi::localstore::test::MemoryFolder;
using mapi::localstore::test::Ref;
using Bytes = std::vector<BYTE>;

constexpr ULONG kBodyModId = 0x32F20003;
constexpr ULONG kAttachModId = 0x32F10003;
constexpr ULONG kRcptModId = 0x32F30003;
constexpr ULONG kPropsModId = 0x32F00003;

// The server folder's 36-byte ID: owner 0x11 in bytes 24-27, folder number 3 in bytes 28-31.
Bytes ServerFolderId() {
    Bytes id(36, 0);
    for (int i = 4; i < 24; ++i) {
        id[i] = static_cast<BYTE>(0x40 + i);
    }
    id[24] = 0x11;
    id[28] = 3;
    return id;
}

// A server message ID of that folder (or of folder `folder`): the owner, then its number, then
// the number of its folder in bytes 32-35.
Bytes ServerMessageId(std::uint32_t number, std::uint32_t folder = 3) {
    Bytes id = ServerFolderId();
    for (int i = 0; i < 4; ++i) {
        id[28 + i] = static_cast<BYTE>(number >> (8 * i));
        id[32 + i] = static_cast<BYTE>(folder >> (8 * i));
    }
    return id;
}

std::vector<Bytes> Items(const EntryIdList& list) {
    std::vector<Bytes> out;
    for (std::int32_t i = 0; i < list.Count(); ++i) {
        ULONG size = 0;
        const BYTE* id = nullptr;
        if (list.GetAt(i, &size, &id) == S_OK) {
            out.emplace_back(id, id + size);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A new reference on a decorator of `folder` (which keeps its caller's reference).
LPMAPIFOLDER DecoratedFolder(IMAPIFolder* folder, const testing::FaultPlanPtr& plan) {
    folder->AddRef();
    return testing::DecorateFolder(folder, plan);
}

// A folder object over one folder of a local store.
class ScanFolder : public FolderSyncObject {
public:
    ScanFolder(IMAPIFolder* folder, const Bytes& localId, const Bytes& remoteId = ServerFolderId())
        : FolderSyncObject(static_cast<ULONG>(localId.size()), localId.data(),
                           static_cast<ULONG>(remoteId.size()), remoteId.data(), false, false) {
        localFolder = folder;
        folder->AddRef();
    }
    std::int32_t searchKeyOfProfile = -1;
    bool keyAskedFor = false;  // the last lookup would have given a folder without a key one

    // Calls StartContentSync until it ends (at most `limit` calls); the number of calls.
    int ScanToEnd(int limit = 100) {
        for (int calls = 1; calls <= limit; ++calls) {
            if (StartContentSync(nullptr)) {
                return calls;
            }
        }
        return -1;
    }

protected:
    std::int32_t LookupSearchKey(MsgStoreSyncJob*, bool give) override {
        keyAskedFor = give;
        return searchKeyOfProfile;
    }
};

// What a test message carries; an empty ID leaves that property out.
struct MessageSpec {
    MessageSpec() = default;
    MessageSpec(Bytes remote, Bytes parent = {}, bool flags = true, bool names = true,
                std::vector<LONG> tags = {}, LONG offlineActions = 0)
        : remoteId(std::move(remote)),
          remoteParent(std::move(parent)),
          wrappedFlags(flags),
          attachNames(names),
          modifiedTags(std::move(tags)),
          actions(offlineActions) {}
    Bytes remoteId;
    Bytes remoteParent;
    bool wrappedFlags = true;
    bool attachNames = true;
    std::vector<LONG> modifiedTags;
    LONG actions = 0;
    std::vector<std::pair<ULONG, LONG>> longs;
};

class FolderSyncScanTest : public testing::MapiMemoryTest {
protected:
    void SetUp() override {
        MapiMemoryTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(Open());
    }
    void TearDown() override {
        Close();
        MapiMemoryTest::TearDown();
    }

    void Open() {
        folder_.Reset();
        store_.Reset();
        ASSERT_EQ(mapi::localstore::OpenLocalStore(path_, {}, &store_), S_OK);
        Ref<IMAPIFolder> top;
        ASSERT_EQ(mapi::localstore::test::OpenSubtree(store_.get(), &top), S_OK);
        if (folderId_.empty()) {
            ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("Scanned"), nullptr, nullptr, 0,
                                        &folder_),
                      S_OK);
            folderId_ = EntryIdOf(folder_.get());
            return;
        }
        ULONG type = 0;
        ASSERT_EQ(store_->OpenEntry(static_cast<ULONG>(folderId_.size()),
                                    reinterpret_cast<LPENTRYID>(folderId_.data()), nullptr, MAPI_MODIFY,
                                    &type, reinterpret_cast<LPUNKNOWN*>(&folder_)),
                  S_OK);
    }
    void Close() {
        folder_.Reset();
        store_.Reset();
    }

    Bytes Add(const MessageSpec& spec, IMAPIFolder* in = nullptr) {
        Ref<IMessage> message;
        EXPECT_EQ((in != nullptr ? in : folder_.get())->CreateMessage(nullptr, 0, &message), S_OK);
        std::vector<SPropValue> values;
        SPropValue v{};
        if (!spec.remoteId.empty()) {
            v.ulPropTag = PR_REMOTE_OBJECT_ENTRYID;
            v.Value.bin = {static_cast<ULONG>(spec.remoteId.size()), const_cast<BYTE*>(spec.remoteId.data())};
            values.push_back(v);
        }
        if (!spec.remoteParent.empty()) {
            v.ulPropTag = PR_REMOTE_PARENT_ENTRYID;
            v.Value.bin = {static_cast<ULONG>(spec.remoteParent.size()),
                           const_cast<BYTE*>(spec.remoteParent.data())};
            values.push_back(v);
        }
        if (spec.wrappedFlags) {
            v.ulPropTag = PR_WRAPPED_MESSAGE_FLAGS;
            v.Value.l = MSGFLAG_READ;
            values.push_back(v);
        }
        if (spec.attachNames) {
            v.ulPropTag = kAttachNamesTag;
            v.Value.lpszW = const_cast<LPWSTR>(u"");
            values.push_back(v);
        }
        std::vector<LONG> tags = spec.modifiedTags;
        if (!tags.empty()) {
            v.ulPropTag = PR_OFFLINE_MODIFIED_PROPERTIES;
            v.Value.MVl = {static_cast<ULONG>(tags.size()), tags.data()};
            values.push_back(v);
        }
        if (spec.actions != 0) {
            v.ulPropTag = PR_OFFLINE_ACTIONS;
            v.Value.l = spec.actions;
            values.push_back(v);
        }
        for (const auto& [tag, value] : spec.longs) {
            v.ulPropTag = tag;
            v.Value.l = value;
            values.push_back(v);
        }
        EXPECT_EQ(message->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), S_OK);
        EXPECT_EQ(message->SaveChanges(0), S_OK);
        return EntryIdOf(message.get());
    }

    // `count` messages of the server folder, numbered from `first`.
    std::vector<Bytes> AddMapped(int count, int first = 1) {
        std::vector<Bytes> ids;
        for (int i = 0; i < count; ++i) {
            ids.push_back(Add({ServerMessageId(static_cast<std::uint32_t>(first + i)), ServerFolderId()}));
        }
        return ids;
    }

    // The property of a message, read from a fresh opening; null when it has none (a failed open
    // fails the test).
    LPSPropValue ValueOf(const Bytes& id, ULONG tag) {
        Ref<IMessage> message;
        ULONG type = 0;
        EXPECT_EQ(store_->OpenEntry(static_cast<ULONG>(id.size()),
                                    reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), nullptr, 0,
                                    &type, reinterpret_cast<LPUNKNOWN*>(&message)),
                  S_OK);
        LPSPropValue value = nullptr;
        if (message && HrGetOneProp(message.get(), tag, &value) != S_OK) {
            MAPIFreeBuffer(value);
            value = nullptr;
        }
        return value;
    }
    Bytes PropOf(const Bytes& id, ULONG tag) {
        LPSPropValue value = ValueOf(id, tag);
        Bytes out;
        if (value != nullptr && PROP_TYPE(tag) == PT_BINARY) {
            out.assign(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
        } else if (value != nullptr) {
            out.push_back(1);  // present
        }
        MAPIFreeBuffer(value);
        return out;
    }
    // A long property of a message; -1 when it has none.
    LONG LongOf(const Bytes& id, ULONG tag) {
        LPSPropValue value = ValueOf(id, tag);
        const LONG out = value != nullptr ? value->Value.l : -1;
        MAPIFreeBuffer(value);
        return out;
    }
    // The server IDs the folder records as removed offline, as stored.
    std::vector<Bytes> RemovedOf() {
        Ref<IMAPIFolder> folder;
        ULONG type = 0;
        EXPECT_EQ(store_->OpenEntry(static_cast<ULONG>(folderId_.size()),
                                    reinterpret_cast<LPENTRYID>(folderId_.data()), nullptr, 0, &type,
                                    reinterpret_cast<LPUNKNOWN*>(&folder)),
                  S_OK);
        std::vector<Bytes> out = testing::BinariesOf(folder.get(), PR_OFFLINE_REMOVED_ENTRYIDS);
        std::sort(out.begin(), out.end());
        return out;
    }

    MemoryFolder dir_;
    std::string path_ = dir_ / "scan.store";
    Ref<IMsgStore> store_;
    Ref<IMAPIFolder> folder_;
    Bytes folderId_;
};

// 600 messages take calls of 256, 256 and 88 rows and a fourth that ends the scan; an empty folder
// ends at the first call.
TEST_F(FolderSyncScanTest, ReadsTheFolderInBatchesOf256) {
    {
        ScanFolder empty(folder_.get(), folderId_);
        EXPECT_TRUE(empty.StartContentSync(nullptr));
        EXPECT_EQ(empty.syncType, kFolderSyncInitialUpdate);
        EXPECT_EQ(empty.localContentsTable, nullptr);
    }
    AddMapped(600);
    ScanFolder scan(folder_.get(), folderId_);
    for (const std::int32_t mapped : {256, 512, 600}) {
        EXPECT_FALSE(scan.StartContentSync(nullptr));
        EXPECT_EQ(scan.eidMap.Count(), mapped);
        EXPECT_EQ(scan.syncType, kFolderSyncNotScanned);
        EXPECT_NE(scan.localContentsTable, nullptr);
    }
    EXPECT_TRUE(scan.StartContentSync(nullptr));
    EXPECT_EQ(scan.syncType, kFolderSyncInitialUpdate);
    EXPECT_EQ(scan.localContentsTable, nullptr);
    EXPECT_EQ(scan.localNewMsg.Count() + scan.localCopyMsg.Count() + scan.localModifiedMsg.Count(), 0);
    EXPECT_FALSE(scan.uploadError);
}

// A search folder is not scanned: its contents table is never opened; it asks the profile to
// give it a key, and the key restarts its search scan.
TEST_F(FolderSyncScanTest, LeavesASearchFolderUnopened) {
    Ref<IMAPIFolder> top;
    ASSERT_EQ(mapi::localstore::test::OpenSubtree(store_.get(), &top), S_OK);
    Ref<IMAPIFolder> search;
    ASSERT_EQ(top->CreateFolder(FOLDER_SEARCH, const_cast<LPSTR>("Found"), nullptr, nullptr, 0, &search),
              S_OK);
    for (const std::int32_t key : {-1, 5}) {
        SCOPED_TRACE(key);
        auto plan = std::make_shared<testing::FaultPlan>();
        LPMAPIFOLDER decorated = DecoratedFolder(search.get(), plan);
        ScanFolder scan(decorated, EntryIdOf(search.get()));
        decorated->Release();
        scan.searchKeyOfProfile = key;
        EXPECT_TRUE(scan.StartContentSync(nullptr));
        EXPECT_EQ(scan.syncType, kFolderSyncDisabled);
        EXPECT_EQ(scan.searchKey, key);
        EXPECT_EQ(scan.restartSearchScan, key >= 0);
        EXPECT_TRUE(scan.keyAskedFor);
        EXPECT_EQ(plan->Calls("IMAPIFolder::GetContentsTable"), 0);
    }
}

// Each kind of message lands where it belongs.
TEST_F(FolderSyncScanTest, SortsEachKindOfMessage) {
    const Bytes mapped = Add({ServerMessageId(1), ServerFolderId()});
    const Bytes offline = Add({});
    const Bytes tinyRemote = Add({Bytes{1, 2, 3}});
    const Bytes elsewhere = Add({ServerMessageId(2, 9), ServerMessageId(0, 9)});
    const Bytes changedTags = Add({ServerMessageId(3), ServerFolderId(), true, true, {0x0037001F}});
    const Bytes changedActions = Add({ServerMessageId(4), ServerFolderId(), true, true, {}, 0x4});
    const Bytes unbuilt = Add({ServerMessageId(5), ServerFolderId(), false});
    const Bytes unnamed = Add({ServerMessageId(6), ServerFolderId(), true, false});
    // The folder records three server messages as removed offline; one of them is still here.
    const Bytes gone1 = ServerMessageId(100);
    const Bytes gone2 = ServerMessageId(101);
    const Bytes back = ServerMessageId(1);
    SBinary removed[] = {{36, const_cast<BYTE*>(gone1.data())},
                         {36, const_cast<BYTE*>(gone2.data())},
                         {36, const_cast<BYTE*>(back.data())}};
    SPropValue list{};
    list.ulPropTag = PR_OFFLINE_REMOVED_ENTRYIDS;
    list.Value.MVbin = {3, removed};
    ASSERT_EQ(HrSetOneProp(folder_.get(), &list), S_OK);

    ScanFolder scan(folder_.get(), folderId_);
    EXPECT_EQ(scan.ScanToEnd(), 2);
    EXPECT_EQ(scan.syncType, kFolderSyncInitialUpdate);

    std::vector<Bytes> expectNew = {offline, tinyRemote};
    std::sort(expectNew.begin(), expectNew.end());
    EXPECT_EQ(Items(scan.localNewMsg), expectNew);
    std::vector<Bytes> expectModified = {changedTags, changedActions};
    std::sort(expectModified.begin(), expectModified.end());
    EXPECT_EQ(Items(scan.localModifiedMsg), expectModified);
    std::vector<Bytes> expectDeleted = {gone1, gone2};
    std::sort(expectDeleted.begin(), expectDeleted.end());
    EXPECT_EQ(Items(scan.localDelMsg), expectDeleted);
    EXPECT_EQ(Items(scan.localPropsBuildMsg), std::vector<Bytes>{unbuilt});

    EXPECT_EQ(scan.localCopyMsg.Count(), 1);
    std::int32_t at = -1;
    ASSERT_TRUE(scan.localCopyMsg.Find(static_cast<ULONG>(elsewhere.size()), elsewhere.data(), &at));
    EXPECT_EQ(scan.localCopyMsg.ValueAt(at)->sourceMessage, ServerMessageId(2, 9));
    EXPECT_EQ(scan.localCopyMsg.ValueAt(at)->sourceFolder, ServerMessageId(0, 9));
    EXPECT_TRUE(scan.hasLocalCopyMsg);
    EXPECT_FALSE(
        scan.eidMap.Contains(EntryIdSide::kLocal, static_cast<ULONG>(elsewhere.size()), elsewhere.data()));
    for (const Bytes& id : {mapped, changedTags, changedActions, unbuilt, unnamed}) {
        EXPECT_TRUE(scan.eidMap.Contains(EntryIdSide::kLocal, static_cast<ULONG>(id.size()), id.data()));
    }
    EXPECT_EQ(scan.eidMap.Count(), 5);
    // The message without attachment names got them (it has no attachment: the empty text).
    EXPECT_FALSE(PropOf(unnamed, kAttachNamesTag).empty());
}

// Two local messages with one server ID: the first one read is mapped, the other is a copy of it
// when it has a server parent, a new message when it has none.
TEST_F(FolderSyncScanTest, TwoMessagesWithOneServerId) {
    const Bytes shortId(20, 0x5A);  // not 36 bytes: no parent can be derived
    struct Case {
        const char* name;
        Bytes remoteId;
        bool copy;
    };
    const Case cases[] = {{"with parent", ServerMessageId(8), true}, {"without parent", shortId, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref<IMAPIFolder> top;
        ASSERT_EQ(mapi::localstore::test::OpenSubtree(store_.get(), &top), S_OK);
        Ref<IMAPIFolder> folder;
        ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>(c.name), nullptr, nullptr, 0, &folder),
                  S_OK);
        const Bytes a = Add({c.remoteId}, folder.get());
        const Bytes b = Add({c.remoteId}, folder.get());
        ScanFolder scan(folder.get(), EntryIdOf(folder.get()));
        EXPECT_EQ(scan.ScanToEnd(), 2);
        EXPECT_EQ(scan.eidMap.Count(), 1);
        const bool aMapped =
            scan.eidMap.Contains(EntryIdSide::kLocal, static_cast<ULONG>(a.size()), a.data());
        const Bytes& other = aMapped ? b : a;
        EXPECT_EQ(scan.localCopyMsg.Find(static_cast<ULONG>(other.size()), other.data()), c.copy);
        EXPECT_EQ(scan.localNewMsg.Find(static_cast<ULONG>(other.size()), other.data()), !c.copy);
    }
}

// A message without a server parent gets one made of the folder's server ID with the owner and
// folder number of its own server ID, written back; with 7 there it names another folder (a copy).
TEST_F(FolderSyncScanTest, DerivesAndStampsTheServerParent) {
    const Bytes here = Add({ServerMessageId(1)});
    const Bytes moved = Add({ServerMessageId(2, 7)});
    ScanFolder scan(folder_.get(), folderId_);
    EXPECT_EQ(scan.ScanToEnd(), 2);

    EXPECT_EQ(PropOf(here, PR_REMOTE_PARENT_ENTRYID), ServerFolderId());
    Bytes seven = ServerFolderId();
    seven[28] = 7;
    seven[29] = seven[30] = seven[31] = 0;
    EXPECT_EQ(PropOf(moved, PR_REMOTE_PARENT_ENTRYID), seven);
    EXPECT_TRUE(scan.eidMap.Contains(EntryIdSide::kLocal, static_cast<ULONG>(here.size()), here.data()));
    std::int32_t at = -1;
    ASSERT_TRUE(scan.localCopyMsg.Find(static_cast<ULONG>(moved.size()), moved.data(), &at));
    EXPECT_EQ(scan.localCopyMsg.ValueAt(at)->sourceFolder, seven);
}

// The stamp written while a client holds the message open with unsaved changes survives the
// client's later save, which writes only what it changed.
TEST_F(FolderSyncScanTest, TheStampSurvivesAWrapperSavingLater) {
    const Bytes id = Add({ServerMessageId(1)});
    Ref<IMessage> held;
    ULONG type = 0;
    ASSERT_EQ(store_->OpenEntry(static_cast<ULONG>(id.size()),
                                reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), nullptr,
                                MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(&held)),
              S_OK);
    GenericWrapper* wrapper = new GenericWrapper(held.get());
    ASSERT_EQ(mapi::localstore::test::SetTextProp(held.get(), PR_SUBJECT_W, u"edited"), S_OK);
    const ULONG subject = PR_SUBJECT_W;
    wrapper->AddModifiedPropTags(1, &subject);

    ScanFolder scan(folder_.get(), folderId_);
    EXPECT_EQ(scan.ScanToEnd(), 2);
    EXPECT_EQ(PropOf(id, PR_REMOTE_PARENT_ENTRYID), ServerFolderId());

    EXPECT_EQ(wrapper->SaveModProps(false), S_OK);
    EXPECT_EQ(held->SaveChanges(0), S_OK);
    wrapper->Release();
    EXPECT_EQ(PropOf(id, PR_REMOTE_PARENT_ENTRYID), ServerFolderId());
    EXPECT_FALSE(PropOf(id, PR_SUBJECT_W).empty());
    EXPECT_FALSE(PropOf(id, PR_OFFLINE_MODIFIED_PROPERTIES).empty());
}

// A read that fails half-way fails the scan (never taken for the end of the table): the next call
// starts over and every message is counted once.
TEST_F(FolderSyncScanTest, AReadFailureHalfWayStartsTheScanOver) {
    const std::vector<Bytes> mapped = AddMapped(300);
    const Bytes offline = Add({});
    const Bytes changed = Add({ServerMessageId(900), ServerFolderId(), true, true, {0x0037001F}});
    struct Case {
        const char* method;
        int nth;
        int failingCall;  // the StartContentSync call that fails
    };
    const Case cases[] = {{"IMAPITable::QueryRows", 2, 2},
                          {"IMAPITable::QueryRows", 1, 1},
                          {"IMAPITable::SetColumns", 1, 1},
                          {"IMAPIFolder::GetContentsTable", 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " #" + std::to_string(c.nth));
        auto plan = std::make_shared<testing::FaultPlan>();
        plan->FailCall(c.method, c.nth, MAPI_E_NETWORK_ERROR);
        LPMAPIFOLDER decorated = DecoratedFolder(folder_.get(), plan);
        ScanFolder scan(decorated, folderId_);
        decorated->Release();
        for (int call = 1; call < c.failingCall; ++call) {
            EXPECT_FALSE(scan.StartContentSync(nullptr));
        }
        EXPECT_TRUE(scan.StartContentSync(nullptr));
        EXPECT_EQ(scan.syncType, kFolderSyncNotScanned);
        EXPECT_TRUE(scan.uploadError);
        EXPECT_EQ(scan.localContentsTable, nullptr);

        EXPECT_EQ(scan.ScanToEnd(), 3);
        EXPECT_EQ(scan.syncType, kFolderSyncInitialUpdate);
        EXPECT_EQ(scan.eidMap.Count(), 301);
        EXPECT_EQ(Items(scan.localNewMsg), std::vector<Bytes>{offline});
        EXPECT_EQ(Items(scan.localModifiedMsg), std::vector<Bytes>{changed});
        // The retry's reset after the failed upload scans once more from scratch, to the same.
        scan.ResetSyncErrors();
        EXPECT_EQ(scan.syncType, kFolderSyncNotScanned);
        EXPECT_EQ(scan.ScanToEnd(), 3);
        EXPECT_EQ(scan.eidMap.Count(), 301);
        EXPECT_FALSE(scan.uploadError);
    }
}

// The rescan: a message carrying a server ID the object does not know is a copy; known, new and
// offline-created messages are left; a read failure is an upload error.
TEST_F(FolderSyncScanTest, TheRescanFindsUnknownServerIds) {
    const Bytes known = Add({ServerMessageId(1), ServerFolderId()});
    ScanFolder scan(folder_.get(), folderId_);
    EXPECT_EQ(scan.ScanToEnd(), 2);
    const Bytes offline = Add({});
    const Bytes arrived = Add({ServerMessageId(2, 5)});

    EXPECT_FALSE(scan.UpdateLocalContent(nullptr));  // not asked for
    EXPECT_EQ(scan.localCopyMsg.Count(), 0);
    scan.needContentScan = true;
    EXPECT_TRUE(scan.UpdateLocalContent(nullptr));
    EXPECT_FALSE(scan.needContentScan);
    EXPECT_EQ(scan.localCopyMsg.Count(), 1);
    EXPECT_TRUE(scan.localCopyMsg.Find(static_cast<ULONG>(arrived.size()), arrived.data()));
    EXPECT_FALSE(scan.localCopyMsg.Find(static_cast<ULONG>(offline.size()), offline.data()));
    EXPECT_FALSE(scan.localCopyMsg.Find(static_cast<ULONG>(known.size()), known.data()));
    EXPECT_FALSE(PropOf(arrived, PR_REMOTE_PARENT_ENTRYID).empty());
    EXPECT_FALSE(scan.uploadError);

    auto plan = std::make_shared<testing::FaultPlan>();
    plan->FailCall("IMAPITable::QueryRows", 1, MAPI_E_NETWORK_ERROR);
    LPMAPIFOLDER decorated = DecoratedFolder(folder_.get(), plan);
    ScanFolder failing(decorated, folderId_);
    decorated->Release();
    failing.needContentScan = true;
    EXPECT_TRUE(failing.UpdateLocalContent(nullptr));
    EXPECT_TRUE(failing.uploadError);
}

// Raising the sync type from properties to everything queues the mapped messages whose body or
// attachments modification id is missing or zero, and no other.
TEST_F(FolderSyncScanTest, RaisingTheSyncTypeQueuesMessagesLackingParts) {
    const std::vector<std::pair<ULONG, LONG>> full = {
        {kRcptModId, 1}, {kPropsModId, 1}, {kBodyModId, 1}, {kAttachModId, 1}};
    const auto without = [&](ULONG tag, LONG value) {
        std::vector<std::pair<ULONG, LONG>> longs;
        for (const auto& [t, v] : full) {
            if (t == tag) {
                if (value != -1) {
                    longs.emplace_back(t, value);
                }
            } else {
                longs.emplace_back(t, v);
            }
        }
        return longs;
    };
    const auto add = [&](std::uint32_t n, std::vector<std::pair<ULONG, LONG>> longs) {
        MessageSpec spec{ServerMessageId(n), ServerFolderId()};
        spec.longs = std::move(longs);
        return Add(spec);
    };
    add(1, full);
    const Bytes noBody = add(2, without(kBodyModId, -1));
    const Bytes zeroBody = add(3, without(kBodyModId, 0));
    const Bytes noAttach = add(4, without(kAttachModId, -1));
    const Bytes zeroAttach = add(5, without(kAttachModId, 0));
    add(6, without(kRcptModId, -1));  // properties were synchronised already: not looked at
    MessageSpec offline;
    offline.longs = without(kBodyModId, -1);
    Add(offline);  // not mapped

    ScanFolder scan(folder_.get(), folderId_);
    EXPECT_EQ(scan.ScanToEnd(), 2);
    scan.syncType = kFolderSyncProps | kFolderSyncRecipients;
    EXPECT_EQ(scan.UpdateSyncType(nullptr, 0xF), kSyncInProgress);
    EXPECT_EQ(scan.syncType, 0xFu);
    std::vector<Bytes> expect = {noBody, zeroBody, noAttach, zeroAttach};
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(Items(scan.remoteModifiedMsg), expect);
}

// The scan killed at its named points leaves a file that a new scan reads to the same map and
// queues, each message once.
TEST_F(FolderSyncScanTest, AScanKilledAtItsPointsIsRescannedToTheSameResult) {
    AddMapped(300);
    const Bytes offline = Add({});
    const Bytes moved = Add({ServerMessageId(901, 7)});
    const Bytes changed = Add({ServerMessageId(902), ServerFolderId(), true, true, {0x0037001F}});
    for (int i = 0; i < 3; ++i) {
        Add({ServerMessageId(950 + i)});  // parents derived and stamped by the scan
    }
    Close();
    const std::string path = path_;
    const Bytes folderId = folderId_;
    for (const char* point :
         {"foldersync.scan.parent:2", "foldersync.scan.batch:1", "foldersync.scan.batch:2"}) {
        SCOPED_TRACE(point);
        win32::test::CrashRoundOptions options;
        options.crashPoint = point;
        options.timeoutMilliseconds = 60000;
        const win32::test::CrashRound round = win32::test::RunCrashRound(
            [&](win32::test::Announcer&) {
                Ref<IMsgStore> store;
                if (mapi::localstore::OpenLocalStore(path, {}, &store) != S_OK) {
                    ::_exit(3);
                }
                ULONG type = 0;
                Ref<IMAPIFolder> folder;
                if (store->OpenEntry(static_cast<ULONG>(folderId.size()),
                                     reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(folderId.data())), nullptr,
                                     MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(&folder)) != S_OK) {
                    ::_exit(4);
                }
                ScanFolder scan(folder.get(), folderId);
                (void)scan.ScanToEnd();
            },
            options);
        EXPECT_TRUE(round.killed);

        ASSERT_NO_FATAL_FAILURE(Open());
        ScanFolder scan(folder_.get(), folderId_);
        EXPECT_EQ(scan.ScanToEnd(), 3);
        EXPECT_EQ(scan.syncType, kFolderSyncInitialUpdate);
        EXPECT_EQ(scan.eidMap.Count(), 304);
        EXPECT_EQ(Items(scan.localNewMsg), std::vector<Bytes>{offline});
        EXPECT_EQ(Items(scan.localModifiedMsg), std::vector<Bytes>{changed});
        EXPECT_EQ(scan.localCopyMsg.Count(), 1);
        EXPECT_TRUE(scan.localCopyMsg.Find(static_cast<ULONG>(moved.size()), moved.data()));
        Close();
    }
}

// The messages the scan finds without wrapped message flags get them, one a call: the stored flags
// with the submit flag set for a message submitted offline and the submit and unsent flags
// cleared for one whose submission was aborted. A message that has them already, or that is gone,
// only leaves the queue. The rescan finds every message built.
TEST_F(FolderSyncScanTest, BuildsTheWrappedFlagsOfMessagesThatLackThem) {
    struct Case {
        LONG flags;
        LONG submit;  // -1: none
        LONG wrapped;
    };
    const Case cases[] = {
        {MSGFLAG_SUBMIT | MSGFLAG_UNSENT, 3, 0},
        {MSGFLAG_UNSENT, 1, MSGFLAG_SUBMIT | MSGFLAG_UNSENT},
        {MSGFLAG_UNSENT, 2, MSGFLAG_SUBMIT | MSGFLAG_UNSENT},
        {MSGFLAG_READ, -1, MSGFLAG_READ},
        {MSGFLAG_UNSENT, 7, MSGFLAG_UNSENT},
    };
    std::vector<Bytes> ids;
    for (const Case& c : cases) {
        MessageSpec spec{ServerMessageId(static_cast<std::uint32_t>(ids.size() + 1)), ServerFolderId(),
                         false};
        spec.longs.emplace_back(PR_MESSAGE_FLAGS, c.flags);
        if (c.submit >= 0) {
            spec.longs.emplace_back(PR_OFFLINE_SUBMIT, c.submit);
        }
        ids.push_back(Add(spec));
    }
    const Bytes built = Add({ServerMessageId(50), ServerFolderId()});  // wrapped flags MSGFLAG_READ
    const Bytes gone = Add({ServerMessageId(51), ServerFolderId(), false});

    ScanFolder scan(folder_.get(), folderId_);
    EXPECT_EQ(scan.ScanToEnd(), 2);
    EXPECT_EQ(scan.localPropsBuildMsg.Count(), 6);
    (void)scan.localPropsBuildMsg.Add(static_cast<ULONG>(built.size()), built.data());
    SBinary goneBin{static_cast<ULONG>(gone.size()), const_cast<BYTE*>(gone.data())};
    ENTRYLIST goneList{1, &goneBin};
    ASSERT_EQ(folder_->DeleteMessages(&goneList, 0, nullptr, 0), S_OK);

    FolderSyncObject closed(static_cast<ULONG>(folderId_.size()), folderId_.data(), 36,
                            ServerFolderId().data(), false, false);
    (void)closed.localPropsBuildMsg.Add(static_cast<ULONG>(built.size()), built.data());
    EXPECT_FALSE(closed.SetLocalWrappedProperties(nullptr));  // no folder open: kept for later
    EXPECT_EQ(closed.localPropsBuildMsg.Count(), 1);

    int written = 0;
    while (scan.SetLocalWrappedProperties(nullptr) && written <= 10) {
        ++written;
    }
    EXPECT_EQ(written, 5);
    EXPECT_EQ(scan.localPropsBuildMsg.Count(), 0);
    EXPECT_FALSE(scan.SetLocalWrappedProperties(nullptr));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(LongOf(ids[i], PR_WRAPPED_MESSAGE_FLAGS), cases[i].wrapped);
    }
    EXPECT_EQ(LongOf(built, PR_WRAPPED_MESSAGE_FLAGS), MSGFLAG_READ);

    scan.needContentScan = true;
    EXPECT_TRUE(scan.UpdateLocalContent(nullptr));
    EXPECT_EQ(scan.localPropsBuildMsg.Count(), 0);
}

// The list of server IDs removed offline is written when it changed: the IDs whose server
// deletion is to be retried are added to it (and stay queued), through the wrapper a client has
// open on the folder when there is one, so that the client's own later save keeps them.
TEST_F(FolderSyncScanTest, WritesTheRemovedListThroughAFolderWrapper) {
    const Bytes first = ServerMessageId(70);
    const Bytes second = ServerMessageId(71);
    const Bytes clients = ServerMessageId(72);
    ScanFolder scan(folder_.get(), folderId_);
    EXPECT_TRUE(scan.SaveOfflineRemovedEntries(nullptr));  // nothing changed: nothing written
    EXPECT_TRUE(RemovedOf().empty());

    scan.localDelDirty = true;
    (void)scan.retryLocalDelMsg.Add(static_cast<ULONG>(first.size()), first.data());
    EXPECT_TRUE(scan.SaveOfflineRemovedEntries(nullptr));
    EXPECT_FALSE(scan.localDelDirty);
    EXPECT_EQ(RemovedOf(), std::vector<Bytes>{first});
    EXPECT_EQ(scan.retryLocalDelMsg.Count(), 1);

    // A client's wrapper of the folder, holding an entry of its own not yet saved.
    auto context = std::make_unique<ProfileContext>();
    {
        GenericFolderWrapper client(folder_.get(), folderId_);
        ASSERT_TRUE(context->RegisterOpenObject(&client));
        ASSERT_EQ(client.AddOfflineRmEntry(static_cast<ULONG>(clients.size()), clients.data()), S_OK);
        scan.localDelDirty = true;
        (void)scan.retryLocalDelMsg.Add(static_cast<ULONG>(second.size()), second.data());
        EXPECT_TRUE(scan.SaveOfflineRemovedEntries(context.get()));
        EXPECT_TRUE(client.HasOfflineRmEntry(static_cast<ULONG>(second.size()), second.data()));
        std::vector<Bytes> expect = {first, second, clients};
        std::sort(expect.begin(), expect.end());
        EXPECT_EQ(RemovedOf(), expect);
        EXPECT_TRUE(context->UnregisterOpenObject(&client));
    }

    // A folder that cannot take the list keeps the flag, and the next call writes it.
    auto plan = std::make_shared<testing::FaultPlan>();
    plan->FailCall("IMAPIFolder::SetProps", 1, MAPI_E_NETWORK_ERROR);
    LPMAPIFOLDER decorated = DecoratedFolder(folder_.get(), plan);
    ScanFolder failing(decorated, folderId_);
    decorated->Release();
    failing.localDelDirty = true;
    const Bytes third = ServerMessageId(73);
    (void)failing.retryLocalDelMsg.Add(static_cast<ULONG>(third.size()), third.data());
    EXPECT_FALSE(failing.SaveOfflineRemovedEntries(nullptr));
    EXPECT_TRUE(failing.localDelDirty);
    EXPECT_TRUE(failing.SaveOfflineRemovedEntries(nullptr));
    EXPECT_FALSE(failing.localDelDirty);
    EXPECT_EQ(RemovedOf().size(), 4u);
}

}  // namespace
}  // namespace sorvan
