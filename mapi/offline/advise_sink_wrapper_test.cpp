// The advise-sink wrappers: batches handed to them directly (the rewrites, the deferral rule, the
// dropped search-folder error, the failures, the order of one sink's batches under a random
// mix), and notifications of the real local store reaching a client's sink through the wrapper
// store's Advise and a wrapped contents table.
#include "mapi/offline/advise_sink_wrapper.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "lib/base/core/log_hook.h"
#include "lib/base/jobs/cron.h"
#include "mapi/offline/msg_store_wrapper.h"
#include "mapi/offline/testing/cached_wrapper_fixture.h"
#include "mapi/values/store_entry_id.h"

namespace sorvan {
namespace {

using test::RecordingSink;
using test::RowValue;

// The log lines written while a test runs.
std::mutex g_logMutex;
// Points at a vector local to the test that wants the lines, and null means nothing is kept. Reads
// and writes go through g_logMutex, and the test sets it back to null before its vector goes away.
std::vector<std::string>* g_lines = nullptr;
void CaptureLog(int /*level*/, const char* format, va_list arguments) {
    char text[1024];
    // Text longer than 1023 characters is cut and still terminated. Formatting into a local buffer
    // happens before the lock is taken, so the mutex covers only the test of the pointer and the
    // push.
    std::vsnprintf(text, sizeof text, format, arguments);
    std::lock_guard<std::mutex> guard(g_logMutex);
    if (g_lines != nullptr) {
        g_lines->push_back(text);
    }
}

// Adds a running cron and one recording sink to the cached wrapper fixture. The cron starts after
// the base is set up and stops before the sink and the base go, because a worker delivering a
// deferred batch uses both the sink and the wrapper store.
class AdviseSinkWrapperTest : public test::CachedWrapperFixture {
protected:
    void SetUp() override {
        CachedWrapperFixture::SetUp();
        ASSERT_EQ(cron_.Start(2), 0);
        sink_ = new RecordingSink();
    }
    void TearDown() override {
        (void)cron_.Stop();
        sink_->Release();
        CachedWrapperFixture::TearDown();
    }
    // A table notification of one row: its key and class, and the wrapped flags.
    struct Row {
        // The instance key value points straight at this member, so a Row must stay at its address
        // for as long as a notification built from it is in use.
        ULONG key = 0;
        const char* messageClass = nullptr;
        std::vector<SPropValue> values;
    };
    // The order of the values is fixed: instance key at 0, wrapped flags at 1, class at 2 when
    // there is one. Tests index into it. The key's byte pointer is left unset because the Row may
    // still move on its way to the caller; TableEvent sets it.
    static Row MakeRow(ULONG key, const char* messageClass, ULONG wrappedFlags) {
        Row row;
        row.key = key;
        row.messageClass = messageClass;
        row.values.resize(messageClass != nullptr ? 3 : 2);
        row.values[0].ulPropTag = PR_INSTANCE_KEY;
        row.values[0].Value.bin.cb = sizeof row.key;
        row.values[1] = Long(PR_WRAPPED_MESSAGE_FLAGS, wrappedFlags);
        if (messageClass != nullptr) {
            row.values[2] = Text(PR_MESSAGE_CLASS_A, messageClass);
        }
        return row;
    }
    // Builds a notification that borrows the row's memory instead of owning any. The row has to
    // outlive each use of the result, and its address must not change in between.
    static NOTIFICATION TableEvent(ULONG event, Row& row) {
        // Has to come before propIndex is assigned below: that is a shallow copy of the value, and
        // would otherwise carry a null pointer along with a size of four bytes.
        row.values[0].Value.bin.lpb = reinterpret_cast<LPBYTE>(&row.key);
        NOTIFICATION n{};
        n.ulEventType = fnevTableModified;
        n.info.tab.ulTableEvent = event;
        n.info.tab.propIndex = row.values[0];
        n.info.tab.row.cValues = static_cast<ULONG>(row.values.size());
        n.info.tab.row.lpProps = row.values.data();
        return n;
    }

