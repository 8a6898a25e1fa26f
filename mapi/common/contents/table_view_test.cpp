// Contents table views over the fake back end: QueryRows windows and fetches, placeholders,
// bookmarks and seeking, FindRow's local and server ways, Restrict and SortTable with their
// commands, and the change tracking that reaches the sinks through the host's support object
// (delivered on the hub's own thread; every wait is bounded).
#include "mapi/common/contents/table_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "mapi/common/contents/contents_table_test_support.h"
#include "mapi/values/offline_props.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/host/host.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/testing/table_sinks.h"

namespace sorvan {
namespace {

using namespace sorvan::testing;
using Uids = std::vector<std::uint32_t>;
using mapi::test::RecordingSink;
using mapi::test::TableEvent;

constexpr DWORD kDeliveryWait = 10000;

class TableViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
        backEnd_ = FakeBackEnd::Create();
        folder_ = std::make_unique<TestFolder>(backEnd_);
        support_ = host_.NewSupport(mapi::host::SupportKind::kStore, "profile", MAPIUID{}, 0);
        folder_->TheStore().SetSupport(support_);
        table_ = MakeContentsTable(folder_.get());
        ASSERT_NE(table_, nullptr);
    }
    void TearDown() override {
        for (IMAPITable* view : views_) {
            view->Release();
        }
        views_.clear();
        table_->Release();
        ASSERT_TRUE(host_.Notifications().Drain(kDeliveryWait));
        support_->Release();
        folder_.reset();
        backEnd_->Release();
        InstallMapiAllocators(nullptr, nullptr, nullptr);
    }

    void Load(const Uids& uids) {
        ScriptUidList(backEnd_, uids);
        ASSERT_EQ(table_->LoadUids(false), S_OK);
    }
    CMAPITable* NewView() {
        IMAPITable* view = nullptr;
        EXPECT_EQ(table_->HrGetView(nullptr, nullptr, 0, &view), S_OK);
        views_.push_back(view);
        return static_cast<CMAPITable*>(view);
    }
    // Fetches answer with rows whose subject names the UID.
    void ScriptFetchAnswers(std::vector<Uids>* fetched) {
        backEnd_->ScriptFetchTableRows([fetched](const StoreEntryId&, ULONG, CMTableData* table,
                                                       const UidArray* uids, NamedPropCache*, ULONG, bool) {
            fetched->push_back(uids->Logical());
            for (const std::uint32_t uid : uids->Logical()) {
                const TestRow row(uid, u"s" + std::u16string(1, static_cast<char16_t>(u'A' + uid % 26)));
                const HRESULT result = table->HrModifyRow(const_cast<SRow*>(&row.row));
                if (FAILED(result)) {
                    return result;
                }
            }
            return S_OK;
        });
    }
    static Uids RowUids(const SRowSet* rows) {
        Uids out;
        for (ULONG k = 0; k < rows->cRows; ++k) {
            const SPropValue* key = PpropFindProp(rows->aRow[k].lpProps, rows->aRow[k].cValues, PR_INSTANCE_KEY);
            out.push_back(key != nullptr ? UidOfKeyValue(*key) : 0);
        }
        return out;
    }
    // A row change as the store applies it: under the back end's mutex.
    HRESULT Modify(const TestRow& row) {
        const CBackEnd::ScopedLock held(backEnd_);
        return table_->HrModifyRow(const_cast<SRow*>(&row.row));
    }
    // Subscribes `sink` to `view` once everything published before is delivered: the hub hands a
    // queued batch to the subscriptions that exist when it delivers it.
    void Advise(CMAPITable* view, RecordingSink& sink, ULONG_PTR* connection = nullptr) {
        ASSERT_TRUE(host_.Notifications().Drain(kDeliveryWait));
        ULONG_PTR made = 0;
        ASSERT_EQ(view->Advise(fnevTableModified, &sink, &made), S_OK);
        if (connection != nullptr) {
            *connection = made;
        }
    }
    std::vector<TableEvent> Delivered(RecordingSink& sink) {
        EXPECT_TRUE(host_.Notifications().Drain(kDeliveryWait));
        return sink.Events();
    }
    static std::string Key(std::uint32_t uid) {
        const std::vector<BYTE> key = KeyBytes(uid);
        SPropValue value{};
        value.ulPropTag = PR_INSTANCE_KEY;
        value.Value.bin = {8, const_cast<BYTE*>(key.data())};
        return mapi::test::Canon(value);
    }

    mapi::host::MapiHost host_;
    mapi::host::CSupport* support_ = nullptr;
    FakeBackEnd* backEnd_ = nullptr;
    std::unique_ptr<TestFolder> folder_;
    CMTableData* table_ = nullptr;
    std::vector<IMAPITable*> views_;
    // Sinks outlive the views, which unadvise them when they die.
    RecordingSink sinks_[2];
    std::vector<std::unique_ptr<RecordingSink>> caseSinks_;
};

Uids Range(std::uint32_t from, std::uint32_t count) {
    Uids out;
    for (std::uint32_t k = 0; k < count; ++k) {
        out.push_back(from + k);
    }
    return out;
}

TEST_F(TableViewTest, QueryRowsReadsWindowsOfAtMost21RowsFetchingOnlyUnloadedOnes) {
    Load(Range(1, 100));
    CMAPITable* view = NewView();
    std::vector<Uids> fetched;
    ScriptFetchAnswers(&fetched);
    SRowSet* rows = nullptr;
    ASSERT_EQ(view->QueryRows(50, 0, &rows), S_OK);
    EXPECT_EQ(RowUids(rows), Range(1, 21));
    EXPECT_EQ(view->Position(), 21);
    FreeProws(rows);
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0], Range(1, 21));

    ASSERT_EQ(view->SeekRow(BOOKMARK_BEGINNING, 10, nullptr), S_OK);
    ASSERT_EQ(view->QueryRows(-5, 0, &rows), S_OK);
    EXPECT_EQ(RowUids(rows), Range(6, 5));
    EXPECT_EQ(view->Position(), 10);
    FreeProws(rows);
    EXPECT_EQ(backEnd_->CallCount(BackEndOp::kFetchTableRows), 1u) << "rows 6-10 are loaded";

    ScriptFetchAnswers(&fetched);
    ASSERT_EQ(view->QueryRows(15, TBL_NOADVANCE, &rows), S_OK);
    EXPECT_EQ(RowUids(rows), Range(11, 15));
    EXPECT_EQ(view->Position(), 10);
    FreeProws(rows);
    ASSERT_EQ(fetched.size(), 2u);
    EXPECT_EQ(fetched[1], Range(22, 4));
}

