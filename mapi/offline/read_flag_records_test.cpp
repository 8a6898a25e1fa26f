// The read-state records over a real local store file, under both of the store's PR_MESSAGE_FLAGS
// rules: the record reader against hostile headers, a message's flags kept in call order, a
// folder's records laid out for the reader and never lost between two writers, the subfolder
// listing, and the folder wrapper's SetReadFlags recording what the synchroniser must replay.
#include "mapi/offline/read_flag_records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/testing/log_capture.h"
#include "mapi/offline/folder_wrapper.h"
#include "mapi/offline/sync/testing/faulty_objects.h"
#include "mapi/offline/testing/cached_wrapper_fixture.h"
#include "mapi/protocol/runtime/testing/recording_sync.h"

namespace sorvan {
namespace {

using sorvan::testing::FaultPlan;
using sorvan::testing::RecordingSync;
using testing::ScopedLogCapture;

// SetReadFlag's flags.
constexpr ULONG kSuppressReceipt = 0x1;
// Bit 0x4. The tests store it as a LONG in a message's list and as a ULONG in a folder record's
// header, and expect the same value back from both.
constexpr ULONG kClearReadFlag = 0x4;

// Builds a record as three little-endian 32-bit fields at offsets 0, 4 and 8 (flags, count, ID
// size), followed by idBytes bytes of filler. idBytes is independent of count × idSize, so a case
// can claim more than it carries: Record(4, 3, 70, 209) is 221 bytes long while its header asks
// for 222.
std::vector<BYTE> Record(ULONG flags, ULONG count, ULONG idSize, std::size_t idBytes) {
    std::vector<BYTE> bytes(12 + idBytes);
    for (int i = 0; i < 4; ++i) {
        // The cast keeps the low byte of the shifted value, so the least significant byte comes
        // first: a count of 0x8000000 is stored as 00 00 00 08.
        bytes[i] = static_cast<BYTE>(flags >> (8 * i));
        bytes[4 + i] = static_cast<BYTE>(count >> (8 * i));
        bytes[8 + i] = static_cast<BYTE>(idSize >> (8 * i));
    }
    for (std::size_t i = 0; i < idBytes; ++i) {
        // Each filler byte holds its own offset modulo 256, so the first byte of an ID tells where
        // that ID begins in the ID area.
        bytes[12 + i] = static_cast<BYTE>(i);
    }
    return bytes;
}

// Every header the synchroniser may find, the overflowing ones among them: a count and size whose
// product wraps in 32 bits must never pass as a short record.
TEST(ReadFlagRecordReader, ChecksTheClaimedSizeIn64Bits) {
    // `needed` is the size the reader must report. It is 0 when fewer than 12 bytes are there and
    // the header cannot be read, otherwise 12 + count × idSize, even for a refused record: three
    // IDs of 70 bytes give 222 whether 210 or 209 ID bytes follow.
    struct Case {
        const char* name;
        std::vector<BYTE> bytes;
        ReadFlagRecordFault fault;
        std::uint64_t needed;
    } cases[] = {
        {"empty", {}, ReadFlagRecordFault::kShort, 0},
        {"11 bytes", std::vector<BYTE>(11), ReadFlagRecordFault::kShort, 0},
        {"header alone, no IDs", Record(1, 0, 24, 0), ReadFlagRecordFault::kNone, 12},
        {"three 70-byte IDs", Record(4, 3, 70, 210), ReadFlagRecordFault::kNone, 222},
        {"trailing bytes ignored", Record(4, 1, 24, 30), ReadFlagRecordFault::kNone, 36},
        {"one byte short", Record(4, 3, 70, 209), ReadFlagRecordFault::kTruncated, 222},
        // 0x8000000 × 32 = 2^32: in 32 bits the claim would wrap to 12 and pass.
        {"count x size wraps 32 bits", Record(0, 0x8000000, 32, 0), ReadFlagRecordFault::kTruncated,
         0x100000000ull + 12},
        {"largest claim", Record(0, 0x8000000, 256, 0), ReadFlagRecordFault::kTruncated, 0x800000000ull + 12},
        {"count above the limit", Record(0, 0x8000001, 1, 0), ReadFlagRecordFault::kTooLarge,
         0x8000001ull + 12},
        {"size above the limit", Record(0, 1, 257, 257), ReadFlagRecordFault::kTooLarge, 269},
        {"all ones", std::vector<BYTE>(12, 0xFF), ReadFlagRecordFault::kTooLarge,
         0xFFFFFFFFull * 0xFFFFFFFFull + 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadFlagRecord record;
        // The count and `needed` start with values that no case expects, so a reader that returns
        // without filling its outputs fails the checks below.
        record.count = 99;
        std::uint64_t needed = 1;
        // The empty case passes a null pointer with size 0, so the reader has to check the size
        // before it touches the bytes.
        const ReadFlagRecordFault fault = ReadReadFlagRecord(
            static_cast<ULONG>(c.bytes.size()), c.bytes.empty() ? nullptr : c.bytes.data(), &record, &needed);
        EXPECT_EQ(fault, c.fault);
        EXPECT_EQ(needed, c.needed);
        if (fault != ReadFlagRecordFault::kNone) {
            EXPECT_EQ(record.count, 0u) << "a faulty record reads as empty";
            EXPECT_EQ(record.ids, nullptr);
            continue;
        }
        // The record points into the caller's buffer and copies nothing, so the bytes must outlive
        // any use of `ids` or IdAt.
        EXPECT_EQ(record.ids, c.bytes.data() + 12);
        if (record.count > 1) {
            // IDs lie back to back, so ID 1 begins idSize bytes after ID 0. With the offset filler
            // its first byte equals idSize: 70 in the case with three IDs, the one case that gets
            // here.
            EXPECT_EQ(record.IdAt(1)[0], static_cast<BYTE>(record.idSize));
        }
    }
}

// Runs each test once per value of messageFlagsWritable. It adds to the cached wrapper fixture a
// recording synchroniser installed in the profile context, and helpers that open folders and copy
// property values out of MAPI's memory.
class ReadFlagRecordsTest : public test::CachedWrapperFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        // Set ahead of the base SetUp, so that whatever the base builds from storeOptions_ already
        // sees the parameter.
        storeOptions_.messageFlagsWritable = GetParam();
        CachedWrapperFixture::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone. Without this check
        // the lines below would go on with a half-built fixture.
        if (HasFatalFailure()) {
            return;
        }
        sync_ = std::make_shared<RecordingSync>();
        context_.SetSynchroniser(sync_);
    }
    void TearDown() override {
        context_.SetSynchroniser(nullptr);
        if (standIn_ != nullptr) {
            context_.AttachStore(ProfileContext::kStoreSideServerStore, nullptr);
            standIn_->Release();
        }
        CachedWrapperFixture::TearDown();
    }
    // A failed attach is recorded as a test failure but does not stop the caller, which still
    // receives the pointer. The same holds for HeldById.
    MapiFolderPtr Held(LPMAPIFOLDER folder) {
        MapiFolderPtr held;
        EXPECT_EQ(held.FromFolder(folder, true), S_OK);
        return held;
    }
    // The ID is taken by value because OpenFromStore wants a non-const entry ID. Opening with
    // MAPI_MODIFY lets callers write through the result, and the folder object is separate from
    // inbox_.
    MapiFolderPtr HeldById(std::vector<BYTE> id) {
        MapiFolderPtr held;
        EXPECT_EQ(held.OpenFromStore(local_, static_cast<ULONG>(id.size()),
                                     reinterpret_cast<LPENTRYID>(id.data()), MAPI_MODIFY),
                  S_OK);
        return held;
    }
    std::vector<BYTE> InboxId() {
        LPSPropValue id = nullptr;
        EXPECT_EQ(HrGetOneProp(inbox_, PR_ENTRYID, &id), S_OK);
        // The bytes are copied before MAPIFreeBuffer, since the property's data lies in the block
        // being freed.
        std::vector<BYTE> bytes(id->Value.bin.lpb, id->Value.bin.lpb + id->Value.bin.cb);
        MAPIFreeBuffer(id);
        return bytes;
    }
    // The folder's pending records, each value's bytes (a fresh read from the file).
    std::vector<std::vector<BYTE>> Pending(const std::vector<BYTE>& folderId) {
        MapiFolderPtr folder = HeldById(folderId);
        std::vector<std::vector<BYTE>> records;
        LPSPropValue value = nullptr;
        // An absent property and a folder that would not open both end as an empty list. Tests
        // that expect no records rely on HeldById's own check to report a failed open.
        if (folder.Get() != nullptr &&
            HrGetOneProp(folder.Get(), PR_FOLDER_PENDING_LAST_READ_FLAGS, &value) == S_OK) {
            for (ULONG i = 0; i < value->Value.MVbin.cValues; ++i) {
                const SBinary& one = value->Value.MVbin.lpbin[i];
                records.emplace_back(one.lpb, one.lpb + one.cb);
            }
        }
        // `value` is still null when nothing was read, and MAPIFreeBuffer accepts null.
        MAPIFreeBuffer(value);
        return records;
    }
    // The result borrows the vector's storage, so the vector must outlive it. The const_cast is
    // there because SBinary has no const form; use the value for calls that only read it.
    static SPropValue Binary(ULONG tag, const std::vector<BYTE>& bytes) {
        SPropValue value{};
        value.ulPropTag = tag;
        value.Value.bin.cb = static_cast<ULONG>(bytes.size());
        value.Value.bin.lpb = const_cast<BYTE*>(bytes.data());
        return value;
    }

