// The steps for new messages over two local store files (the second in the server's place): the
// retry counts of failed downloads, the download batches and the receive folder's delay, the
// pairing of server messages with local messages that already stand for them, and the upload's
// edge cases with its marker.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/base/testing/log_capture.h"
#include "mapi/offline/folder_sync/folder_sync_object.h"
#include "mapi/offline/message_digests.h"
#include "mapi/offline/sync/msg_store_sync_job.h"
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
using mapi::localstore::test::Ref;
using Bytes = std::vector<BYTE>;

SPropValue Text(ULONG tag, const std::u16string& text) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.lpszW = const_cast<LPWSTR>(reinterpret_cast<const WCHAR*>(text.c_str()));
    return v;
}
SPropValue Binary(ULONG tag, const Bytes& bytes) {
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.bin = {static_cast<ULONG>(bytes.size()), const_cast<BYTE*>(bytes.data())};
    return v;
}

// A server ID that is no message of either store.
Bytes FakeId(int n) {
    Bytes id(36, 0);
    id[20] = 2;
    id[24] = 3;
    id[28] = static_cast<BYTE>(n & 0xFF);
    id[29] = static_cast<BYTE>(n >> 8);
    id[32] = 1;
    return id;
}

class FolderSyncNewMsgsTest : public testing::TwoLocalStores {
protected:
    std::unique_ptr<FolderSyncObject> MakeFolder(bool receiveFolder = false) {
        auto folder = std::make_unique<FolderSyncObject>(
            static_cast<ULONG>(local_.id.size()), local_.id.data(), static_cast<ULONG>(server_.id.size()),
            server_.id.data(), false, receiveFolder);
        folder->localFolder = local_.folder.get();
        folder->localFolder->AddRef();
        folder->remoteFolder = server_.folder.get();
        folder->remoteFolder->AddRef();
        folder->syncType = 0xF;
        return folder;
    }
    Bytes Add(Side& side, std::vector<SPropValue> values) {
        Ref<IMessage> message;
        EXPECT_EQ(side.folder->CreateMessage(nullptr, 0, &message), S_OK);
        if (!values.empty()) {
            EXPECT_EQ(message->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), S_OK);
        }
        EXPECT_EQ(message->SaveChanges(0), S_OK);
        return EntryIdOf(message.get());
    }
    Bytes AddServer(const std::u16string& subject, const std::u16string& cls = u"IPM.Note",
                    const std::u16string& messageId = u"") {
        std::vector<SPropValue> values = {Text(PR_SUBJECT_W, subject), Text(PR_MESSAGE_CLASS_W, cls)};
        if (!messageId.empty()) {
            values.push_back(Text(PR_INTERNET_MESSAGE_ID_W, messageId));
        }
        return Add(server_, values);
    }
    static void Queue(EntryIdList& list, const Bytes& id) {
        ASSERT_EQ(list.Add(static_cast<ULONG>(id.size()), id.data()), S_OK);
    }
    int Count(Side& side) {
        Ref<IMAPITable> table;
        EXPECT_EQ(side.folder->GetContentsTable(0, &table), S_OK);
        ULONG rows = 0;
        EXPECT_EQ(table->GetRowCount(0, &rows), S_OK);
        return static_cast<int>(rows);
    }
    std::u16string LocalText(const Bytes& id, ULONG tag) {
        const Ref<IMessage> message(OpenMessage(local_, id));
        LPSPropValue value = nullptr;
        std::u16string out;
        if (message && HrGetOneProp(message.get(), tag, &value) == S_OK) {
            out = reinterpret_cast<const char16_t*>(value->Value.lpszW);
        }
        MAPIFreeBuffer(value);
        return out;
    }
    bool LocalHas(const Bytes& id, ULONG tag) {
        const Ref<IMessage> message(OpenMessage(local_, id));
        LPSPropValue value = nullptr;
        const bool has = message && HrGetOneProp(message.get(), tag, &value) == S_OK;
        MAPIFreeBuffer(value);
        return has;
    }
    Bytes LocalBinary(const Bytes& id, ULONG tag) {
        const Ref<IMessage> message(OpenMessage(local_, id));
        return message ? testing::BinaryOf(message.get(), tag) : Bytes{};
    }

    testing::ScopedLogCapture capture_;
};