// A reader that goes on where its last window ended gets more rows fetched ahead each time,
// every row once, so that 1,000 rows cost a handful of fetches; a read elsewhere fetches its
// window alone again.
TEST_F(TableViewTest, ReadingOnFetchesGrowingWindowsAhead) {
    Load(Range(1, 1000));
    CMAPITable* view = NewView();
    std::vector<Uids> fetched;
    for (int k = 0; k < 20; ++k) {
        ScriptFetchAnswers(&fetched);
    }
    Uids read;
    for (;;) {
        SRowSet* rows = nullptr;
        ASSERT_EQ(view->QueryRows(21, 0, &rows), S_OK);
        const Uids got = RowUids(rows);
        FreeProws(rows);
        if (got.empty()) {
            break;
        }
        read.insert(read.end(), got.begin(), got.end());
    }
    EXPECT_EQ(read, Range(1, 1000));
    ASSERT_GE(fetched.size(), 2u);
    EXPECT_LE(fetched.size(), 8u);
    Uids all;
    for (std::size_t k = 0; k < fetched.size(); ++k) {
        SCOPED_TRACE(k);
        if (k > 0 && k + 1 < fetched.size()) {
            EXPECT_GT(fetched[k].size(), fetched[k - 1].size());
        }
        all.insert(all.end(), fetched[k].begin(), fetched[k].end());
    }
    EXPECT_EQ(all, Range(1, 1000)) << "each row fetched once, in order";

    // Reloaded rows read from elsewhere: the window alone.
    table_->ClearRows();
    ASSERT_EQ(view->SeekRow(BOOKMARK_BEGINNING, 500, nullptr), S_OK);
    SRowSet* rows = nullptr;
    const std::size_t before = fetched.size();
    ASSERT_EQ(view->QueryRows(21, 0, &rows), S_OK);
    FreeProws(rows);
    ASSERT_EQ(fetched.size(), before + 1);
    EXPECT_EQ(fetched.back(), Range(501, 21));
}

