// The download of server changes and deletions, and the deep scan, over two local store files,
// the second in the server's place: what each queued entry comes to when the local message has
// offline changes or none, when either store refuses or is busy, when the server copy is gone,
// and when a deletion on one side races an edit on the other; the deep scan's rows met, met
// twice, skipped, damaged, and its IDs of other folders.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mapi/offline/folder_sync/folder_sync_object.h"
#include "mapi/offline/folder_sync/generic_folder_wrapper.h"
#include "mapi/offline/sync/testing/faulty_objects.h"
#include "mapi/offline/testing/folder_pair_stores.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/store_entry_id.h"
#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"

namespace sorvan {
namespace {

using mapi::localstore::test::EntryIdOf;
using mapi::localstore::test::Ref;
using Bytes = std::vector<BYTE>;

// A client's wrapper of a local message, with the records a message wrapper keeps: changes it
// holds unsaved, or saved into the message.
class ClientMessage final : public GenericWrapper {
public:
    ClientMessage(IMessage* message, Bytes id) : GenericWrapper(message), id_(std::move(id)) {}
    ~ClientMessage() override = default;
    ULONG OfflineEntryIdSize() override { return static_cast<ULONG>(id_.size()); }
    const BYTE* OfflineEntryIdBytes() override { return id_.data(); }
    void Edit() {
        ULONG tag = PR_SUBJECT_A;
        AddModifiedPropTags(1, &tag);
    }

protected:
    void Destroy() override {}

private:
    Bytes id_;
};

// A table that, at its second read, steps back one row (the last row read is met again) or on
// one row (a row is never met), as a live table does when its rows move during a walk.
class SteppingTable final : public mapi::test::ForwardingTable {
public:
    SteppingTable(LPMAPITABLE inner, LONG step) : ForwardingTable(inner), step_(step) {}
    HRESULT QueryRows(LONG count, ULONG flags, LPSRowSet* rows) override {
        if (++reads_ == 2) {
            (void)inner_->SeekRow(BOOKMARK_CURRENT, step_, nullptr);
        }
        return inner_->QueryRows(count, flags, rows);
    }

private:
    LONG step_;
    int reads_ = 0;
};

class FolderSyncDownloadChangesTest : public testing::FolderPairStores {
protected:
    // Over folders whose every message part is synchronised.
    std::unique_ptr<testing::PairFolder> MakeFolder() {
        std::unique_ptr<testing::PairFolder> folder = FolderPairStores::MakeFolder();
        folder->syncType = 0xF;
        return folder;
    }
    std::pair<Bytes, Bytes> AddPair(FolderSyncObject& folder) {
        return FolderPairStores::AddPair(folder, "agreed");
    }
    static void SetSubject(IMessage* message, const char* subject) {
        SPropValue value{};
        value.ulPropTag = PR_SUBJECT_A;
        value.Value.lpszA = const_cast<LPSTR>(subject);
        EXPECT_EQ(message->SetProps(1, &value, nullptr), S_OK);
        EXPECT_EQ(message->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    }
    static std::string SubjectOf(IMessage* message) {
        LPSPropValue value = nullptr;
        std::string out;
        if (message != nullptr && HrGetOneProp(message, PR_SUBJECT_A, &value) == S_OK) {
            out = value->Value.lpszA;
        }
        MAPIFreeBuffer(value);
        return out;
    }
    // An edit the client made offline and saved: the subject, with the records the message
    // wrapper keeps (changed tags, or only action bits).
    void EditLocally(const Bytes& localId, const char* subject, bool tags, ULONG actions) {
        Ref<IMessage> message;
        ULONG type = 0;
        ASSERT_EQ(
            local_.folder->OpenEntry(static_cast<ULONG>(localId.size()),
                                     reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(localId.data())), nullptr,
                                     MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(&message)),
            S_OK);
        SPropValue values[2]{};
        ULONG count = 0;
        ULONG changed[] = {PR_SUBJECT_A};
        if (tags) {
            values[count].ulPropTag = PR_OFFLINE_MODIFIED_PROPERTIES;
            values[count].Value.MVl = {1, reinterpret_cast<LONG*>(changed)};
            ++count;
        }
        if (actions != 0) {
            values[count].ulPropTag = PR_OFFLINE_ACTIONS;
            values[count].Value.ul = actions;
            ++count;
        }
        if (count != 0) {
            ASSERT_EQ(message->SetProps(count, values, nullptr), S_OK);
        }
        SetSubject(message.get(), subject);
    }
    void EditOnServer(const Bytes& remoteId, const char* subject) {
        Ref<IMessage> message;
        ULONG type = 0;
        ASSERT_EQ(
            server_.folder->OpenEntry(static_cast<ULONG>(remoteId.size()),
                                      reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(remoteId.data())),
                                      nullptr, MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(&message)),
            S_OK);
        SetSubject(message.get(), subject);
    }
    static void DeleteIn(IMAPIFolder* folder, const Bytes& id) {
        SBinary bin = Bin(id);
        ENTRYLIST list{1, &bin};
        ASSERT_EQ(folder->DeleteMessages(&list, 0, nullptr, 0), S_OK);
    }
    IMessage* OpenForEdit(const Bytes& id) {
        IMessage* message = nullptr;
        ULONG type = 0;
        EXPECT_EQ(local_.folder->OpenEntry(static_cast<ULONG>(id.size()),
                                           reinterpret_cast<LPENTRYID>(const_cast<BYTE*>(id.data())), nullptr,
                                           MAPI_MODIFY, &type, reinterpret_cast<LPUNKNOWN*>(&message)),
                  S_OK);
        return message;
    }
    std::string LocalSubject(const Bytes& id) {
        return SubjectOf(Ref<IMessage>(OpenMessage(local_, id)).get());
    }
    std::string ServerSubject(const Bytes& id) {
        return SubjectOf(Ref<IMessage>(OpenMessage(server_, id)).get());
    }
    bool LocalHasServerId(const Bytes& id) {
        Ref<IMessage> message(OpenMessage(local_, id));
        LPSPropValue value = nullptr;
        const bool has = message && HrGetOneProp(message.get(), PR_REMOTE_OBJECT_ENTRYID, &value) == S_OK;
        MAPIFreeBuffer(value);
        return has;
    }
    static bool Mapped(FolderSyncObject& folder, const Bytes& local) {
        return folder.eidMap.Contains(EntryIdSide::kLocal, static_cast<ULONG>(local.size()), local.data());
    }
    // The server folder's IDs opened as the deep scan reads them: deepScanTable and the list of
    // every mapped server ID.
    void StartDeepScan(FolderSyncObject& folder, const std::vector<Bytes>& mapped, LONG step = 0) {
        LPMAPITABLE table = nullptr;
        ASSERT_EQ(server_.folder->GetContentsTable(0, &table), S_OK);
        SizedSPropTagArray<1> columns = {1, {PR_ENTRYID}};
        ASSERT_EQ(table->SetColumns(columns.AsTagArray(), 0), S_OK);
        folder.deepScanTable = step != 0 ? new SteppingTable(table, step) : table;
        for (const Bytes& id : mapped) {
            ASSERT_EQ(folder.deepScanRemoteMsgList.Add(static_cast<ULONG>(id.size()), id.data()), S_OK);
        }
    }
    static void RunDeepScan(FolderSyncObject& folder) {
        for (int calls = 0; folder.ContinueDeepScan(nullptr); ++calls) {
            ASSERT_LT(calls, 100);
        }
    }
};

// One queued server change per case: the local message's offline records, the faults of either
// store, whether the server copy is still there; where the local message and the entry end.
TEST_F(FolderSyncDownloadChangesTest, EachQueuedServerChangeEndsWhereItBelongs) {
    enum End {
        kUpdated,     // the server's subject came down
        kReadOnly,    // only the read state came down: the local edit stays
        kKept,        // left queued, nothing changed
        kDropped,     // left the queue, nothing changed
        kDeleted,     // the local message went with its server copy
        kDemoted,     // a new message again, to be re-created on the server
        kNoDownload,  // the step did nothing (denied, level 0)
    };
    struct Case {
        const char* name;
        bool tags;
        ULONG actions;
        bool serverGone;
        HRESULT localOpen;
        HRESULT serverOpen;
        bool unmapped;
        End end;
    };
    const Case cases[] = {
        {"unchanged locally", false, 0, false, S_OK, S_OK, false, kUpdated},
        {"changed tags offline", true, 0, false, S_OK, S_OK, false, kReadOnly},
        {"attachment edit offline (actions only)", false, GenericWrapper::MESSAGE_FULL_SYNC, false, S_OK,
         S_OK, false, kReadOnly},
        {"recipients edit offline (actions only)", false, GenericWrapper::MESSAGE_RCPT_SYNC, false, S_OK,
         S_OK, false, kReadOnly},
        {"submitted offline (actions only)", false, GenericWrapper::MESSAGE_SUBMITED, false, S_OK, S_OK,
         false, kReadOnly},
        {"not mapped", false, 0, false, S_OK, S_OK, true, kDropped},
        {"local store busy", false, 0, false, MAPI_E_CALL_FAILED, S_OK, false, kKept},
        {"local access refused", false, 0, false, E_ACCESSDENIED, S_OK, false, kKept},
        {"local store out of memory", false, 0, false, MAPI_E_NOT_ENOUGH_MEMORY, S_OK, false, kKept},
        {"local message gone", false, 0, false, MAPI_E_NOT_FOUND, S_OK, false, kDropped},
        {"server refuses the open", false, 0, false, S_OK, E_ACCESSDENIED, false, kKept},
        {"server busy", false, 0, false, S_OK, MAPI_E_BUSY, false, kKept},
        {"connection lost", false, 0, false, S_OK, MAPI_E_NETWORK_ERROR, false, kDropped},
        {"server copy gone", false, 0, true, S_OK, S_OK, false, kDeleted},
        {"server copy gone, changed offline", true, 0, true, S_OK, S_OK, false, kDemoted},
        {"server copy gone, read flags changed offline", false, GenericWrapper::MESSAGE_READ_FLAGS_SYNC, true,
         S_OK, S_OK, false, kDemoted},
        {"server copy gone, server ID invalid", false, 0, false, S_OK, MAPI_E_INVALID_ENTRYID, false,
         kDeleted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        localPlan_ = std::make_shared<testing::FaultPlan>();
        serverPlan_ = std::make_shared<testing::FaultPlan>();
        std::unique_ptr<testing::PairFolder> folder = MakeFolder();
        const auto pair = AddPair(*folder);
        if (c.tags || c.actions != 0) {
            EditLocally(pair.first, "local edit", c.tags, c.actions);
        }
        if (c.serverGone) {
            DeleteIn(server_.folder.get(), pair.second);
        } else {
            EditOnServer(pair.second, "server edit");
        }
        folder->RemoteMsgModified(static_cast<ULONG>(pair.second.size()), pair.second.data(), 0);
        ASSERT_TRUE(Queued(folder->remoteModifiedMsg, pair.first));
        if (c.unmapped) {
            ASSERT_EQ(folder->eidMap.Remove(EntryIdSide::kLocal, static_cast<ULONG>(pair.first.size()),
                                            pair.first.data()),
                      S_OK);
        }
        if (c.localOpen != S_OK) {
            localPlan_->FailCall("IMAPIFolder::OpenEntry", 1, c.localOpen);
        }
        if (c.serverOpen != S_OK) {
            serverPlan_->FailCall("IMAPIFolder::OpenEntry", 1, c.serverOpen);
        }
        const std::string localBefore = LocalSubject(pair.first);

        const bool handled = folder->DownloadModifiedMsg(nullptr);

        EXPECT_EQ(handled, c.end != kKept && !(c.end == kDropped && (c.unmapped || c.localOpen != S_OK)));
        EXPECT_EQ(Queued(folder->remoteModifiedMsg, pair.first), c.end == kKept);
        EXPECT_EQ(serverPlan_->Calls("IMAPIFolder::OpenEntry") > 0,
                  !c.unmapped && c.localOpen == S_OK);  // no server call for what is not reachable here
        switch (c.end) {
            case kUpdated:
                EXPECT_EQ(LocalSubject(pair.first), "server edit");
                break;
            case kReadOnly:
            case kKept:
            case kDropped:
                EXPECT_EQ(LocalSubject(pair.first), localBefore);
                break;
            case kDeleted:
                EXPECT_EQ(Ref<IMessage>(OpenMessage(local_, pair.first)).get(), nullptr);
                EXPECT_FALSE(Mapped(*folder, pair.first));
                break;
            case kDemoted:
                EXPECT_EQ(LocalSubject(pair.first), "local edit");
                EXPECT_FALSE(LocalHasServerId(pair.first));
                EXPECT_FALSE(Mapped(*folder, pair.first));
                EXPECT_TRUE(Queued(folder->localNewMsg, pair.first));
                break;
            case kNoDownload:
                break;
        }
        EXPECT_EQ(folder->downloadError, c.serverOpen == MAPI_E_NETWORK_ERROR);
        if (c.end == kKept) {
            // The fault gone, the next call handles it.
            EXPECT_TRUE(folder->DownloadModifiedMsg(nullptr));
            EXPECT_EQ(LocalSubject(pair.first), "server edit");
            EXPECT_EQ(folder->remoteModifiedMsg.Count(), 0);
        }
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
}

// The step's refusals: a read-only local store empties the queue, level 0 leaves it, and one
// call stops after 50 local messages found gone.
TEST_F(FolderSyncDownloadChangesTest, RefusalsAndTheLimitOfGoneMessages) {
    std::unique_ptr<testing::PairFolder> folder = MakeFolder();
    const auto pair = AddPair(*folder);
    folder->RemoteMsgModified(static_cast<ULONG>(pair.second.size()), pair.second.data(), 0);
    folder->syncType = kFolderSyncInitialUpdate;
    EXPECT_FALSE(folder->DownloadModifiedMsg(nullptr));
    EXPECT_EQ(folder->remoteModifiedMsg.Count(), 1);
    folder->syncType = 0xF;
    folder->localReadOnly = true;
    EXPECT_FALSE(folder->DownloadModifiedMsg(nullptr));
    EXPECT_EQ(folder->remoteModifiedMsg.Count(), 0);
    folder->localReadOnly = false;

    std::vector<std::pair<Bytes, Bytes>> pairs;
    for (int i = 0; i < 53; ++i) {
        pairs.push_back(AddPair(*folder));
        DeleteIn(local_.folder.get(), pairs.back().first);
        ASSERT_EQ(folder->remoteModifiedMsg.Add(static_cast<ULONG>(pairs.back().first.size()),
                                                pairs.back().first.data()),
                  S_OK);
    }
    EXPECT_TRUE(folder->DownloadModifiedMsg(nullptr));
    EXPECT_EQ(folder->remoteModifiedMsg.Count(), 53 - 51);
    EXPECT_FALSE(folder->DownloadModifiedMsg(nullptr));
    EXPECT_EQ(folder->remoteModifiedMsg.Count(), 0);
    EXPECT_EQ(serverPlan_->Calls("IMAPIFolder::OpenEntry"), 0);
}

// One queued server deletion per case: deleted with its server copy, demoted to a new message
// when changed offline (the actions alone count), kept while the local store cannot tell.
TEST_F(FolderSyncDownloadChangesTest, EachQueuedServerDeletionEndsWhereItBelongs) {
    enum End { kDeleted, kDemoted, kKept, kGone, kDenied, kDeleteFailed };
    struct Case {
        const char* name;
        bool tags;
        ULONG actions;
        HRESULT localOpen;
        bool localReadOnly;
        HRESULT deleteFault;
        End end;
    };
    const Case cases[] = {
        {"unchanged locally", false, 0, S_OK, false, S_OK, kDeleted},
        {"changed tags offline", true, 0, S_OK, false, S_OK, kDemoted},
        {"attachment edit offline (actions only)", false, GenericWrapper::MESSAGE_FULL_SYNC, S_OK, false,
         S_OK, kDemoted},
        {"local store busy", false, 0, MAPI_E_CALL_FAILED, false, S_OK, kKept},
        {"local access refused", false, 0, E_ACCESSDENIED, false, S_OK, kKept},
        {"local message gone", false, 0, MAPI_E_NOT_FOUND, false, S_OK, kGone},
        {"local store read-only", false, 0, S_OK, true, S_OK, kDenied},
        {"local deletion fails", false, 0, S_OK, false, MAPI_E_CALL_FAILED, kDeleteFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        localPlan_ = std::make_shared<testing::FaultPlan>();
        std::unique_ptr<testing::PairFolder> folder = MakeFolder();
        const auto kept = AddPair(*folder);
        const auto pair = AddPair(*folder);
        if (c.tags || c.actions != 0) {
            EditLocally(pair.first, "local edit", c.tags, c.actions);
            folder->LocalMsgModified(static_cast<ULONG>(pair.first.size()), pair.first.data());
        }
        DeleteIn(server_.folder.get(), pair.second);
        folder->RemoteMsgDeleted(static_cast<ULONG>(pair.second.size()), pair.second.data());
        ASSERT_TRUE(Queued(folder->remoteDelMsg, pair.first));
        if (c.localOpen != S_OK) {
            localPlan_->FailCall("IMAPIFolder::OpenEntry", 1, c.localOpen);
        }
        if (c.deleteFault != S_OK) {
            localPlan_->FailCall("IMAPIFolder::DeleteMessages", 1, c.deleteFault);
        }
        folder->localReadOnly = c.localReadOnly;

        const bool handled = folder->DownloadDeletedMsg(nullptr);

        EXPECT_EQ(handled, c.end != kKept && c.end != kDenied);
        EXPECT_EQ(Queued(folder->remoteDelMsg, pair.first), c.end == kKept);
        const bool stillHere = Ref<IMessage>(OpenMessage(local_, pair.first)).get() != nullptr;
        EXPECT_EQ(stillHere, c.end != kDeleted);  // "gone" came from the fault alone
        EXPECT_EQ(Mapped(*folder, pair.first), c.end == kKept || c.end == kDenied || c.end == kDeleteFailed);
        EXPECT_EQ(Queued(folder->localNewMsg, pair.first), c.end == kDemoted);
        EXPECT_EQ(localPlan_->Calls("IMAPIFolder::DeleteMessages"),
                  c.end == kDeleted || c.end == kDeleteFailed ? 1 : 0);
        if (c.end == kDemoted) {
            EXPECT_EQ(LocalSubject(pair.first), "local edit");
            EXPECT_FALSE(LocalHasServerId(pair.first));
        }
        EXPECT_TRUE(Mapped(*folder, kept.first));
        EXPECT_EQ(LocalSubject(kept.first), "agreed");
        if (c.end == kKept) {
            EXPECT_TRUE(folder->DownloadDeletedMsg(nullptr));  // the store answers again
            EXPECT_EQ(Ref<IMessage>(OpenMessage(local_, pair.first)).get(), nullptr);
            EXPECT_EQ(folder->remoteDelMsg.Count(), 0);
        }
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
}

// Every deletion of the queue goes in one local DeleteMessages call, demoted messages left out.
TEST_F(FolderSyncDownloadChangesTest, OneLocalCallDeletesTheWholeQueue) {
    std::unique_ptr<testing::PairFolder> folder = MakeFolder();
    std::vector<std::pair<Bytes, Bytes>> pairs;
    for (int i = 0; i < 5; ++i) {
        pairs.push_back(AddPair(*folder));
    }
    EditLocally(pairs[2].first, "local edit", true, 0);
    for (const auto& pair : pairs) {
        DeleteIn(server_.folder.get(), pair.second);
        folder->RemoteMsgDeleted(static_cast<ULONG>(pair.second.size()), pair.second.data());
    }
    folder->syncType = kFolderSyncNone;  // deletions come down whatever the level
    EXPECT_TRUE(folder->DownloadDeletedMsg(nullptr));
    EXPECT_EQ(localPlan_->Calls("IMAPIFolder::DeleteMessages"), 1);
    EXPECT_EQ(folder->remoteDelMsg.Count(), 0);
    EXPECT_EQ(folder->eidMap.Count(), 0);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        EXPECT_EQ(Ref<IMessage>(OpenMessage(local_, pairs[i].first)).get() != nullptr, i == 2) << i;
    }
    EXPECT_FALSE(folder->DownloadDeletedMsg(nullptr));
}

// The races of an edit and a deletion, each way, and both sides deleting: nothing is lost, the
// edit wins, and the deleted message comes back on the side that deleted it.
TEST_F(FolderSyncDownloadChangesTest, EditAndDeleteRacesKeepTheEdit) {
    enum Order { kServerEditFirst, kLocalDeleteFirst };
    for (const Order order : {kServerEditFirst, kLocalDeleteFirst}) {
        SCOPED_TRACE(order == kServerEditFirst ? "server edit, then local delete"
                                               : "local delete, then server edit");
        std::unique_ptr<testing::PairFolder> folder = MakeFolder();
        const auto pair = AddPair(*folder);
        const auto queueServerEdit = [&] {
            EditOnServer(pair.second, "server edit");
            folder->RemoteMsgModified(static_cast<ULONG>(pair.second.size()), pair.second.data(), 0);
        };
        if (order == kServerEditFirst) {
            queueServerEdit();
            DeleteLocally(*folder, pair);
        } else {
            DeleteLocally(*folder, pair);
            queueServerEdit();
        }
        ASSERT_TRUE(Queued(folder->localDelMsg, pair.second));
        // The deletion does not go up over the newer edit, whichever step runs first.
        EXPECT_FALSE(folder->UploadDeletedMsg(nullptr));
        EXPECT_EQ(serverPlan_->Calls("IMAPIFolder::DeleteMessages"), 0);
        EXPECT_TRUE(folder->DownloadModifiedMsg(nullptr));
        EXPECT_EQ(folder->localDelMsg.Count(), 0);
        EXPECT_TRUE(Removed().empty());
        EXPECT_TRUE(Queued(folder->remoteNewMsg, pair.second));
        EXPECT_EQ(folder->eidMap.Count(), 0);
        EXPECT_EQ(ServerSubject(pair.second), "server edit");
        EXPECT_FALSE(folder->UploadDeletedMsg(nullptr));
        EXPECT_EQ(ServerSubject(pair.second), "server edit");
        serverPlan_ = std::make_shared<testing::FaultPlan>();
        // Put back for the next round.
        DeleteIn(server_.folder.get(), pair.second);
    }

    // Edited here, deleted on the server: made a new message again, with the edit.
    {
        std::unique_ptr<testing::PairFolder> folder = MakeFolder();
        const auto pair = AddPair(*folder);
        EditLocally(pair.first, "local edit", true, 0);
        folder->LocalMsgModified(static_cast<ULONG>(pair.first.size()), pair.first.data());
        DeleteIn(server_.folder.get(), pair.second);
        folder->RemoteMsgDeleted(static_cast<ULONG>(pair.second.size()), pair.second.data());
        EXPECT_TRUE(folder->DownloadDeletedMsg(nullptr));
        EXPECT_EQ(LocalSubject(pair.first), "local edit");
        EXPECT_TRUE(Queued(folder->localNewMsg, pair.first));
        EXPECT_FALSE(LocalHasServerId(pair.first));
    }

    // Deleted on both sides: the pair goes, nothing is queued either way.
    {
        std::unique_ptr<testing::PairFolder> folder = MakeFolder();
        const auto pair = AddPair(*folder);
        DeleteLocally(*folder, pair);
        DeleteIn(server_.folder.get(), pair.second);
        folder->RemoteMsgDeleted(static_cast<ULONG>(pair.second.size()), pair.second.data());
        EXPECT_EQ(folder->eidMap.Count(), 0);
        EXPECT_EQ(folder->localDelMsg.Count() + folder->remoteDelMsg.Count() + folder->remoteNewMsg.Count() +
                      folder->localNewMsg.Count(),
                  0);
        EXPECT_FALSE(folder->DownloadDeletedMsg(nullptr));
        EXPECT_FALSE(folder->UploadDeletedMsg(nullptr));
    }
}

// A message the client holds open: while every wrapper of it holds unsaved changes the steps
// leave it queued; one clean wrapper beside an unsaved one lets the server change in, but only
// its read state (the other wrapper's changes go up first); saved, a server deletion makes it a
// new message; closed without a save, the deletion goes through.
TEST_F(FolderSyncDownloadChangesTest, OpenWrappersHoldTheirChanges) {
    ProfileContext context;
    std::unique_ptr<testing::PairFolder> folder = MakeFolder();
    folder->context = &context;
    const auto pair = AddPair(*folder);
    Ref<IMessage> opened(OpenForEdit(pair.first));
    ASSERT_TRUE(opened);
    auto unsaved = std::make_unique<ClientMessage>(opened.get(), pair.first);
    ASSERT_TRUE(context.RegisterOpenObject(unsaved.get()));
    unsaved->Edit();

    EditOnServer(pair.second, "server edit");
    folder->RemoteMsgModified(static_cast<ULONG>(pair.second.size()), pair.second.data(), 0);
    EXPECT_FALSE(folder->DownloadModifiedMsg(nullptr));
    EXPECT_TRUE(Queued(folder->remoteModifiedMsg, pair.first));
    EXPECT_EQ(LocalSubject(pair.first), "agreed");

    // Open twice: the clean wrapper is used, the other's changes keep the server's subject out.
    auto clean = std::make_unique<ClientMessage>(opened.get(), pair.first);
    ASSERT_FALSE(context.RegisterOpenObject(clean.get()));
    EXPECT_TRUE(folder->DownloadModifiedMsg(nullptr));
    EXPECT_EQ(folder->remoteModifiedMsg.Count(), 0);
    EXPECT_EQ(LocalSubject(pair.first), "agreed");
    (void)context.UnregisterOpenObject(clean.get());

    // Deleted on the server while the edit is still unsaved: kept queued.
    DeleteIn(server_.folder.get(), pair.second);
    folder->RemoteMsgDeleted(static_cast<ULONG>(pair.second.size()), pair.second.data());
    EXPECT_FALSE(folder->DownloadDeletedMsg(nullptr));
    EXPECT_TRUE(Queued(folder->remoteDelMsg, pair.first));
    EXPECT_TRUE(Mapped(*folder, pair.first));

    // Saved: a new message again, its changes kept.
    ASSERT_EQ(unsaved->SaveModProps(true), S_OK);
    EXPECT_TRUE(folder->DownloadDeletedMsg(nullptr));
    EXPECT_TRUE(Queued(folder->localNewMsg, pair.first));
    EXPECT_FALSE(LocalHasServerId(pair.first));
    EXPECT_TRUE(Ref<IMessage>(OpenMessage(local_, pair.first)).get() != nullptr);
    (void)context.UnregisterOpenObject(unsaved.get());

    // Another message, closed without a save: its server deletion goes through.
    const auto other = AddPair(*folder);
    Ref<IMessage> otherOpened(OpenForEdit(other.first));
    {
        ClientMessage discarded(otherOpened.get(), other.first);
        ASSERT_TRUE(context.RegisterOpenObject(&discarded));
        discarded.Edit();
        DeleteIn(server_.folder.get(), other.second);
        folder->RemoteMsgDeleted(static_cast<ULONG>(other.second.size()), other.second.data());
        EXPECT_FALSE(folder->DownloadDeletedMsg(nullptr));
        (void)context.UnregisterOpenObject(&discarded);
    }
    otherOpened.Reset();
    EXPECT_TRUE(folder->DownloadDeletedMsg(nullptr));
    EXPECT_EQ(Ref<IMessage>(OpenMessage(local_, other.first)).get(), nullptr);
    EXPECT_FALSE(Mapped(*folder, other.first));
}

// A busy or refusing local store at any one local open of a round of the steps, over the three
// races (edited here and deleted on the server, deleted here and edited on the server, edited on
// the server alone): nothing is deleted on either side, and once the store answers again the
// next round brings each to its end.
TEST_F(FolderSyncDownloadChangesTest, AFailingLocalOpenAnywhereDeletesNothing) {
    for (const HRESULT fault : {MAPI_E_BUSY, MAPI_E_NO_ACCESS}) {
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE(::testing::Message() << std::hex << fault << std::dec << " at local open " << nth);
            localPlan_ = std::make_shared<testing::FaultPlan>();
            std::unique_ptr<testing::PairFolder> folder = MakeFolder();
            const auto editedHere = AddPair(*folder);
            const auto deletedHere = AddPair(*folder);
            const auto editedThere = AddPair(*folder);
            EditLocally(editedHere.first, "local edit", true, 0);
            folder->LocalMsgModified(static_cast<ULONG>(editedHere.first.size()), editedHere.first.data());
            DeleteIn(server_.folder.get(), editedHere.second);
            folder->RemoteMsgDeleted(static_cast<ULONG>(editedHere.second.size()), editedHere.second.data());
            DeleteLocally(*folder, deletedHere);
            for (const auto* pair : {&deletedHere, &editedThere}) {
                EditOnServer(pair->second, "server edit");
                folder->RemoteMsgModified(static_cast<ULONG>(pair->second.size()), pair->second.data(), 0);
            }
            localPlan_->FailCall("IMAPIFolder::OpenEntry", nth, fault);
            const auto round = [&] {
                for (int calls = 0; folder->DownloadModifiedMsg(nullptr) && calls < 5; ++calls) {
                }
                (void)folder->DownloadDeletedMsg(nullptr);
                (void)folder->UploadDeletedMsg(nullptr);
            };
            round();
            const int opens = localPlan_->Calls("IMAPIFolder::OpenEntry");
            EXPECT_EQ(LocalSubject(editedHere.first), "local edit");
            EXPECT_EQ(ServerSubject(deletedHere.second), "server edit");
            EXPECT_FALSE(LocalSubject(editedThere.first).empty());
            EXPECT_EQ(ServerSubject(editedThere.second), "server edit");
            EXPECT_EQ(serverPlan_->Calls("IMAPIFolder::DeleteMessages"), 0);
            if (opens < nth) {
                EXPECT_GE(nth, 4) << "the round opens each of the three local messages";
                break;  // every open of the round has failed once
            }

            round();  // the store answers again
            EXPECT_TRUE(Queued(folder->localNewMsg, editedHere.first));
            EXPECT_FALSE(Mapped(*folder, editedHere.first));
            EXPECT_TRUE(Queued(folder->remoteNewMsg, deletedHere.second));
            EXPECT_EQ(LocalSubject(editedThere.first), "server edit");
            EXPECT_EQ(folder->localDelMsg.Count() + folder->remoteDelMsg.Count() +
                          folder->remoteModifiedMsg.Count(),
                      0);
            EXPECT_TRUE(Removed().empty());
            if (::testing::Test::HasFailure()) {
                break;
            }
        }
    }
}

// The deep scan over the server folder's table: unmapped rows come down as new, mapped IDs
// never met are deleted only when the server says they are gone, a row met twice counts once,
// a row skipped by a moving table deletes nothing, damaged rows and failed reads mark a download
// error.
TEST_F(FolderSyncDownloadChangesTest, DeepScanFindsWhatTheNotificationsMissed) {
    enum Table { kPlain, kMetTwice, kSkipsARow, kExtraColumn, kReadFails };
    struct Case {
        const char* name;
        Table table;
        bool downloadError;
    };
    const Case cases[] = {
        {"plain walk", kPlain, false},          {"a row met twice", kMetTwice, false},
        {"a row never met", kSkipsARow, false}, {"rows with a column too many", kExtraColumn, true},
        {"read fails", kReadFails, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(server_.folder->EmptyFolder(0, nullptr, 0), S_OK);
        serverPlan_ = std::make_shared<testing::FaultPlan>();
        std::unique_ptr<testing::PairFolder> folder = MakeFolder();
        std::vector<std::pair<Bytes, Bytes>> pairs;
        std::vector<Bytes> mapped;
        for (int i = 0; i < 20; ++i) {
            pairs.push_back(AddPair(*folder));
            mapped.push_back(pairs.back().second);
        }
        // Missed pushes: one server message never heard of, one deleted unheard.
        Ref<IMessage> added;
        ASSERT_EQ(server_.folder->CreateMessage(nullptr, 0, &added), S_OK);
        ASSERT_EQ(added->SaveChanges(0), S_OK);
        const Bytes addedId = EntryIdOf(added.get());
        DeleteIn(server_.folder.get(), pairs[5].second);

        ASSERT_NO_FATAL_FAILURE(StartDeepScan(*folder, mapped,
                                              c.table == kMetTwice    ? -1
                                              : c.table == kSkipsARow ? 1
                                                                      : 0));
        if (c.table == kExtraColumn) {
            SPropValue extra{};
            extra.ulPropTag = PR_SUBJECT_A;
            extra.Value.lpszA = const_cast<LPSTR>("x");
            folder->deepScanTable = new mapi::test::ExtraColumnTable(folder->deepScanTable, extra);
        } else if (c.table == kReadFails) {
            folder->deepScanTable = testing::DecorateTable(folder->deepScanTable, serverPlan_);
            serverPlan_->FailCall("IMAPITable::QueryRows", 2, MAPI_E_NETWORK_ERROR);
        }
        RunDeepScan(*folder);

        EXPECT_EQ(folder->deepScanTable, nullptr);
        EXPECT_EQ(folder->deepScanRemoteMsgList.Count(), 0);
        EXPECT_EQ(folder->downloadError, c.downloadError);
        const bool finalised = c.table != kReadFails;
        const bool rowsRead = c.table != kExtraColumn && c.table != kReadFails;
        EXPECT_EQ(Queued(folder->remoteNewMsg, addedId), rowsRead);
        EXPECT_EQ(Queued(folder->remoteDelMsg, pairs[5].first), finalised);
        // Only the message gone on the server is queued for deletion, whatever rows were missed.
        EXPECT_EQ(folder->remoteDelMsg.Count(), finalised ? 1 : 0);
        EXPECT_EQ(folder->remoteNewMsg.Count(), rowsRead ? 1 : 0);
        EXPECT_EQ(folder->eidMap.Count(), 20);
        EXPECT_FALSE(folder->ContinueDeepScan(nullptr));
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
}

// Finalisation over IDs of the folder's own shape: an ID of another folder with a local partner
// is unmapped and its local message goes up as new, one without is forgotten; an ID of this
// folder the server does not know is deleted; an empty folder and list delete nothing; a folder
// ID of another size still finalises.
TEST_F(FolderSyncDownloadChangesTest, DeepScanFinalisationOverForeignIds) {
    StoreEntryId folderId{};
    folderId.owner = 7;
    folderId.objectNumber = 40;
    const Bytes folderBytes(reinterpret_cast<BYTE*>(&folderId),
                            reinterpret_cast<BYTE*>(&folderId) + sizeof folderId);
    const auto messageId = [](ULONG owner, ULONG folder, ULONG number) {
        StoreEntryId id{};
        id.owner = owner;
        id.folderNumber = folder;
        id.objectNumber = number;
        return Bytes(reinterpret_cast<BYTE*>(&id), reinterpret_cast<BYTE*>(&id) + sizeof id);
    };
    const Bytes here = messageId(7, 40, 1);
    const Bytes moved = messageId(7, 41, 2);
    const Bytes otherOwner = messageId(8, 40, 3);
    const Bytes unmappedElsewhere = messageId(7, 42, 4);
    const Bytes shortId = {1, 2, 3, 4};
    server_.folder->AddRef();
    local_.folder->AddRef();
    testing::PairFolder folder(local_.folder.get(), local_.id, server_.folder.get(), folderBytes);
    folder.syncType = 0xF;
    std::vector<Bytes> locals;
    for (const Bytes* remote : {&here, &moved, &otherOwner, &shortId}) {
        Ref<IMessage> local;
        ASSERT_EQ(local_.folder->CreateMessage(nullptr, 0, &local), S_OK);
        ASSERT_EQ(local->SaveChanges(0), S_OK);
        locals.push_back(EntryIdOf(local.get()));
        ASSERT_EQ(
            folder.AddContentMapping(nullptr, static_cast<ULONG>(locals.back().size()), locals.back().data(),
                                     static_cast<ULONG>(remote->size()), remote->data(), false),
            S_OK);
    }

    // An empty server folder and an empty list: finalised at the first call, nothing deleted.
    ASSERT_NO_FATAL_FAILURE(StartDeepScan(folder, {}));
    EXPECT_TRUE(folder.ContinueDeepScan(nullptr));
    EXPECT_EQ(folder.deepScanTable, nullptr);
    EXPECT_EQ(folder.remoteDelMsg.Count() + folder.localNewMsg.Count(), 0);

    ASSERT_NO_FATAL_FAILURE(StartDeepScan(folder, {here, moved, otherOwner, shortId, unmappedElsewhere}));
    RunDeepScan(folder);
    EXPECT_TRUE(Queued(folder.remoteDelMsg, locals[0]));  // this folder's, unknown to the server
    EXPECT_TRUE(Queued(folder.localNewMsg, locals[1]));   // moved: goes up as new
    EXPECT_TRUE(Queued(folder.localNewMsg, locals[2]));
    EXPECT_FALSE(Mapped(folder, locals[1]));
    EXPECT_FALSE(Mapped(folder, locals[2]));
    EXPECT_TRUE(Queued(folder.remoteDelMsg, locals[3]));  // an ID of another size
    EXPECT_EQ(folder.remoteDelMsg.Count(), 2);
    EXPECT_EQ(folder.localNewMsg.Count(), 2);

    // A folder ID of another size: every ID the server does not know is deleted.
    server_.folder->AddRef();
    local_.folder->AddRef();
    testing::PairFolder odd(local_.folder.get(), local_.id, server_.folder.get(), Bytes{1, 2, 3});
    odd.syncType = 0xF;
    ASSERT_EQ(odd.AddContentMapping(nullptr, static_cast<ULONG>(locals[1].size()), locals[1].data(),
                                    static_cast<ULONG>(moved.size()), moved.data(), false),
              S_OK);
    ASSERT_NO_FATAL_FAILURE(StartDeepScan(odd, {moved}));
    RunDeepScan(odd);
    EXPECT_TRUE(Queued(odd.remoteDelMsg, locals[1]));
    EXPECT_EQ(odd.localNewMsg.Count(), 0);
}

}  // namespace
}  // namespace sorvan