// The retry counts: a new entry starts at 1 (95 for a short retry) and is dropped on the failure
// after it reached 100; a negative count (set by a retry pass) is taken as its opposite.
TEST_F(FolderSyncNewMsgsTest, RetryCountsClimbToTheLimitAndTheEntryGoes) {
    struct Case {
        bool shortRetry;
        std::int32_t preset;  // 0: none
        int failures;         // further failures after the first record
        bool present;
        std::int32_t count;
    };
    const Case cases[] = {
        {false, 0, 0, true, 1},  {false, 0, 99, true, 100},  {false, 0, 100, false, 0},
        {true, 0, 0, true, 95},  {true, 0, 5, true, 100},    {true, 0, 6, false, 0},
        {false, -7, 0, true, 8}, {false, -100, 0, false, 0}, {false, INT32_MIN, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.shortRetry << " " << c.preset << " " << c.failures);
        const std::unique_ptr<FolderSyncObject> folder = MakeFolder();
        const Bytes id = FakeId(1);
        if (c.preset != 0) {
            ASSERT_EQ(folder->downloadRetryMsg.Add(36, id.data(), c.preset, false), S_OK);
        }
        for (int i = 0; i <= c.failures; ++i) {
            folder->RetryDownloadMsg(36, id.data(), c.shortRetry);
        }
        std::int32_t index = 0;
        ASSERT_EQ(folder->downloadRetryMsg.Find(36, id.data(), &index), c.present);
        if (c.present) {
            EXPECT_EQ(folder->downloadRetryMsg.ValueAt(index), c.count);
        }
        EXPECT_FALSE(folder->downloadError);
        EXPECT_GT(folder->downloadRetryTime, 0);
    }
}

// The 1,025th pending retry abandons them all and sets downloadError; while it is set nothing is
// recorded.
TEST_F(FolderSyncNewMsgsTest, The1025thPendingRetryAbandonsAllRetries) {
    const std::unique_ptr<FolderSyncObject> folder = MakeFolder();
    for (int n = 0; n < 1024; ++n) {
        const Bytes id = FakeId(n);
        folder->RetryDownloadMsg(36, id.data(), false);
    }
    EXPECT_EQ(folder->downloadRetryMsg.Count(), 1024);
    EXPECT_FALSE(folder->downloadError);
    const Bytes last = FakeId(1024);
    folder->RetryDownloadMsg(36, last.data(), false);
    EXPECT_TRUE(folder->downloadError);
    EXPECT_EQ(folder->downloadRetryMsg.Count(), 0);
    EXPECT_EQ(folder->downloadRetryTime, 0);
    folder->RetryDownloadMsg(36, last.data(), false);
    EXPECT_EQ(folder->downloadRetryMsg.Count(), 0);
    EXPECT_TRUE(capture_.Contains("too many download errors"));
    EXPECT_TRUE(capture_.Contains("skip due to download error"));
}

// Twelve queued server messages: the first call downloads the last ten of the queue, the next the
// first two, and each comes down once, stamped and mapped.
TEST_F(FolderSyncNewMsgsTest, CallsOfTenAndTwo) {
    const std::unique_ptr<FolderSyncObject> folder = MakeFolder();
    MsgStoreSyncJob job(nullptr, nullptr, nullptr, local_.store.get(), server_.store.get());
    std::vector<Bytes> ids;
    for (int i = 0; i < 12; ++i) {
        ids.push_back(AddServer(u"new " + std::u16string(1, static_cast<char16_t>(u'a' + i))));
        Queue(folder->remoteNewMsg, ids.back());
    }
    std::vector<Bytes> sorted;
    for (std::int32_t k = 0; k < folder->remoteNewMsg.Count(); ++k) {
        ULONG size = 0;
        const BYTE* bytes = nullptr;
        ASSERT_EQ(folder->remoteNewMsg.GetAt(k, &size, &bytes), S_OK);
        sorted.emplace_back(bytes, bytes + size);
    }
    EXPECT_TRUE(folder->DownloadNewMsg(&job));
    EXPECT_EQ(folder->remoteNewMsg.Count(), 2);
    EXPECT_EQ(Count(local_), 10);
    for (int k = 0; k < 12; ++k) {
        EXPECT_EQ(folder->eidMap.Contains(EntryIdSide::kRemote, static_cast<ULONG>(sorted[k].size()),
                                          sorted[k].data()),
                  k >= 2)
            << k;
    }
    EXPECT_TRUE(folder->DownloadNewMsg(&job));
    EXPECT_EQ(folder->remoteNewMsg.Count(), 0);
    EXPECT_EQ(Count(local_), 12);
    EXPECT_EQ(folder->eidMap.Count(), 12);
    EXPECT_FALSE(folder->DownloadNewMsg(&job));
    EXPECT_EQ(folder->downloadRetryMsg.Count(), 0);
    // A server ID mapped meanwhile, or deleted locally meanwhile (its server deletion queued, or
    // failed and waiting for its retry), is dropped without a download.
    Queue(folder->remoteNewMsg, ids[0]);
    const Bytes gone = FakeId(7);
    Queue(folder->remoteNewMsg, gone);
    Queue(folder->localDelMsg, gone);
    const Bytes retried = FakeId(8);
    Queue(folder->remoteNewMsg, retried);
    Queue(folder->retryLocalDelMsg, retried);
    EXPECT_FALSE(folder->DownloadNewMsg(&job));
    EXPECT_EQ(folder->remoteNewMsg.Count(), 0);
    EXPECT_EQ(Count(local_), 12);
}

