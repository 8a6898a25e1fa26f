// The table engine against SQLite: random tables (scalar, string and multi-valued columns,
// missing values, duplicates, non-ASCII text), random restrictions and sort orders. A view's rows
// after Restrict and SortTable must be exactly what SELECT ... WHERE ... ORDER BY gives, with the
// table-data position as the last key, and FindRow in both directions must land on the first
// match of its direction. Leaves are written so that SQL's NULL logic stays two-valued.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/table/table_data.h"
#include "platform/mapi/testing/table_oracle.h"
#include "platform/mapi/testing/table_sinks.h"

namespace mapi::test::oracle {
namespace {

TEST(TableSqliteTest, RestrictSortAndFindRowAgreeWithSqlOnRandomTables) {
    const std::int64_t before = mapi::test::LiveBlockCount();
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        Generator g(seed);
        ITableData* table = nullptr;
        ASSERT_EQ(CreateTable(nullptr, MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer, nullptr,
                              TBLTYPE_DYNAMIC, PR_ROWID, nullptr, &table),
                  S_OK);
        // Table-data order: appends, insertions at random places and replacements in place.
        std::vector<Model> rows;
        const int count = 1 + g.Below(120);
        for (LONG id = 0; id < count; ++id) {
            Model m = g.Row(id);
            RowValues values = ToRow(m);
            SRow row = values.AsRow();
            if (!rows.empty() && g.Chance(30)) {
                const auto at = static_cast<std::size_t>(g.Below(static_cast<int>(rows.size()) + 1));
                ASSERT_EQ(table->HrInsertRow(static_cast<ULONG>(at), &row), S_OK);
                rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(at), m);
            } else {
                ASSERT_EQ(table->HrModifyRow(&row), S_OK);
                rows.push_back(m);
            }
            if (g.Chance(15)) {
                const auto k = static_cast<std::size_t>(g.Below(static_cast<int>(rows.size())));
                Model replacement = g.Row(rows[k].id);
                RowValues again = ToRow(replacement);
                SRow r = again.AsRow();
                ASSERT_EQ(table->HrModifyRow(&r), S_OK);
                rows[k] = replacement;
            }
        }
        Database db;
        for (std::size_t pos = 0; pos < rows.size(); ++pos) {
            db.Insert(rows[pos], static_cast<int>(pos));
        }

        IMAPITable* view = nullptr;
        ASSERT_EQ(table->HrGetView(nullptr, nullptr, 0, &view), S_OK);
        SizedSPropTagArray<1> idColumn{1, {PR_ROWID}};
        ASSERT_EQ(view->SetColumns(idColumn.AsTagArray(), 0), S_OK);
        ASSERT_EQ(mapi::test::ReadFirstLongs(view), db.Ids("SELECT rid FROM t ORDER BY pos", {}));

        for (int trial = 0; trial < 25; ++trial) {
            SCOPED_TRACE(testing::Message() << "trial " << trial);
            void* parent = nullptr;
            ASSERT_EQ(MAPIAllocateBuffer(sizeof(SRestriction) * 2, &parent), S_OK);
            std::memset(parent, 0, sizeof(SRestriction) * 2);
            auto* restriction = static_cast<SRestriction*>(parent);
            RestrictionWriter writer(g, parent);
            std::string where;
            std::vector<Param> params;
            writer.Write(&restriction[0], 0, &where, &params);

            SizedSSortOrderSet<3> order{};
            order.cSorts = static_cast<ULONG>(g.Below(4));
            std::string orderBy;
            for (ULONG k = 0; k < order.cSorts; ++k) {
                const Column& column = kColumns[g.Below(9)];
                const bool descend = g.Chance(50);
                order.aSort[k] = {column.tag, descend ? TABLE_SORT_DESCEND : TABLE_SORT_ASCEND};
                orderBy += std::string(column.sql) + (descend ? " DESC, " : " ASC, ");
            }
            ASSERT_EQ(view->SortTable(order.AsSortOrderSet(), 0), S_OK);
            ASSERT_EQ(view->Restrict(&restriction[0], 0), S_OK);
            const std::string select = "SELECT rid FROM t WHERE " + where + " ORDER BY " + orderBy + "pos";
            const std::vector<LONG> expected = db.Ids(select, params);
            ASSERT_EQ(mapi::test::ReadFirstLongs(view), expected) << select;

            // FindRow with a second restriction, from each end.
            std::string where2;
            std::vector<Param> params2;
            writer.Write(&restriction[1], 1, &where2, &params2);
            std::vector<Param> both = params;
            both.insert(both.end(), params2.begin(), params2.end());
            const std::vector<LONG> found = db.Ids(
                "SELECT rid FROM t WHERE " + where + " AND " + where2 + " ORDER BY " + orderBy + "pos", both);
            const HRESULT forward = view->FindRow(&restriction[1], BOOKMARK_BEGINNING, 0);
            if (found.empty()) {
                EXPECT_EQ(forward, MAPI_E_NOT_FOUND) << where2;
            } else {
                ASSERT_EQ(forward, S_OK) << where2 << " " << Describe(params2) << " first " << found.front();
                EXPECT_EQ(CurrentId(view), found.front()) << where2;
            }
            const HRESULT backward = view->FindRow(&restriction[1], BOOKMARK_END, DIR_BACKWARD);
            if (found.empty()) {
                EXPECT_EQ(backward, MAPI_E_NOT_FOUND) << where2;
            } else {
                ASSERT_EQ(backward, S_OK) << where2;
                EXPECT_EQ(CurrentId(view), found.back()) << where2;
            }
            MAPIFreeBuffer(parent);
        }
        view->Release();
        table->Release();
    }
    EXPECT_EQ(mapi::test::LiveBlockCount(), before);
}

}  // namespace
}  // namespace mapi::test::oracle
