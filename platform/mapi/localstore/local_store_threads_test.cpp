// Instances of one message on several threads of one store, each saving its own properties:
// every thread's last values are there (the concurrency suite, run under ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/mapi/localstore/local_store.h"
#include "platform/mapi/localstore/testing/local_store_testing.h"
#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/table_sinks.h"
#include "platform/win32/testing/temp_directory.h"

namespace mapi::localstore {
namespace {

// The -1 for a failed read lies outside the values 0 to 24 that the first test stores, so a
// missing property fails the comparison. MAPIFreeBuffer accepts the null that stays in value when
// nothing was allocated.
LONG ReadLong(IMAPIProp* object, ULONG tag) {
    LPSPropValue value = nullptr;
    const LONG v = SUCCEEDED(HrGetOneProp(object, tag, &value)) ? value->Value.l : -1;
    MAPIFreeBuffer(value);
    return v;
}

TEST(LocalStoreThreadsTest, InstancesOnThreadsKeepEveryProperty) {
    win32::test::TemporaryDirectory directory;
    LPMDB store = nullptr;
    ASSERT_EQ(OpenLocalStore(directory / "threads.db", {}, &store), S_OK);
    LPMAPIFOLDER folder = nullptr;
    ASSERT_EQ(test::OpenSubtree(store, &folder), S_OK);
    ULONG type = 0;
    LPMESSAGE made = nullptr;
    std::vector<BYTE> id;
    ASSERT_EQ(test::NewSavedMessage(folder, &made, &id), S_OK);
    constexpr ULONG kThreads = 4;
    constexpr int kSaves = 25;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (ULONG t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run; the other
        // locals are captured by reference and stay alive until the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSaves; ++i) {
                // A local of its own: writing the outer type from several threads would be a data
                // race.
                ULONG objectType = 0;
                LPMESSAGE message = nullptr;
                if (FAILED(store->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()),
                                            nullptr, MAPI_MODIFY, &objectType, reinterpret_cast<LPUNKNOWN*>(&message)))) {
                    ++failures;
                    continue;
                }
                SPropValue value{};
                // Each thread owns one property id, 0x6830 to 0x6833, and the main thread uses
                // 0x6840, so the instances overlap in time but no two threads write the same
                // property.
                value.ulPropTag = PROP_TAG(PT_LONG, 0x6830 + t);
                value.Value.l = i;
                if (FAILED(HrSetOneProp(message, &value)) || FAILED(message->SaveChanges(0))) {
                    ++failures;
                }
                message->Release();
            }
        });
    }
    // The first instance changes its own property meanwhile, and reads on.
    for (int i = 0; i < kSaves; ++i) {
        SPropValue value{};
        value.ulPropTag = PROP_TAG(PT_LONG, 0x6840);
        value.Value.l = i;
        // EXPECT rather than ASSERT while the threads run: ASSERT returns from the test at once,
        // and destroying a std::thread that is still joinable terminates the process.
        EXPECT_EQ(HrSetOneProp(made, &value), S_OK);
        EXPECT_EQ(made->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
        EXPECT_EQ(ReadLong(made, PROP_TAG(PT_LONG, 0x6840)), i);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    LPMESSAGE message = nullptr;
    // A fresh instance is opened for the check because made holds property values in memory and
    // need not show what the other instances saved.
    ASSERT_EQ(store->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()), nullptr, 0, &type,
                               reinterpret_cast<LPUNKNOWN*>(&message)),
              S_OK);
    for (ULONG t = 0; t < kThreads; ++t) {
        // The last round stores 24 (kSaves - 1). A smaller number would mean an older save won,
        // and -1 that the property is missing or unreadable.
        EXPECT_EQ(ReadLong(message, PROP_TAG(PT_LONG, 0x6830 + t)), kSaves - 1);
    }
    EXPECT_EQ(ReadLong(message, PROP_TAG(PT_LONG, 0x6840)), kSaves - 1);
    message->Release();
    made->Release();
    folder->Release();
    store->Release();
}