// The receive folder holds back a message of another class than IPM.Note until a retry pass has
// seen it (its count made negative), unless more than 512 retries are pending; IPM.Note comes
// down at once, and outside the receive folder nothing waits.
TEST_F(FolderSyncNewMsgsTest, TheReceiveFoldersDelay) {
    struct Case {
        bool receive;
        const char16_t* cls;
        std::int32_t preset;  // 0: not in downloadRetryMsg
        int pending;          // other retries pending
        bool created;
        std::int32_t count;  // the entry's count afterwards, 0 when absent
    };
    const Case cases[] = {
        {true, u"IPM.Schedule.Meeting.Request", 0, 0, false, 1},
        {true, u"ipm.note", 0, 0, true, 0},
        {false, u"IPM.Schedule.Meeting.Request", 0, 0, true, 0},
        {true, u"IPM.Schedule.Meeting.Request", 1, 0, false, 1},
        {true, u"IPM.Schedule.Meeting.Request", 95, 0, false, 95},
        {true, u"IPM.Schedule.Meeting.Request", -1, 0, true, 0},
        {true, u"IPM.Schedule.Meeting.Request", 0, 512, false, 1},
        {true, u"IPM.Schedule.Meeting.Request", 0, 513, true, 0},
    };
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.receive << " " << std::string(c.cls, c.cls + 8) << " "
                                          << c.preset << " " << c.pending);
        const std::unique_ptr<FolderSyncObject> folder = MakeFolder(c.receive);
        MsgStoreSyncJob job(nullptr, nullptr, nullptr, local_.store.get(), server_.store.get());
        const Bytes id = AddServer(u"request", c.cls);
        Queue(folder->remoteNewMsg, id);
        if (c.preset != 0) {
            ASSERT_EQ(folder->downloadRetryMsg.Add(static_cast<ULONG>(id.size()), id.data(), c.preset, false),
                      S_OK);
        }
        for (int n = 0; n < c.pending; ++n) {
            const Bytes other = FakeId(2000 + n);
            ASSERT_EQ(folder->downloadRetryMsg.Add(36, other.data(), 1, false), S_OK);
        }
        EXPECT_TRUE(folder->DownloadNewMsg(&job));
        EXPECT_EQ(folder->remoteNewMsg.Count(), 0);
        made += c.created ? 1 : 0;
        EXPECT_EQ(Count(local_), made);
        EXPECT_EQ(folder->eidMap.Contains(EntryIdSide::kRemote, static_cast<ULONG>(id.size()), id.data()),
                  c.created);
        std::int32_t index = 0;
        const bool present = folder->downloadRetryMsg.Find(static_cast<ULONG>(id.size()), id.data(), &index);
        EXPECT_EQ(present, c.count != 0);
        if (present) {
            EXPECT_EQ(folder->downloadRetryMsg.ValueAt(index), c.count);
        }
    }
}