    std::shared_ptr<RecordingSync> sync_;
    // Null except in the test that opens a server store. The fixture owns this reference and
    // TearDown releases it.
    LPMDB standIn_ = nullptr;
};

// The three calls use 0, 4 and 1, which is not ascending order, so a list that was sorted, merged
// or prepended to would not match. The first call creates the property (\"set\" in the log) and
// the second extends it (\"updated\").
TEST_P(ReadFlagRecordsTest, AMessageKeepsEachCallsFlagsInCallOrder) {
    std::vector<BYTE> id = SaveMessage({Text(PR_SUBJECT_A, "read twice")});
    MapiMessagePtr message;
    ASSERT_EQ(message.OpenFromStore(local_, static_cast<ULONG>(id.size()),
                                    reinterpret_cast<LPENTRYID>(id.data()), MAPI_MODIFY),
              S_OK);
    {
        ScopedLogCapture log;
        EXPECT_EQ(MsgSetLastReadFlags(message, 0), S_OK);
        EXPECT_EQ(MsgSetLastReadFlags(message, kClearReadFlag), S_OK);
        EXPECT_EQ(MsgSetLastReadFlags(message, kSuppressReceipt), S_OK);
        EXPECT_TRUE(log.Contains("msgSetLastReadFlags(ulFlags=00000000): lastReadFlags set"));
        EXPECT_TRUE(log.Contains("msgSetLastReadFlags(ulFlags=00000004): lastReadFlags updated"));
    }
    ASSERT_EQ(message.Get()->SaveChanges(0), S_OK) << "the writer leaves the save to its caller";
    // The message object is dropped and opened again, read-only this time, so the values compared
    // below come from the saved message and not from the object that wrote them.
    ASSERT_EQ(message.Reset(), S_OK);
    ASSERT_EQ(message.OpenFromStore(local_, static_cast<ULONG>(id.size()),
                                    reinterpret_cast<LPENTRYID>(id.data()), 0),
              S_OK);
    LPSPropValue flags = nullptr;
    ASSERT_EQ(HrGetOneProp(message.Get(), PR_LAST_READ_FLAGS, &flags), S_OK);
    const std::vector<LONG> read(flags->Value.MVl.lpl, flags->Value.MVl.lpl + flags->Value.MVl.cValues);
    MAPIFreeBuffer(flags);
    EXPECT_EQ(read, (std::vector<LONG>{0, kClearReadFlag, kSuppressReceipt}));
}

TEST_P(ReadFlagRecordsTest, AFolderRecordIsLaidOutForTheReaderAndAppended) {
    const std::vector<BYTE> inboxId = InboxId();
    MapiFolderPtr folder = Held(inbox_);
    std::vector<std::vector<BYTE>> ids(3, std::vector<BYTE>(70));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // The IDs are filled with 0xA0, 0xA1 and 0xA2, so a swapped or misplaced ID shows up in
        // the comparison below.
        std::memset(ids[i].data(), static_cast<int>(0xA0 + i), ids[i].size());
    }
    SBinary entries[3] = {{70, ids[0].data()}, {70, ids[1].data()}, {70, ids[2].data()}};
    ENTRYLIST list{3, entries};

