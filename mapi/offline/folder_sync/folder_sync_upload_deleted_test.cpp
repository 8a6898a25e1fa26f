// The upload of deletions over two local store files, the second in the server's place: what
// each kind of queued entry comes to (deleted, cancelled, kept, retried), the one batch a call,
// the local open errors that must delete nothing, and the removed-entries list through failing
// passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/base/testing/log_capture.h"
#include "mapi/offline/folder_sync/folder_sync_object.h"
#include "mapi/offline/folder_sync/generic_folder_wrapper.h"
#include "mapi/offline/sync/testing/faulty_objects.h"
#include "mapi/offline/testing/folder_pair_stores.h"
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

ENTRYLIST ListOf(std::vector<SBinary>& bins) {
    return ENTRYLIST{static_cast<ULONG>(bins.size()), bins.data()};
}

class FolderSyncUploadDeletedTest : public testing::FolderPairStores {
protected:
    void SetUp() override {
        FolderPairStores::SetUp();
        Ref<IMAPIFolder> top;
        ASSERT_EQ(mapi::localstore::test::OpenSubtree(local_.store.get(), &top), S_OK);
        ASSERT_EQ(top->CreateFolder(FOLDER_GENERIC, const_cast<LPSTR>("Elsewhere"), nullptr, nullptr, 0,
                                    &elsewhere_),
                  S_OK);
    }
    void TearDown() override {
        elsewhere_.Reset();
        FolderPairStores::TearDown();
    }

    bool OnServer(const Bytes& serverId) {
        return Ref<IMessage>(OpenMessage(server_, serverId)).get() != nullptr;
    }

