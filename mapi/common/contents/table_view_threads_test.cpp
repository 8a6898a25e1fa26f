// Views used from several threads while changes arrive: QueryRows and SetColumns on threads of
// their own, changes written under the back end's mutex on the test's thread. Also run under
// ThreadSanitizer; afterwards every view shows the folder's list.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "mapi/common/contents/contents_table_test_support.h"
#include "mapi/common/contents/table_view.h"
#include "mapi/values/provider_allocation.h"
#include "platform/mapi/mapi_util.h"

namespace sorvan {
namespace {

using namespace sorvan::testing;

// The reader view runs only on the queries thread and the shaper view only on the columns thread,
// while the test's own thread changes the table beneath both. The views are compared with the
// table after both threads have ended.
TEST(TableViewThreadsTest, QueriesAndColumnChangesRunBesideArrivingChanges) {
    InstallMapiAllocators(MAPIAllocateBuffer, MAPIAllocateMore, MAPIFreeBuffer);
    FakeBackEnd* backEnd = FakeBackEnd::Create();
    TestFolder folder(backEnd);
    std::vector<std::uint32_t> uids;
    // Newest first, 200 down to 1. The counter is unsigned, so the loop ends when it reaches 0 and
    // never wraps.
    for (std::uint32_t uid = 200; uid >= 1; --uid) {
        uids.push_back(uid);
    }
    ScriptUidList(backEnd, uids);
    for (int k = 0; k < 2000; ++k) {
        // Each scripted answer writes a row into the table for every wanted uid and stops at the
        // first one refused, returning that error.
        backEnd->ScriptFetchTableRows([](const StoreEntryId&, ULONG, CMTableData* table, const UidArray* wanted,
                                         NamedPropCache*, ULONG, bool) {
            for (const std::uint32_t uid : wanted->Logical()) {
                const TestRow row(uid);
                const HRESULT result = table->HrModifyRow(const_cast<SRow*>(&row.row));
                if (FAILED(result)) {
                    return result;
                }
            }
            return S_OK;
        });
    }
    CMTableData* table = MakeContentsTable(&folder);
    ASSERT_EQ(table->LoadUids(false), S_OK);
    table->SetLocalPlacement();
    IMAPITable* reader = nullptr;
    IMAPITable* shaper = nullptr;
    ASSERT_EQ(table->HrGetView(nullptr, nullptr, 0, &reader), S_OK);
    ASSERT_EQ(table->HrGetView(nullptr, nullptr, 0, &shaper), S_OK);

    std::atomic<bool> stop{false};
    // Both threads add to this count, and it is checked once, after they are joined.
    std::atomic<int> failures{0};
    std::thread queries([&] {
        while (!stop.load()) {
            // Back to the top each round, so the five queries of 20 ask for at most 100 rows.
            if (reader->SeekRow(BOOKMARK_BEGINNING, 0, nullptr) != S_OK) {
                ++failures;
            }
            for (int k = 0; k < 5; ++k) {
                SRowSet* rows = nullptr;
                if (reader->QueryRows(20, 0, &rows) != S_OK) {
                    ++failures;
                }
                FreeProws(rows);
            }
        }
    });
    std::thread columns([&] {
        SizedSPropTagArray<1> light = {1, {PR_ENTRYID}};
        SizedSPropTagArray<2> heavy = {2, {PR_INSTANCE_KEY, PR_SUBJECT_W}};
        bool useLight = false;
        // Heavy columns go first, then the two sets alternate. A success code other than S_OK
        // passes for SetColumns, but not for GetRowCount.
        while (!stop.load()) {
            const HRESULT result = useLight ? shaper->SetColumns(light.AsTagArray(), 0)
                                            : shaper->SetColumns(heavy.AsTagArray(), 0);
            ULONG count = 0;
            if (FAILED(result) || shaper->GetRowCount(0, &count) != S_OK) {
                ++failures;
            }
            useLight = !useLight;
        }
    });
    for (std::uint32_t step = 0; step < 300; ++step) {
        // Taken anew for each step, so the other threads can get the mutex between two changes.
        const CBackEnd::ScopedLock held(backEnd);
        if (step % 3 == 2) {
            // Steps 2, 5, ... 299 delete uids 200, 199, ... 101, each once. The key must outlive
            // the call because index only points into it.
            std::vector<BYTE> key = KeyBytes(200 - step / 3);
            SPropValue index{};
            index.ulPropTag = PR_INSTANCE_KEY;
            index.Value.bin = {8, key.data()};
            ASSERT_EQ(table->HrDeleteRow(&index), S_OK);
        } else {
            // New uids from 1000 to 1298, clear of the original 1 to 200.
            const TestRow row(1000 + step);
            ASSERT_EQ(table->HrModifyRow(const_cast<SRow*>(&row.row)), S_OK);
        }
    }
    // Joining comes before the checks, so nothing is still changing when the lists are read.
    stop.store(true);
    queries.join();
    columns.join();
    EXPECT_EQ(failures.load(), 0);
    const std::vector<std::uint32_t> base = table->BaseList()->Logical();
    for (IMAPITable* view : {reader, shaper}) {
        ULONG count = 0;
        ASSERT_EQ(view->GetRowCount(0, &count), S_OK);
        EXPECT_EQ(count, base.size());
        // Compares order as well as content, which the count alone would not show.
        EXPECT_EQ(static_cast<CMAPITable*>(view)->CurrentUids(), base);
    }
    reader->Release();
    shaper->Release();
    table->Release();
    backEnd->Release();
    InstallMapiAllocators(nullptr, nullptr, nullptr);
}

}  // namespace
}  // namespace sorvan