// Writers on threads save, change and delete messages of one folder while a live sorted view of it,
// restricted on the bodies (which its rows leave in the file), is watched: its notifications,
// replayed in order onto a copy of its rows, equal its rows.
TEST(LocalStoreThreadsTest, AViewsNotificationsReplayedEqualItsRowsWithConcurrentWriters) {
    win32::test::TemporaryDirectory directory;
    LPMDB store = nullptr;
    ASSERT_EQ(OpenLocalStore(directory / "view.db", {}, &store), S_OK);
    LPMAPIFOLDER folder = nullptr;
    ASSERT_EQ(test::OpenSubtree(store, &folder), S_OK);
    LPMAPITABLE view = nullptr;
    ASSERT_EQ(folder->GetContentsTable(0, &view), S_OK);
    SizedSPropTagArray<2> columns{2, {PR_INSTANCE_KEY, PR_IMPORTANCE}};
    ASSERT_EQ(view->SetColumns(columns.AsTagArray(), 0), S_OK);
    SizedSSortOrderSet<1> order{1, 0, 0, {{PR_IMPORTANCE, TABLE_SORT_ASCEND}}};
    ASSERT_EQ(view->SortTable(order.AsSortOrderSet(), 0), S_OK);
    SPropValue word = test::WideValue(PR_BODY_W, u"body");
    SRestriction body = test::ContentOf(PR_BODY_W, &word, FL_SUBSTRING);
    ASSERT_EQ(view->Restrict(&body, 0), S_OK);
    mapi::test::RecordingSink sink;
    ULONG_PTR connection = 0;
    // Advising before any message exists lets the replay begin from an empty model: a row added
    // earlier would have no event.
    ASSERT_EQ(view->Advise(fnevTableModified, &sink, &connection), S_OK);
    constexpr int kThreads = 3;
    constexpr int kRounds = 12;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                LPMESSAGE message = nullptr;
                if (FAILED(folder->CreateMessage(nullptr, 0, &message))) {
                    ++failures;
                    continue;
                }
                SPropValue value{};
                value.ulPropTag = PR_IMPORTANCE;
                // Threads write 0 to 11, 100 to 111 and 200 to 211, so no two rows tie on the sort
                // key and the sorted order is fully determined.
                value.Value.l = t * 100 + i;
                SPropValue text{};
                text.ulPropTag = PR_BODY_W;
                text.Value.lpszW = const_cast<LPWSTR>(u"a body");
                if (FAILED(HrSetOneProp(message, &value)) || FAILED(HrSetOneProp(message, &text)) ||
                    FAILED(message->SaveChanges(KEEP_OPEN_READWRITE))) {
                    ++failures;
                }
                if (i % 3 == 1) {
                    // Rounds 1, 4, 7 and 10 move their row: thread 0's round 4 goes from 4 to 46,
                    // past that thread's unmoved rows. The new values, 40 to 49 above the thread's
                    // base, still collide with no other.
                    value.Value.l = t * 100 + 50 - i;
                    if (FAILED(HrSetOneProp(message, &value)) || FAILED(message->SaveChanges(KEEP_OPEN_READWRITE))) {
                        ++failures;
                    }
                }
                if (i % 4 == 2) {
                    // Rounds 2, 6 and 10 delete the message while this instance of it is still
                    // open; round 10 has changed it first. id must outlive the DeleteMessages
                    // call, since bin only points into it.
                    std::vector<BYTE> id = test::EntryIdOf(message);
                    SBinary bin{static_cast<ULONG>(id.size()), id.data()};
                    ENTRYLIST list{1, &bin};
                    if (FAILED(folder->DeleteMessages(&list, 0, nullptr, 0))) {
                        ++failures;
                    }
                }
                message->Release();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    mapi::test::ReplayModel model;
    for (const auto& event : sink.Events()) {
        ASSERT_TRUE(model.Apply(event));
    }
    EXPECT_EQ(model.Rows(), mapi::test::ReadAll(view));
    ULONG count = 0;
    ASSERT_EQ(view->GetRowCount(0, &count), S_OK);
    // Of 12 rounds a thread deletes 12 / 4 = 3, which leaves 9 messages; three threads leave 27.
    EXPECT_EQ(count, static_cast<ULONG>(kThreads * (kRounds - kRounds / 4)));
    // sink lives on this stack, so the connection has to end before the test returns.
    EXPECT_EQ(view->Unadvise(connection), S_OK);
    view->Release();
    folder->Release();
    store->Release();
}

}  // namespace
}  // namespace mapi::localstore