TEST_F(TableViewTest, EntryIdOnlyViewNeverFetchesAndStoresPlaceholders) {
    Load({7, 8});
    CMAPITable* view = NewView();
    SizedSPropTagArray<1> columns = {1, {PR_ENTRYID}};
    ASSERT_EQ(view->SetColumns(columns.AsTagArray(), 0), S_OK);
    EXPECT_EQ(table_->FetchItems(), 0u) << "an entry identifier needs nothing beyond the UID";
    SRowSet* rows = nullptr;
    ASSERT_EQ(view->QueryRows(10, 0, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 2u);
    for (ULONG k = 0; k < 2; ++k) {
        const SPropValue& value = rows->aRow[k].lpProps[0];
        ASSERT_EQ(value.ulPropTag, PR_ENTRYID);
        ASSERT_EQ(value.Value.bin.cb, kStoreEntryIdSize);
        StoreEntryId entryId{};
        std::memcpy(&entryId, value.Value.bin.lpb, sizeof(entryId));
        EXPECT_EQ(entryId.objectNumber, 7 + k);
        EXPECT_EQ(entryId.folderNumber, kFolderNumber);
        EXPECT_EQ(entryId.type, MAPI_MESSAGE);
    }
    FreeProws(rows);
    EXPECT_EQ(backEnd_->CallCount(BackEndOp::kFetchTableRows), 0u);
    EXPECT_TRUE(table_->IsLoaded(7));
}

// A placeholder column is MAPI's PR_NULL, 0x00000001 (type PT_NULL, identifier 0), in every row.
TEST_F(TableViewTest, ANullColumnHoldsPrNullInEveryRow) {
    static_assert(PR_NULL == 0x00000001 && PR_NULL == PROP_TAG(PT_NULL, PROP_ID_NULL));
    Load({7, 8});
    CMAPITable* view = NewView();
    backEnd_->ScriptResult(BackEndOp::kFetchTableRows, S_OK);
    SizedSPropTagArray<2> columns = {2, {0x00000001, PR_ENTRYID}};
    ASSERT_EQ(view->SetColumns(columns.AsTagArray(), 0), S_OK);
    SRowSet* rows = nullptr;
    ASSERT_EQ(view->QueryRows(10, 0, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 2u);
    for (ULONG k = 0; k < 2; ++k) {
        ASSERT_EQ(rows->aRow[k].cValues, 2u);
        EXPECT_EQ(rows->aRow[k].lpProps[0].ulPropTag, 0x00000001u);
        EXPECT_EQ(rows->aRow[k].lpProps[1].ulPropTag, PR_ENTRYID);
    }
    FreeProws(rows);
}

TEST_F(TableViewTest, AMessageTheServerNoLongerReturnsIsShownAsAPlaceholder) {
    Load({3});
    CMAPITable* view = NewView();
    backEnd_->ScriptResult(BackEndOp::kFetchTableRows, S_OK);
    SizedSPropTagArray<3> columns = {3, {PR_SUBJECT_W, PR_MESSAGE_CLASS_A, PR_MESSAGE_SIZE}};
    ASSERT_EQ(view->SetColumns(columns.AsTagArray(), 0), S_OK);
    SRowSet* rows = nullptr;
    ASSERT_EQ(view->QueryRows(1, 0, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 1u);
    const SPropValue* values = rows->aRow[0].lpProps;
    EXPECT_EQ(std::u16string(values[0].Value.lpszW), u"Invalid message");
    // A narrow column of a value stored in Unicode is converted, not shown under a false type.
    ASSERT_EQ(values[1].ulPropTag, PR_MESSAGE_CLASS_A);
    EXPECT_STREQ(values[1].Value.lpszA, "IPM.Note");
    EXPECT_EQ(values[2].ulPropTag, PROP_TAG(PT_ERROR, PROP_ID(PR_MESSAGE_SIZE)));
    EXPECT_EQ(values[2].Value.err, MAPI_E_NOT_FOUND);
    FreeProws(rows);
}

TEST_F(TableViewTest, ValuesOfAnotherTypeThanTheColumnAreNotFound) {
    Load({3});
    CMAPITable* view = NewView();
    table_->BeginBatch();
    const TestRow row(3, u"x", 42);
    ASSERT_EQ(Modify(row), S_OK);
    table_->EndBatch();
    SizedSPropTagArray<2> columns = {2, {PROP_TAG(PT_I8, PROP_ID(PR_MESSAGE_SIZE)), PROP_TAG(PT_UNSPECIFIED, PROP_ID(PR_MESSAGE_SIZE))}};
    ASSERT_EQ(view->SetColumns(columns.AsTagArray(), 0), S_OK);
    SRowSet* rows = nullptr;
    ASSERT_EQ(view->QueryRows(1, 0, &rows), S_OK);
    // The identifier maps to its last column; the first stays not found.
    EXPECT_EQ(rows->aRow[0].lpProps[0].ulPropTag, PROP_TAG(PT_ERROR, PROP_ID(PR_MESSAGE_SIZE)));
    EXPECT_EQ(rows->aRow[0].lpProps[1].ulPropTag, PR_MESSAGE_SIZE);
    EXPECT_EQ(rows->aRow[0].lpProps[1].Value.l, 42);
    FreeProws(rows);
}

TEST_F(TableViewTest, BookmarksAndSeeking) {
    Load(Range(1, 40));
    CMAPITable* view = NewView();
    std::vector<BOOKMARK> made;
    for (int k = 0; k < 16; ++k) {
        ASSERT_EQ(view->SeekRow(BOOKMARK_BEGINNING, k, nullptr), S_OK);
        BOOKMARK bookmark = 0;
        ASSERT_EQ(view->CreateBookmark(&bookmark), S_OK);
        made.push_back(bookmark);
    }
    BOOKMARK extra = 0;
    EXPECT_EQ(view->CreateBookmark(&extra), MAPI_E_UNABLE_TO_COMPLETE);
    ASSERT_EQ(view->FreeBookmark(made[3]), S_OK);
    EXPECT_EQ(view->CreateBookmark(&extra), S_OK);
    EXPECT_EQ(view->CreateBookmark(&extra), MAPI_E_UNABLE_TO_COMPLETE);
    EXPECT_EQ(view->FreeBookmark(12345), MAPI_E_INVALID_BOOKMARK);
    EXPECT_EQ(view->FreeBookmark(BOOKMARK_END), S_OK);

    // The row of bookmark 5 (UID 6) moves down by one when a new message lands before it.
    ScriptNeighbours(backEnd_, {2, 100});
    const TestRow added(100);
    ASSERT_EQ(Modify(added), S_OK);
    LONG sought = 0;
    EXPECT_EQ(view->SeekRow(made[5], 2, &sought), MAPI_W_POSITION_CHANGED);
    EXPECT_EQ(view->Position(), 8);
    EXPECT_EQ(sought, 2);
    EXPECT_EQ(view->SeekRow(made[5], 0, nullptr), S_OK);

    struct Case {
        BOOKMARK origin;
        LONG count;
        LONG position;
        LONG sought;
        HRESULT result;
    };
    const Case cases[] = {
        {BOOKMARK_BEGINNING, 5, 5, 5, S_OK},     {BOOKMARK_END, -3, 38, -3, S_OK},
        {BOOKMARK_END, 10, 41, 0, S_OK},         {BOOKMARK_BEGINNING, -4, 0, 0, S_OK},
        {BOOKMARK_CURRENT, 7, 7, 7, S_OK},       {BOOKMARK_CURRENT, -100, 0, -7, S_OK},
        {0x999, 1, 0, 0, MAPI_E_INVALID_BOOKMARK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.origin << " " << c.count);
        LONG got = 12345;
        EXPECT_EQ(view->SeekRow(c.origin, c.count, &got), c.result);
        EXPECT_EQ(view->Position(), c.position);
        if (SUCCEEDED(c.result)) {
            EXPECT_EQ(got, c.sought);
        }
    }
    ASSERT_EQ(view->SeekRowApprox(1, 2), S_OK);
    EXPECT_EQ(view->Position(), 20);
    ASSERT_EQ(view->SeekRowApprox(3, 3), S_OK);
    EXPECT_EQ(view->Position(), 41);
    ULONG row = 0, numerator = 0, denominator = 0;
    ASSERT_EQ(view->QueryPosition(&row, &numerator, &denominator), S_OK);
    EXPECT_EQ(row, 41u);
    EXPECT_EQ(denominator, 41u);
}

TEST_F(TableViewTest, EmptyViewAnswersItsPosition) {
    Load({});
    CMAPITable* view = NewView();
    ULONG row = 0, numerator = 5, denominator = 0;
    ASSERT_EQ(view->QueryPosition(&row, &numerator, &denominator), S_OK);
    EXPECT_EQ(row, 0xFFFFFFFFu);
    EXPECT_EQ(numerator, 0u);
    EXPECT_EQ(denominator, 1u);
    BOOKMARK bookmark = 9;
    ASSERT_EQ(view->CreateBookmark(&bookmark), S_OK);
    EXPECT_EQ(bookmark, BOOKMARK_BEGINNING);
    EXPECT_EQ(view->SeekRow(BOOKMARK_END, 3, nullptr), S_OK);
    EXPECT_EQ(view->Position(), 0);
}

// Key, record key and entry identifier of their exact sizes are looked up locally; a value of
// another size goes to the server rather than being read past its end.
TEST_F(TableViewTest, FindRowLooksUpExactKeysLocallyAndSearchesTheRest) {
    Load({10, 20, 30, 40});
    CMAPITable* view = NewView();
    BYTE entryId[kStoreEntryIdSize] = {};
    MakeMessageEntryId(7, kFolderNumber, 30, entryId);
    std::vector<BYTE> instance = KeyBytes(20);
    std::vector<BYTE> record(8);
    const std::uint32_t folderNumber = kFolderNumber, uid = 40;
    std::memcpy(record.data(), &folderNumber, 4);
    std::memcpy(record.data() + 4, &uid, 4);
    std::vector<BYTE> shortValue(4, 0);
    struct Case {
        const char* name;
        ULONG tag;
        SBinary value;
        ULONG flags;
        BOOKMARK origin;
        HRESULT result;
        LONG position;
        bool searched;
    };
    const Case cases[] = {
        {"entry id", PR_ENTRYID, {kStoreEntryIdSize, entryId}, 0, BOOKMARK_BEGINNING, S_OK, 2, false},
        {"instance key", PR_INSTANCE_KEY, {8, instance.data()}, 0, BOOKMARK_BEGINNING, S_OK, 1, false},
        {"record key", PR_RECORD_KEY, {8, record.data()}, 0, BOOKMARK_BEGINNING, S_OK, 3, false},
        {"backward from the beginning", PR_ENTRYID, {kStoreEntryIdSize, entryId}, DIR_BACKWARD, BOOKMARK_BEGINNING,
         MAPI_E_NOT_FOUND, 3, false},
        {"forward from the end", PR_ENTRYID, {kStoreEntryIdSize, entryId}, 0, BOOKMARK_END, MAPI_E_NOT_FOUND, 3, false},
        {"backward from the end", PR_INSTANCE_KEY, {8, instance.data()}, DIR_BACKWARD, BOOKMARK_END, S_OK, 1, false},
        {"short key searched", PR_INSTANCE_KEY, {4, shortValue.data()}, 0, BOOKMARK_BEGINNING, S_OK, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backEnd_->ClearCalls();
        if (c.searched) {
            backEnd_->ScriptSearchOrSort([](const StoreEntryId&, CommandBuffer&, UidArray* out) {
                out->Add(10);
                return S_OK;
            });
        }
        SPropValue value{};
        value.ulPropTag = c.tag;
        value.Value.bin = c.value;
        SRestriction restriction{};
        restriction.rt = RES_PROPERTY;
        restriction.res.resProperty = {RELOP_EQ, c.tag, &value};
        EXPECT_EQ(view->FindRow(&restriction, c.origin, c.flags), c.result);
        EXPECT_EQ(view->Position(), c.position);
        EXPECT_EQ(backEnd_->CallCount(BackEndOp::kSearchOrSort), c.searched ? 1u : 0u);
    }
}

// Values of every short size, each in a block of exactly its size (so a read past it is caught):
// only the exact sizes take the local way.
TEST_F(TableViewTest, FindRowFastPathsTakeOnlyValuesOfTheirExactSize) {
    Load({10, 20, 30});
    CMAPITable* view = NewView();
    const unsigned seed = 777;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 random(seed);
    struct Way {
        ULONG tag;
        ULONG exact;
        std::size_t uidAt;
    };
    const Way ways[] = {{PR_INSTANCE_KEY, 8, 0}, {PR_RECORD_KEY, 8, 4}, {PR_ENTRYID, kStoreEntryIdSize, 28}};
    for (int round = 0; round < 300; ++round) {
        const Way& way = ways[random() % 3];
        const ULONG size = random() % 41;
        std::vector<BYTE> bytes(size);
        for (BYTE& byte : bytes) {
            byte = static_cast<BYTE>(random());
        }
        const std::uint32_t uid = 10 * (1 + random() % 3);
        if (size == way.exact) {
            std::memcpy(bytes.data() + way.uidAt, &uid, 4);
        }
        auto value = std::make_unique<SPropValue>();
        value->ulPropTag = way.tag;
        value->Value.bin = {size, size != 0 ? bytes.data() : nullptr};
        SRestriction restriction{};
        restriction.rt = RES_PROPERTY;
        restriction.res.resProperty = {RELOP_EQ, way.tag, value.get()};
        backEnd_->ClearCalls();
        if (size != way.exact && backEnd_->PendingAnswers() == 0) {
            backEnd_->ScriptResult(BackEndOp::kSearchOrSort, S_OK);  // an empty result, if asked
        }
        const HRESULT result = view->FindRow(&restriction, BOOKMARK_BEGINNING, 0);
        const std::size_t searched = backEnd_->CallCount(BackEndOp::kSearchOrSort);
        if (size == way.exact) {
            ASSERT_EQ(result, S_OK) << "round " << round;
            EXPECT_EQ(view->CurrentUids()[static_cast<std::size_t>(view->Position())], uid);
            EXPECT_EQ(searched, 0u);
        } else {
            // The server found nothing, or the criteria cannot carry the value.
            ASSERT_TRUE(result == MAPI_E_NOT_FOUND || result == MAPI_E_TOO_COMPLEX)
                << "round " << round << " size " << size << " result " << std::hex << result;
            EXPECT_EQ(searched, result == MAPI_E_NOT_FOUND ? 1u : 0u);
        }
    }
}

TEST_F(TableViewTest, FindRowReportsWhatTheServerWayCannotDo) {
    Load({10, 20});
    CMAPITable* view = NewView();
    SRestriction unsupported{};
    unsupported.rt = RES_COMPAREPROPS;
    EXPECT_EQ(view->FindRow(&unsupported, BOOKMARK_BEGINNING, 0), MAPI_E_TOO_COMPLEX);

    std::string command;
    backEnd_->ScriptSearchOrSort([&](const StoreEntryId&, CommandBuffer& text, UidArray*) {
        command = std::string(text.Text());
        return SORVAN_E_FAILED_VYNSORTSEARCH;
    });
    SPropValue size{};
    SRestriction larger = LargerThan(&size, 100);
    EXPECT_EQ(view->FindRow(&larger, BOOKMARK_BEGINNING, 0), MAPI_E_EXTENDED_ERROR);
    EXPECT_EQ(command, " UID SORT (REVERSE ARRIVAL) UTF-8 LARGER 100\r\n");
    MAPIERROR* error = nullptr;
    ASSERT_EQ(view->GetLastError(MAPI_E_EXTENDED_ERROR, 0, &error), S_OK);
    EXPECT_EQ(static_cast<HRESULT>(error->ulLowLevelError), SORVAN_E_FAILED_VYNSORTSEARCH);
    MAPIFreeBuffer(error);
}

TEST_F(TableViewTest, SortingAsksTheServerOnceAndReversesOwnOrdersLocally) {
    Load({1, 2, 3, 4});
    CMAPITable* view = NewView();
    RecordingSink& sink = sinks_[0];
    ULONG_PTR connection = 0;
    Advise(view, sink, &connection);
    std::vector<std::string> commands;
    const auto answer = [&commands](Uids uids) {
        return [&commands, uids](const StoreEntryId&, CommandBuffer& text, UidArray* out) {
            commands.emplace_back(text.Text());
            for (const std::uint32_t uid : uids) {
                out->Add(uid);
            }
            return S_OK;
        };
    };
    // The reverse of the default order: the shared base list is never reversed, the server sorts.
    SizedSSortOrderSet<1> ascending = {1, 0, 0, {{PR_MESSAGE_DELIVERY_TIME, TABLE_SORT_ASCEND}}};
    backEnd_->ScriptSearchOrSort(answer({4, 3, 2, 1}));
    ASSERT_EQ(view->SortTable(ascending.AsSortOrderSet(), 0), S_OK);
    EXPECT_EQ(view->CurrentUids(), (Uids{4, 3, 2, 1}));
    EXPECT_EQ(table_->BaseList()->Logical(), (Uids{1, 2, 3, 4}));

    SizedSSortOrderSet<1> bySubject = {1, 0, 0, {{PR_SUBJECT_W, TABLE_SORT_ASCEND}}};
    backEnd_->ScriptSearchOrSort(answer({2, 4, 1, 3}));
    ASSERT_EQ(view->SortTable(bySubject.AsSortOrderSet(), 0), S_OK);
    SizedSSortOrderSet<1> bySubjectDown = {1, 0, 0, {{PR_SUBJECT_W, TABLE_SORT_DESCEND}}};
    ASSERT_EQ(view->SortTable(bySubjectDown.AsSortOrderSet(), 0), S_OK);
    EXPECT_EQ(view->CurrentUids(), (Uids{3, 1, 4, 2}));
    EXPECT_EQ(commands, (std::vector<std::string>{" UID SORT (ARRIVAL) UTF-8 ALL\r\n",
                                                  " UID SORT (SUBJECT) UTF-8 ALL\r\n"}));
    SizedSSortOrderSet<1> categorised = {1, 1, 1, {{PR_SUBJECT_W, TABLE_SORT_ASCEND}}};
    EXPECT_EQ(view->SortTable(categorised.AsSortOrderSet(), 0), MAPI_E_NO_SUPPORT);
    LPSSortOrderSet asked = nullptr;
    EXPECT_EQ(view->QuerySortOrder(&asked), MAPI_E_NO_SUPPORT);
    SizedSSortOrderSet<1> none = {0, 0, 0, {}};
    ASSERT_EQ(view->SortTable(none.AsSortOrderSet(), 0), S_OK);
    EXPECT_TRUE(view->IsDefaultOrder());
    const std::vector<TableEvent> events = Delivered(sink);
    ASSERT_EQ(events.size(), 4u);
    for (const TableEvent& event : events) {
        EXPECT_EQ(event.event, TABLE_SORT_DONE);
    }
}

// A view asked for the default order (delivery time, newest first) hands the base list as it is
// when the server listed it newest first, or in an order of its own; a base list in ascending
// UID order (the oldest first, as IMAP servers commonly answer "UID SEARCH ALL") makes it ask the
// server to sort once, so that the rows come in the order asked for.
TEST_F(TableViewTest, TheDefaultOrderAskedOfAnOldestFirstListIsSortedByTheServer) {
    struct Case {
        const char* name;
        Uids base;
        bool sorted;  // a "UID SORT" was sent
    };
    const Case cases[] = {
        {"oldest first", {1, 2, 3, 4}, true},
        {"newest first", {4, 3, 2, 1}, false},
        {"the server's own order", {2, 4, 1, 3}, false},
        {"one message", {7}, false},
    };
    // Every command asked of the server; an answer scripted for a case that sends none is left
    // unused.
    std::vector<std::string> commands;
    for (const Case& c : cases) {
        commands.clear();
        SCOPED_TRACE(c.name);
        table_->Release();
        table_ = MakeContentsTable(folder_.get());
        ASSERT_NE(table_, nullptr);
        Load(c.base);
        CMAPITable* view = NewView();
        Uids reply = c.base;
        std::reverse(reply.begin(), reply.end());
        backEnd_->ScriptSearchOrSort([&commands, reply](const StoreEntryId&, CommandBuffer& text, UidArray* out) {
            commands.emplace_back(text.Text());
            for (const std::uint32_t uid : reply) {
                out->Add(uid);
            }
            return S_OK;
        });
        SizedSSortOrderSet<1> newest = {1, 0, 0, {{PR_MESSAGE_DELIVERY_TIME, TABLE_SORT_DESCEND}}};
        ASSERT_EQ(view->SortTable(newest.AsSortOrderSet(), 0), S_OK);
        if (c.sorted) {
            EXPECT_EQ(commands, (std::vector<std::string>{" UID SORT (REVERSE ARRIVAL) UTF-8 ALL\r\n"}));
            EXPECT_EQ(view->CurrentUids(), reply);
        } else {
            EXPECT_TRUE(commands.empty());
            EXPECT_EQ(view->CurrentUids(), c.base);
        }
        EXPECT_EQ(table_->BaseList()->Logical(), c.base);
    }
}

TEST_F(TableViewTest, RestrictionsGoToTheServerAndAFailureShowsTheUnrestrictedRows) {
    Load({1, 2, 3});
    CMAPITable* view = NewView();
    RecordingSink& sink = sinks_[0];
    ULONG_PTR connection = 0;
    Advise(view, sink, &connection);
    SRestriction unsupported{};
    unsupported.rt = RES_COMPAREPROPS;
    EXPECT_EQ(view->Restrict(&unsupported, 0), MAPI_E_TOO_COMPLEX);
    EXPECT_FALSE(view->IsRestricted());
    EXPECT_EQ(view->CurrentUids(), (Uids{1, 2, 3}));

    std::string command;
    backEnd_->ScriptSearchOrSort([&](const StoreEntryId&, CommandBuffer& text, UidArray* out) {
        command = std::string(text.Text());
        out->Add(3);
        return S_OK;
    });
    SPropValue size{};
    SRestriction larger = LargerThan(&size, 100);
    ASSERT_EQ(view->Restrict(&larger, 0), S_OK);
    EXPECT_EQ(command, " UID SORT (REVERSE ARRIVAL) UTF-8 LARGER 100\r\n");
    EXPECT_EQ(view->CurrentUids(), (Uids{3}));
    // Sorting without keys keeps the restriction, in default order, without a command.
    SizedSSortOrderSet<1> none = {0, 0, 0, {}};
    ASSERT_EQ(view->SortTable(none.AsSortOrderSet(), 0), S_OK);
    EXPECT_TRUE(view->IsRestricted());
    ASSERT_EQ(view->Restrict(nullptr, 0), S_OK);
    EXPECT_EQ(view->CurrentUids(), (Uids{1, 2, 3}));
    const std::vector<TableEvent> events = Delivered(sink);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].event, TABLE_ERROR);
    EXPECT_EQ(events[1].event, TABLE_RESTRICT_DONE);
    EXPECT_EQ(events[2].event, TABLE_SORT_DONE);
    EXPECT_EQ(events[3].event, TABLE_RESTRICT_DONE);
}

TEST_F(TableViewTest, NewMailReachesADefaultOrderViewsSinksWithItsPredecessor) {
    Load({30, 20, 10});
    CMAPITable* view = NewView();
    RecordingSink& sink = sinks_[0];
    ULONG_PTR connection = 0;
    Advise(view, sink, &connection);
    SizedSPropTagArray<2> columns = {2, {PR_INSTANCE_KEY, PR_SUBJECT_W}};
    ASSERT_EQ(view->SetColumns(columns.AsTagArray(), 0), S_OK);
    ScriptNeighbours(backEnd_, {20, 15});
    const TestRow middle(15, u"middle");
    ASSERT_EQ(Modify(middle), S_OK);
    ScriptNeighbours(backEnd_, {40});
    const TestRow first(40, u"first");
    ASSERT_EQ(Modify(first), S_OK);
    EXPECT_EQ(backEnd_->CallCount(BackEndOp::kGetSortNeighbour), 2u);
    const std::vector<TableEvent> events = Delivered(sink);
    ASSERT_EQ(events.size(), 3u);  // the SETCOL_DONE, then the two rows
    EXPECT_EQ(events[1].event, TABLE_ROW_ADDED);
    EXPECT_EQ(events[1].index, Key(15));
    EXPECT_EQ(events[1].prior, Key(20));
    EXPECT_NE(events[1].row.find(mapi::test::CanonHex(u"middle", 12)), std::string::npos) << events[1].row;
    EXPECT_EQ(events[2].index, Key(40));
    EXPECT_EQ(events[2].prior, "") << "first row: PR_NULL";
}

TEST_F(TableViewTest, NewMailOutsideARestrictionReachesOnlyTheOtherViews) {
    Load({30, 20});
    CMAPITable* restricted = NewView();
    CMAPITable* plain = NewView();
    RecordingSink& restrictedSink = sinks_[0];
    RecordingSink& plainSink = sinks_[1];
    ULONG_PTR connection = 0;
    Advise(restricted, restrictedSink, &connection);
    Advise(plain, plainSink, &connection);
    backEnd_->ScriptSearchOrSort([](const StoreEntryId&, CommandBuffer&, UidArray* out) {
        out->Add(20);
        return S_OK;
    });
    SPropValue size{};
    SRestriction larger = LargerThan(&size, 100);
    ASSERT_EQ(restricted->Restrict(&larger, 0), S_OK);

    std::vector<NeighbourQuery> queries;
    ScriptNeighbours(backEnd_, {40}, S_OK, &queries);   // the table data's placement
    ScriptNeighbours(backEnd_, {}, S_OK, &queries);     // the restricted side: no match
    const TestRow row(40);
    ASSERT_EQ(Modify(row), S_OK);
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[1].sort, " UID SORT (REVERSE ARRIVAL)");
    EXPECT_EQ(queries[1].criteria, "LARGER 100");
    EXPECT_EQ(restricted->CurrentUids(), (Uids{20}));
    const std::vector<TableEvent> restrictedEvents = Delivered(restrictedSink);
    ASSERT_EQ(restrictedEvents.size(), 1u);
    EXPECT_EQ(restrictedEvents[0].event, TABLE_RESTRICT_DONE);
    const std::vector<TableEvent> plainEvents = plainSink.Events();
    ASSERT_EQ(plainEvents.size(), 1u);
    EXPECT_EQ(plainEvents[0].event, TABLE_ROW_ADDED);
}

// A sorted view places a changed message from the neighbour reply; when the server cannot say, a
// listed row stays where it was and a new one goes to the end, and both are announced.
TEST_F(TableViewTest, ChangedRowsInASortedViewFollowTheNeighbourReply) {
    struct Case {
        const char* name;
        std::uint32_t uid;
        Uids reply;
        HRESULT result;
        Uids after;
        ULONG event;
        std::uint32_t prior;  // 0: PR_NULL
    };
    const Case cases[] = {
        {"moved after x", 1, {3, 1}, S_OK, {2, 4, 3, 1}, TABLE_ROW_MODIFIED, 3},
        {"moved before x", 3, {3, 2}, S_OK, {3, 2, 4, 1}, TABLE_ROW_MODIFIED, 0},
        {"moved first", 1, {1}, S_OK, {1, 2, 4, 3}, TABLE_ROW_MODIFIED, 0},
        {"failed query keeps it", 4, {}, SORVAN_E_FAILED_VYNSORTSEARCH, {2, 4, 1, 3}, TABLE_ROW_MODIFIED, 2},
        {"empty reply keeps it", 4, {}, S_OK, {2, 4, 1, 3}, TABLE_ROW_MODIFIED, 2},
        {"three UIDs keep it", 1, {4, 1, 3}, S_OK, {2, 4, 1, 3}, TABLE_ROW_MODIFIED, 4},
        {"reply without the UID", 1, {4, 3}, S_OK, {2, 4, 1, 3}, TABLE_ROW_MODIFIED, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Load({1, 2, 3, 4});
        CMAPITable* view = NewView();
        SizedSSortOrderSet<1> bySubject = {1, 0, 0, {{PR_SUBJECT_W, TABLE_SORT_ASCEND}}};
        backEnd_->ScriptSearchOrSort([](const StoreEntryId&, CommandBuffer&, UidArray* out) {
            for (const std::uint32_t uid : {2u, 4u, 1u, 3u}) {
                out->Add(uid);
            }
            return S_OK;
        });
        ASSERT_EQ(view->SortTable(bySubject.AsSortOrderSet(), 0), S_OK);
        RecordingSink& sink = *caseSinks_.emplace_back(std::make_unique<RecordingSink>());
        ULONG_PTR connection = 0;
        Advise(view, sink, &connection);
        std::vector<NeighbourQuery> queries;
        ScriptNeighbours(backEnd_, c.reply, c.result, &queries);
        const TestRow row(c.uid);
        ASSERT_EQ(Modify(row), S_OK);
        EXPECT_EQ(view->CurrentUids(), c.after);
        ASSERT_EQ(queries.size(), 1u);
        EXPECT_EQ(queries[0].sort, " UID SORT (SUBJECT)");
        const std::vector<TableEvent> events = Delivered(sink);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].event, c.event);
        EXPECT_EQ(events[0].prior, c.prior == 0 ? std::string() : Key(c.prior));
        ASSERT_EQ(view->Unadvise(connection), S_OK);
    }
}

