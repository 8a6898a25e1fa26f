// The pairing of server copies with the local copies queued in localCopyMsg, over two local store
// files (the second in the server's place, its messages carrying the source properties a server
// copy has): the modification ids part by part, the copies changed or deleted meanwhile, and the
// server messages that are no copy of a queued one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/testing/log_capture.h"
#include "mapi/offline/folder_sync/folder_sync_object.h"
#include "mapi/offline/sync/msg_store_sync_job.h"
#include "mapi/offline/sync/testing/faulty_objects.h"
#include "mapi/offline/testing/two_local_stores.h"
#include "mapi/values/offline_props.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"

namespace sorvan {
namespace {

using mapi::localstore::test::EntryIdOf;
using mapi::localstore::test::MemoryFolder;
using mapi::localstore::test::Ref;
using Bytes = std::vector<BYTE>;

// The server message a copy was made of, and its folder (never opened here).
Bytes SourceId(BYTE n) {
    Bytes id(36, 0);
    id[20] = 2;
    id[21] = 5;
    id[24] = 3;
    id[28] = n;
    id[32] = 9;
    return id;
}
Bytes SourceFolderId() {
    Bytes id(36, 0);
    id[20] = 2;
    id[21] = 3;
    id[24] = 3;
    id[28] = 9;
    return id;
}

SPropValue Long(ULONG tag, ULONG value) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.ul = value;
    return v;
}

class FolderSyncCopiesTest : public testing::TwoLocalStores {
protected:
    std::unique_ptr<FolderSyncObject> MakeFolder() {
        auto folder = std::make_unique<FolderSyncObject>(
            static_cast<ULONG>(local_.id.size()), local_.id.data(), static_cast<ULONG>(server_.id.size()),
            server_.id.data(), false, false);
        folder->localFolder = local_.folder.get();
        folder->localFolder->AddRef();
        folder->syncType = 0xF;
        return folder;
    }
    // A message of one side with these long properties (and PR_SOURCE_ENTRYID when given).
    Bytes Add(Side& side, const std::vector<SPropValue>& longs, const Bytes& source = {}) {
        Ref<IMessage> message;
        EXPECT_EQ(side.folder->CreateMessage(nullptr, 0, &message), S_OK);
        std::vector<SPropValue> values = longs;
        if (!source.empty()) {
            SPropValue v{};
            v.ulPropTag = PR_SOURCE_ENTRYID;
            v.Value.bin = {static_cast<ULONG>(source.size()), const_cast<BYTE*>(source.data())};
            values.push_back(v);
        }
        if (!values.empty()) {
            EXPECT_EQ(message->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), S_OK);
        }
        EXPECT_EQ(message->SaveChanges(0), S_OK);
        return EntryIdOf(message.get());
    }
    // A server copy of source `n`: the source's ids as copied 10 (properties) and 20 (the rest),
    // its own 11 and 21.
    Bytes AddServerCopy(BYTE n, ULONG sourceProps = 10, ULONG sourceRest = 20) {
        return Add(
            server_,
            {Long(PR_SOURCE_MODIFICATION_ID, sourceProps), Long(PR_SOURCE_SID_MODIFICATION_ID, sourceRest),
             Long(PR_MESSAGE_MODIFICATION_ID, 11), Long(PR_MESSAGE_SID_MODIFICATION_ID, 21)},
            SourceId(n));
    }
    // The local copy of source `n` queued as the folder wrapper's copy event queues it.
    Bytes AddLocalCopy(FolderSyncObject& folder, BYTE n, ULONG props = 10, ULONG rest = 20,
                       bool modified = false) {
        const Bytes local =
            Add(local_, {Long(PR_PROPS_MODIFICATION_ID, props), Long(PR_RCPT_MODIFICATION_ID, rest),
                         Long(PR_BODY_MODIFICATION_ID, rest), Long(PR_ATTACH_MODIFICATION_ID, rest)});
        const Bytes source = SourceId(n);
        const Bytes sourceFolder = SourceFolderId();
        folder.LocalMsgCopied(static_cast<ULONG>(local.size()), local.data(),
                              static_cast<ULONG>(source.size()), source.data(),
                              static_cast<ULONG>(sourceFolder.size()), sourceFolder.data(), modified);
        return local;
    }
    bool Check(FolderSyncObject& folder, const Bytes& serverId, Bytes* localSource = nullptr) {
        const Ref<IMessage> message(OpenMessage(server_, serverId));
        EXPECT_NE(message.get(), nullptr);
        return folder.CheckNewRemoteMsg(message.get(), static_cast<ULONG>(serverId.size()), serverId.data(),
                                        nullptr, localSource);
    }
    // A long property of a local message; -1 when it has none.
    LONG LocalLong(const Bytes& id, ULONG tag) {
        const Ref<IMessage> message(OpenMessage(local_, id));
        EXPECT_NE(message.get(), nullptr);
        LPSPropValue value = nullptr;
        LONG out = -1;
        if (message && HrGetOneProp(message.get(), tag, &value) == S_OK) {
            out = value->Value.l;
        }
        MAPIFreeBuffer(value);
        return out;
    }
    Bytes LocalBinary(const Bytes& id, ULONG tag) {
        const Ref<IMessage> message(OpenMessage(local_, id));
        EXPECT_NE(message.get(), nullptr);
        return testing::BinaryOf(message.get(), tag);
    }