    // Nothing to record: nothing written.
    ENTRYLIST empty{0, nullptr};
    EXPECT_EQ(FldSetLastReadFlags(folder, nullptr, 1), S_OK);
    EXPECT_EQ(FldSetLastReadFlags(folder, &empty, 1), S_OK);
    // IDs of two sizes: refused, nothing written.
    std::vector<BYTE> shorter(46, 0x11);
    SBinary mixed[2] = {{70, ids[0].data()}, {46, shorter.data()}};
    ENTRYLIST mixedList{2, mixed};
    {
        ScopedLogCapture log;
        // The first ID sets the size for the whole call, because a record has room for one ID
        // size. Entries are numbered from 0 in the log, so the 46-byte second entry is \"msg #1\".
        EXPECT_EQ(FldSetLastReadFlags(folder, &mixedList, 1), MAPI_E_TOO_COMPLEX);
        EXPECT_TRUE(log.Contains("invalid entry id for msg #1: 46 vs 70"));
    }
    EXPECT_TRUE(Pending(inboxId).empty());

    EXPECT_EQ(FldSetLastReadFlags(folder, &list, kClearReadFlag), S_OK);
    // The refused call sits between two accepted ones, so the count of two below shows that it
    // neither added a record nor disturbed the one already there.
    EXPECT_EQ(FldSetLastReadFlags(folder, &mixedList, 0), MAPI_E_TOO_COMPLEX);
    SBinary one[1] = {{46, shorter.data()}};
    ENTRYLIST oneList{1, one};
    // The ID size must agree within one record only: this 46-byte ID follows a record of 70-byte
    // IDs and gets a record of its own.
    EXPECT_EQ(FldSetLastReadFlags(folder, &oneList, 0), S_OK);