// The keys of a sorted view's neighbour queries follow its sort order through every re-sort (a
// default order between two sorts included), and the table data's own query is the same for
// every new message.
TEST_F(TableViewTest, NeighbourQueriesFollowTheSortOrderThroughReSorts) {
    Load({1, 2});
    CMAPITable* view = NewView();
    struct Step {
        ULONG keys;
        ULONG tag;
        ULONG order;
        const char* sort;  // null: default order, the view asks nothing
    };
    const Step steps[] = {
        {1, PR_SUBJECT_W, TABLE_SORT_ASCEND, " UID SORT (SUBJECT)"},
        {0, 0, 0, nullptr},
        {1, PR_MESSAGE_SIZE, TABLE_SORT_DESCEND, " UID SORT (REVERSE SIZE)"},
        {1, PR_SUBJECT_W, TABLE_SORT_ASCEND, " UID SORT (SUBJECT)"},
    };
    std::uint32_t uid = 10;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.sort == nullptr ? "default order" : step.sort);
        if (step.keys != 0) {
            backEnd_->ScriptSearchOrSort([](const StoreEntryId&, CommandBuffer&, UidArray* out) {
                out->Add(2);
                out->Add(1);
                return S_OK;
            });
        }
        SizedSSortOrderSet<1> order = {step.keys, 0, 0, {{step.tag, step.order}}};
        ASSERT_EQ(view->SortTable(order.AsSortOrderSet(), 0), S_OK);
        for (int k = 0; k < 2; ++k, ++uid) {
            std::vector<NeighbourQuery> queries;
            ScriptNeighbours(backEnd_, {uid}, S_OK, &queries);
            if (step.sort != nullptr) {
                ScriptNeighbours(backEnd_, {uid}, S_OK, &queries);
            }
            ASSERT_EQ(Modify(TestRow(uid)), S_OK);
            ASSERT_EQ(queries.size(), step.sort == nullptr ? 1u : 2u);
            EXPECT_EQ(queries[0].sort, " UID SORT (REVERSE ARRIVAL)");
            EXPECT_EQ(queries[0].criteria, "");
            if (step.sort != nullptr) {
                EXPECT_EQ(queries[1].sort, step.sort);
                EXPECT_EQ(queries[1].criteria, "");
            }
            EXPECT_EQ(view->CurrentUids().front(), uid);
        }
    }
}