// A server message that a local message of the folder already stands for is paired with it, never
// made a second time: one carrying its server ID (a download killed before its mapping), one
// whose upload marker is its Message-ID (an upload killed between the server save and the stamp:
// stamped now, the marker gone). A marker that matches nothing, or a local message mapped to
// another server message, pairs nothing; nor does a marked message whose earlier upload left no
// agreed digests (cut after the server's save, before its property save): it stays queued for the
// upload, which writes it whole into that server message, and nothing comes down for it.
TEST_F(FolderSyncNewMsgsTest, ServerMessagesArePairedWithTheLocalMessagesStandingForThem) {
    const std::unique_ptr<FolderSyncObject> folder = MakeFolder();
    MsgStoreSyncJob job(nullptr, nullptr, nullptr, local_.store.get(), server_.store.get());
    const Bytes carried = AddServer(u"carried");
    const Bytes uploaded = AddServer(u"uploaded", u"IPM.Note", u"<up-1@offline.test>");
    const Bytes plain = AddServer(u"plain", u"IPM.Note", u"<other@offline.test>");
    const Bytes cutOnServer = AddServer(u"cut", u"IPM.Note", u"<up-3@offline.test>");
    const Bytes carrier =
        Add(local_, {Text(PR_SUBJECT_W, u"carried"), Binary(PR_REMOTE_OBJECT_ENTRYID, carried)});
    const Bytes marked =
        Add(local_, {Text(PR_SUBJECT_W, u"uploaded"), Text(PR_INTERNET_MESSAGE_ID_W, u"<up-1@offline.test>"),
                     Text(PR_UPLOAD_MESSAGE_ID, u"<up-1@offline.test>"),
                     Binary(PR_AGREED_DIGESTS, EncodeMessageDigests(MessageDigests{}))});
    const Bytes cut =
        Add(local_, {Text(PR_SUBJECT_W, u"cut"), Text(PR_INTERNET_MESSAGE_ID_W, u"<up-3@offline.test>"),
                     Text(PR_UPLOAD_MESSAGE_ID, u"<up-3@offline.test>")});
    const Bytes stray =
        Add(local_, {Text(PR_SUBJECT_W, u"stray"), Text(PR_INTERNET_MESSAGE_ID_W, u"<up-2@offline.test>"),
                     Text(PR_UPLOAD_MESSAGE_ID, u"<up-2@offline.test>")});
    Queue(folder->localNewMsg, marked);
    Queue(folder->localNewMsg, stray);
    for (const Bytes& id : {carried, uploaded, plain, cutOnServer}) {
        Queue(folder->remoteNewMsg, id);
    }
    EXPECT_TRUE(folder->DownloadNewMsg(&job));
    EXPECT_EQ(Count(local_), 5);  // four of ours and the plain one
    EXPECT_TRUE(
        folder->eidMap.Contains(EntryIdSide::kLocal, static_cast<ULONG>(carrier.size()), carrier.data()));
    EXPECT_TRUE(
        folder->eidMap.Contains(EntryIdSide::kLocal, static_cast<ULONG>(marked.size()), marked.data()));
    EXPECT_FALSE(
        folder->eidMap.Contains(EntryIdSide::kLocal, static_cast<ULONG>(stray.size()), stray.data()));
    EXPECT_EQ(folder->eidMap.Count(), 3);
    EXPECT_EQ(LocalBinary(marked, PR_REMOTE_OBJECT_ENTRYID), uploaded);
    EXPECT_FALSE(LocalHas(marked, PR_UPLOAD_MESSAGE_ID));
    EXPECT_TRUE(LocalHas(stray, PR_UPLOAD_MESSAGE_ID));
    EXPECT_FALSE(folder->localNewMsg.Find(static_cast<ULONG>(marked.size()), marked.data()));
    EXPECT_TRUE(folder->localNewMsg.Find(static_cast<ULONG>(stray.size()), stray.data()));
    EXPECT_FALSE(folder->eidMap.Contains(EntryIdSide::kLocal, static_cast<ULONG>(cut.size()), cut.data()));
    EXPECT_TRUE(LocalHas(cut, PR_UPLOAD_MESSAGE_ID));
    EXPECT_TRUE(folder->localNewMsg.Find(static_cast<ULONG>(cut.size()), cut.data()));
}

