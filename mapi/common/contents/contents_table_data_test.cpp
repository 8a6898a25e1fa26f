// The contents table data over the fake back end: the UID list loaded once, new UIDs placed from
// the neighbour reply (every reply shape, the UID never lost), rows stored and deleted with their
// notifications to every view, batches silent, the row fetch's arguments.
#include "mapi/common/contents/contents_table_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mapi/common/contents/contents_table_test_support.h"

namespace sorvan {
namespace {

using namespace sorvan::testing;
using Uids = std::vector<std::uint32_t>;

// Gives each test its own back end, folder and table data, built in that order because each is
// handed the one before it. Uids in the tests are logical base list orders, the order a view
// reads, whichever way the list is stored.
class ContentsTableDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        backEnd_ = FakeBackEnd::Create();
        folder_ = std::make_unique<TestFolder>(backEnd_);
        table_ = MakeContentsTable(folder_.get());
        ASSERT_NE(table_, nullptr);
    }
    // Undoes SetUp in reverse: the table data keeps a plain pointer to the folder, so it goes
    // first. The pointers are not cleared, so a test that calls this by hand must make all three
    // objects again before it ends, or the closing TearDown would release the old ones twice.
    void TearDown() override {
        if (table_ != nullptr) {
            table_->Release();
        }
        folder_.reset();
        backEnd_->Release();
    }

    // Passes refresh as false, so it fills the base list only on a table never loaded; a second
    // Load in one test would leave the first list in place.
    void Load(const Uids& uids) {
        ScriptUidList(backEnd_, uids);
        ASSERT_EQ(table_->LoadUids(false), S_OK);
    }
    // A change as the store makes it: under the back end's mutex.
    HRESULT Modify(const TestRow& row) {
        const CBackEnd::ScopedLock held(backEnd_);
        return table_->HrModifyRow(const_cast<SRow*>(&row.row));
    }
    // The key value only points at the local byte vector, which therefore has to live until
    // HrDeleteRow returns.
    HRESULT Delete(std::uint32_t uid) {
        std::vector<BYTE> key = KeyBytes(uid);
        SPropValue value{};
        value.ulPropTag = PR_INSTANCE_KEY;
        value.Value.bin = {8, key.data()};
        const CBackEnd::ScopedLock held(backEnd_);
        return table_->HrDeleteRow(&value);
    }
    // Looks in the stored rows, not in the base list, so a UID that is listed but was never
    // fetched gives false. The row starts as null because a failed query leaves nothing to free,
    // and MAPIFreeBuffer accepts null.
    bool Stored(std::uint32_t uid) {
        std::vector<BYTE> key = KeyBytes(uid);
        SPropValue value{};
        value.ulPropTag = PR_INSTANCE_KEY;
        value.Value.bin = {8, key.data()};
        SRow* row = nullptr;
        const HRESULT result = table_->HrQueryRow(&value, &row, nullptr);
        MAPIFreeBuffer(row);
        return result == S_OK;
    }
    Uids Base() { return table_->BaseList()->Logical(); }

    FakeBackEnd* backEnd_ = nullptr;
    std::unique_ptr<TestFolder> folder_;
    CMTableData* table_ = nullptr;
};