TEST_F(TableViewTest, ARowLeavingARestrictionIsDeletedThereAndANewOneWithoutAnswerGoesLast) {
    Load({1, 2, 3});
    CMAPITable* view = NewView();
    backEnd_->ScriptSearchOrSort([](const StoreEntryId&, CommandBuffer&, UidArray* out) {
        out->Add(1);
        out->Add(3);
        return S_OK;
    });
    SPropValue size{};
    SRestriction larger = LargerThan(&size, 100);
    ASSERT_EQ(view->Restrict(&larger, 0), S_OK);
    RecordingSink& sink = sinks_[0];
    ULONG_PTR connection = 0;
    Advise(view, sink, &connection);

    ScriptNeighbours(backEnd_, {});  // 1 no longer matches
    const TestRow shrunk(1, u"s", 10);
    ASSERT_EQ(Modify(shrunk), S_OK);
    EXPECT_EQ(view->CurrentUids(), (Uids{3}));

    ScriptNeighbours(backEnd_, {9});                                  // the table data places 9
    ScriptNeighbours(backEnd_, {}, SORVAN_E_FAILED_VYNSORTSEARCH);    // the restricted side fails
    const TestRow added(9);
    ASSERT_EQ(Modify(added), S_OK);
    EXPECT_EQ(view->CurrentUids(), (Uids{3, 9}));
    const std::vector<TableEvent> events = Delivered(sink);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, TABLE_ROW_DELETED);
    EXPECT_EQ(events[0].index, Key(1));
    EXPECT_EQ(events[1].event, TABLE_ROW_ADDED);
    EXPECT_EQ(events[1].prior, Key(3));
}

