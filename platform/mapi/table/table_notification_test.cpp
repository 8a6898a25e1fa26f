// Random row changes under several live views: each view's notifications, replayed in order onto
// the rows its client held, must give exactly what the view's QueryRows gives. The threaded
// variant changes the table from several threads while others read the views.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/table/table_data.h"
#include "platform/mapi/testing/row_values.h"
#include "platform/mapi/testing/table_sinks.h"

namespace {

using mapi::test::ReadAll;
using mapi::test::RecordingSink;
using mapi::test::ReplayModel;
using mapi::test::RowValues;

constexpr ULONG kName = PROP_TAG(PT_UNICODE, 0x6201);
constexpr ULONG kNumber = PROP_TAG(PT_LONG, 0x6202);
constexpr ULONG kGroup = PROP_TAG(PT_MV_LONG, 0x6203);

// A view with its sink and the columns its client reads.
struct Watched {
    IMAPITable* view = nullptr;
    std::unique_ptr<RecordingSink> sink = std::make_unique<RecordingSink>();
    ULONG_PTR connection = 0;
};

class Changes {
public:
    explicit Changes(ITableData* table) : table_(table) {}

    // One random change to rows with ids in [first, first + span).
    void Apply(std::mt19937& random, LONG first, LONG span) {
        const auto below = [&](int n) { return static_cast<int>(random() % static_cast<std::uint32_t>(n)); };
        const LONG id = first + below(span);
        const int kind = below(10);
        if (kind < 5) {
            Write(random, id, false, 0);
        } else if (kind < 7) {
            Write(random, id, true, static_cast<ULONG>(below(40)));
        } else if (kind < 9) {
            SPropValue key{};
            key.ulPropTag = PR_ROWID;
            key.Value.l = id;
            const HRESULT hr = table_->HrDeleteRow(&key);
            EXPECT_TRUE(hr == S_OK || hr == MAPI_E_NOT_FOUND) << hr;
        } else {
            // A few rows at once.
            std::vector<RowValues> keys(3);
            std::vector<SRow> rows;
            for (auto& k : keys) {
                k.Long(PR_ROWID, first + below(span));
                rows.push_back(k.AsRow());
            }
            std::vector<BYTE> block(CbNewSRowSet(3));
            auto* set = reinterpret_cast<LPSRowSet>(block.data());
            set->cRows = 3;
            std::copy(rows.begin(), rows.end(), set->aRow);
            ULONG deleted = 0;
            EXPECT_EQ(table_->HrDeleteRows(0, set, &deleted), S_OK);
        }
    }

private:
    void Write(std::mt19937& random, LONG id, bool insert, ULONG at) {
        static const char16_t* names[] = {u"alpha", u"Beta", u"gamma", u"\u00e9clair", u"", u"\U0001F600"};
        RowValues row;
        row.Long(PR_ROWID, id);
        if (random() % 5 != 0) {
            row.Text(kName, names[random() % 6]);
        }
        if (random() % 5 != 0) {
            row.Long(kNumber, static_cast<LONG>(random() % 7) - 3);
        }
        if (random() % 3 == 0) {
            row.MultiLong(kGroup, {static_cast<LONG>(random() % 3), static_cast<LONG>(random() % 3)});
        }
        SRow r = row.AsRow();
        const HRESULT hr = insert ? table_->HrInsertRow(at, &r) : table_->HrModifyRow(&r);
        EXPECT_TRUE(hr == S_OK || (insert && hr == MAPI_E_INVALID_PARAMETER)) << hr;
    }

    ITableData* table_;
};

class NotificationReplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        before_ = mapi::test::LiveBlockCount();
        ASSERT_EQ(CreateTable(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr,
                              TBLTYPE_DYNAMIC, PR_ROWID, nullptr, &table_),
                  S_OK);
        // Views in table-data order, sorted two ways, restricted, and restricted on a
        // multi-valued column; with their own columns.
        number_.ulPropTag = kNumber;
        number_.Value.l = 0;
        positive_.rt = RES_PROPERTY;
        positive_.res.resProperty = {RELOP_GT, kNumber, &number_};
        one_.ulPropTag = kNumber;
        one_.Value.l = 1;
        inGroup_.rt = RES_PROPERTY;
        inGroup_.res.resProperty = {RELOP_EQ, kGroup, &one_};
        notPositive_.rt = RES_NOT;
        notPositive_.res.resNot.lpRes = &positive_;
        SizedSSortOrderSet<2> byName{2, 0, 0, {{kName, TABLE_SORT_ASCEND}, {kNumber, TABLE_SORT_DESCEND}}};
        SizedSSortOrderSet<1> byNumber{1, 0, 0, {{kNumber, TABLE_SORT_DESCEND}}};
        SizedSPropTagArray<3> columns{3, {kNumber, PR_ROWID, kName}};
        SizedSPropTagArray<2> narrow{2, {PROP_TAG(PT_STRING8, 0x6201), PR_ROWID}};

