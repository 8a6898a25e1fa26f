// The fault decorators over the in-memory store: the n-th call of a named method fails with the
// planned result and never reaches the store, the objects handed out are decorated too, and a
// decorated sink drops or doubles the planned notification.
#include "mapi/offline/sync/testing/faulty_objects.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_util.h"
#include "platform/mapi/prop_tags.h"
#include "platform/mapi/testing/memory_objects.h"

namespace sorvan::testing {
namespace {

// Keeps the count argument of each notification that gets through. The test gives every
// notification a different count, so the vector shows which one was dropped or repeated.
class RecordingSink final : public mapi::ComObject<IMAPIAdviseSink, IID_IMAPIAdviseSink> {
public:
    ULONG OnNotify(ULONG count, LPNOTIFICATION) override {
        seen.push_back(count);
        return 0;
    }
    std::vector<ULONG> seen;
};

// The tests act on store_, which wraps inner_ and follows plan_. The setup reads the root's entry
// ID from inner_ directly, so it uses up none of the calls the plan counts.
class FaultyObjectsTest : public ::testing::Test {
protected:
    FaultyObjectsTest() : inner_(mapi::test::MemoryStore::Create()), plan_(std::make_shared<FaultPlan>()) {
        store_ = DecorateStore(inner_, plan_);
        LPSPropValue id = nullptr;
        EXPECT_EQ(HrGetOneProp(inner_->Root(), PR_ENTRYID, &id), S_OK);
        // Copied into the vector because the property's memory is freed on the next line.
        rootId_.assign(id->Value.bin.lpb, id->Value.bin.lpb + id->Value.bin.cb);
        MAPIFreeBuffer(id);
    }
    ~FaultyObjectsTest() override {
        // The decorator is released first, while the store it wraps is still referenced here.
        store_->Release();
        inner_->Release();
    }
    // Goes through the decorated store, so each use counts as one IMsgStore::OpenEntry call in the
    // plan.
    HRESULT OpenRoot(LPMAPIFOLDER* folder) {
        ULONG type = 0;
        return store_->OpenEntry(static_cast<ULONG>(rootId_.size()),
                                 reinterpret_cast<LPENTRYID>(rootId_.data()), nullptr, MAPI_MODIFY, &type,
                                 reinterpret_cast<LPUNKNOWN*>(folder));
    }

    mapi::test::MemoryStore* inner_;
    FaultPlanPtr plan_;
    LPMDB store_ = nullptr;
    std::vector<BYTE> rootId_;
};

TEST_F(FaultyObjectsTest, TheNthCallOfANamedMethodFails) {
    struct Case {
        const char* method;
        int nth;
        HRESULT hr;
    };
    const Case cases[] = {
        {"IMsgStore::OpenEntry", 1, MAPI_E_NETWORK_ERROR},
        {"IMAPIFolder::GetContentsTable", 2, MAPI_E_CALL_FAILED},
        {"IMessage::SaveChanges", 2, MAPI_E_DISK_ERROR},
        {"IMAPITable::GetRowCount", 1, MAPI_E_TIMEOUT},
    };
    for (const Case& c : cases) {
        plan_->FailCall(c.method, c.nth, c.hr);
    }
    LPMAPIFOLDER root = nullptr;
    EXPECT_EQ(OpenRoot(&root), MAPI_E_NETWORK_ERROR);
    ASSERT_EQ(OpenRoot(&root), S_OK);
    ASSERT_NE(dynamic_cast<FaultyFolder*>(root), nullptr);  // what the store opened is decorated

    // Calls are counted per method across all objects: each message is saved only once, yet the
    // second message's save is the one that fails.
    std::vector<HRESULT> saves;
    for (int i = 0; i < 3; ++i) {
        LPMESSAGE message = nullptr;
        ASSERT_EQ(root->CreateMessage(nullptr, 0, &message), S_OK);
        saves.push_back(message->SaveChanges(0));
        message->Release();
    }
    EXPECT_EQ(saves, (std::vector<HRESULT>{S_OK, MAPI_E_DISK_ERROR, S_OK}));

    // Round 0 opens a table whose row count times out, round 1 gets no table and so asks for no
    // count, and round 2 succeeds in both. That makes two GetRowCount calls in three rounds.
    std::vector<HRESULT> tables;
    for (int i = 0; i < 3; ++i) {
        LPMAPITABLE table = nullptr;
        tables.push_back(root->GetContentsTable(0, &table));
        if (table != nullptr) {
            ULONG count = 0;
            const HRESULT counted = table->GetRowCount(0, &count);
            EXPECT_EQ(counted, i == 0 ? MAPI_E_TIMEOUT : S_OK);
            table->Release();
        }
    }
    EXPECT_EQ(tables, (std::vector<HRESULT>{S_OK, MAPI_E_CALL_FAILED, S_OK}));
    // A call that failed by plan is counted too: the three saves include the one with the disk
    // error.
    EXPECT_EQ(plan_->Calls("IMessage::SaveChanges"), 3);
    EXPECT_EQ(plan_->Calls("IMAPITable::GetRowCount"), 2);
    EXPECT_EQ(plan_->Calls("IMAPIFolder::CreateMessage"), 3);
    root->Release();
}

TEST_F(FaultyObjectsTest, NotificationsDroppedOrDoubled) {
    plan_->FaultNotification(2, FaultPlan::NotificationFault::kDrop);
    plan_->FaultNotification(3, FaultPlan::NotificationFault::kDuplicate);
    auto* sink = new RecordingSink;
    LPMAPIADVISESINK decorated = DecorateSink(sink, plan_);
    for (ULONG n = 1; n <= 4; ++n) {
        (void)decorated->OnNotify(n, nullptr);
    }
    // Notification 2 is missing and 3 appears twice, while 1 and 4 pass unchanged.
    EXPECT_EQ(sink->seen, (std::vector<ULONG>{1, 3, 3, 4}));
    decorated->Release();
    sink->Release();
}

}  // namespace
}  // namespace sorvan::testing