    Cron cron_;  // the main cron, whose workers deliver deferred batches
    RecordingSink* sink_ = nullptr;
};

// Which batches reach the client at once and which from a worker, and what the rows look like.
TEST_F(AdviseSinkWrapperTest, TheDeferralRuleAndTheRowRewrites) {
    struct Case {
        const char* name;
        bool associated;
        std::vector<std::pair<ULONG, const char*>> events;  // table event, class
        bool deferred;
    };
    // Each case bends one condition of the first. Only a batch made up of an added row with a
    // class other than IPM.Note, on a table that is not associated, is expected from a worker. The
    // class is compared without regard to case, a missing class counts as plain mail, and a
    // modified row in the same batch keeps the whole batch on the calling thread.
    const Case cases[] = {
        {"an appointment added", false, {{TABLE_ROW_ADDED, "IPM.Appointment"}}, true},
        {"plain mail added, any case", false, {{TABLE_ROW_ADDED, "ipm.NOTE"}}, false},
        {"a row without a class", false, {{TABLE_ROW_ADDED, nullptr}}, false},
        {"added, then modified",
         false,
         {{TABLE_ROW_ADDED, "IPM.Appointment"}, {TABLE_ROW_MODIFIED, nullptr}},
         false},
        {"associated", true, {{TABLE_ROW_ADDED, "IPM.Appointment"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new sink and wrapper for each case: the first recorded batch is then this case's own,
        // and no batch deferred by an earlier case can make this one queue behind it.
        RecordingSink* sink = new RecordingSink();
        COffAdviseSinkWrapper* wrapper = COffAdviseSinkWrapper::Create(sink, c.associated, wrapper_);
        ASSERT_NE(wrapper, nullptr);
        std::vector<Row> rows;
        // Without the reservation a second push_back could reallocate and move the first Row,
        // leaving the notification already in the batch with a pointer to the old address of its
        // key.
        rows.reserve(c.events.size());
        std::vector<NOTIFICATION> batch;
        for (const auto& [event, messageClass] : c.events) {
            rows.push_back(MakeRow(static_cast<ULONG>(rows.size() + 1), messageClass, MSGFLAG_READ));
            batch.push_back(TableEvent(event, rows.back()));
        }
        // Copies the values themselves but shares what they point to, which is enough to show
        // later that the tag at index 1 was not changed in place.
        const auto before = rows.front().values;
        EXPECT_EQ(wrapper->OnNotify(static_cast<ULONG>(batch.size()), batch.data()), 0u);
        // OnNotify may return before a deferred batch has been delivered, so the recorded batches
        // can be read only after this wait.
        ASSERT_TRUE(sink->WaitFor(1));
        const test::SeenBatch seen = sink->Batches().front();
        EXPECT_EQ(seen.thread != std::this_thread::get_id(), c.deferred);
        ASSERT_NE(seen.copy, nullptr);
        const SRow& row = seen.copy[0].info.tab.row;
        // For an ordinary table the wrapped flags must appear under PR_MESSAGE_FLAGS and the
        // wrapped tag must be gone; for an associated one the row keeps the tag it came with.
        EXPECT_EQ(RowValue(row, PR_MESSAGE_FLAGS) != nullptr, !c.associated);
        EXPECT_EQ(RowValue(row, PR_WRAPPED_MESSAGE_FLAGS) != nullptr, c.associated);
        EXPECT_EQ(rows.front().values[1].ulPropTag, before[1].ulPropTag)
            << "the notifier's memory is untouched";
        wrapper->Release();
        sink->Release();
    }
}

// Tag arrays and identity values; entry IDs of the local store stay as they are.
TEST_F(AdviseSinkWrapperTest, ObjectAndStatusNotificationsAreRewritten) {
    COffAdviseSinkWrapper* wrapper = COffAdviseSinkWrapper::Create(sink_, false, wrapper_);
    ASSERT_NE(wrapper, nullptr);
    SizedSPropTagArray<2> tags{2, {PR_WRAPPED_MESSAGE_FLAGS, PR_SUBJECT_A}};
    // The first four bytes of an entry ID are flags and the provider's UID follows, so the 9 makes
    // this an ID of some provider rather than all zeros. It must come through byte for byte.
    BYTE id[24] = {0, 0, 0, 0, 9};
    // Given as both the record key and the store entry ID, so that a value left unrewritten cannot
    // match either expected result.
    BYTE foreign[16] = {7};
    NOTIFICATION batch[2]{};
    batch[0].ulEventType = fnevObjectModified;
    batch[0].info.obj.cbEntryID = sizeof id;
    batch[0].info.obj.lpEntryID = reinterpret_cast<LPENTRYID>(id);
    batch[0].info.obj.ulObjType = MAPI_MESSAGE;
    batch[0].info.obj.lpPropTagArray = tags.AsTagArray();
    SPropValue status[2]{};
    status[0].ulPropTag = PR_STORE_RECORD_KEY;
    status[0].Value.bin.cb = sizeof foreign;
    status[0].Value.bin.lpb = foreign;
    status[1].ulPropTag = PR_STORE_ENTRYID;
    status[1].Value.bin.cb = sizeof foreign;
    status[1].Value.bin.lpb = foreign;
    batch[1].ulEventType = fnevStatusObjectModified;
    batch[1].info.statobj.cValues = 2;
    batch[1].info.statobj.lpPropVals = status;
    EXPECT_EQ(wrapper->OnNotify(2, batch), 0u);
    ASSERT_TRUE(sink_->WaitFor(1));
    const test::SeenBatch seen = sink_->Batches().front();
    // Neither event is a table event, so nothing here is deferred and the client is called before
    // OnNotify returns.
    EXPECT_EQ(seen.thread, std::this_thread::get_id());
    LPSPropTagArray shown = seen.copy[0].info.obj.lpPropTagArray;
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->aulPropTag[0], PR_MESSAGE_FLAGS);
    EXPECT_EQ(shown->aulPropTag[1], PR_SUBJECT_A);
    EXPECT_EQ(std::memcmp(seen.copy[0].info.obj.lpEntryID, id, sizeof id), 0);
    const SPropValue* values = seen.copy[1].info.statobj.lpPropVals;
    EXPECT_EQ(std::memcmp(values[0].Value.bin.lpb, kStoreProviderUid.ab, 16), 0);
    // The replacement need not have the 16 bytes of the original, so the size is checked too.
    // Asserting it first also keeps the comparison below within the wrapper's own entry ID.
    ASSERT_EQ(values[1].Value.bin.cb, wrapper_->StoreEntryId().size());
    EXPECT_EQ(std::memcmp(values[1].Value.bin.lpb, wrapper_->StoreEntryId().data(), values[1].Value.bin.cb),
              0);
    EXPECT_EQ(tags.aulPropTag[0], PR_WRAPPED_MESSAGE_FLAGS) << "the notifier's array is untouched";
    wrapper->Release();
}

// A batch with an event type nobody knows reaches nobody; the log shows the batch up to it.
// Either wrapper; a local batch without a local store is refused.
TEST_F(AdviseSinkWrapperTest, UnknownEventsAndMissingStoresFailTheBatch) {
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> guard(g_logMutex);
        g_lines = &lines;
    }
    const LogHook previous = SetLogHook(CaptureLog);
    // A known event comes first and an unknown one second, which shows that the first is logged
    // yet not delivered: one unknown event fails the whole batch.
    NOTIFICATION batch[2]{};
    batch[0].ulEventType = fnevTableModified;
    batch[1].ulEventType = 0x00001000;
    COffAdviseSinkWrapper* local = COffAdviseSinkWrapper::Create(sink_, false, wrapper_);
    CVynAdviseSinkWrapper* remote = CVynAdviseSinkWrapper::Create(sink_, wrapper_);
    EXPECT_EQ(local->OnNotify(2, batch), static_cast<ULONG>(MAPI_E_TOO_COMPLEX));
    EXPECT_EQ(remote->OnNotify(2, batch), static_cast<ULONG>(MAPI_E_TOO_COMPLEX));
    // An empty batch succeeds even with a null pointer, while a count of one with a null pointer
    // is refused.
    EXPECT_EQ(local->OnNotify(0, nullptr), 0u);
    EXPECT_EQ(local->OnNotify(1, nullptr), static_cast<ULONG>(MAPI_E_INVALID_PARAMETER));
    (void)SetLogHook(previous);
    {
        // Capturing ends under the lock before the vector is read without it below.
        std::lock_guard<std::mutex> guard(g_logMutex);
        g_lines = nullptr;
    }
    // Exactly two lines per wrapper, the unknown event included. The empty batch and the null
    // pointer add none.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "local notified table modified", "local notified unknown event type",
                         "remote notified table modified", "remote notified unknown event type"}));
    CMsgStoreWrapper* online = CMsgStoreWrapper::Create(nullptr, support_, nullptr, settings_, false);
    ASSERT_NE(online, nullptr);
    COffAdviseSinkWrapper* withoutStore = COffAdviseSinkWrapper::Create(sink_, false, online);
    // Only the first, known event is passed, so the refusal comes from the missing local store and
    // not from the unknown type.
    EXPECT_EQ(withoutStore->OnNotify(1, batch), static_cast<ULONG>(MAPI_E_NO_SUPPORT));
    withoutStore->Release();
    online->Release();
    // Covers each call above, so the empty batch that was answered with success did not reach the
    // client either.
    EXPECT_EQ(sink_->Count(), 0u);
    local->Release();
    remote->Release();
}