    // The test never saves the folder itself, yet a newly opened folder shows the records. The
    // folder writer therefore completes its own write, unlike the message writer, which leaves
    // saving to its caller.
    const std::vector<std::vector<BYTE>> records = Pending(inboxId);
    ASSERT_EQ(records.size(), 2u) << "the refused call left the list as it was";
    // 12 header bytes and 3 × 70 ID bytes make 222.
    ASSERT_EQ(records[0].size(), 222u);
    ReadFlagRecord record;
    ASSERT_EQ(ReadReadFlagRecord(222, records[0].data(), &record), ReadFlagRecordFault::kNone);
    EXPECT_EQ(record.flags, kClearReadFlag);
    EXPECT_EQ(record.count, 3u);
    EXPECT_EQ(record.idSize, 70u);
    for (ULONG i = 0; i < 3; ++i) {
        EXPECT_EQ(std::memcmp(record.IdAt(i), ids[i].data(), 70), 0) << i;
    }
    ASSERT_EQ(ReadReadFlagRecord(static_cast<ULONG>(records[1].size()), records[1].data(), &record),
              ReadFlagRecordFault::kNone);
    EXPECT_EQ(record.count, 1u);
    EXPECT_EQ(record.idSize, 46u);
}

// A folder whose first read of the pending records waits (bounded) for a second reader to come:
// without the lock both would read the same list and one record would be lost.
class MeetingFolder final : public sorvan::testing::FaultyFolder {
public:
    using FaultyFolder::FaultyFolder;
    HRESULT GetProps(LPSPropTagArray tags, ULONG flags, ULONG* count, LPSPropValue* values) override {
        // Only a request for exactly this one property counts as a reader; other reads go straight
        // to the base class.
        if (tags != nullptr && tags->cValues == 1 &&
            tags->aulPropTag[0] == PR_FOLDER_PENDING_LAST_READ_FLAGS) {
            std::unique_lock lock(mutex_);
            // The post-increment makes the first reader see 0 and wait. The second raises the
            // count to 2 and its notification ends that wait; later readers find a count above 0
            // and never wait.
            const bool first = readers_++ == 0;
            met_.notify_all();
            if (first) {
                // When the writers are serialised, the second reader cannot arrive while the first
                // one is in here, so the wait has to time out or the test would hang. When they
                // are not, both readers leave together and read the same list.
                met_.wait_for(lock, std::chrono::milliseconds(200), [&] { return readers_ > 1; });
            }
        }
        // mutex_ is already released here, so the two reads can really overlap if nothing else
        // keeps them apart.
        return FaultyFolder::GetProps(tags, flags, count, values);
    }

private:
    std::mutex mutex_;
    std::condition_variable met_;
    // Guarded by mutex_ and never reset, so one folder object waits at most once however many
    // records are written.
    int readers_ = 0;
};