    // A message in a new server folder "Archive": the source of the copies.
    void AddSourceOnServer(Bytes* archiveId, Bytes* source) {
        Ref<IMAPIFolder> top;
        ASSERT_EQ(mapi::localstore::test::OpenSubtree(server_.store.get(), &top), S_OK);
        Ref<IMAPIFolder> archive;
        ASSERT_EQ(
            top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("Archive"), nullptr, nullptr, 0, &archive),
            S_OK);
        *archiveId = EntryIdOf(archive.get());
        Ref<IMessage> original;
        ASSERT_EQ(archive->CreateMessage(nullptr, 0, &original), S_OK);
        ASSERT_EQ(original->SaveChanges(0), S_OK);
        *source = EntryIdOf(original.get());
    }
    // The messages of the server's folder (the copies' target).
    ULONG ServerRows() {
        IMAPITable* table = nullptr;
        ULONG rows = 0;
        EXPECT_EQ(server_.folder->GetContentsTable(0, &table), S_OK);
        if (table != nullptr) {
            EXPECT_EQ(table->GetRowCount(0, &rows), S_OK);
            table->Release();
        }
        return rows;
    }

    testing::ScopedLogCapture capture_;
};

bool Has(const EntryIdList& list, const Bytes& id) {
    return list.Find(static_cast<ULONG>(id.size()), id.data());
}