// A view that drops a notification keeps the others in their order, and the next view gets the
// batch as the table data made it.
TEST_F(TableViewTest, DroppedNotificationsKeepOrderAndStayWithTheirView) {
    Load({1, 2, 3});
    CMAPITable* restricted = NewView();
    CMAPITable* plain = NewView();
    backEnd_->ScriptSearchOrSort([](const StoreEntryId&, CommandBuffer&, UidArray* out) {
        out->Add(2);
        out->Add(3);
        return S_OK;
    });
    SPropValue size{};
    SRestriction larger = LargerThan(&size, 100);
    ASSERT_EQ(restricted->Restrict(&larger, 0), S_OK);
    table_->SetLocalPlacement();
    // A changed row of a restricted view is placed by the server even so: 1 is outside the
    // restriction, 2 and 3 keep their places.
    for (const Uids& reply : {Uids{}, Uids{2, 3}, Uids{2, 3}}) {
        backEnd_->ScriptGetSortNeighbour(
            [reply](const StoreEntryId&, CommandBuffer&, CommandBuffer&, ULONG, UidArray* out) {
                for (const std::uint32_t uid : reply) {
                    out->Add(uid);
                }
                return S_OK;
            });
    }
    RecordingSink& restrictedSink = sinks_[0];
    RecordingSink& plainSink = sinks_[1];
    ULONG_PTR connection = 0;
    Advise(restricted, restrictedSink, &connection);
    Advise(plain, plainSink, &connection);

    const TestRow one(1);
    const TestRow two(2);
    const TestRow three(3);
    std::vector<NOTIFICATION> batch = ModifiedBatch({&one, &two, &three});
    {
        const CBackEnd::ScopedLock server(backEnd_);
        const CMTableData::ScopedLock data(table_);
        ASSERT_EQ(table_->NotifyRowChanges(3, batch.data()), S_OK);
    }
    const std::vector<TableEvent> restrictedEvents = Delivered(restrictedSink);
    ASSERT_EQ(restrictedEvents.size(), 2u);  // 1 is not in the restriction
    EXPECT_EQ(restrictedEvents[0].index, Key(2));
    EXPECT_EQ(restrictedEvents[0].prior, "");
    EXPECT_EQ(restrictedEvents[1].index, Key(3));
    EXPECT_EQ(restrictedEvents[1].prior, Key(2));
    const std::vector<TableEvent> plainEvents = plainSink.Events();
    ASSERT_EQ(plainEvents.size(), 3u);
    EXPECT_EQ(plainEvents[0].index, Key(1));
    EXPECT_EQ(plainEvents[1].index, Key(2));
    EXPECT_EQ(plainEvents[2].index, Key(3));
    EXPECT_EQ(plainEvents[2].prior, Key(2));
    // The caller's batch is as it was.
    EXPECT_EQ(batch[0].info.tab.row.lpProps, one.values);
    EXPECT_EQ(batch[0].info.tab.propPrior.ulPropTag, PR_NULL);
}