// The search folder's lone error is dropped; in company, or for another folder, it is passed.
TEST_F(AdviseSinkWrapperTest, ASearchFoldersLoneErrorIsDropped) {
    LPMAPIFOLDER search = nullptr;
    ASSERT_EQ(inbox_->CreateFolder(FOLDER_SEARCH, reinterpret_cast<LPTSTR>(const_cast<char16_t*>(u"Found")),
                                   nullptr, nullptr, MAPI_UNICODE, &search),
              S_OK);
    LPSPropValue searchId = nullptr;
    ASSERT_EQ(HrGetOneProp(search, PR_ENTRYID, &searchId), S_OK);
    LPSPropValue inboxId = nullptr;
    ASSERT_EQ(HrGetOneProp(inbox_, PR_ENTRYID, &inboxId), S_OK);
    // The notification points into the property value it is given, which is why both IDs are freed
    // only after the last case has run.
    const auto error = [](LPSPropValue id, SCODE code) {
        NOTIFICATION n{};
        n.ulEventType = fnevCriticalError;
        n.info.err.cbEntryID = id->Value.bin.cb;
        n.info.err.lpEntryID = reinterpret_cast<LPENTRYID>(id->Value.bin.lpb);
        n.info.err.scode = code;
        return n;
    };
    struct Case {
        const char* name;
        std::vector<NOTIFICATION> batch;
        bool delivered;
    };
    NOTIFICATION extended{};
    extended.ulEventType = fnevExtended;
    const SCODE searchError = static_cast<SCODE>(0x80043001);
    // The last three cases each change one thing about the first: a second notification, the
    // folder, the code. Any one of these is enough for the batch to be delivered.
    const Case cases[] = {
        {"alone, a search folder", {error(searchId, searchError)}, false},
        {"with company", {error(searchId, searchError), extended}, true},
        {"a generic folder", {error(inboxId, searchError)}, true},
        {"another code", {error(searchId, MAPI_E_NOT_FOUND)}, true},
    };
    COffAdviseSinkWrapper* wrapper = COffAdviseSinkWrapper::Create(sink_, false, wrapper_);
    std::size_t expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<NOTIFICATION> batch = c.batch;
        // A dropped batch is still answered with 0, the same as a delivered one.
        EXPECT_EQ(wrapper->OnNotify(static_cast<ULONG>(batch.size()), batch.data()), 0u);
        // One sink serves all the cases, so the count accumulates: 0, 1, 2, 3. No wait is needed,
        // since these batches hold no table rows and arrive on this thread.
        expected += c.delivered ? 1 : 0;
        EXPECT_EQ(sink_->Count(), expected);
    }
    wrapper->Release();
    MAPIFreeBuffer(searchId);
    MAPIFreeBuffer(inboxId);
    search->Release();
}