        watched_.resize(5);
        ASSERT_EQ(table_->HrGetView(nullptr, nullptr, 0, &watched_[0].view), S_OK);
        ASSERT_EQ(table_->HrGetView(byName.AsSortOrderSet(), nullptr, 0, &watched_[1].view), S_OK);
        ASSERT_EQ(table_->HrGetView(byNumber.AsSortOrderSet(), nullptr, 0, &watched_[2].view), S_OK);
        ASSERT_EQ(watched_[2].view->Restrict(&positive_, 0), S_OK);
        ASSERT_EQ(table_->HrGetView(byName.AsSortOrderSet(), nullptr, 0, &watched_[3].view), S_OK);
        ASSERT_EQ(watched_[3].view->Restrict(&inGroup_, 0), S_OK);
        ASSERT_EQ(table_->HrGetView(nullptr, nullptr, 0, &watched_[4].view), S_OK);
        ASSERT_EQ(watched_[4].view->Restrict(&notPositive_, 0), S_OK);
        ASSERT_EQ(watched_[1].view->SetColumns(columns.AsTagArray(), 0), S_OK);
        ASSERT_EQ(watched_[3].view->SetColumns(narrow.AsTagArray(), 0), S_OK);
        for (Watched& w : watched_) {
            ASSERT_EQ(w.view->Advise(fnevTableModified, w.sink.get(), &w.connection), S_OK);
        }
    }
    void TearDown() override {
        for (Watched& w : watched_) {
            EXPECT_EQ(w.view->Unadvise(w.connection), S_OK);
            w.view->Release();
        }
        table_->Release();
        EXPECT_EQ(mapi::test::LiveBlockCount(), before_);
    }

    // Every view's replayed notifications equal its rows.
    void CheckReplays() {
        for (std::size_t v = 0; v < watched_.size(); ++v) {
            SCOPED_TRACE(testing::Message() << "view " << v);
            ReplayModel model;
            const auto events = watched_[v].sink->Events();
            for (std::size_t e = 0; e < events.size(); ++e) {
                ASSERT_TRUE(model.Apply(events[e])) << "event " << e << " of type " << events[e].event;
            }
            EXPECT_EQ(model.Rows(), ReadAll(watched_[v].view));
        }
    }

    ITableData* table_ = nullptr;
    std::vector<Watched> watched_;

private:
    std::int64_t before_ = 0;
    SPropValue number_{};
    SPropValue one_{};
    SRestriction positive_{};
    SRestriction inGroup_{};
    SRestriction notPositive_{};
};

TEST_F(NotificationReplayTest, ReplayedNotificationsGiveEachViewsRows) {
    for (std::uint32_t seed = 1; seed <= 5; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 random(seed);
        Changes changes(table_);
        for (int step = 0; step < 600; ++step) {
            changes.Apply(random, 0, 60);
        }
        CheckReplays();
        // Everything goes: one TABLE_RELOAD empties every client's rows.
        ULONG deleted = 0;
        ASSERT_EQ(table_->HrDeleteRows(TAD_ALL_ROWS, nullptr, &deleted), S_OK);
        CheckReplays();
    }
}

TEST_F(NotificationReplayTest, ConcurrentChangesAndReadersKeepEveryReplayExact) {
    constexpr int kWriters = 4;
    constexpr LONG kSpan = 40;
    std::atomic<bool> writing{true};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([this, w] {
            std::mt19937 random(static_cast<std::uint32_t>(100 + w));
            Changes changes(table_);
            for (int step = 0; step < 400; ++step) {
                changes.Apply(random, w * kSpan, kSpan);
            }
        });
    }
    // Readers: one walks the watched views, one sorts and restricts a view of its own.
    threads.emplace_back([this, &writing] {
        while (writing.load()) {
            for (Watched& w : watched_) {
                ULONG count = 0;
                EXPECT_EQ(w.view->GetRowCount(0, &count), S_OK);
                LPSRowSet rows = nullptr;
                EXPECT_EQ(w.view->QueryRows(5, TBL_NOADVANCE, &rows), S_OK);
                FreeProws(rows);
            }
        }
    });
    threads.emplace_back([this, &writing] {
        IMAPITable* own = nullptr;
        ASSERT_EQ(table_->HrGetView(nullptr, nullptr, 0, &own), S_OK);
        SizedSSortOrderSet<1> byName{1, 0, 0, {{kName, TABLE_SORT_ASCEND}}};
        RecordingSink sink;
        ULONG_PTR connection = 0;
        ASSERT_EQ(own->Advise(fnevTableModified, &sink, &connection), S_OK);
        while (writing.load()) {
            EXPECT_EQ(own->SortTable(byName.AsSortOrderSet(), 0), S_OK);
            EXPECT_EQ(own->Restrict(nullptr, 0), S_OK);
            BOOKMARK mark = 0;
            EXPECT_EQ(own->CreateBookmark(&mark), S_OK);
            EXPECT_EQ(own->FreeBookmark(mark), S_OK);
        }
        EXPECT_EQ(own->Unadvise(connection), S_OK);
        own->Release();
    });
    for (int w = 0; w < kWriters; ++w) {
        threads[static_cast<std::size_t>(w)].join();
    }
    writing.store(false);
    for (std::size_t t = kWriters; t < threads.size(); ++t) {
        threads[t].join();
    }
    CheckReplays();
}

}  // namespace
