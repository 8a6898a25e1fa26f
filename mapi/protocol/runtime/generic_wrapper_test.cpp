/*
 * Checks the reference count and the access lock of the wrapper base without any stored object
 * behind it. Instead of being watched directly, the end of a wrapper is reported by a small
 * subclass to a counter that outlives it, so a test can look at the result after the wrapper is
 * gone. The lock tests run through the lock kinds from a free, read or written state and then let
 * threads wait for each other. The last test races new references against a release.
 */
#include "mapi/protocol/runtime/generic_wrapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/base/testing/eventually.h"

namespace sorvan {
namespace {

class CountedWrapper final : public GenericWrapper {
public:
    explicit CountedWrapper(std::atomic<int>* destroyed) : destroyed_(destroyed) {}

protected:
    // Runs when the last reference goes. It adds 1 if new references are refused and the count is
    // below zero, and 100 otherwise, so a total of exactly 1 proves both a single destruction and
    // the refusal. Counting comes before the delete, as the members are gone after it.
    void Destroy() override {
        // Dying: nobody may take a reference any more.
        refusedWhileDying_ = !TryAddRef() && ReferenceCount() < 0;
        destroyed_->fetch_add(refusedWhileDying_ ? 1 : 100);
        delete this;
    }

private:
    // Borrowed from the test, whose counter must outlive the wrapper.
    std::atomic<int>* destroyed_;
    bool refusedWhileDying_ = false;
};

TEST(GenericWrapperTest, TheLastReleaseDestroysOnceAndRefusesNewReferences) {
    std::atomic<int> destroyed{0};
    auto* wrapper = new CountedWrapper(&destroyed);
    EXPECT_EQ(wrapper->ReferenceCount(), 1);
    // The count goes from 1 to 2 here and to 3 with AddRef, and the three releases take it back to
    // 0.
    EXPECT_TRUE(wrapper->TryAddRef());
    EXPECT_EQ(wrapper->AddRef(), 3u);
    EXPECT_EQ(wrapper->Release(), 2u);
    EXPECT_EQ(wrapper->Release(), 1u);
    EXPECT_EQ(wrapper->Release(), 0u);
    EXPECT_EQ(destroyed, 1);
}

TEST(GenericWrapperTest, AccessLockKinds) {
    std::atomic<int> destroyed{0};
    auto* wrapper = new CountedWrapper(&destroyed);
    enum State { kFree, kRead, kWritten };
    struct Case {
        State state;
        WrapperLockKind kind;
        bool held;
    };
    // The waiting kinds appear only where they need not wait.
    const Case cases[] = {
        {kFree, WrapperLockKind::kShared, true},           {kFree, WrapperLockKind::kTryShared, true},
        {kFree, WrapperLockKind::kExclusive, true},        {kFree, WrapperLockKind::kTryExclusive, true},
        {kRead, WrapperLockKind::kShared, true},           {kRead, WrapperLockKind::kTryShared, true},
        {kRead, WrapperLockKind::kTryExclusive, false},    {kWritten, WrapperLockKind::kTryShared, false},
        {kWritten, WrapperLockKind::kTryExclusive, false}, {kFree, WrapperLockKind::kNone, false},
    };
    for (const Case& c : cases) {
        // Kind and state in one number, the state as the last digit.
        SCOPED_TRACE(static_cast<int>(c.kind) * 10 + c.state);
        if (c.state == kRead) {
            ASSERT_TRUE(wrapper->LockAccess(WrapperLockKind::kShared));
        } else if (c.state == kWritten) {
            ASSERT_TRUE(wrapper->LockAccess(WrapperLockKind::kExclusive));
        }
        // This reference is for the WrapperRef below, which takes it over and gives it back even
        // when the lock was refused.
        wrapper->AddRef();
        {
            WrapperLock lock(WrapperRef(wrapper), c.kind);
            EXPECT_EQ(lock.Held() != WrapperLockKind::kNone, c.held);
            EXPECT_EQ(wrapper->ReferenceCount(), 2);
            // The lock passes to the new holder and the old one must report none, or both would
            // unlock it at the end of the scope.
            WrapperLock moved(std::move(lock));
            EXPECT_EQ(lock.Held(), WrapperLockKind::kNone);
            EXPECT_EQ(moved.Held() != WrapperLockKind::kNone, c.held);
        }
        EXPECT_EQ(wrapper->ReferenceCount(), 1) << "the holder gave its reference back";
        if (c.state == kRead) {
            wrapper->UnlockShared();
        } else if (c.state == kWritten) {
            wrapper->UnlockExclusive();
        }
        // With the state's own lock given back as well, a count left over would mean that the
        // holder had not released its share.
        EXPECT_EQ(wrapper->AccessReaders(), 0);
        EXPECT_FALSE(wrapper->AccessWriteHeld());
    }
    wrapper->Release();
    EXPECT_EQ(destroyed, 1);
}

TEST(GenericWrapperTest, WaitersAreSeenAndWokenByTheRelease) {
    std::atomic<int> destroyed{0};
    auto* wrapper = new CountedWrapper(&destroyed);
    ASSERT_TRUE(wrapper->LockAccess(WrapperLockKind::kExclusive));
    EXPECT_FALSE(wrapper->HasLockWaiters());
    std::atomic<int> readers{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&] {
            EXPECT_TRUE(wrapper->LockAccess(WrapperLockKind::kShared));
            readers.fetch_add(1);
        });
    }
    // Until a waiter is seen, a reader count of 0 could just mean that the threads had not
    // started.
    ASSERT_TRUE(testing::Eventually([&] { return wrapper->HasLockWaiters(); }));
    EXPECT_EQ(readers, 0) << "readers wait while a writer holds the lock";
    wrapper->UnlockExclusive();
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Both threads have ended but their shared locks are still held: the lock does not belong to a
    // thread, and this one releases them below.
    EXPECT_EQ(wrapper->AccessReaders(), 2);
    std::thread writer([&] { EXPECT_TRUE(wrapper->LockAccess(WrapperLockKind::kExclusive)); });
    ASSERT_TRUE(testing::Eventually([&] { return wrapper->HasLockWaiters(); }));
    wrapper->UnlockShared();
    EXPECT_FALSE(wrapper->AccessWriteHeld()) << "one reader still holds it";
    wrapper->UnlockShared();
    writer.join();
    EXPECT_TRUE(wrapper->AccessWriteHeld());
    wrapper->UnlockExclusive();
    wrapper->Release();
}

// Many threads take and drop references while the owner drops the first one: the wrapper is
// destroyed exactly once, and only after every reference taken went.
TEST(GenericWrapperTest, RacingReferencesAndTheLastRelease) {
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> destroyed{0};
        auto* wrapper = new CountedWrapper(&destroyed);
        // Dropped after the takers are joined; the release that races with them gives up the other
        // reference.
        wrapper->AddRef();  // the takers' guarantee that it lives until they start
        std::vector<std::thread> takers;
        for (int t = 0; t < 3; ++t) {
            takers.emplace_back([&] {
                for (int i = 0; i < 50; ++i) {
                    if (wrapper->TryAddRef()) {
                        wrapper->Release();
                    }
                }
            });
        }
        wrapper->Release();
        for (std::thread& taker : takers) {
            taker.join();
        }
        EXPECT_EQ(destroyed, 0);
        wrapper->Release();
        EXPECT_EQ(destroyed, 1);
    }
}

}  // namespace
}  // namespace sorvan