// Server entry IDs become offline ones, or the wrapper form without an offline counterpart; named
// tags are mapped; delivery is always on the notifying thread.
TEST_F(AdviseSinkWrapperTest, TheRemoteSinkTranslatesServerIds) {
    StoreEntryId unmapped{};
    unmapped.providerUid = kStoreProviderUid;
    unmapped.version = kStoreEntryIdVersion;
    unmapped.type = static_cast<BYTE>(MAPI_MESSAGE);
    unmapped.owner = 7;
    unmapped.objectNumber = 41;
    StoreEntryId mapped = unmapped;
    // The two server IDs differ in the object number alone, 41 against 42, so only the mapping
    // added below can account for their different translations.
    mapped.objectNumber = 42;
    const std::vector<BYTE> offline = SaveMessage({Text(PR_SUBJECT_A, "here")});
    ASSERT_EQ(context_.AddIdMapping(static_cast<ULONG>(offline.size()), offline.data(), kStoreEntryIdSize,
                                    reinterpret_cast<const BYTE*>(&mapped), true),
              S_OK);
    CVynAdviseSinkWrapper* wrapper = CVynAdviseSinkWrapper::Create(sink_, wrapper_);
    NOTIFICATION n{};
    n.ulEventType = fnevObjectCreated;
    n.info.obj.ulObjType = MAPI_MESSAGE;
    n.info.obj.cbEntryID = kStoreEntryIdSize;
    // One notification covers both outcomes: the entry ID has no mapping and the parent ID has
    // one. That the parent field carries a message's ID makes no difference to the translation.
    n.info.obj.lpEntryID = reinterpret_cast<LPENTRYID>(&unmapped);
    n.info.obj.cbParentID = kStoreEntryIdSize;
    n.info.obj.lpParentID = reinterpret_cast<LPENTRYID>(&mapped);
    EXPECT_EQ(wrapper->OnNotify(1, &n), 0u);
    ASSERT_EQ(sink_->Count(), 1u);
    const test::SeenBatch seen = sink_->Batches().front();
    EXPECT_EQ(seen.thread, std::this_thread::get_id());
    std::vector<BYTE> expected(reinterpret_cast<const BYTE*>(&unmapped),
                               reinterpret_cast<const BYTE*>(&unmapped) + kStoreEntryIdSize);
    const MAPIUID uid = wrapper_->WrappedUid();
    // The wrapper form is the server ID at its full length with just the 16 UID bytes after the
    // four flag bytes exchanged, so object number 41 survives in it.
    std::memcpy(expected.data() + 4, uid.ab, 16);
    const OBJECT_NOTIFICATION& obj = seen.copy[0].info.obj;
    const auto* entry = reinterpret_cast<const BYTE*>(obj.lpEntryID);
    EXPECT_EQ(std::vector<BYTE>(entry, entry + obj.cbEntryID), expected);
    const auto* parent = reinterpret_cast<const BYTE*>(obj.lpParentID);
    EXPECT_EQ(std::vector<BYTE>(parent, parent + obj.cbParentID), offline);
    bool server = false;
    // The wrapper form and the original server ID must shorten to the same value, so an ID handed
    // to the client still leads back to the server's object. The flag reports that the wrapper
    // form names a server object.
    EXPECT_EQ(wrapper_->ShortEntryId(kStoreEntryIdSize, expected.data(), &server),
              wrapper_->ShortEntryId(kStoreEntryIdSize, reinterpret_cast<const BYTE*>(&unmapped), nullptr));
    EXPECT_TRUE(server);
    wrapper->Release();
}