TEST_F(TableViewTest, ReloadReturnsASortedViewToDefaultOrder) {
    Load({1, 2, 3});
    CMAPITable* view = NewView();
    SizedSSortOrderSet<1> bySubject = {1, 0, 0, {{PR_SUBJECT_W, TABLE_SORT_ASCEND}}};
    backEnd_->ScriptSearchOrSort([](const StoreEntryId&, CommandBuffer&, UidArray* out) {
        out->Add(3);
        out->Add(1);
        out->Add(2);
        return S_OK;
    });
    ASSERT_EQ(view->SortTable(bySubject.AsSortOrderSet(), 0), S_OK);
    ASSERT_EQ(view->SeekRow(BOOKMARK_BEGINNING, 1, nullptr), S_OK);
    BOOKMARK bookmark = 0;
    ASSERT_EQ(view->CreateBookmark(&bookmark), S_OK);
    RecordingSink& sink = sinks_[0];
    ULONG_PTR connection = 0;
    Advise(view, sink, &connection);
    {
        const CBackEnd::ScopedLock server(backEnd_);
        ASSERT_EQ(table_->NotifyReload(), S_OK);
    }
    EXPECT_TRUE(view->IsDefaultOrder());
    EXPECT_EQ(view->Position(), 0);
    EXPECT_EQ(view->SeekRow(bookmark, 0, nullptr), MAPI_E_INVALID_BOOKMARK);
    const std::vector<TableEvent> events = Delivered(sink);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, TABLE_RELOAD);
}

// A view restricted in the table's order keeps its restriction across a reload, with the rows the
// server lists for it now (those of before would be shown for good); when the server cannot list
// them, the restriction ends as an own order does. Both views' sinks get the TABLE_RELOAD.
TEST_F(TableViewTest, AReloadAsksTheServerForARestrictedViewsRowsAgain) {
    Load({1, 2, 3});
    CMAPITable* listed = NewView();
    CMAPITable* failed = NewView();
    std::vector<std::string> commands;
    const auto answer = [&commands](Uids uids, HRESULT result) {
        return [&commands, uids, result](const StoreEntryId&, CommandBuffer& text, UidArray* out) {
            commands.emplace_back(text.Text());
            for (const std::uint32_t uid : uids) {
                out->Add(uid);
            }
            return result;
        };
    };
    SPropValue size{};
    SRestriction larger = LargerThan(&size, 100);
    backEnd_->ScriptSearchOrSort(answer({2, 3}, S_OK));
    ASSERT_EQ(listed->Restrict(&larger, 0), S_OK);
    backEnd_->ScriptSearchOrSort(answer({1, 2}, S_OK));
    ASSERT_EQ(failed->Restrict(&larger, 0), S_OK);
    ASSERT_TRUE(listed->IsDefaultOrder() && listed->IsRestricted());
    RecordingSink& listedSink = sinks_[0];
    RecordingSink& failedSink = sinks_[1];
    Advise(listed, listedSink);
    Advise(failed, failedSink);

    backEnd_->ScriptSearchOrSort(answer({3, 1}, S_OK));
    backEnd_->ScriptSearchOrSort(answer({}, MAPI_E_NETWORK_ERROR));
    {
        const CBackEnd::ScopedLock server(backEnd_);
        ASSERT_EQ(table_->NotifyReload(), S_OK);
    }
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_EQ(commands[2], commands[0]);  // the restriction's own search again
    EXPECT_NE(commands[2].find("LARGER 100"), std::string::npos) << commands[2];
    EXPECT_TRUE(listed->IsRestricted());
    EXPECT_EQ(listed->CurrentUids(), (Uids{3, 1}));
    EXPECT_FALSE(failed->IsRestricted());
    EXPECT_TRUE(failed->IsDefaultOrder());
    EXPECT_EQ(failed->CurrentUids(), (Uids{1, 2, 3}));
    for (RecordingSink* sink : {&listedSink, &failedSink}) {
        const std::vector<TableEvent> events = Delivered(*sink);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].event, TABLE_RELOAD);
    }
}

TEST_F(TableViewTest, TwoAdvisesShareTheKeyAndADyingViewUnadvisesThem) {
    Load({1});
    CMAPITable* view = NewView();
    RecordingSink& first = sinks_[0];
    RecordingSink& second = sinks_[1];
    ULONG_PTR one = 0;
    ULONG_PTR two = 0;
    Advise(view, first, &one);
    Advise(view, second, &two);
    EXPECT_NE(one, two);
    SizedSPropTagArray<1> columns = {1, {PR_SUBJECT_W}};
    ASSERT_EQ(view->SetColumns(columns.AsTagArray(), 0), S_OK);
    EXPECT_EQ(Delivered(first).size(), 1u);
    EXPECT_EQ(second.Events().size(), 1u);
    EXPECT_EQ(folder_->TheStore().Subscriptions(), 2u);
    BYTE key[36];
    view->BuildNotificationKey(key);
    EXPECT_EQ(key[21], 13);
    views_.clear();
    view->Release();
    EXPECT_EQ(folder_->TheStore().Subscriptions(), 0u);
}

// The open-message cache is dropped when any message of a batch is the cached one, not only the
// last.
TEST_F(TableViewTest, EveryUidOfABatchIsCheckedAgainstTheOpenMessageCache) {
    Load({1, 2});
    NewView();
    folder_->TheStore().CacheMessage(1);
    const TestRow one(1);
    const TestRow two(2);
    std::vector<NOTIFICATION> batch = ModifiedBatch({&one, &two});
    {
        const CBackEnd::ScopedLock server(backEnd_);
        const CMTableData::ScopedLock data(table_);
        ASSERT_EQ(table_->NotifyRowChanges(2, batch.data()), S_OK);
    }
    EXPECT_EQ(folder_->TheStore().CachedUid(), 0u);
}