// One server copy against one queued local copy: which modification ids the local copy takes,
// whether the pair is queued as changed on either side.
TEST_F(FolderSyncCopiesTest, APairedCopyTakesTheServerCopysIdentityPartByPart) {
    struct Case {
        const char* name;
        ULONG localProps, localRest;    // the local copy's ids
        ULONG sourceProps, sourceRest;  // the source's ids the server copied
        std::uint32_t syncType;
        bool modifiedLocally;
        LONG props, rest;  // the local copy's ids afterwards (-1: none)
        bool remoteModified;
    };
    const Case cases[] = {
        {"unchanged on both sides", 10, 20, 10, 20, 0xF, false, 11, 21, false},
        {"the source's properties changed before the copy", 10, 20, 12, 20, 0xF, false, 0, 21, true},
        {"the source's content changed, bodies not synchronised", 10, 20, 10, 22, 0x2, false, 11, 0, true},
        {"the source's content changed, only attachments", 10, 20, 10, 22, 0x8, false, 11, 0, true},
        {"the source's properties changed, headers only", 10, 20, 12, 20, 0x8, false, 0, 21, false},
        {"a local copy without ids", 0, 0, 12, 22, 0xF, false, -1, -1, true},
        {"changed locally after the copy", 10, 20, 10, 20, 0xF, true, 11, 21, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<FolderSyncObject> folder = MakeFolder();
        folder->syncType = c.syncType;
        const Bytes local = c.localProps == 0
                                ? Add(local_, {})
                                : AddLocalCopy(*folder, 1, c.localProps, c.localRest, c.modifiedLocally);
        if (c.localProps == 0) {
            const Bytes source = SourceId(1);
            const Bytes sourceFolder = SourceFolderId();
            folder->LocalMsgCopied(static_cast<ULONG>(local.size()), local.data(),
                                   static_cast<ULONG>(source.size()), source.data(),
                                   static_cast<ULONG>(sourceFolder.size()), sourceFolder.data(), false);
        }
        const Bytes copy = AddServerCopy(1, c.sourceProps, c.sourceRest);
        ASSERT_TRUE(Check(*folder, copy));
        EXPECT_EQ(folder->localCopyMsg.Count(), 0);
        EXPECT_TRUE(
            folder->eidMap.Contains(EntryIdSide::kLocal, static_cast<ULONG>(local.size()), local.data()));
        EXPECT_TRUE(
            folder->eidMap.Contains(EntryIdSide::kRemote, static_cast<ULONG>(copy.size()), copy.data()));
        EXPECT_EQ(LocalBinary(local, PR_REMOTE_OBJECT_ENTRYID), copy);
        EXPECT_EQ(LocalBinary(local, PR_REMOTE_PARENT_ENTRYID), server_.id);
        EXPECT_EQ(LocalLong(local, PR_PROPS_MODIFICATION_ID), c.props);
        for (const ULONG tag : {PR_RCPT_MODIFICATION_ID, PR_BODY_MODIFICATION_ID}) {
            EXPECT_EQ(LocalLong(local, tag), c.rest) << std::hex << tag;
        }
        EXPECT_EQ(Has(folder->remoteModifiedMsg, local), c.remoteModified);
        EXPECT_EQ(Has(folder->localModifiedMsg, local), c.modifiedLocally);
        EXPECT_EQ(folder->localDelMsg.Count(), 0);
        if (HasFailure()) {
            break;
        }
    }
}

// Server messages that pair with nothing change nothing: one that is no copy, one of another
// source; a queued copy that is mapped already or cannot be opened leaves the queue.
TEST_F(FolderSyncCopiesTest, ServerMessagesThatPairWithNothingChangeNothing) {
    const std::unique_ptr<FolderSyncObject> folder = MakeFolder();
    const Bytes local = AddLocalCopy(*folder, 1);
    Bytes localSource = {1, 2, 3};
    EXPECT_FALSE(Check(*folder, Add(server_, {Long(PR_MESSAGE_MODIFICATION_ID, 5)}), &localSource));
    EXPECT_EQ(localSource, (Bytes{1, 2, 3})) << "no copy: the out ID is not touched";
    EXPECT_FALSE(Check(*folder, AddServerCopy(2), &localSource));
    EXPECT_TRUE(localSource.empty()) << "no profile translates the source";
    EXPECT_EQ(folder->localCopyMsg.Count(), 1);
    EXPECT_EQ(folder->eidMap.Count(), 0);
    EXPECT_EQ(LocalBinary(local, PR_REMOTE_OBJECT_ENTRYID), Bytes{});

    // Mapped meanwhile (the download paired it): the entry goes, the server copy stays unpaired.
    const Bytes other = Bytes(24, 7);
    ASSERT_EQ(folder->AddContentMapping(nullptr, static_cast<ULONG>(local.size()), local.data(),
                                        static_cast<ULONG>(other.size()), other.data(), false),
              S_OK);
    EXPECT_FALSE(Check(*folder, AddServerCopy(1)));
    EXPECT_EQ(folder->localCopyMsg.Count(), 0);

    // A queued copy whose local message is gone leaves the queue too.
    const Bytes gone = AddLocalCopy(*folder, 3);
    SBinary bin{static_cast<ULONG>(gone.size()), const_cast<BYTE*>(gone.data())};
    ENTRYLIST list{1, &bin};
    ASSERT_EQ(local_.folder->DeleteMessages(&list, 0, nullptr, 0), S_OK);
    EXPECT_FALSE(Check(*folder, AddServerCopy(3)));
    EXPECT_EQ(folder->localCopyMsg.Count(), 0);
}

// Two local copies of one source: the one whose server copy was asked for takes the server copy;
// the other stays queued for its own.
TEST_F(FolderSyncCopiesTest, OfTwoCopiesOfOneSourceTheOneAskedForPairs) {
    const std::unique_ptr<FolderSyncObject> folder = MakeFolder();
    const Bytes first = AddLocalCopy(*folder, 1);
    const Bytes asked = AddLocalCopy(*folder, 1);
    std::int32_t index = 0;
    ASSERT_TRUE(folder->localCopyMsg.Find(static_cast<ULONG>(asked.size()), asked.data(), &index));
    folder->localCopyMsg.ValueAt(index)->flags |= LocalCopyData::kRemoteCopyCalled;
    const Bytes copy = AddServerCopy(1);
    EXPECT_TRUE(Check(*folder, copy));
    EXPECT_TRUE(folder->eidMap.Contains(EntryIdSide::kLocal, static_cast<ULONG>(asked.size()), asked.data()));
    EXPECT_TRUE(folder->localCopyMsg.Find(static_cast<ULONG>(first.size()), first.data()));
    EXPECT_EQ(folder->localCopyMsg.Count(), 1);
}

// A local copy deleted by the client after its server copy was asked for: the server copy is
// queued for deletion and recorded in the removed-entries list, not brought down as new.
TEST_F(FolderSyncCopiesTest, AServerCopyOfADeletedLocalCopyIsQueuedForDeletion) {
    const std::unique_ptr<FolderSyncObject> folder = MakeFolder();
    const Bytes local = AddLocalCopy(*folder, 1);
    std::int32_t index = 0;
    ASSERT_TRUE(folder->localCopyMsg.Find(static_cast<ULONG>(local.size()), local.data(), &index));
    folder->localCopyMsg.ValueAt(index)->flags |= LocalCopyData::kRemoteCopyCalled;
    SBinary bin{static_cast<ULONG>(local.size()), const_cast<BYTE*>(local.data())};
    ENTRYLIST list{1, &bin};
    ASSERT_EQ(local_.folder->DeleteMessages(&list, 0, nullptr, 0), S_OK);
    folder->LocalMsgDeletedByLocalId(static_cast<ULONG>(local.size()), local.data());
    ASSERT_NE(folder->localCopyMsg.ValueAt(index)->flags & LocalCopyData::kLocalDeleted, 0u);

    const Bytes copy = AddServerCopy(1);
    EXPECT_TRUE(Check(*folder, copy));
    EXPECT_EQ(folder->localCopyMsg.Count(), 0);
    EXPECT_TRUE(Has(folder->localDelMsg, copy));
    EXPECT_EQ(Removed(), std::vector<Bytes>{copy});
    EXPECT_EQ(folder->eidMap.Count(), 0);
}

// The upload of copies over the two files: the second copy of one source waits for a later
// batch; a copy asked for that no server row pairs becomes a new message without its server
// identity; a scan that fails keeps the copies asked for queued; denied uploads empty the queue.
TEST_F(FolderSyncCopiesTest, UploadingCopiesBatchesEachSourceOnceAndDemotesWhatIsNotPaired) {
    Bytes archiveId;
    Bytes source;
    ASSERT_NO_FATAL_FAILURE(AddSourceOnServer(&archiveId, &source));
    MsgStoreSyncJob job(nullptr, nullptr, nullptr, local_.store.get(), server_.store.get());

    for (const bool scanFails : {false, true}) {
        SCOPED_TRACE(scanFails ? "the scan fails" : "the scan finds no copy");
        auto plan = std::make_shared<testing::FaultPlan>();
        if (scanFails) {
            plan->FailCall("IMAPITable::QueryRows", 1, MAPI_E_NETWORK_ERROR);
        }
        const std::unique_ptr<FolderSyncObject> folder = MakeFolder();
        server_.folder->AddRef();
        folder->remoteFolder = testing::DecorateFolder(server_.folder.get(), plan);
        Bytes copies[2];
        for (Bytes& local : copies) {
            local = Add(local_, {Long(PR_PROPS_MODIFICATION_ID, 10)});
            folder->LocalMsgCopied(static_cast<ULONG>(local.size()), local.data(),
                                   static_cast<ULONG>(source.size()), source.data(),
                                   static_cast<ULONG>(archiveId.size()), archiveId.data(), false);
        }
        EXPECT_FALSE(folder->UploadCopyMsg(nullptr)) << "no job, no server store";
        EXPECT_EQ(folder->localCopyMsg.Count(), 2);

        EXPECT_TRUE(folder->UploadCopyMsg(&job));
        EXPECT_EQ(plan->Calls("IMAPIFolder::GetContentsTable"), 1);
        EXPECT_EQ(folder->downloadError, scanFails);
        EXPECT_EQ(folder->localCopyMsg.Count(), scanFails ? 2 : 1) << "the second copy of the source waits";
        std::int32_t asked = 0;
        for (std::int32_t i = 0; i < folder->localCopyMsg.Count(); ++i) {
            asked += (folder->localCopyMsg.ValueAt(i)->flags & LocalCopyData::kRemoteCopyCalled) != 0 ? 1 : 0;
        }
        EXPECT_EQ(asked, scanFails ? 1 : 0);
        EXPECT_EQ(folder->localNewMsg.Count(), scanFails ? 0 : 1);
        if (!scanFails) {
            const Bytes demoted = Has(folder->localNewMsg, copies[0]) ? copies[0] : copies[1];
            EXPECT_EQ(LocalBinary(demoted, PR_REMOTE_OBJECT_ENTRYID), Bytes{});
            EXPECT_EQ(LocalLong(demoted, PR_PROPS_MODIFICATION_ID), -1);
        }

        folder->remoteReadOnly = true;
        EXPECT_FALSE(folder->UploadCopyMsg(&job));
        EXPECT_EQ(folder->localCopyMsg.Count(), 0);
        EXPECT_FALSE(folder->hasLocalCopyMsg);
    }
    // The server folder got one copy a round: never two of one source in a batch.
    EXPECT_EQ(ServerRows(), 2u);
}

// The server's copy failing with a lost connection: the batch leaves localCopyMsg without being
// demoted (the copies keep their sync properties, for the rescan that uploadError brings), nothing
// is copied, and the profile hears of the failure through uploadError. (A refusal of the server,
// which demotes the copies, is the mailbox test's.)
TEST_F(FolderSyncCopiesTest, ACopyLostWithTheConnectionIsDroppedUndemoted) {
    Bytes archiveId;
    Bytes source;
    ASSERT_NO_FATAL_FAILURE(AddSourceOnServer(&archiveId, &source));
    auto plan = std::make_shared<testing::FaultPlan>();
    plan->FailCall("IMAPIFolder::CopyMessages", 1, MAPI_E_NETWORK_ERROR);
    Ref<IMsgStore> faulty(testing::DecorateStore(server_.store.get(), plan));
    MsgStoreSyncJob job(nullptr, nullptr, nullptr, local_.store.get(), faulty.get());

    const std::unique_ptr<FolderSyncObject> folder = MakeFolder();
    server_.folder->AddRef();
    folder->remoteFolder = server_.folder.get();
    const Bytes local = Add(local_, {Long(PR_PROPS_MODIFICATION_ID, 10)});
    folder->LocalMsgCopied(static_cast<ULONG>(local.size()), local.data(), static_cast<ULONG>(source.size()),
                           source.data(), static_cast<ULONG>(archiveId.size()), archiveId.data(), false);
    EXPECT_TRUE(folder->UploadCopyMsg(&job));
    EXPECT_EQ(plan->Calls("IMAPIFolder::CopyMessages"), 1);
    EXPECT_EQ(folder->localCopyMsg.Count(), 0);
    EXPECT_EQ(folder->localNewMsg.Count(), 0) << "not demoted";
    EXPECT_TRUE(folder->uploadError);
    EXPECT_EQ(LocalLong(local, PR_PROPS_MODIFICATION_ID), 10) << "the sync properties stay";
    EXPECT_EQ(ServerRows(), 0u);
}

}  // namespace
}  // namespace sorvan