// Two threads append to one folder, as the client's threads do through the folder wrapper's one
// local folder: the lock keeps every record.
TEST_P(ReadFlagRecordsTest, TwoWritersOfOneFolderLoseNoRecord) {
    const std::vector<BYTE> inboxId = InboxId();
    constexpr int kEach = 6;
    MapiFolderPtr folder;
    {
        MapiFolderPtr plain = HeldById(inboxId);  // the meeting folder takes a reference of its own
        ASSERT_EQ(
            folder.Attach(new MeetingFolder(plain.Get(), std::make_shared<FaultPlan>()), 0, nullptr, false),
            S_OK);
    }
    // Each record carries its origin: the ID bytes are the writer's mark and the flags are the
    // number of the call, 0 to 5. The checks after the joins depend on both.
    auto writer = [&](BYTE mark) {
        std::vector<BYTE> id(24, mark);
        SBinary entry{24, id.data()};
        ENTRYLIST list{1, &entry};
        for (int i = 0; i < kEach; ++i) {
            EXPECT_EQ(FldSetLastReadFlags(folder, &list, static_cast<ULONG>(i)), S_OK);
        }
    };
    std::thread first(writer, BYTE{1});
    std::thread second(writer, BYTE{2});
    first.join();
    second.join();
    const std::vector<std::vector<BYTE>> records = Pending(inboxId);
    ASSERT_EQ(records.size(), 2u * kEach);
    // Indexed by mark, so element 0 stays unused. Each element is also the flags value expected
    // next from that writer: records from writers 1, 1, 2 must carry flags 0, 1, 0.
    int marks[3] = {};
    for (const std::vector<BYTE>& bytes : records) {
        ReadFlagRecord record;
        ASSERT_EQ(ReadReadFlagRecord(static_cast<ULONG>(bytes.size()), bytes.data(), &record),
                  ReadFlagRecordFault::kNone);
        const BYTE mark = record.IdAt(0)[0];
        // Must stay ahead of the lookup below, as it keeps a damaged ID byte from indexing outside
        // `marks`.
        ASSERT_TRUE(mark == 1 || mark == 2);
        // Each writer's records keep its call order.
        EXPECT_EQ(record.flags, static_cast<ULONG>(marks[mark])) << "writer " << int{mark};
        ++marks[mark];
    }
    EXPECT_EQ(marks[1], kEach);
    EXPECT_EQ(marks[2], kEach);
}