// The upload's edge cases that stop before the server: denied uploads empty the queue; a message
// carrying both server IDs is a copy; one of fifty-one unopenable entries ends the call.
TEST_F(FolderSyncNewMsgsTest, UploadEdgeCasesBeforeTheServer) {
    {
        const std::unique_ptr<FolderSyncObject> folder = MakeFolder();
        folder->remoteReadOnly = true;
        Queue(folder->localNewMsg, Add(local_, {}));
        EXPECT_FALSE(folder->UploadNewMsg(nullptr));
        EXPECT_EQ(folder->localNewMsg.Count(), 0);
        EXPECT_TRUE(capture_.Contains("upload denied; remoteReadOnly=yes; localReadOnly=no"));
    }
    {
        const std::unique_ptr<FolderSyncObject> folder = MakeFolder();
        const Bytes copy = Add(local_, {Binary(PR_REMOTE_OBJECT_ENTRYID, FakeId(3)),
                                        Binary(PR_REMOTE_PARENT_ENTRYID, FakeId(4))});
        Queue(folder->localNewMsg, copy);
        EXPECT_TRUE(folder->UploadNewMsg(nullptr));
        EXPECT_EQ(folder->localNewMsg.Count(), 0);
        EXPECT_TRUE(folder->localCopyMsg.Find(static_cast<ULONG>(copy.size()), copy.data()));
        EXPECT_EQ(Count(server_), 0);
    }
    {
        const std::unique_ptr<FolderSyncObject> folder = MakeFolder();
        for (int n = 0; n < 52; ++n) {
            Queue(folder->localNewMsg, FakeId(3000 + n));  // no message of the store
        }
        EXPECT_TRUE(folder->UploadNewMsg(nullptr));
        EXPECT_EQ(folder->localNewMsg.Count(), 1);
        EXPECT_TRUE(capture_.Contains("too many messages open"));
        EXPECT_EQ(Count(server_), 0);
    }
}

// A clean upload marks the message before the save, stamps and maps it after, and takes the marker
// and the offline records away with the stamp. A message marked by an earlier attempt whose
// server copy is there and unpaired is written into that copy: one message on each side.
TEST_F(FolderSyncNewMsgsTest, UploadMarksStampsAndWritesIntoAnEarlierAttemptsCopy) {
    const std::unique_ptr<FolderSyncObject> folder = MakeFolder();
    MsgStoreSyncJob job(nullptr, nullptr, nullptr, local_.store.get(), server_.store.get());
    SPropValue actions{};
    actions.ulPropTag = PR_OFFLINE_ACTIONS;
    actions.Value.l = 0x1;
    const Bytes fresh = Add(local_, {Text(PR_SUBJECT_W, u"fresh"), actions});
    Queue(folder->localNewMsg, fresh);
    EXPECT_TRUE(folder->UploadNewMsg(&job));
    EXPECT_EQ(folder->localNewMsg.Count(), 0);
    EXPECT_EQ(Count(server_), 1);
    const Bytes remote = LocalBinary(fresh, PR_REMOTE_OBJECT_ENTRYID);
    ASSERT_FALSE(remote.empty());
    EXPECT_TRUE(
        folder->eidMap.Contains(EntryIdSide::kRemote, static_cast<ULONG>(remote.size()), remote.data()));
    EXPECT_FALSE(LocalText(fresh, PR_INTERNET_MESSAGE_ID_W).empty());
    EXPECT_FALSE(LocalHas(fresh, PR_UPLOAD_MESSAGE_ID));
    EXPECT_FALSE(LocalHas(fresh, PR_OFFLINE_ACTIONS));

    // The state a pass killed between the server save and the stamp leaves.
    const Bytes earlier = AddServer(u"again", u"IPM.Note", u"<again@offline.test>");
    const Bytes again =
        Add(local_, {Text(PR_SUBJECT_W, u"again"), Text(PR_INTERNET_MESSAGE_ID_W, u"<again@offline.test>"),
                     Text(PR_UPLOAD_MESSAGE_ID, u"<again@offline.test>")});
    Queue(folder->localNewMsg, again);
    EXPECT_TRUE(folder->UploadNewMsg(&job));
    EXPECT_EQ(Count(server_), 2);
    const Bytes paired = LocalBinary(again, PR_REMOTE_OBJECT_ENTRYID);
    EXPECT_EQ(paired, earlier);
    EXPECT_FALSE(LocalHas(again, PR_UPLOAD_MESSAGE_ID));
    EXPECT_TRUE(capture_.Contains("earlier upload found on the server"));
}