TEST_F(ContentsTableDataTest, UidListIsLoadedOnceAndAFailedReloadKeepsIt) {
    std::string command;
    // The UIDs are neither ascending nor descending, so a load that sorted them instead of keeping
    // the server's order would show.
    ScriptUidList(backEnd_, {9, 3, 5}, S_OK, &command);
    ASSERT_EQ(table_->LoadUids(false), S_OK);
    EXPECT_EQ(command, " UID SEARCH ALL\r\n");
    EXPECT_EQ(Base(), (Uids{9, 3, 5}));
    const SSortOrderSet* order = table_->DefaultSortOrder();
    ASSERT_EQ(order->cSorts, 1u);
    EXPECT_EQ(order->aSort[0].ulPropTag, PR_MESSAGE_DELIVERY_TIME);
    EXPECT_EQ(order->aSort[0].ulOrder, TABLE_SORT_DESCEND);

    // A second open asks nothing.
    EXPECT_EQ(table_->LoadUids(false), S_OK);
    EXPECT_EQ(backEnd_->CallCount(BackEndOp::kSearch), 1u);

    // The failing search carries an empty list: had the reload cleared or replaced the base list
    // before looking at the result, the check for 9, 3, 5 would find it empty.
    ScriptUidList(backEnd_, {}, SORVAN_E_FAILED_VYNSORTSEARCH);
    EXPECT_EQ(table_->LoadUids(true), SORVAN_E_FAILED_VYNSORTSEARCH);
    EXPECT_EQ(Base(), (Uids{9, 3, 5}));

    // A successful refresh replaces the list and does not merge: 9, 3 and 5 are gone afterwards.
    ScriptUidList(backEnd_, {1, 2});
    EXPECT_EQ(table_->LoadUids(true), S_OK);
    EXPECT_EQ(Base(), (Uids{1, 2}));
}

// A failure still marks the list as loaded, so the next LoadUids(false) reports S_OK over an empty
// list. A caller that wants the UIDs after a failed first load has to pass true.
TEST_F(ContentsTableDataTest, AFailedFirstLoadLeavesAnEmptyLoadedList) {
    ScriptUidList(backEnd_, {}, kConnectionLost);
    EXPECT_EQ(table_->LoadUids(false), kConnectionLost);
    EXPECT_TRUE(Base().empty());
    EXPECT_EQ(table_->LoadUids(false), S_OK) << "the list counts as loaded";
}

