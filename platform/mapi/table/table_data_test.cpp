#include "platform/mapi/table/table_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/row_values.h"
#include "platform/mapi/testing/table_sinks.h"

namespace {

using mapi::test::Canon;
using mapi::test::LiveBlockCount;
using mapi::test::ReadAll;
using mapi::test::RecordingSink;
using mapi::test::RowValues;

constexpr ULONG kName = PROP_TAG(PT_UNICODE, 0x6001);
constexpr ULONG kNameA = PROP_TAG(PT_STRING8, 0x6001);
constexpr ULONG kNumber = PROP_TAG(PT_LONG, 0x6002);

class TableDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        before_ = LiveBlockCount();
        SizedSPropTagArray<2> columns{2, {PR_ROWID, kName}};
        ASSERT_EQ(CreateTable(&IID_IMAPITableData, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer,
                              nullptr, TBLTYPE_DYNAMIC, PR_ROWID, columns.AsTagArray(), &table_),
                  S_OK);
    }
    void TearDown() override {
        for (IMAPITable* view : views_) {
            view->Release();
        }
        table_->Release();
        EXPECT_EQ(LiveBlockCount(), before_);
    }

    [[nodiscard]] HRESULT Put(LONG id, const std::u16string& name, LONG number = 0) {
        RowValues row;
        row.Long(PR_ROWID, id).Text(kName, name).Long(kNumber, number);
        SRow r = row.AsRow();
        return table_->HrModifyRow(&r);
    }
    [[nodiscard]] HRESULT Insert(ULONG at, LONG id, const std::u16string& name) {
        RowValues row;
        row.Long(PR_ROWID, id).Text(kName, name);
        SRow r = row.AsRow();
        return table_->HrInsertRow(at, &r);
    }
    IMAPITable* View(LPSSortOrderSet order = nullptr) {
        IMAPITable* view = nullptr;
        EXPECT_EQ(table_->HrGetView(order, nullptr, 0, &view), S_OK);
        views_.push_back(view);
        return view;
    }
    void Columns(IMAPITable* view, std::vector<ULONG> tags) {
        std::vector<ULONG> block(tags.size() + 1);
        block[0] = static_cast<ULONG>(tags.size());
        std::copy(tags.begin(), tags.end(), block.begin() + 1);
        ASSERT_EQ(view->SetColumns(reinterpret_cast<LPSPropTagArray>(block.data()), 0), S_OK);
    }
    // The row ids of the view, from its beginning.
    std::vector<LONG> Ids(IMAPITable* view) {
        Columns(view, {PR_ROWID});
        return mapi::test::ReadFirstLongs(view);
    }

    ITableData* table_ = nullptr;
    std::vector<IMAPITable*> views_;

private:
    std::int64_t before_ = 0;
};

SPropValue RowId(LONG id) {
    SPropValue v{};
    v.ulPropTag = PR_ROWID;
    v.Value.l = id;
    return v;
}