// One sink, a random mix of rows added (some deferred), changed and deleted: every row's events
// reach the client in the order they were told, whichever thread delivers them.
TEST_F(AdviseSinkWrapperTest, OneSinksBatchesKeepTheirOrder) {
    // A fixed seed gives the same sequence of events on each run; only the interleaving of the
    // threads varies.
    const unsigned seed = 20261215;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    std::mutex mutex;
    std::map<ULONG, std::vector<ULONG>> seenByRow;
    // Runs on this thread and on cron workers, hence the mutex. It refers to locals of the test,
    // so deliveries have to be finished before the test body ends.
    sink_->onNotify = [&](ULONG count, LPNOTIFICATION notifications) {
        std::lock_guard<std::mutex> guard(mutex);
        for (ULONG i = 0; i < count; ++i) {
            const SPropValue& key = notifications[i].info.tab.propIndex;
            ULONG row = 0;
            std::memcpy(&row, key.Value.bin.lpb, sizeof row);
            seenByRow[row].push_back(notifications[i].info.tab.ulTableEvent);
        }
    };
    COffAdviseSinkWrapper* wrapper = COffAdviseSinkWrapper::Create(sink_, false, wrapper_);
    std::map<ULONG, std::vector<ULONG>> toldByRow;
    std::map<ULONG, bool> present;
    const int batches = 300;
    for (int b = 0; b < batches; ++b) {
        // Eight keys for 300 batches give each row some 37 events on average, enough for later
        // changes to meet an added row that is still queued.
        const ULONG key = 1 + random() % 8;
        ULONG event = TABLE_ROW_ADDED;
        // Keeps each row's history plausible: a row that is absent can only be added, and one that
        // is present is deleted about one time in three and otherwise modified.
        if (present[key]) {
            event = random() % 3 == 0 ? TABLE_ROW_DELETED : TABLE_ROW_MODIFIED;
        }
        present[key] = event != TABLE_ROW_DELETED;
        // The row lives for one turn of the loop, while a deferred batch may be delivered much
        // later. That works only because the wrapper copies the batch before OnNotify returns.
        Row row = MakeRow(key, random() % 2 == 0 ? "IPM.Appointment" : "IPM.Note", 0);
        NOTIFICATION n = TableEvent(event, row);
        toldByRow[key].push_back(event);
        EXPECT_EQ(wrapper->OnNotify(1, &n), 0u);
    }
    ASSERT_TRUE(sink_->WaitFor(batches));
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Compares the order within each row; the order between different rows is not looked at.
        EXPECT_EQ(seenByRow, toldByRow);
    }
    wrapper->Release();
    // The counter belongs to the store, so it can be asked after the sink wrapper is released. It
    // waits instead of reading the count at once, as a worker may still be finishing a batch the
    // sink has already seen.
    EXPECT_TRUE(wrapper_->DeferredBatches().WaitIdle(5000));
}