// The release callback gets the released view's address, which no view opened by the callback
// is given: the view's memory is freed after the callback.
TEST_F(TableViewTest, TheReleaseCallbackGetsAnAddressNoNewViewHas) {
    struct Seen {
        CMTableData* table;
        std::uintptr_t released = 0;
        LPTABLEDATA data = nullptr;
        IMAPITable* opened = nullptr;
    } seen{table_};
    CALLERRELEASE* callback = [](ULONG_PTR data, LPTABLEDATA table, LPMAPITABLE released) {
        auto* seen = reinterpret_cast<Seen*>(data);
        seen->released = reinterpret_cast<std::uintptr_t>(released);
        seen->data = table;
        EXPECT_EQ(seen->table->HrGetView(nullptr, nullptr, 0, &seen->opened), S_OK);
    };
    IMAPITable* view = nullptr;
    ASSERT_EQ(table_->HrGetView(nullptr, callback, reinterpret_cast<ULONG_PTR>(&seen), &view), S_OK);
    const auto address = reinterpret_cast<std::uintptr_t>(view);
    EXPECT_EQ(view->Release(), 0u);
    EXPECT_EQ(seen.released, address);
    EXPECT_EQ(seen.data, static_cast<LPTABLEDATA>(table_));
    ASSERT_NE(seen.opened, nullptr);
    EXPECT_NE(reinterpret_cast<std::uintptr_t>(seen.opened), address);
    seen.opened->Release();
}

TEST_F(TableViewTest, CompletionsWithoutSinksStillSucceed) {
    Load({1});
    CMAPITable* view = NewView();
    SizedSSortOrderSet<1> ascending = {1, 0, 0, {{PR_MESSAGE_DELIVERY_TIME, TABLE_SORT_ASCEND}}};
    backEnd_->ScriptResult(BackEndOp::kSearchOrSort, S_OK);
    EXPECT_EQ(view->SortTable(ascending.AsSortOrderSet(), 0), S_OK);
    ULONG status = 9, type = 9;
    ASSERT_EQ(view->GetStatus(&status, &type), S_OK);
    EXPECT_EQ(status, TBLSTAT_COMPLETE);
    EXPECT_EQ(type, TBLTYPE_DYNAMIC);
    EXPECT_EQ(view->GetStatus(nullptr, &type), MAPI_E_INVALID_PARAMETER);
}

// A reader going through a view window by window, as the synchroniser walks the server folder for
// the copies it asked for, while the watcher's changes arrive between its reads: it sees every row
// that stays listed, none twice unless the row moved past it. Under the folder-changes key the
// list is the plain search's answer in UID order, not in the sort keys' order: a changed row keeps
// its place whatever the neighbour reply says (the server's copy, announced just after the copy
// was made, once jumped behind the reader and was never paired), and a new one goes where its UID
// belongs. The position stays on its row when a row before it leaves, arrives or moves past it,
// in the view's own list as in the table data's base list (a new message placed first once made
// a reader of the whole folder see its last row twice).
TEST_F(TableViewTest, AReaderMissesNoRowThatChangesBetweenItsReads) {
    enum Restriction { kNone, kChangesKey, kSize };
    struct Case {
        const char* name;
        Restriction restriction;
        ULONG event;        // what the table data hears
        std::uint32_t uid;  // of the row changed
        Uids reply;         // the restricted view's neighbour reply
        Uids rest;          // the rows the reads after the change return
    };
    const Case cases[] = {
        // The server's copy announced between two reads; the sort keys' neighbour is far behind.
        {"changes key: changed row", kChangesKey, TABLE_ROW_MODIFIED, 20, {20, 14}, {17, 18, 19, 20}},
        {"changes key: new row", kChangesKey, TABLE_ROW_ADDED, 30, {30, 5}, {17, 18, 19, 20, 30}},
        {"changes key: row no longer matching", kChangesKey, TABLE_ROW_MODIFIED, 4, {}, {17, 18, 19, 20}},
        {"changes key: row deleted", kChangesKey, TABLE_ROW_DELETED, 3, {}, {17, 18, 19, 20}},
        {"sorted: row moved past the reader", kSize, TABLE_ROW_MODIFIED, 3, {18, 3}, {17, 18, 3, 19, 20}},
        {"sorted: new row before the reader", kSize, TABLE_ROW_ADDED, 30, {30, 5}, {17, 18, 19, 20}},
        {"sorted: row deleted", kSize, TABLE_ROW_DELETED, 3, {}, {17, 18, 19, 20}},
        {"base list: new row first", kNone, TABLE_ROW_ADDED, 30, {}, {17, 18, 19, 20}},
        {"base list: row deleted", kNone, TABLE_ROW_DELETED, 3, {}, {17, 18, 19, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        Load(Range(1, 20));
        CMAPITable* view = NewView();
        SPropValue value{};
        SRestriction restriction{};
        if (c.restriction == kChangesKey) {
            // Every message changed since the key 0, as a first pass asks.
            value.ulPropTag = PR_FOLDER_SYNC_KEY;
            value.Value.li.QuadPart = 0;
            restriction.rt = RES_PROPERTY;
            restriction.res.resProperty = {RELOP_GT, value.ulPropTag, &value};
        } else if (c.restriction == kSize) {
            restriction = LargerThan(&value, 100);
        }
        if (c.restriction != kNone) {
            std::string command;
            backEnd_->ScriptSearchOrSort([&command](const StoreEntryId&, CommandBuffer& text, UidArray* out) {
                command = std::string(text.Text());
                for (const std::uint32_t uid : Range(1, 20)) {
                    out->Add(uid);
                }
                return S_OK;
            });
            ASSERT_EQ(view->Restrict(&restriction, 0), S_OK);
            EXPECT_EQ(command, c.restriction == kChangesKey
                                   ? " UID SEARCH CHANGES 0 0\r\n"
                                   : " UID SORT (REVERSE ARRIVAL) UTF-8 LARGER 100\r\n");
        }
        std::vector<Uids> fetched;
        ScriptFetchAnswers(&fetched);
        SRowSet* rows = nullptr;
        ASSERT_EQ(view->QueryRows(16, 0, &rows), S_OK);
        EXPECT_EQ(RowUids(rows), Range(1, 16));
        FreeProws(rows);

        const TestRow row(c.uid);
        if (c.event == TABLE_ROW_DELETED) {
            const CBackEnd::ScopedLock held(backEnd_);
            SPropValue index = row.values[0];
            ASSERT_EQ(table_->HrDeleteRow(&index), S_OK);
        } else {
            if (c.event == TABLE_ROW_ADDED) {
                ScriptNeighbours(backEnd_, {c.uid});  // the table data's placement: newest, first
            }
            if (c.restriction != kNone) {
                ScriptNeighbours(backEnd_, c.reply);
            }
            ASSERT_EQ(Modify(row), S_OK);
        }
        EXPECT_EQ(backEnd_->PendingAnswers(), 0u) << "every scripted answer asked for";

        Uids rest;
        for (int reads = 0; reads < 3; ++reads) {
            ScriptFetchAnswers(&fetched);
            ASSERT_EQ(view->QueryRows(16, 0, &rows), S_OK);
            const Uids got = RowUids(rows);
            FreeProws(rows);
            rest.insert(rest.end(), got.begin(), got.end());
        }
        EXPECT_EQ(rest, c.rest);
    }
}

}  // namespace
}  // namespace sorvan