TEST_F(TableDataTest, ModifyAppendsOrReplacesByIndexValueAndInsertPlacesRows) {
    ASSERT_EQ(Put(1, u"one"), S_OK);
    ASSERT_EQ(Put(2, u"two"), S_OK);
    ASSERT_EQ(Put(3, u"three"), S_OK);
    ASSERT_EQ(Put(2, u"TWO"), S_OK);  // replaced in its place
    ASSERT_EQ(Insert(0, 10, u"ten"), S_OK);
    ASSERT_EQ(Insert(2, 11, u"eleven"), S_OK);
    ASSERT_EQ(Insert(99, 12, u"twelve"), S_OK);  // past the end appends
    EXPECT_EQ(Insert(0, 3, u"again"), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(Ids(View()), (std::vector<LONG>{10, 1, 11, 2, 3, 12}));

    SPropValue key = RowId(2);
    LPSRow row = nullptr;
    ULONG position = 0;
    ASSERT_EQ(table_->HrQueryRow(&key, &row, &position), S_OK);
    EXPECT_EQ(position, 3u);
    EXPECT_EQ(Canon(row->lpProps[1]), Canon(*RowValues().Text(kName, u"TWO").Values()));
    MAPIFreeBuffer(row);

    ASSERT_EQ(table_->HrEnumRow(5, &row), S_OK);
    EXPECT_EQ(row->lpProps[0].Value.l, 12);
    MAPIFreeBuffer(row);
    ASSERT_EQ(table_->HrEnumRow(6, &row), S_OK);
    EXPECT_EQ(row, nullptr);

    key = RowId(77);
    EXPECT_EQ(table_->HrQueryRow(&key, &row, nullptr), MAPI_E_NOT_FOUND);
    EXPECT_EQ(table_->HrDeleteRow(&key), MAPI_E_NOT_FOUND);
    key = RowId(1);
    EXPECT_EQ(table_->HrDeleteRow(&key), S_OK);
    EXPECT_EQ(Ids(View()), (std::vector<LONG>{10, 11, 2, 3, 12}));
}

TEST_F(TableDataTest, RowsWithoutTheIndexColumnAndWrongKeysAreRefused) {
    RowValues row;
    row.Text(kName, u"no index");
    SRow r = row.AsRow();
    EXPECT_EQ(table_->HrModifyRow(&r), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(table_->HrModifyRow(nullptr), MAPI_E_INVALID_PARAMETER);
    SPropValue wrong{};
    wrong.ulPropTag = kNumber;
    EXPECT_EQ(table_->HrDeleteRow(&wrong), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(table_->HrQueryRow(&wrong, nullptr, nullptr), MAPI_E_INVALID_PARAMETER);
    ITableData* other = nullptr;
    EXPECT_EQ(CreateTable(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr,
                          TBLTYPE_DYNAMIC, PROP_TAG(PT_MV_LONG, 0x6000), nullptr, &other),
              MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(other, nullptr);
}

TEST_F(TableDataTest, DeepCopiesRowsSoCallersMayReuseTheirMemory) {
    std::u16string name = u"original";
    SPropValue values[2] = {RowId(1), {}};
    values[1].ulPropTag = kName;
    values[1].Value.lpszW = name.data();
    SRow r{0, 2, values};
    ASSERT_EQ(table_->HrModifyRow(&r), S_OK);
    name = u"CHANGED!";
    EXPECT_EQ(ReadAll(View()),
              (std::vector<std::string>{Canon(*RowValues().Long(PR_ROWID, 1).Values()) + " " +
                                        Canon(*RowValues().Text(kName, u"original").Values())}));
}

TEST_F(TableDataTest, TagsThatRowsBringJoinTheColumnsOfLaterViews) {
    IMAPITable* early = View();
    ASSERT_EQ(Put(1, u"one", 5), S_OK);
    IMAPITable* late = View();
    LPSPropTagArray columns = nullptr;
    ASSERT_EQ(early->QueryColumns(0, &columns), S_OK);
    EXPECT_EQ(columns->cValues, 2u);
    MAPIFreeBuffer(columns);
    ASSERT_EQ(late->QueryColumns(0, &columns), S_OK);
    ASSERT_EQ(columns->cValues, 3u);
    EXPECT_EQ(columns->aulPropTag[2], kNumber);
    MAPIFreeBuffer(columns);
    ASSERT_EQ(early->QueryColumns(TBL_ALL_COLUMNS, &columns), S_OK);
    EXPECT_EQ(columns->cValues, 3u);
    MAPIFreeBuffer(columns);
}

TEST_F(TableDataTest, SetColumnsProjectsStoredValuesByTheRules) {
    RowValues row;
    row.Long(PR_ROWID, 1)
        .Text(kName, u"caf\u00e9")
        .Narrow(PROP_TAG(PT_STRING8, 0x6006), "plain")
        .Long(kNumber, 7);
    SRow r = row.AsRow();
    ASSERT_EQ(table_->HrModifyRow(&r), S_OK);
    IMAPITable* view = View();
    Columns(view, {kNameA, PROP_TAG(PT_UNICODE, 0x6006), PROP_TAG(PT_UNSPECIFIED, 0x6002),
                   PROP_TAG(PT_LONG, 0x6001), PROP_TAG(PT_LONG, 0x7777), PR_NULL});
    LPSRowSet rows = nullptr;
    ASSERT_EQ(view->QueryRows(1, 0, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 1u);
    const SPropValue* v = rows->aRow[0].lpProps;
    ASSERT_EQ(rows->aRow[0].cValues, 6u);
    EXPECT_EQ(v[0].ulPropTag, kNameA);
    EXPECT_STREQ(v[0].Value.lpszA, "caf?");  // code page 20127 has no é
    EXPECT_EQ(v[1].ulPropTag, PROP_TAG(PT_UNICODE, 0x6006));
    EXPECT_EQ(std::u16string(v[1].Value.lpszW), u"plain");
    EXPECT_EQ(v[2].ulPropTag, kNumber);  // PT_UNSPECIFIED takes the stored type
    EXPECT_EQ(v[2].Value.l, 7);
    EXPECT_EQ(v[3].ulPropTag, PROP_TAG(PT_ERROR, 0x6001));  // a type clash
    EXPECT_EQ(v[3].Value.err, MAPI_E_NOT_FOUND);
    EXPECT_EQ(v[4].ulPropTag, PROP_TAG(PT_ERROR, 0x7777));  // absent
    EXPECT_EQ(v[4].Value.err, MAPI_E_NOT_FOUND);
    EXPECT_EQ(v[5].ulPropTag, PR_NULL);
    FreeProws(rows);
}

// The positioning rules, on a view of 100 rows (ids 0..99).
TEST_F(TableDataTest, PositioningFollowsTheSeekAndQueryTables) {
    for (LONG id = 0; id < 100; ++id) {
        ASSERT_EQ(Put(id, u"row"), S_OK);
    }
    IMAPITable* view = View();
    Columns(view, {PR_ROWID});
    LPSRowSet rows = nullptr;
    ASSERT_EQ(view->QueryRows(50, 0, &rows), S_OK);
    EXPECT_EQ(rows->cRows, 50u);  // no per-call cap
    FreeProws(rows);
    ULONG row = 0, num = 0, den = 0;
    ASSERT_EQ(view->QueryPosition(&row, &num, &den), S_OK);
    EXPECT_EQ(row, 50u);
    EXPECT_EQ(den, 100u);

    ASSERT_EQ(view->SeekRow(BOOKMARK_BEGINNING, 10, nullptr), S_OK);
    ASSERT_EQ(view->QueryRows(-5, 0, &rows), S_OK);
    ASSERT_EQ(rows->cRows, 5u);
    EXPECT_EQ(rows->aRow[0].lpProps[0].Value.l, 5);
    EXPECT_EQ(rows->aRow[4].lpProps[0].Value.l, 9);
    FreeProws(rows);
    ASSERT_EQ(view->QueryPosition(&row, &num, &den), S_OK);
    EXPECT_EQ(row, 10u);

    struct Case {
        BOOKMARK origin;
        LONG count;
        LONG sought;
        ULONG position;
    };
    const Case cases[] = {{BOOKMARK_BEGINNING, 20, 20, 20}, {BOOKMARK_CURRENT, -30, -20, 0},
                          {BOOKMARK_END, -1, -1, 99},       {BOOKMARK_END, 5, 0, 100},
                          {BOOKMARK_BEGINNING, -5, 0, 0},   {BOOKMARK_CURRENT, 1000, 100, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.origin << " " << c.count);
        LONG sought = 12345;
        ASSERT_EQ(view->SeekRow(c.origin, c.count, &sought), S_OK);
        EXPECT_EQ(sought, c.sought);
        ASSERT_EQ(view->QueryPosition(&row, &num, &den), S_OK);
        EXPECT_EQ(row, c.position);
    }
    ASSERT_EQ(view->SeekRowApprox(1, 3), S_OK);
    ASSERT_EQ(view->QueryPosition(&row, &num, &den), S_OK);
    EXPECT_EQ(row, 33u);
    ASSERT_EQ(view->SeekRowApprox(3, 3), S_OK);
    ASSERT_EQ(view->QueryPosition(&row, &num, &den), S_OK);
    EXPECT_EQ(row, 100u);
    EXPECT_EQ(view->SeekRowApprox(1, 0), MAPI_E_INVALID_PARAMETER);

    IMAPITable* empty = View();
    SRestriction none{};
    none.rt = RES_EXIST;
    none.res.resExist.ulPropTag = PROP_TAG(PT_LONG, 0x7777);
    ASSERT_EQ(empty->Restrict(&none, 0), S_OK);
    ASSERT_EQ(empty->QueryPosition(&row, &num, &den), S_OK);
    EXPECT_EQ(row, 0xFFFFFFFFu);
    EXPECT_EQ(num, 0u);
    EXPECT_EQ(den, 1u);
}

TEST_F(TableDataTest, BookmarksFollowTheirRowAndReportMoves) {
    for (LONG id = 0; id < 10; ++id) {
        ASSERT_EQ(Put(id, u"row"), S_OK);
    }
    IMAPITable* view = View();
    ASSERT_EQ(view->SeekRow(BOOKMARK_BEGINNING, 4, nullptr), S_OK);
    BOOKMARK mark = 0;
    ASSERT_EQ(view->CreateBookmark(&mark), S_OK);
    EXPECT_GT(mark, BOOKMARK_END);
    LONG sought = 0;
    ASSERT_EQ(view->SeekRow(mark, 1, &sought), S_OK);
    EXPECT_EQ(sought, 1);

    ASSERT_EQ(Insert(0, 100, u"new first"), S_OK);  // the bookmarked row moves to 5
    ASSERT_EQ(view->SeekRow(mark, 2, &sought), MAPI_W_POSITION_CHANGED);
    EXPECT_EQ(sought, 2);
    ULONG row = 0, num = 0, den = 0;
    ASSERT_EQ(view->QueryPosition(&row, &num, &den), S_OK);
    EXPECT_EQ(row, 7u);
    ASSERT_EQ(view->SeekRow(mark, 0, &sought), S_OK);  // the bookmark took the new place

    SPropValue key = RowId(4);
    ASSERT_EQ(table_->HrDeleteRow(&key), S_OK);
    EXPECT_EQ(view->SeekRow(mark, 0, nullptr), MAPI_E_INVALID_BOOKMARK);
    EXPECT_EQ(view->FreeBookmark(mark), S_OK);
    EXPECT_EQ(view->FreeBookmark(mark), MAPI_E_INVALID_BOOKMARK);
    EXPECT_EQ(view->FreeBookmark(BOOKMARK_CURRENT), S_OK);
    EXPECT_EQ(view->SeekRow(12345, 0, nullptr), MAPI_E_INVALID_BOOKMARK);

    ASSERT_EQ(view->SeekRow(BOOKMARK_END, 0, nullptr), S_OK);
    ASSERT_EQ(view->CreateBookmark(&mark), S_OK);
    EXPECT_EQ(mark, BOOKMARK_END);
}

TEST_F(TableDataTest, FindRowSearchesFromItsOriginInEitherDirection) {
    const LONG numbers[] = {5, 7, 5, 9, 5};
    for (LONG id = 0; id < 5; ++id) {
        ASSERT_EQ(Put(id, u"row", numbers[id]), S_OK);
    }
    IMAPITable* view = View();
    SPropValue five{};
    five.ulPropTag = kNumber;
    five.Value.l = 5;
    SRestriction isFive{};
    isFive.rt = RES_PROPERTY;
    isFive.res.resProperty = {RELOP_EQ, kNumber, &five};
    ULONG row = 0, num = 0, den = 0;

    EXPECT_EQ(view->FindRow(&isFive, BOOKMARK_BEGINNING, DIR_BACKWARD), MAPI_E_NOT_FOUND);
    EXPECT_EQ(view->FindRow(&isFive, BOOKMARK_END, 0), MAPI_E_NOT_FOUND);
    ASSERT_EQ(view->FindRow(&isFive, BOOKMARK_END, DIR_BACKWARD), S_OK);
    ASSERT_EQ(view->QueryPosition(&row, &num, &den), S_OK);
    EXPECT_EQ(row, 4u);
    ASSERT_EQ(view->FindRow(&isFive, BOOKMARK_CURRENT, DIR_BACKWARD), S_OK);  // rows before the cursor
    ASSERT_EQ(view->QueryPosition(&row, &num, &den), S_OK);
    EXPECT_EQ(row, 2u);
    ASSERT_EQ(view->SeekRow(BOOKMARK_BEGINNING, 1, nullptr), S_OK);
    ASSERT_EQ(view->FindRow(&isFive, BOOKMARK_CURRENT, 0), S_OK);  // rows from the cursor on
    ASSERT_EQ(view->QueryPosition(&row, &num, &den), S_OK);
    EXPECT_EQ(row, 2u);

    // An equality on the index column, found by key.
    SPropValue three = RowId(3);
    SRestriction byKey{};
    byKey.rt = RES_PROPERTY;
    byKey.res.resProperty = {RELOP_EQ, PR_ROWID, &three};
    ASSERT_EQ(view->FindRow(&byKey, BOOKMARK_BEGINNING, 0), S_OK);
    ASSERT_EQ(view->QueryPosition(&row, &num, &den), S_OK);
    EXPECT_EQ(row, 3u);
    EXPECT_EQ(view->FindRow(&byKey, BOOKMARK_END, 0), MAPI_E_NOT_FOUND);
    // The key among the terms of an AND: the other terms still decide.
    SRestriction keyAndFive[2] = {byKey, isFive};
    SRestriction both{};
    both.rt = RES_AND;
    both.res.resAnd = {2, keyAndFive};
    EXPECT_EQ(view->FindRow(&both, BOOKMARK_BEGINNING, 0), MAPI_E_NOT_FOUND);  // row 3 holds 9
    three.Value.l = 4;
    ASSERT_EQ(view->FindRow(&both, BOOKMARK_BEGINNING, 0), S_OK);
    ASSERT_EQ(view->QueryPosition(&row, &num, &den), S_OK);
    EXPECT_EQ(row, 4u);
    three.Value.l = 33;
    EXPECT_EQ(view->FindRow(&byKey, BOOKMARK_BEGINNING, 0), MAPI_E_NOT_FOUND);
}

TEST_F(TableDataTest, RefusesWhatItDoesNotEvaluate) {
    ASSERT_EQ(Put(1, u"one"), S_OK);
    IMAPITable* view = View();
    SizedSSortOrderSet<1> categorised{1, 1, 1, {{kName, TABLE_SORT_ASCEND}}};
    EXPECT_EQ(view->SortTable(categorised.AsSortOrderSet(), 0), MAPI_E_NO_SUPPORT);
    IMAPITable* refused = nullptr;
    EXPECT_EQ(table_->HrGetView(categorised.AsSortOrderSet(), nullptr, 0, &refused), MAPI_E_NO_SUPPORT);
    EXPECT_EQ(refused, nullptr);

    SRestriction inner{};
    inner.rt = RES_EXIST;
    inner.res.resExist.ulPropTag = kName;
    SPropValue text{};
    text.ulPropTag = kName;
    text.Value.lpszW = const_cast<LPWSTR>(u"x");
    SPropValue number{};
    number.ulPropTag = kNumber;
    struct Case {
        const char* name;
        SRestriction restriction;
    };
    std::vector<Case> cases(5);
    cases[0] = {"RES_SUBRESTRICTION", {}};
    cases[0].restriction.rt = RES_SUBRESTRICTION;
    cases[0].restriction.res.resSub = {PROP_TAG(PT_OBJECT, 0x0E12), &inner};
    cases[1] = {"RES_COUNT", {}};
    cases[1].restriction.rt = RES_COUNT;
    cases[1].restriction.res.resCount = {1, &inner};
    cases[2] = {"RELOP_RE", {}};
    cases[2].restriction.rt = RES_PROPERTY;
    cases[2].restriction.res.resProperty = {RELOP_RE, kName, &text};
    cases[3] = {"differing types", {}};
    cases[3].restriction.rt = RES_PROPERTY;
    cases[3].restriction.res.resProperty = {RELOP_EQ, kName, &number};
    cases[4] = {"compared tags of differing types", {}};
    cases[4].restriction.rt = RES_COMPAREPROPS;
    cases[4].restriction.res.resCompareProps = {RELOP_EQ, kName, kNumber};
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(view->Restrict(&c.restriction, 0), MAPI_E_TOO_COMPLEX);
        EXPECT_EQ(view->FindRow(&c.restriction, BOOKMARK_BEGINNING, 0), MAPI_E_TOO_COMPLEX);
    }
    EXPECT_EQ(ReadAll(view).size(), 1u);  // a refused restriction leaves the view as it was
}

struct ReleaseRecord {
    int calls = 0;
    ULONG_PTR data = 0;
    ITableData* table = nullptr;
    IMAPITable* view = nullptr;
};

void OnRelease(ULONG_PTR data, LPTABLEDATA table, LPMAPITABLE view) {
    auto* record = reinterpret_cast<ReleaseRecord*>(data);
    ++record->calls;
    record->data = data;
    record->table = table;
    record->view = view;
}

TEST_F(TableDataTest, TheReleaseCallbackRunsOnceAtTheLastRelease) {
    ReleaseRecord record;
    IMAPITable* view = nullptr;
    ASSERT_EQ(table_->HrGetView(nullptr, OnRelease, reinterpret_cast<ULONG_PTR>(&record), &view), S_OK);
    view->AddRef();
    view->Release();
    EXPECT_EQ(record.calls, 0);
    view->Release();
    EXPECT_EQ(record.calls, 1);
    EXPECT_EQ(record.table, table_);
    EXPECT_EQ(record.view, view);
}

TEST_F(TableDataTest, ViewsAreNotifiedAndASinkMayCallItsView) {
    IMAPITable* view = View();
    Columns(view, {PR_ROWID, kName});
    RecordingSink sink;
    std::vector<ULONG> counts;
    sink.SetHook([&](const mapi::test::TableEvent&) {
        ULONG count = 0;
        EXPECT_EQ(view->GetRowCount(0, &count), S_OK);
        counts.push_back(count);
    });
    ULONG_PTR connection = 0;
    ASSERT_EQ(view->Advise(fnevTableModified, &sink, &connection), S_OK);
    ASSERT_EQ(Put(1, u"one"), S_OK);
    ASSERT_EQ(Put(2, u"two"), S_OK);
    ASSERT_EQ(Put(1, u"ONE"), S_OK);
    SPropValue key = RowId(2);
    ASSERT_EQ(table_->HrDeleteRow(&key), S_OK);
    SPropValue notified[2] = {RowId(1), {}};
    notified[1].ulPropTag = kName;
    notified[1].Value.lpszW = const_cast<LPWSTR>(u"told");
    ASSERT_EQ(table_->HrNotify(0, 2, notified), S_OK);
    ULONG deleted = 0;
    ASSERT_EQ(table_->HrDeleteRows(TAD_ALL_ROWS, nullptr, &deleted), S_OK);
    EXPECT_EQ(deleted, 1u);

    const auto events = sink.Events();
    ASSERT_EQ(events.size(), 6u);
    const std::string one = Canon(RowId(1));
    const std::string two = Canon(RowId(2));
    EXPECT_EQ(events[0].event, TABLE_ROW_ADDED);
    EXPECT_EQ(events[0].index, one);
    EXPECT_EQ(events[0].prior, "");
    EXPECT_EQ(events[1].event, TABLE_ROW_ADDED);
    EXPECT_EQ(events[1].prior, one);
    EXPECT_EQ(events[2].event, TABLE_ROW_MODIFIED);
    EXPECT_EQ(events[2].row, one + " " + Canon(*RowValues().Text(kName, u"ONE").Values()));
    EXPECT_EQ(events[3].event, TABLE_ROW_DELETED);
    EXPECT_EQ(events[3].index, two);
    EXPECT_EQ(events[4].event, TABLE_ROW_MODIFIED);
    EXPECT_EQ(events[4].row, one + " " + Canon(notified[1]));
    EXPECT_EQ(events[5].event, TABLE_RELOAD);
    EXPECT_EQ(counts, (std::vector<ULONG>{1, 2, 2, 1, 1, 0}));

    ASSERT_EQ(view->Unadvise(connection), S_OK);
    EXPECT_EQ(view->Unadvise(connection), MAPI_E_NOT_FOUND);
    ASSERT_EQ(Put(3, u"three"), S_OK);
    EXPECT_EQ(sink.Events().size(), 6u);
    EXPECT_EQ(sink.RefCount(), 1u);  // the view let go of the sink
}

TEST_F(TableDataTest, ARowEnteringOrLeavingARestrictionIsAddedOrDeleted) {
    IMAPITable* view = View();
    SPropValue ten{};
    ten.ulPropTag = kNumber;
    ten.Value.l = 10;
    SRestriction big{};
    big.rt = RES_PROPERTY;
    big.res.resProperty = {RELOP_GE, kNumber, &ten};
    ASSERT_EQ(view->Restrict(&big, 0), S_OK);
    RecordingSink sink;
    ULONG_PTR connection = 0;
    ASSERT_EQ(view->Advise(fnevTableModified, &sink, &connection), S_OK);
    ASSERT_EQ(Put(1, u"one", 5), S_OK);   // outside: nothing
    ASSERT_EQ(Put(1, u"one", 50), S_OK);  // enters
    ASSERT_EQ(Put(1, u"one", 60), S_OK);  // stays
    ASSERT_EQ(Put(1, u"one", 6), S_OK);   // leaves
    const auto events = sink.Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].event, TABLE_ROW_ADDED);
    EXPECT_EQ(events[1].event, TABLE_ROW_MODIFIED);
    EXPECT_EQ(events[2].event, TABLE_ROW_DELETED);
    ASSERT_EQ(view->Unadvise(connection), S_OK);
}

TEST_F(TableDataTest, AFailedAllocationLeavesTheTableAsItWas) {
    ASSERT_EQ(Put(1, u"one"), S_OK);
    IMAPITable* view = View();
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE(n);
        mapi::test::ScopedAllocationFailure failure(n);
        EXPECT_EQ(Put(2, u"two"), MAPI_E_NOT_ENOUGH_MEMORY);
    }
    EXPECT_EQ(Ids(view), (std::vector<LONG>{1}));
    for (int n = 1; n <= 2; ++n) {
        SCOPED_TRACE(n);
        mapi::test::ScopedAllocationFailure failure(n);
        LPSRowSet rows = nullptr;
        EXPECT_EQ(view->SeekRow(BOOKMARK_BEGINNING, 0, nullptr), S_OK);
        EXPECT_EQ(view->QueryRows(10, 0, &rows), MAPI_E_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(rows, nullptr);
    }
}

// The rules the SQLite comparison cannot show: marks ignored, narrow against wide, absent values.
TEST_F(TableDataTest, PinnedComparisonRules) {
    const std::u16string names[] = {u"caf\u00e9", u"cafe\u0301", u"CAFE", u"plain"};
    for (LONG id = 0; id < 4; ++id) {
        ASSERT_EQ(Put(id, names[id]), S_OK);
    }
    RowValues bare;
    bare.Long(PR_ROWID, 9);  // no name, no number
    SRow r = bare.AsRow();
    ASSERT_EQ(table_->HrModifyRow(&r), S_OK);
    IMAPITable* view = View();

    SPropValue cafe{};
    cafe.ulPropTag = kName;
    cafe.Value.lpszW = const_cast<LPWSTR>(u"cafe");
    SPropValue plainNarrow{};
    plainNarrow.ulPropTag = kNameA;
    plainNarrow.Value.lpszA = const_cast<LPSTR>("plain");
    SPropValue zero{};
    zero.ulPropTag = kNumber;
    struct Case {
        const char* name;
        SRestriction restriction;
        std::vector<LONG> ids;
    };
    std::vector<Case> cases(5);
    cases[0].name = "marks ignored";
    cases[0].restriction.rt = RES_CONTENT;
    cases[0].restriction.res.resContent = {FL_FULLSTRING | FL_IGNORENONSPACE, kName, &cafe};
    cases[0].ids = {0, 1};
    cases[1].name = "marks and case ignored";
    cases[1].restriction.rt = RES_CONTENT;
    cases[1].restriction.res.resContent = {FL_PREFIX | FL_IGNORENONSPACE | FL_IGNORECASE, kName, &cafe};
    cases[1].ids = {0, 1, 2};
    cases[2].name = "exact";
    cases[2].restriction.rt = RES_CONTENT;
    cases[2].restriction.res.resContent = {FL_PREFIX, kName, &cafe};
    cases[2].ids = {1};
    cases[3].name = "narrow value against the wide column";
    cases[3].restriction.rt = RES_PROPERTY;
    cases[3].restriction.res.resProperty = {RELOP_EQ, kName, &plainNarrow};
    cases[3].ids = {3};
    SRestriction equalsZero{};
    equalsZero.rt = RES_PROPERTY;
    equalsZero.res.resProperty = {RELOP_EQ, kNumber, &zero};
    cases[4].name = "a missing value fails, so its negation holds";
    cases[4].restriction.rt = RES_NOT;
    cases[4].restriction.res.resNot.lpRes = &equalsZero;
    cases[4].ids = {9};
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(view->Restrict(&c.restriction, 0), S_OK);
        EXPECT_EQ(Ids(view), c.ids);
    }
}

// Room between neighbours runs out after a few dozen insertions at one place; the table then
// spreads the order out again without disturbing any view.
TEST_F(TableDataTest, InsertingAgainAndAgainAtOnePlaceKeepsEveryOrder) {
    // No row has the key, so every row ties and the view keeps table-data order.
    SizedSSortOrderSet<1> byAbsent{1, 0, 0, {{PROP_TAG(PT_LONG, 0x7777), TABLE_SORT_ASCEND}}};
    IMAPITable* sorted = View(byAbsent.AsSortOrderSet());
    IMAPITable* plain = View();
    ASSERT_EQ(Put(1000, u"first"), S_OK);
    ASSERT_EQ(Put(1001, u"last"), S_OK);
    std::vector<LONG> expected{1000, 1001};
    for (LONG id = 0; id < 300; ++id) {
        // Alternately right after the first row and at the very front.
        const ULONG at = id % 2 == 0 ? 1 : 0;
        ASSERT_EQ(Insert(at, id, u"x"), S_OK);
        expected.insert(expected.begin() + at, id);
    }
    EXPECT_EQ(Ids(plain), expected);
    EXPECT_EQ(Ids(sorted), expected);
    for (ULONG k = 0; k < expected.size(); k += 37) {
        SPropValue key = RowId(expected[k]);
        ULONG position = 0;
        ASSERT_EQ(table_->HrQueryRow(&key, nullptr, &position), S_OK);
        EXPECT_EQ(position, k);
    }
}

// Hands out texts for kName by row id, or fails; counts its calls.
class TextSource final : public mapi::table::RowValueSource {
public:
    HRESULT Fetch(const SPropValue& index, const std::vector<ULONG>& ids, bool forCaller, ULONG* count,
                  LPSPropValue* values) override {
        ++calls;
        *count = 0;
        *values = nullptr;
        const auto found = texts.find(index.Value.l);
        if (fail || found == texts.end() || ids != std::vector<ULONG>{PROP_ID(kName)}) {
            return fail ? MAPI_E_CALL_FAILED : S_OK;
        }
        if (forCaller && found->second.size() > 8) {
            return S_OK;  // too big to hand out: the column keeps its mark
        }
        LPSPropValue made = nullptr;
        EXPECT_EQ(MAPIAllocateBuffer(sizeof(SPropValue), reinterpret_cast<LPVOID*>(&made)), S_OK);
        const std::size_t bytes = (found->second.size() + 1) * sizeof(char16_t);
        void* text = nullptr;
        EXPECT_EQ(MAPIAllocateMore(static_cast<ULONG>(bytes), made, &text), S_OK);
        std::memcpy(text, found->second.c_str(), bytes);
        made->ulPropTag = kName;
        made->Value.lpszW = static_cast<LPWSTR>(text);
        *count = 1;
        *values = made;
        return S_OK;
    }

    std::map<LONG, std::u16string> texts;
    bool fail = false;
    int calls = 0;
};

// A marked value (PT_ERROR with MAPI_E_NOT_ENOUGH_MEMORY) is asked of the row value source when a
// restriction names it or a row handed out has its column; without a source, or when the source
// fails, it counts as missing and its column keeps the mark.
TEST_F(TableDataTest, MarkedValuesComeFromTheRowValueSourceOrCountAsMissing) {
    const auto put = [&](LONG id, bool marked, const std::u16string& name, LONG number) {
        RowValues row;
        row.Long(PR_ROWID, id).Long(kNumber, number);
        if (marked) {
            row.Error(PROP_TAG(PT_ERROR, PROP_ID(kName)), MAPI_E_NOT_ENOUGH_MEMORY);
        } else {
            row.Text(kName, name);
        }
        SRow r = row.AsRow();
        ASSERT_EQ(table_->HrModifyRow(&r), S_OK);
    };
    put(1, true, u"", 1);
    put(2, false, u"a zebra", 2);
    put(3, true, u"", 3);
    const std::u16string zebra = u"zebra";
    SPropValue needle{};
    needle.ulPropTag = kName;
    needle.Value.lpszW = const_cast<LPWSTR>(zebra.c_str());
    SRestriction content{};
    content.rt = RES_CONTENT;
    content.res.resContent = {FL_SUBSTRING, kName, &needle};
    SRestriction exists{};
    exists.rt = RES_EXIST;
    exists.res.resExist.ulPropTag = kName;
    SPropValue two{};
    two.ulPropTag = kNumber;
    two.Value.l = 2;
    SRestriction number{};
    number.rt = RES_PROPERTY;
    number.res.resProperty = {RELOP_GE, kNumber, &two};
    IMAPITable* view = View();
    const auto names = [&]() {
        Columns(view, {kName});
        std::vector<std::string> out;
        for (const std::string& row : ReadAll(view)) {
            out.push_back(row.substr(row.find('=') + 1));
        }
        return out;
    };
    const std::string mark = std::to_string(MAPI_E_NOT_ENOUGH_MEMORY);

    // No source: missing.
    ASSERT_EQ(view->Restrict(&exists, 0), S_OK);
    EXPECT_EQ(Ids(view), (std::vector<LONG>{2}));
    ASSERT_EQ(view->Restrict(nullptr, 0), S_OK);
    EXPECT_EQ(names()[0], mark);

    auto source = std::make_shared<TextSource>();
    source->texts = {{1, u"zebra!"}, {3, u"a zebra, but a long one"}};
    ASSERT_EQ(mapi::table::SetRowValueSource(table_, source), S_OK);
    ASSERT_EQ(view->Restrict(&content, 0), S_OK);
    EXPECT_EQ(Ids(view), (std::vector<LONG>{1, 2, 3}));
    ASSERT_EQ(view->FindRow(&content, BOOKMARK_BEGINNING, 0), S_OK);
    ASSERT_EQ(view->Restrict(nullptr, 0), S_OK);
    const std::vector<std::string> handedOut = names();
    ASSERT_EQ(handedOut.size(), 3u);
    EXPECT_NE(handedOut[0], mark);  // read for the row
    EXPECT_EQ(handedOut[2], mark);  // too big to hand out
    const int calls = source->calls;
    ASSERT_EQ(view->Restrict(&number, 0), S_OK);
    EXPECT_EQ(Ids(view), (std::vector<LONG>{2, 3}));
    EXPECT_EQ(source->calls, calls);  // no clause on a marked value, no call

    source->fail = true;
    ASSERT_EQ(view->Restrict(&content, 0), S_OK);
    EXPECT_EQ(Ids(view), (std::vector<LONG>{2}));
    ASSERT_EQ(view->Restrict(nullptr, 0), S_OK);
    EXPECT_EQ(names()[0], mark);
    ASSERT_EQ(mapi::table::SetRowValueSource(table_, nullptr), S_OK);
}

}  // namespace