// A message submitted offline whose earlier upload the server took as a submission (its record
// says so) but which was never stamped is not submitted again: it stays as it is, nothing sent.
TEST_F(FolderSyncNewMsgsTest, ASubmissionTheServerTookIsNotSubmittedAgain) {
    const std::unique_ptr<FolderSyncObject> folder = MakeFolder();
    MsgStoreSyncJob job(nullptr, nullptr, nullptr, local_.store.get(), server_.store.get());
    SPropValue longs[2] = {};
    longs[0].ulPropTag = PR_OFFLINE_ACTIONS;
    longs[0].Value.l = 0x2;
    longs[1].ulPropTag = PR_OFFLINE_SUBMIT;
    longs[1].Value.l = kOfflineSubmitOnServer;
    const Bytes sent =
        Add(local_, {Text(PR_SUBJECT_W, u"sent"), Text(PR_INTERNET_MESSAGE_ID_W, u"<sent@offline.test>"),
                     Text(PR_UPLOAD_MESSAGE_ID, u"<sent@offline.test>"), longs[0], longs[1]});
    Queue(folder->localNewMsg, sent);
    EXPECT_TRUE(folder->UploadNewMsg(&job));
    EXPECT_EQ(folder->localNewMsg.Count(), 0);
    EXPECT_EQ(Count(server_), 0);
    EXPECT_EQ(Count(local_), 1);
    EXPECT_TRUE(LocalHas(sent, PR_UPLOAD_MESSAGE_ID));
    EXPECT_TRUE(capture_.Contains("submitted by an interrupted upload; not submitted again"));
}

// A pass killed after the server took the submission and before the local record: the restart
// finds the server copy by the marker carrying the submission's flags and does not submit it
// again. The message stays, marked and reported, its record now written.
TEST_F(FolderSyncNewMsgsTest, AServerCopyAlreadySubmittedIsNotSubmittedAgain) {
    const std::unique_ptr<FolderSyncObject> folder = MakeFolder();
    MsgStoreSyncJob job(nullptr, nullptr, nullptr, local_.store.get(), server_.store.get());
    SPropValue longs[3] = {};
    longs[0].ulPropTag = PR_MESSAGE_FLAGS;
    longs[0].Value.l = MSGFLAG_SUBMIT | MSGFLAG_UNSENT;
    longs[1].ulPropTag = PR_SUBMIT_FLAGS;
    longs[1].Value.l = 0x1;
    (void)Add(server_, {Text(PR_SUBJECT_W, u"taken"), Text(PR_MESSAGE_CLASS_W, u"IPM.Note"),
                        Text(PR_INTERNET_MESSAGE_ID_W, u"<taken@offline.test>"), longs[0], longs[1]});
    longs[0].ulPropTag = PR_OFFLINE_ACTIONS;
    longs[0].Value.l = 0x2;
    longs[1].ulPropTag = PR_OFFLINE_SUBMIT;
    longs[1].Value.l = kOfflineSubmitPending;
    const Bytes taken =
        Add(local_, {Text(PR_SUBJECT_W, u"taken"), Text(PR_INTERNET_MESSAGE_ID_W, u"<taken@offline.test>"),
                     Text(PR_UPLOAD_MESSAGE_ID, u"<taken@offline.test>"), longs[0], longs[1]});
    Queue(folder->localNewMsg, taken);
    EXPECT_TRUE(folder->UploadNewMsg(&job));
    EXPECT_EQ(folder->localNewMsg.Count(), 0);
    EXPECT_EQ(Count(server_), 1);
    EXPECT_EQ(Count(local_), 1);
    EXPECT_TRUE(LocalHas(taken, PR_UPLOAD_MESSAGE_ID));
    const Ref<IMessage> message(OpenMessage(local_, taken));
    LPSPropValue record = nullptr;
    ASSERT_EQ(HrGetOneProp(message.get(), PR_OFFLINE_SUBMIT, &record), S_OK);
    EXPECT_EQ(record->Value.ul, kOfflineSubmitOnServer);
    MAPIFreeBuffer(record);
    EXPECT_TRUE(capture_.Contains("submitted by an interrupted upload; not submitted again"));
}

}  // namespace
}  // namespace sorvan