TEST_P(ReadFlagRecordsTest, SubfoldersAreListedOnceAndAFolderWithoutNeedsNoTable) {
    LPMAPIFOLDER children[3] = {};
    std::vector<std::vector<BYTE>> childIds;
    for (int i = 0; i < 3; ++i) {
        const std::u16string name = u"Child" + std::u16string(1, static_cast<char16_t>(u'0' + i));
        ASSERT_EQ(inbox_->CreateFolder(FOLDER_GENERIC,
                                       reinterpret_cast<LPTSTR>(const_cast<char16_t*>(name.c_str())), nullptr,
                                       nullptr, MAPI_UNICODE, &children[i]),
                  S_OK);
        LPSPropValue id = nullptr;
        ASSERT_EQ(HrGetOneProp(children[i], PR_ENTRYID, &id), S_OK);
        childIds.emplace_back(id->Value.bin.lpb, id->Value.bin.lpb + id->Value.bin.cb);
        MAPIFreeBuffer(id);
    }
    {
        // One child already listed: accepted silently, still counted.
        EntryIdList list;
        // Listing the middle child beforehand makes the later Count of 3 prove that a known ID is
        // not added twice, although the log still reports three subfolders.
        ASSERT_EQ(list.Add(static_cast<ULONG>(childIds[1].size()), childIds[1].data()), S_OK);
        MapiFolderPtr folder = Held(inbox_);
        ScopedLogCapture log;
        EXPECT_EQ(ListSubfolders(folder, 0, list), 0);
        EXPECT_EQ(list.Count(), 3);
        for (const std::vector<BYTE>& id : childIds) {
            EXPECT_TRUE(list.Find(static_cast<ULONG>(id.size()), id.data()));
        }
        EXPECT_TRUE(log.Contains("3 subfolders found"));
    }
    // A PR_SUBFOLDERS that reads false ends the listing without a table. One that cannot be read
    // is no error: the hierarchy table is opened and decides, giving 0 or 3 folders. A failure of
    // the table, its columns or its rows returns -1 with nothing listed.
    struct Case {
        const char* name;
        LPMAPIFOLDER folder;
        const char* failing;  // the call that fails first, or null
        int result;
        int tables;  // GetHierarchyTable calls
        std::int32_t listed;
    } cases[] = {
        {"PR_SUBFOLDERS false", children[0], nullptr, 0, 0, 0},
        {"PR_SUBFOLDERS unreadable", children[0], "IMAPIFolder::GetProps", 0, 1, 0},
        {"PR_SUBFOLDERS unreadable, three children", inbox_, "IMAPIFolder::GetProps", 0, 1, 3},
        {"no hierarchy table", inbox_, "IMAPIFolder::GetHierarchyTable", -1, 1, 0},
        {"columns refused", inbox_, "IMAPITable::SetColumns", -1, 1, 0},
        {"rows refused", inbox_, "IMAPITable::QueryRows", -1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = std::make_shared<FaultPlan>();
        if (c.failing != nullptr) {
            plan->FailCall(c.failing, 1, MAPI_E_CALL_FAILED);
        }
        // The added reference is for the decorated folder. children[] keeps its own references
        // until the loop at the end, and inbox_ is used again by later cases.
        c.folder->AddRef();
        LPMAPIFOLDER decorated = sorvan::testing::DecorateFolder(c.folder, plan);
        MapiFolderPtr folder;
        ASSERT_EQ(folder.Attach(decorated, 0, nullptr, false), S_OK);
        EntryIdList list;
        EXPECT_EQ(ListSubfolders(folder, 0, list), c.result);
        EXPECT_EQ(plan->Calls("IMAPIFolder::GetHierarchyTable"), c.tables);
        EXPECT_EQ(list.Count(), c.listed);
    }
    for (LPMAPIFOLDER child : children) {
        child->Release();
    }
}

// The folder wrapper's SetReadFlags: a list is recorded as one record with the flags the server
// must see; all messages are recorded one by one unless the server folder takes the change at
// once; the synchroniser hears of the recorded folder.
TEST_P(ReadFlagRecordsTest, TheFolderWrapperRecordsWhatTheServerMustReplay) {
    // Two messages in the Inbox let a call for all messages (count 2) be told from a call with a
    // list (count 1).
    const std::vector<BYTE> first = SaveMessage({Text(PR_SUBJECT_A, "one")});
    const std::vector<BYTE> second = SaveMessage({Text(PR_SUBJECT_A, "two")});
    const std::vector<BYTE> inboxId = InboxId();
    // Opens the Inbox through the wrapper store and returns a reference the caller must release.
    // Each phase opens it anew, after the profile or the pending records have changed.
    auto openWrapped = [&] {
        std::vector<BYTE> id = inboxId;
        ULONG type = 0;
        LPUNKNOWN object = nullptr;
        EXPECT_EQ(wrapper_->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()),
                                      nullptr, MAPI_MODIFY, &type, &object),
                  S_OK);
        return static_cast<LPMAPIFOLDER>(object);
    };
    // The header of the folder's record at `index` (count 0 when there is none).
    auto readRecord = [&](std::size_t index, ReadFlagRecord* record) {
        const std::vector<std::vector<BYTE>> records = Pending(inboxId);
        *record = ReadFlagRecord{};
        if (index < records.size()) {
            EXPECT_EQ(
                ReadReadFlagRecord(static_cast<ULONG>(records[index].size()), records[index].data(), record),
                ReadFlagRecordFault::kNone);
            record->ids = nullptr;  // the bytes are gone with the copy
        }
    };

    // Offline with a list: the deferral bit is not recorded.
    LPMAPIFOLDER folder = openWrapped();
    // Forgets earlier reports, so Changed() below holds only what this phase caused.
    sync_->Clear();
    SBinary entry{static_cast<ULONG>(first.size()), const_cast<BYTE*>(first.data())};
    ENTRYLIST list{1, &entry};
    EXPECT_EQ(folder->SetReadFlags(&list, 0, nullptr, kClearReadFlag | MAPI_DEFERRED_ERRORS), S_OK);
    ReadFlagRecord record;
    readRecord(0, &record);
    EXPECT_EQ(record.flags, kClearReadFlag);
    EXPECT_EQ(record.count, 1u);
    EXPECT_EQ(sync_->Changed(), (std::vector<RecordingSync::Bytes>{inboxId}));

    // Offline, all messages: each message of the folder in one record.
    EXPECT_EQ(folder->SetReadFlags(nullptr, 0, nullptr, 0), S_OK);
    // Index 1, because the record of the list call is still pending at index 0 and new records go
    // to the end.
    readRecord(1, &record);
    EXPECT_EQ(record.count, 2u);
    EXPECT_EQ(record.idSize, static_cast<ULONG>(first.size()));
    folder->Release();

    // Online, all messages, the folder paired with a server folder that takes the change: nothing
    // recorded, nothing reported.
    ASSERT_EQ(mapi::localstore::OpenLocalStore(directory_ / "server.db", {}, &standIn_), S_OK);
    LPSPropValue serverRoot = nullptr;
    ASSERT_EQ(HrGetOneProp(standIn_, PR_IPM_SUBTREE_ENTRYID, &serverRoot), S_OK);
    const std::vector<BYTE> serverId(serverRoot->Value.bin.lpb,
                                     serverRoot->Value.bin.lpb + serverRoot->Value.bin.cb);
    MAPIFreeBuffer(serverRoot);
    // `pair` points into serverId, which has to stay alive until SetProps has returned.
    SPropValue pair = Binary(PR_REMOTE_OBJECT_ENTRYID, serverId);
    ASSERT_EQ(inbox_->SetProps(1, &pair, nullptr), S_OK);
    ASSERT_EQ(inbox_->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    // The pair known to the profile, as the synchroniser makes it known.
    ASSERT_EQ(context_.AddIdMapping(static_cast<ULONG>(inboxId.size()), inboxId.data(),
                                    static_cast<ULONG>(serverId.size()), serverId.data(), true),
              S_OK);
    // From here on the profile has a server store. Both the stored pair and the mapping are in
    // place before the wrapped folder is opened again.
    context_.AttachStore(ProfileContext::kStoreSideServerStore, standIn_);
    // The pending records found: the server is left alone and the change is recorded again.
    folder = openWrapped();
    sync_->Clear();
    {
        ScopedLogCapture log;
        EXPECT_EQ(folder->SetReadFlags(nullptr, 0, nullptr, 0), S_OK);
        EXPECT_TRUE(log.Contains("pending last read flags property found; skip remote flags set"));
    }
    // The two offline records plus this one. Going straight to the server would have put this
    // change ahead of the two still waiting to be replayed.
    EXPECT_EQ(Pending(inboxId).size(), 3u);
    EXPECT_EQ(sync_->Changed().size(), 1u);
    folder->Release();
    // Without records (the synchroniser took them) the server folder takes it at once.
    SizedSPropTagArray<1> pendingTag{1, {PR_FOLDER_PENDING_LAST_READ_FLAGS}};
    {
        // Scoped so that this direct handle is closed before the wrapper opens the folder again.
        MapiFolderPtr fresh = HeldById(inboxId);
        ASSERT_EQ(fresh.Get()->DeleteProps(pendingTag.AsTagArray(), nullptr), S_OK);
    }
    folder = openWrapped();
    sync_->Clear();
    {
        ScopedLogCapture log;
        EXPECT_EQ(folder->SetReadFlags(nullptr, 0, nullptr, 0), S_OK);
        EXPECT_TRUE(log.Contains("offline and remote flags set"));
    }
    // An empty list and no report together show that the server call replaced the recording; a
    // change both applied and recorded would be replayed later.
    EXPECT_TRUE(Pending(inboxId).empty());
    EXPECT_TRUE(sync_->Changed().empty());
    folder->Release();
}

INSTANTIATE_TEST_SUITE_P(FlagsRule, ReadFlagRecordsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // Names the two runs by the rule in force, so a failure reads
                             // FlagsStrict or FlagsWritable instead of an index.
                             return info.param ? "FlagsWritable" : "FlagsStrict";
                         });

}  // namespace
}  // namespace sorvan