    bool Logged(const std::string& part) {
        for (const testing::CapturedLine& line : capture_.Lines()) {
            if (line.text.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    testing::ScopedLogCapture capture_;
    Ref<IMAPIFolder> elsewhere_;
};

// One queued deletion per case: what became of its local message, the local and server faults,
// and where the entry ends: deleted on the server (and off the removed list), cancelled, kept
// for a later call, or retried.
TEST_F(FolderSyncUploadDeletedTest, EachKindOfQueuedEntryEndsWhereItBelongs) {
    enum Local { kDeletedLocally, kStillHere, kMovedAway, kNeverMapped };
    enum End { kDeleted, kCancelled, kKept, kRetried, kDenied };
    struct Case {
        const char* name;
        Local local;
        HRESULT openFault;    // the local OpenEntry's answer
        HRESULT parentFault;  // the local message's GetProps answer
        HRESULT serverFault;  // the server's DeleteMessages answer
        bool remoteReadOnly;
        bool localReadOnly;
        End end;
        bool uploadError;
        HRESULT keyFault;  // the local folder's GetProps answer (its sync key read)
    };
    const Case cases[] = {
        {"deleted locally", kDeletedLocally, S_OK, S_OK, S_OK, false, false, kDeleted, false, S_OK},
        {"local store read-only", kDeletedLocally, S_OK, S_OK, S_OK, false, true, kDeleted, false, S_OK},
        {"server folder read-only", kDeletedLocally, S_OK, S_OK, S_OK, true, false, kDenied, false, S_OK},
        {"moved back into this folder", kStillHere, S_OK, S_OK, S_OK, false, false, kCancelled, false, S_OK},
        {"moved to another folder", kMovedAway, S_OK, S_OK, S_OK, false, false, kDeleted, false, S_OK},
        {"never mapped", kNeverMapped, S_OK, S_OK, S_OK, false, false, kDeleted, false, S_OK},
        {"local entry ID invalid", kStillHere, MAPI_E_INVALID_ENTRYID, S_OK, S_OK, false, false, kDeleted,
         false, S_OK},
        {"local store busy", kStillHere, MAPI_E_CALL_FAILED, S_OK, S_OK, false, false, kKept, false, S_OK},
        {"local store out of memory", kStillHere, MAPI_E_NOT_ENOUGH_MEMORY, S_OK, S_OK, false, false, kKept,
         false, S_OK},
        {"local store broken", kStillHere, MAPI_E_CORRUPT_DATA, S_OK, S_OK, false, false, kKept, false, S_OK},
        {"local access refused", kStillHere, E_ACCESSDENIED, S_OK, S_OK, false, false, kKept, false, S_OK},
        {"local parent unreadable", kStillHere, S_OK, MAPI_E_CALL_FAILED, S_OK, false, false, kKept, false,
         S_OK},
        {"server refuses", kDeletedLocally, S_OK, S_OK, E_ACCESSDENIED, false, false, kRetried, false, S_OK},
        {"connection lost", kDeletedLocally, S_OK, S_OK, MAPI_E_NETWORK_ERROR, false, false, kRetried, true,
         S_OK},
        {"local folder key unreadable", kDeletedLocally, S_OK, S_OK, S_OK, false, false, kKept, false,
         MAPI_E_CALL_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        localPlan_ = std::make_shared<testing::FaultPlan>();
        serverPlan_ = std::make_shared<testing::FaultPlan>();
        std::unique_ptr<testing::PairFolder> folder = MakeFolder();
        const auto kept = AddPair(*folder);  // a message nobody deleted
        auto pair = AddPair(*folder);
        switch (c.local) {
            case kDeletedLocally:
                DeleteLocally(*folder, pair);
                break;
            case kStillHere:
            case kMovedAway:
                Record(pair.second);
                folder->LocalMsgDeletedByRemoteId(static_cast<ULONG>(pair.second.size()), pair.second.data());
                if (c.local == kMovedAway) {
                    std::vector<SBinary> bins = {Bin(pair.first)};
                    ENTRYLIST list = ListOf(bins);
                    ASSERT_EQ(local_.folder->CopyMessages(&list, nullptr, elsewhere_.get(), 0, nullptr,
                                                          MESSAGE_MOVE),
                              S_OK);
                }
                break;
            case kNeverMapped:
                ASSERT_EQ(folder->eidMap.Remove(EntryIdSide::kRemote, static_cast<ULONG>(pair.second.size()),
                                                pair.second.data()),
                          S_OK);
                Record(pair.second);
                folder->LocalMsgDeletedByRemoteId(static_cast<ULONG>(pair.second.size()), pair.second.data());
                break;
        }
        ASSERT_TRUE(Queued(folder->localDelMsg, pair.second));
        if (c.openFault != S_OK) {
            localPlan_->FailCall("IMAPIFolder::OpenEntry", 1, c.openFault);
        }
        if (c.parentFault != S_OK) {
            localPlan_->FailCall("IMessage::GetProps", 1, c.parentFault);
        }
        if (c.serverFault != S_OK) {
            serverPlan_->FailCall("IMAPIFolder::DeleteMessages", 1, c.serverFault);
        }
        if (c.keyFault != S_OK) {
            localPlan_->FailCall("IMAPIFolder::GetProps", 1, c.keyFault);
        }
        folder->remoteReadOnly = c.remoteReadOnly;
        folder->localReadOnly = c.localReadOnly;
        const std::vector<Bytes> removedBefore = Removed();

        const bool attempted = folder->UploadDeletedMsg(nullptr);

        EXPECT_EQ(attempted, c.end == kDeleted || c.end == kRetried);
        EXPECT_EQ(serverPlan_->Calls("IMAPIFolder::DeleteMessages"), attempted ? 1 : 0);
        EXPECT_EQ(OnServer(pair.second), c.end != kDeleted);
        EXPECT_TRUE(OnServer(kept.second));
        EXPECT_TRUE(folder->eidMap.Contains(EntryIdSide::kRemote, static_cast<ULONG>(kept.second.size()),
                                            kept.second.data()));
        EXPECT_EQ(Queued(folder->localDelMsg, pair.second), c.end == kKept);
        EXPECT_EQ(Queued(folder->retryLocalDelMsg, pair.second), c.end == kRetried);
        // A cancelled or kept entry keeps its pair; a deleted or retried one was unmapped first.
        EXPECT_EQ(folder->eidMap.Contains(EntryIdSide::kRemote, static_cast<ULONG>(pair.second.size()),
                                          pair.second.data()),
                  c.local != kNeverMapped && (c.end == kCancelled || c.end == kKept || c.end == kDenied));
        // The list loses an ID once the server deleted its message or its deletion was cancelled.
        std::vector<Bytes> removedAfter = removedBefore;
        if (c.end == kDeleted || c.end == kCancelled) {
            removedAfter.erase(std::find(removedAfter.begin(), removedAfter.end(), pair.second));
        }
        EXPECT_EQ(Removed(), removedAfter);
        EXPECT_EQ(folder->uploadError, c.uploadError);
        EXPECT_EQ(folder->localDelDirty, c.end != kKept && c.end != kDenied);
        // Whatever is left in the queue is tried again by the next call, faults gone.
        // A kept entry is looked at again once the local store answers: its message still here,
        // the deletion is cancelled without ever reaching the server; gone here, it goes up.
        if (c.end == kKept && c.local == kStillHere) {
            EXPECT_TRUE(Logged(": kept in localDelMsg - unable to "));
            EXPECT_FALSE(folder->UploadDeletedMsg(nullptr));
            EXPECT_TRUE(OnServer(pair.second));
            EXPECT_EQ(folder->localDelMsg.Count(), 0);
            EXPECT_EQ(serverPlan_->Calls("IMAPIFolder::DeleteMessages"), 0);
        } else if (c.end == kKept) {
            EXPECT_TRUE(Logged(": kept in localDelMsg - unable to "));
            EXPECT_TRUE(folder->UploadDeletedMsg(nullptr));
            EXPECT_FALSE(OnServer(pair.second));
            EXPECT_EQ(folder->localDelMsg.Count(), 0);
        }
        if (c.end == kDenied) {
            EXPECT_EQ(folder->localDelMsg.Count(), 0);
        }
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
}

// Every deletion the queue holds reaches the server in one DeleteMessages call, cancelled and
// kept entries left out (a cancelled one leaves the removed list); a queue of cancelled entries
// alone sends nothing.
TEST_F(FolderSyncUploadDeletedTest, OneServerCallDeletesTheWholeQueue) {
    std::unique_ptr<testing::PairFolder> folder = MakeFolder();
    std::vector<std::pair<Bytes, Bytes>> pairs;
    for (int i = 0; i < 6; ++i) {
        pairs.push_back(AddPair(*folder));
    }
    for (int i : {0, 2, 3, 5}) {
        DeleteLocally(*folder, pairs[static_cast<std::size_t>(i)]);
    }
    Record(pairs[1].second);  // still here: cancelled
    folder->LocalMsgDeletedByRemoteId(static_cast<ULONG>(pairs[1].second.size()), pairs[1].second.data());
    EXPECT_EQ(folder->localDelMsg.Count(), 5);
    EXPECT_TRUE(folder->UploadDeletedMsg(nullptr));
    EXPECT_EQ(serverPlan_->Calls("IMAPIFolder::DeleteMessages"), 1);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        EXPECT_EQ(OnServer(pairs[i].second), i == 1 || i == 4) << i;
    }
    EXPECT_EQ(folder->localDelMsg.Count(), 0);
    EXPECT_EQ(folder->eidMap.Count(), 2);
    // The cancelled ID leaves the list too: kept, every later scan would queue it again.
    EXPECT_TRUE(Removed().empty());
    EXPECT_FALSE(folder->UploadDeletedMsg(nullptr));  // nothing left

    Record(pairs[4].second);
    folder->LocalMsgDeletedByRemoteId(static_cast<ULONG>(pairs[4].second.size()), pairs[4].second.data());
    EXPECT_FALSE(folder->UploadDeletedMsg(nullptr));
    EXPECT_EQ(serverPlan_->Calls("IMAPIFolder::DeleteMessages"), 1);
    EXPECT_EQ(folder->localDelMsg.Count(), 0);
}

// A hundred passes that each fail, in the local store or on the server, change nothing of the
// removed-entries list: the retried IDs go back into the queue as the content pass puts them,
// the list is saved after each pass, and once the faults end the deletions go through.
TEST_F(FolderSyncUploadDeletedTest, AHundredFailingPassesKeepTheRemovedListAsItWas) {
    std::unique_ptr<testing::PairFolder> folder = MakeFolder();
    std::vector<std::pair<Bytes, Bytes>> pairs;
    for (int i = 0; i < 3; ++i) {
        pairs.push_back(AddPair(*folder));
        DeleteLocally(*folder, pairs.back());
    }
    const std::vector<Bytes> before = Removed();
    ASSERT_EQ(before.size(), 3u);
    for (int pass = 1; pass <= 100; ++pass) {
        // The first fifty cannot open the (mapped) local messages; the others fail at the server,
        // which they reach once the first of them has unmapped the entries.
        if (pass <= 50) {
            for (int k = 1; k <= 3; ++k) {
                localPlan_->FailCall("IMAPIFolder::OpenEntry",
                                     localPlan_->Calls("IMAPIFolder::OpenEntry") + k,
                                     pass % 2 == 0 ? MAPI_E_CALL_FAILED : MAPI_E_NOT_ENOUGH_MEMORY);
            }
        } else {
            serverPlan_->FailCall("IMAPIFolder::DeleteMessages", pass - 50,
                                  pass % 2 == 0 ? MAPI_E_NETWORK_ERROR : E_ACCESSDENIED);
        }
        (void)folder->UploadDeletedMsg(nullptr);
        ASSERT_EQ(folder->retryLocalDelMsg.AddAllTo(folder->localDelMsg), S_OK);
        folder->retryLocalDelMsg.Clear();
        folder->localDelDirty = true;
        ASSERT_TRUE(folder->SaveOfflineRemovedEntries(nullptr));
        ASSERT_EQ(Removed(), before) << "pass " << pass;
        ASSERT_EQ(folder->localDelMsg.Count(), 3) << "pass " << pass;
        for (const auto& pair : pairs) {
            ASSERT_TRUE(OnServer(pair.second)) << "pass " << pass;
        }
    }
    EXPECT_TRUE(folder->UploadDeletedMsg(nullptr));
    EXPECT_TRUE(Removed().empty());
    for (const auto& pair : pairs) {
        EXPECT_FALSE(OnServer(pair.second));
    }
}

}  // namespace
}  // namespace sorvan