// The wrapper store's Advise wraps the client's sink over the local store: a message saved there
// reaches the client, whose sink may call back into the wrapper store from the notification
// thread. A wrapped contents table tells of an appointment's row from a worker, with the wrapped
// flags.
TEST_F(AdviseSinkWrapperTest, TheLocalStoresNotificationsReachTheClient) {
    std::atomic<int> callbacks{0};
    // Calls back into the wrapper store from inside a notification. Only a successful GetProps is
    // counted, so a refused call shows up as a count of zero below.
    sink_->onNotify = [&](ULONG, LPNOTIFICATION) {
        SizedSPropTagArray<1> tags{1, {PR_STORE_ENTRYID}};
        ULONG count = 0;
        LPSPropValue values = nullptr;
        if (SUCCEEDED(wrapper_->GetProps(tags.AsTagArray(), 0, &count, &values))) {
            ++callbacks;
        }
        MAPIFreeBuffer(values);
    };
    ULONG_PTR storeConnection = 0;
    ASSERT_EQ(wrapper_->Advise(0, nullptr, fnevObjectCreated, sink_, &storeConnection), S_OK);

    // A sink of its own keeps the table's rows apart from the store's object notifications, whose
    // callback belongs to sink_.
    auto* tableSink = new RecordingSink();
    LPMAPITABLE table = nullptr;
    HRESULT hr = inbox_->GetContentsTable(0, &table);
    ASSERT_EQ(wrapper_->WrapLocalTable(hr, &table, false, 0xFFFFFFFF, nullptr), S_OK);
    // The class has to be among the columns because the deferral rule looks at it, and a row
    // without one is delivered at once. The flags are requested under the ordinary tag, as a
    // client would.
    SizedSPropTagArray<3> columns{3, {PR_ENTRYID, PR_MESSAGE_CLASS_A, PR_MESSAGE_FLAGS}};
    ASSERT_EQ(table->SetColumns(columns.AsTagArray(), 0), S_OK);
    ULONG_PTR tableConnection = 0;
    ASSERT_EQ(table->Advise(fnevTableModified, tableSink, &tableConnection), S_OK);

    (void)SaveMessage({Text(PR_MESSAGE_CLASS_A, "IPM.Appointment"), Long(PR_MESSAGE_FLAGS, 0),
                       Long(PR_WRAPPED_MESSAGE_FLAGS, MSGFLAG_READ | MSGFLAG_UNSENT)});
    ASSERT_TRUE(sink_->WaitFor(1));
    EXPECT_GE(callbacks.load(), 1);
    ASSERT_TRUE(tableSink->WaitFor(1));
    bool sawAdded = false;
    for (const test::SeenBatch& batch : tableSink->Batches()) {
        for (ULONG i = 0; i < batch.count && batch.copy != nullptr; ++i) {
            const TABLE_NOTIFICATION& tab = batch.copy[i].info.tab;
            // The table may report other changes as well, and those may come from any thread; only
            // the added row has a thread and flags to check.
            if (tab.ulTableEvent != TABLE_ROW_ADDED) {
                continue;
            }
            sawAdded = true;
            EXPECT_NE(batch.thread, std::this_thread::get_id()) << "an appointment's row comes from a worker";
            const SPropValue* flags = RowValue(tab.row, PR_MESSAGE_FLAGS);
            ASSERT_NE(flags, nullptr);
            // The message was saved with ordinary flags of 0 and wrapped flags of 1 | 8 = 9, so a
            // 9 here can only have come from the wrapped value.
            EXPECT_EQ(static_cast<ULONG>(flags->Value.l), static_cast<ULONG>(MSGFLAG_READ | MSGFLAG_UNSENT));
        }
    }
    // Without this the test would pass when no added row was reported, since the loop's checks
    // would not run.
    EXPECT_TRUE(sawAdded);
    EXPECT_EQ(table->Unadvise(tableConnection), S_OK);
    // Ends the connection while the callback counter still exists, because sink_ outlives this
    // test body and its callback refers to that local.
    EXPECT_EQ(wrapper_->Unadvise(storeConnection), S_OK);
    table->Release();
    tableSink->Release();
}

}  // namespace
}  // namespace sorvan