// A new UID lands where the neighbour reply says, in logical order, whichever way the base list
// is stored; a reply that does not say where (failure, nothing, three UIDs) puts it at the end,
// since it is announced as added in every case.
TEST_F(ContentsTableDataTest, NewUidIsPlacedFromTheNeighbourReply) {
    struct Case {
        const char* name;
        bool reversed;
        Uids reply;
        HRESULT result;
        Uids logical;
    };
    // Each case adds UID 50 to the logical list 30, 20, 10. For the reply {20, 50}, 20 stands at
    // logical index 1, so 50 goes to index 2: 30, 20, 50, 10. In the reversed list, stored as 10,
    // 20, 30, the same place is before 20 in storage: 10, 50, 20, 30.
    const Case cases[] = {
        {"[uid] goes first", false, {50}, S_OK, {50, 30, 20, 10}},
        {"[uid, x] right before x", false, {50, 20}, S_OK, {30, 50, 20, 10}},
        {"[x, uid] right after x", false, {20, 50}, S_OK, {30, 20, 50, 10}},
        {"reversed [uid]", true, {50}, S_OK, {50, 30, 20, 10}},
        {"reversed [uid, x]", true, {50, 20}, S_OK, {30, 50, 20, 10}},
        {"reversed [x, uid]", true, {20, 50}, S_OK, {30, 20, 50, 10}},
        {"failed query", false, {}, SORVAN_E_FAILED_VYNSORTSEARCH, {30, 20, 10, 50}},
        {"empty reply", false, {}, S_OK, {30, 20, 10, 50}},
        {"three UIDs", false, {20, 50, 10}, S_OK, {30, 20, 10, 50}},
        // The stored end of a reversed list is its logical front.
        {"reversed empty reply", true, {}, S_OK, {50, 30, 20, 10}},
        {"neighbour not listed", false, {77, 50}, S_OK, {30, 20, 10, 50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilds the whole fixture for each case, so that the list, the stored row 50 and the
        // back end's scripts of one case cannot reach the next. Without it 50 would already be
        // listed in the second case and no query would be sent.
        TearDown();
        SetUp();
        Load({30, 20, 10});
        if (c.reversed) {
            // The same logical order stored the other way round.
            *table_->BaseList() = UidArray();
            for (const std::uint32_t uid : {10u, 20u, 30u}) {
                table_->BaseList()->Add(uid);
            }
            table_->BaseList()->SetReversed(true);
        }
        std::vector<NeighbourQuery> queries;
        ScriptNeighbours(backEnd_, c.reply, c.result, &queries);
        const TestRow row(50);
        ASSERT_EQ(Modify(row), S_OK);
        EXPECT_EQ(Base(), c.logical);
        // One query is sent in every case, so a failed or unusable reply is not asked for again.
        ASSERT_EQ(queries.size(), 1u);
        // ARRIVAL is the IMAP sort key for the server's internal date; with REVERSE the newest
        // message comes first, which is why a new UID usually has no neighbour before it.
        EXPECT_EQ(queries[0].sort, " UID SORT (REVERSE ARRIVAL)");
        EXPECT_EQ(queries[0].criteria, "");
        EXPECT_EQ(queries[0].uid, 50u);
        EXPECT_TRUE(Stored(50));
        EXPECT_TRUE(table_->IsLoaded(50));
    }
}

TEST_F(ContentsTableDataTest, LocalPlacementPutsNewUidsFirstWithoutAsking) {
    Load({30, 20});
    table_->SetLocalPlacement();
    const TestRow row(40);
    ASSERT_EQ(Modify(row), S_OK);
    EXPECT_EQ(Base(), (Uids{40, 30, 20}));
    // Cleared so that the next placement at the front can only come from the folder's kind, not
    // from the flag.
    table_->ClearLocalPlacement();
    // An active search folder places locally too; a stopped one asks the server.
    folder_->SetKind(kFolderKindSearch);
    const TestRow second(41);
    ASSERT_EQ(Modify(second), S_OK);
    EXPECT_EQ(Base(), (Uids{41, 40, 30, 20}));
    EXPECT_EQ(backEnd_->CallCount(BackEndOp::kGetSortNeighbour), 0u);
    // Only the decision is checked here, no row is added. It holds because both reasons for local
    // placement are gone: the flag was cleared above and the search is stopped.
    folder_->SetKind(kFolderKindSearch | kFolderKindSearchStopped);
    EXPECT_TRUE(table_->UsesServerPlacement());
}

TEST_F(ContentsTableDataTest, NewRowIsPlacedOnceAndEachViewHearsOfItOnce) {
    Load({30, 20});
    RecordingView views[3];
    for (RecordingView& view : views) {
        // The view runs this check while it takes a batch and keeps the answer in locksHeld, so
        // the test sees the locks as they were at the moment of the notification, not after Modify
        // has returned.
        view.lockCheck = [this] { return table_->ChangeLocksHeld(); };
        table_->AddView(&view);
    }
    // The reply names 20 and then the new UID, so 25 lands right after 20 and the list becomes 30,
    // 20, 25.
    ScriptNeighbours(backEnd_, {20, 25});
    const TestRow row(25);
    ASSERT_EQ(Modify(row), S_OK);
    EXPECT_EQ(Base(), (Uids{30, 20, 25}));
    EXPECT_EQ(backEnd_->CallCount(BackEndOp::kGetSortNeighbour), 1u);
    const SeenNotification added{TABLE_ROW_ADDED, 25, kPropNull, 0, 3};
    // Three views share one placement: the neighbour was asked for once, and each view still gets
    // exactly one batch holding one notification.
    for (RecordingView& view : views) {
        ASSERT_EQ(view.batches.size(), 1u);
        EXPECT_EQ(view.batches[0], (std::vector<SeenNotification>{added}));
        EXPECT_EQ(view.locksHeld, (std::vector<bool>{true}));
    }

    // The same UID again is a modification, asks nothing.
    const TestRow changed(25, u"changed");
    ASSERT_EQ(Modify(changed), S_OK);
    EXPECT_EQ(backEnd_->CallCount(BackEndOp::kGetSortNeighbour), 1u);
    EXPECT_EQ(views[2].batches.back()[0].event, TABLE_ROW_MODIFIED);
    // The table data holds bare pointers to the views, and these live on the test's stack, so they
    // must be taken out before the test body ends; TearDown releases the table only later.
    for (RecordingView& view : views) {
        table_->RemoveView(&view);
    }
    table_->RemoveView(&views[0]);  // absent: nothing happens
}

TEST_F(ContentsTableDataTest, AFailingViewStopsTheBatchForTheViewsAfterIt) {
    Load({1});
    RecordingView first;
    RecordingView second;
    // Views are told in the order they were added, so this failure comes before the second view's
    // turn. It ends the round and becomes the result of HrModifyRow. UID 1 is already listed, so
    // no neighbour query is involved.
    first.result = E_OUTOFMEMORY;
    table_->AddView(&first);
    table_->AddView(&second);
    const TestRow row(1);
    EXPECT_EQ(Modify(row), E_OUTOFMEMORY);
    EXPECT_EQ(first.batches.size(), 1u);
    EXPECT_TRUE(second.batches.empty());
    EXPECT_TRUE(Stored(1)) << "the row is stored before the views hear of it";
    table_->RemoveView(&first);
    table_->RemoveView(&second);
}

TEST_F(ContentsTableDataTest, BatchStoresAndMarksWithoutPlacingOrTelling) {
    Load({1});
    RecordingView view;
    table_->AddView(&view);
    table_->BeginBatch();
    EXPECT_FALSE(table_->NotificationsEnabled());
    const TestRow row(2);
    ASSERT_EQ(Modify(row), S_OK);
    table_->EndBatch();
    EXPECT_TRUE(Stored(2));
    EXPECT_TRUE(table_->IsLoaded(2));
    // A batch stores row 2 without listing its UID, so a row can be stored that the base list does
    // not know. Whoever stores new messages in a batch has to see to the list separately.
    EXPECT_EQ(Base(), (Uids{1}));
    // Looked at after EndBatch: changes made during a batch are dropped for the views, not kept
    // and sent when it ends.
    EXPECT_TRUE(view.batches.empty());
    EXPECT_EQ(backEnd_->CallCount(BackEndOp::kGetSortNeighbour), 0u);
    table_->RemoveView(&view);
}

TEST_F(ContentsTableDataTest, DeletionTakesTheUidOutEvenWithoutAStoredRow) {
    Load({1, 2, 3});
    RecordingView view;
    table_->AddView(&view);
    struct Case {
        const char* name;
        std::uint32_t uid;
        HRESULT result;
        Uids left;
        bool notified;
    };
    const TestRow stored(2);
    // The batch stores row 2 without a notification, leaving UID 1 as listed only and UID 2 as
    // both listed and stored.
    table_->BeginBatch();
    ASSERT_EQ(Modify(stored), S_OK);
    table_->EndBatch();
    // The cases run on one table and build on each other, so their order matters: 1, 2, 3 becomes
    // 2, 3, then 3, and the last case leaves 3 alone.
    const Case cases[] = {
        {"listed, never stored", 1, S_OK, {2, 3}, true},
        {"listed and stored", 2, S_OK, {3}, true},
        {"neither", 9, MAPI_E_NOT_FOUND, {3}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        view.batches.clear();
        EXPECT_EQ(Delete(c.uid), c.result);
        EXPECT_EQ(Base(), c.left);
        EXPECT_FALSE(Stored(c.uid));
        EXPECT_FALSE(table_->IsLoaded(c.uid));
        if (c.notified) {
            ASSERT_EQ(view.batches.size(), 1u);
            EXPECT_EQ(view.batches[0], (std::vector<SeenNotification>{{TABLE_ROW_DELETED, c.uid, kPropNull, 0, 0}}));
        } else {
            EXPECT_TRUE(view.batches.empty());
        }
    }
    table_->RemoveView(&view);
}

// The UID is read from the key's first four bytes: any other size than 8 is refused.
TEST_F(ContentsTableDataTest, KeysOfAnotherSizeOrTagAreInvalid) {
    Load({1});
    // 7 and 9 lie on either side of the accepted size, and 4 would be enough to hold a UID but is
    // still refused, since the folder number is missing.
    for (const ULONG size : {0u, 4u, 7u, 9u, 36u}) {
        SCOPED_TRACE(size);
        // One byte more than the size given, so that size 0 still has a real pointer and is
        // refused for its size, not for a null address.
        std::vector<BYTE> bytes(size + 1, 1);
        SPropValue key{};
        key.ulPropTag = PR_INSTANCE_KEY;
        key.Value.bin = {size, bytes.data()};
        SRow row{0, 1, &key};
        const CBackEnd::ScopedLock held(backEnd_);
        EXPECT_EQ(table_->HrModifyRow(&row), E_INVALIDARG);
        EXPECT_EQ(table_->HrDeleteRow(&key), E_INVALIDARG);
        EXPECT_EQ(table_->HrQueryRow(&key, nullptr, nullptr), E_INVALIDARG);
    }
    SPropValue other{};
    other.ulPropTag = PR_ENTRYID;
    SRow row{0, 1, &other};
    EXPECT_EQ(table_->HrModifyRow(&row), E_INVALIDARG);
    EXPECT_EQ(table_->HrModifyRow(nullptr), E_INVALIDARG);
    EXPECT_EQ(table_->HrDeleteRow(&other), E_INVALIDARG);
    EXPECT_EQ(table_->HrNotify(0, 1, &other), E_INVALIDARG);
    EXPECT_EQ(table_->HrEnumRow(0, nullptr), MAPI_E_NO_SUPPORT);
    EXPECT_EQ(table_->HrInsertRow(0, nullptr), MAPI_E_NO_SUPPORT);
    // Starts at a value other than 0, so the check below shows that the count is reset even when
    // the call is refused.
    ULONG count = 5;
    EXPECT_EQ(table_->HrDeleteRows(0, nullptr, &count), E_INVALIDARG);
    EXPECT_EQ(count, 0u);
}

TEST_F(ContentsTableDataTest, DeletingAllRowsEmptiesEverythingAndReloadsTheViews) {
    Load({1, 2, 3});
    const TestRow one(1);
    const TestRow two(2);
    table_->BeginBatch();
    ASSERT_EQ(Modify(one), S_OK);
    ASSERT_EQ(Modify(two), S_OK);
    table_->EndBatch();
    RecordingView view;
    table_->AddView(&view);
    ULONG deleted = 0;
    {
        const CBackEnd::ScopedLock held(backEnd_);
        ASSERT_EQ(table_->HrDeleteRows(TAD_ALL_ROWS, nullptr, &deleted), S_OK);
    }
    // Counts stored rows, not listed UIDs: three were listed but only 1 and 2 had a row.
    EXPECT_EQ(deleted, 2u);
    EXPECT_TRUE(Base().empty());
    EXPECT_FALSE(Stored(1));
    EXPECT_FALSE(table_->IsLoaded(2));
    // The views get a single reload in place of one deletion for each row.
    ASSERT_EQ(view.batches.size(), 1u);
    EXPECT_EQ(view.batches[0][0].event, TABLE_RELOAD);
    table_->RemoveView(&view);
}

TEST_F(ContentsTableDataTest, DeletingListedRowsCountsThoseDeleted) {
    Load({1, 2});
    const TestRow one(1);
    const TestRow nine(9);
    SPropValue noKey{};
    noKey.ulPropTag = PR_SUBJECT_W;
    noKey.Value.lpszW = const_cast<WCHAR*>(u"x");
    SRowSet* rows = nullptr;
    // SRowSet declares room for one row only, so the size for three has to come from CbNewSRowSet.
    ASSERT_EQ(MAPIAllocateBuffer(CbNewSRowSet(3), reinterpret_cast<void**>(&rows)), S_OK);
    rows->cRows = 3;
    SRow* listed = rows->aRow;
    listed[0] = one.row;
    listed[1] = {0, 1, &noKey};
    listed[2] = nine.row;
    ULONG deleted = 0;
    {
        const CBackEnd::ScopedLock held(backEnd_);
        EXPECT_EQ(table_->HrDeleteRows(0, rows, &deleted), S_OK);
    }
    // UID 1 counts although its row was never stored, because it was listed. The row without a key
    // is skipped, and UID 9, which is neither listed nor stored, adds nothing and does not turn
    // the result into a failure.
    EXPECT_EQ(deleted, 1u);
    EXPECT_EQ(Base(), (Uids{2}));
    // Frees only the array. The rows were copied in as structures, and their values still belong
    // to one, noKey and nine, so FreeProws, which frees each row's values too, would be wrong
    // here.
    MAPIFreeBuffer(rows);
}

TEST_F(ContentsTableDataTest, FetchAsksForTheUidsWithTheTablesFlagsAndStoresSilently) {
    // The fixture is rebuilt because the table data takes its search-folder bit from the folder's
    // kind when it is constructed; the folder must already be a search folder by then.
    TearDown();
    backEnd_ = FakeBackEnd::Create();
    folder_ = std::make_unique<TestFolder>(backEnd_, kFolderKindSearch | kFolderKindSearchStopped);
    table_ = MakeContentsTable(folder_.get());
    Load({4, 5});
    RecordingView view;
    table_->AddView(&view);
    ULONG sentFlags = 0;
    ULONG sentSave = 1;
    Uids sentUids;
    bool batchDuringFetch = false;
    // Plays the part of the reader that parses the server's answer: it notes the arguments and
    // stores a row for UID 4 only, through the same HrModifyRow a real change uses.
    backEnd_->ScriptFetchTableRows([&](const StoreEntryId& folder, ULONG flags, CMTableData* table,
                                       const UidArray* uids, NamedPropCache*, ULONG save, bool retry) {
        EXPECT_EQ(folder.objectNumber, kFolderNumber);
        EXPECT_FALSE(retry);
        sentFlags = flags;
        sentSave = save;
        sentUids = uids->Logical();
        batchDuringFetch = !table->NotificationsEnabled();
        const TestRow row(4);
        return table->HrModifyRow(const_cast<SRow*>(&row.row));
    });
    UidArray wanted;
    wanted.Add(4);
    wanted.Add(5);
    ASSERT_EQ(table_->FetchRows(wanted), S_OK);
    // With MAPI_UNICODE as 0x80000000 the sum is 0x80800002. The batch bit is in it, so FetchRows
    // has to start its batch before it reads the flags it sends.
    EXPECT_EQ(sentFlags, MAPI_UNICODE | kTableSearchFolder | kTableBatch);
    EXPECT_EQ(sentSave, folder_->ObjectFlags());
    EXPECT_EQ(sentUids, (Uids{4, 5}));
    EXPECT_TRUE(batchDuringFetch);
    // The batch must end with the fetch; if the bit stayed set, later changes would no longer
    // reach the views.
    EXPECT_TRUE(table_->NotificationsEnabled());
    EXPECT_TRUE(table_->IsLoaded(4));
    EXPECT_TRUE(view.batches.empty());
    // Nothing to fetch sends nothing.
    EXPECT_EQ(table_->FetchRows(UidArray()), S_OK);
    EXPECT_EQ(backEnd_->CallCount(BackEndOp::kFetchTableRows), 1u);
    table_->RemoveView(&view);
}

TEST_F(ContentsTableDataTest, RowsAreStoredInTheTablesCharacterSet) {
    Load({1});
    SPropValue values[2] = {};
    std::vector<BYTE> key = KeyBytes(1);
    values[0].ulPropTag = PR_INSTANCE_KEY;
    values[0].Value.bin = {8, key.data()};
    // The 8-bit and the wide subject tag share one property number and differ in their type, so
    // the search for PR_SUBJECT_W below finds the value only if it was converted when stored.
    values[1].ulPropTag = PR_SUBJECT_A;
    values[1].Value.lpszA = const_cast<char*>("Hello");
    {
        const CBackEnd::ScopedLock held(backEnd_);
        ASSERT_EQ(table_->ModifyRowConverted(SRow{0, 2, values}), S_OK);
    }
    SPropValue index = values[0];
    SRow* row = nullptr;
    ASSERT_EQ(table_->HrQueryRow(&index, &row, nullptr), S_OK);
    bool found = false;
    for (ULONG k = 0; k < row->cValues; ++k) {
        if (row->lpProps[k].ulPropTag == PR_SUBJECT_W) {
            found = std::u16string(row->lpProps[k].Value.lpszW) == u"Hello";
        }
    }
    EXPECT_TRUE(found);
    MAPIFreeBuffer(row);
}

TEST(ContentsTableDataCreateTest, FailuresMakeNothing) {
    FakeBackEnd* backEnd = FakeBackEnd::Create();
    TestFolder folder(backEnd);
    // A pointer that is not null, so the null found after the failed call must have been written
    // by CreateTableData.
    CMTableData* table = reinterpret_cast<CMTableData*>(1);
    // An index column of type PT_ERROR makes CreateTable itself fail, and its code is passed on.
    // MAPI defines MAPI_E_INVALID_PARAMETER as E_INVALIDARG, so this failure and the one for the
    // missing folder return the same number.
    EXPECT_EQ(CreateTableData(IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, &folder,
                              TBLTYPE_DYNAMIC, PROP_TAG(PT_ERROR, 0x0FF6), nullptr, &table, 0),
              MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(table, nullptr);
    EXPECT_EQ(CreateTableData(IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                              static_cast<ContentsFolder*>(nullptr), TBLTYPE_DYNAMIC, PR_INSTANCE_KEY, nullptr,
                              &table, 0),
              E_INVALIDARG);
    table = MakeContentsTable(&folder);
    ASSERT_NE(table, nullptr);
    void* same = nullptr;
    ASSERT_EQ(table->QueryInterface(IID_IMAPITableData, &same), S_OK);
    EXPECT_EQ(same, static_cast<ITableData*>(table));
    // QueryInterface added a reference to the first one, so the count goes from 2 to 1 and then to
    // 0, where the table data ends.
    EXPECT_EQ(table->Release(), 1u);
    EXPECT_EQ(table->Release(), 0u);
    backEnd->Release();
}

#ifndef NDEBUG
// A change that reaches the views without the back end's mutex could be placed by two threads in
// each other's way: debug builds stop there.
TEST(ContentsTableDataDeathTest, AChangeWithoutTheBackEndsMutexIsCaught) {
    // The threadsafe style runs the test binary again for the child process, so the child does not
    // inherit the state of threads from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child, so it makes all its objects itself. Local placement keeps
    // the neighbour query out of the way, and the view gives the change somewhere to go, so that
    // the child stops at the lock assertion, whose text is matched in its error output.
    EXPECT_DEATH(
        {
            FakeBackEnd* backEnd = FakeBackEnd::Create();
            TestFolder folder(backEnd);
            CMTableData* table = MakeContentsTable(&folder);
            table->SetLocalPlacement();
            RecordingView view;
            table->AddView(&view);
            const TestRow row(3);
            (void)table->HrModifyRow(const_cast<SRow*>(&row.row));
        },
        "ChangeLocksHeld");
}
#endif

}  // namespace
}  // namespace sorvan
