// The server store's threads: the notification processor (start, stop entries, logoff, events
// published on the IPC key reaching the stores of one mailbox only) and the folder watcher's
// reference counting, with a thread playing the watcher. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "lib/base/jobs/cron.h"
#include "mapi/msgstore/ms_store.h"
#include "mapi/msgstore/server_message.h"
#include "mapi/msgstore/testing/last_release.h"
#include "mapi/msgstore/testing/store_suite.h"

namespace sorvan {
namespace {

using testing::AsEntryId;
using testing::kInbox;
using testing::StoreObject;

class StoreThreadsTest : public testing::StoreSuite {
protected:
    bool Destroyed() const { return support_->Called("StoreLogoffTransports"); }
};

// A watcher that runs `body` and then waits for its stop event.
class PlayedWatcher final : public StoreWatcher {
public:
    PlayedWatcher(std::function<void()> body, std::promise<void>* gone)
        : body_(std::move(body)), gone_(gone) {}
    ~PlayedWatcher() override { gone_->set_value(); }

    unsigned Run() override {
        body_();
        std::unique_lock lock(mutex_);
        (void)stopped_.wait_for(lock, std::chrono::seconds(30), [this] { return stop_; });
        return stop_ ? 0 : 1;
    }
    void RequestStop() override {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        stopped_.notify_all();
    }

private:
    std::function<void()> body_;
    std::promise<void>* gone_;
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
};

NOTIFICATION ExtendedEvent(ULONG event) {
    NOTIFICATION notification{};
    notification.ulEventType = fnevExtended;
    notification.info.ext.ulEvent = event;
    return notification;
}

TEST_F(StoreThreadsTest, TheProcessorRunsFromConstructionUntilLogoffAndIsJoinedOnce) {
    CMsgStore* store = MakeStore();
    EXPECT_TRUE(store->ProcessorRunning());
    ULONG flags = 0x5;
    ASSERT_EQ(store->StoreLogoff(&flags), S_OK);
    EXPECT_EQ(flags, 0x10000u);
    EXPECT_TRUE(store->LoggedOff());
    EXPECT_FALSE(store->ProcessorRunning());
    EXPECT_EQ(fake_->CallCount(BackEndOp::kLogout), 1u);
    // A second logoff, then the destruction, find the processor joined already.
    flags = 0;
    ASSERT_EQ(store->StoreLogoff(&flags), S_OK);
    Forget(store);
    EXPECT_EQ(store->Release(), 0u);
    EXPECT_TRUE(Destroyed());
    const std::vector<mapi::host::SupportCall> calls = support_->Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[calls.size() - 1].method, "StoreLogoffTransports");
    EXPECT_EQ(calls[calls.size() - 1].detail, "00000000");  // the flags of the last logoff
}

// Events on the IPC key reach both sides of the mailbox, in this process, and not a store of
// another mailbox whose server numbers its events alike.
TEST_F(StoreThreadsTest, EventsOnTheIpcKeyReachTheStoresOfTheirMailboxOnly) {
    CMsgStore* store = MakeStore(false, u"mail.example.com", u"alice");
    CMsgStore* spooler = MakeStore(true, u"MAIL.example.com", u"alice");
    CMsgStore* other = MakeStore(false, u"mail.example.com", u"bob");
    for (CMsgStore* s : {store, spooler, other}) {
        ASSERT_EQ(s->SetupIPCNotification(), S_OK);
    }
    NOTIFICATION event = ExtendedEvent(kEventConnectionRestored);
    ASSERT_EQ(spooler->PublishOnIpcKey(1, &event), S_OK);
    EXPECT_TRUE(WaitFor(
        [&] { return store->ProcessedNotifications() == 1 && spooler->ProcessedNotifications() == 1; }));
    ASSERT_TRUE(host_.Notifications().Drain(10000));
    EXPECT_EQ(other->ProcessedNotifications(), 0u);
    EXPECT_EQ(other->QueuedNotifications(), 0u);

    NOTIFICATION mail{};
    mail.ulEventType = fnevNewMail;
    EXPECT_EQ(spooler->NotifyNewMail(&mail), S_OK);
    const std::vector<mapi::host::SupportCall> calls = support_->Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().method, "Notify");
    EXPECT_EQ(calls.back().detail.size(), 2 * kIpcKeySize);
    // ... and the processors of both sides receive it.
    EXPECT_TRUE(WaitFor(
        [&] { return store->ProcessedNotifications() == 2 && spooler->ProcessedNotifications() == 2; }));
    ASSERT_TRUE(host_.Notifications().Drain(10000));
    EXPECT_EQ(other->ProcessedNotifications(), 0u);
}

// The processor's pause after an entry alone in its queue is for bursts: a new message, whose
// delivery comes as two entries, or a few of them one after another, are dispatched at once; a
// long run of entries pauses once the queue is empty, and a logoff ends that pause. The pause is
// set to a minute, so that a wrongly taken one shows as a wait that runs out.
TEST_F(StoreThreadsTest, TheProcessorPausesInBurstsOnly) {
    struct PauseGuard {
        PauseGuard() { CMsgStore::SetLonePause(std::chrono::minutes(1)); }
        ~PauseGuard() { CMsgStore::SetLonePause(std::chrono::milliseconds(1500)); }
    } pause;
    CMsgStore* store = MakeStore();
    NOTIFICATION event = ExtendedEvent(kEventConnectionRestored);
    for (std::uint64_t k = 1; k <= 20; ++k) {
        ASSERT_EQ(CMsgStore::QueueNotifications(store, 1, &event), 0);
        ASSERT_TRUE(WaitFor([&] { return store->ProcessedNotifications() == k; })) << "entry " << k;
    }
    EXPECT_EQ(store->PausesTaken(), 0u);

    // A burst: the 64th entry in a row, alone when it is taken, is followed by the pause.
    for (int k = 0; k < 44; ++k) {
        ASSERT_EQ(CMsgStore::QueueNotifications(store, 1, &event), 0);
    }
    ASSERT_TRUE(WaitFor([&] { return store->ProcessedNotifications() == 64; }));
    ASSERT_TRUE(WaitFor([&] { return store->PausesTaken() == 1; }));
    ASSERT_EQ(CMsgStore::QueueNotifications(store, 1, &event), 0);
    ULONG flags = 0;
    ASSERT_EQ(store->StoreLogoff(&flags), S_OK);
    EXPECT_FALSE(store->ProcessorRunning());
    EXPECT_EQ(store->ProcessedNotifications(), 64u);
}

TEST_F(StoreThreadsTest, AStopEntryEndsTheProcessor) {
    CMsgStore* store = MakeStore();
    EXPECT_EQ(CMsgStore::QueueNotifications(store, 0, nullptr), 0);
    // The processor takes one of the two stop entries and ends; what comes later stays queued.
    EXPECT_TRUE(WaitFor([&] { return store->QueuedNotifications() == 1; }));
    NOTIFICATION event = ExtendedEvent(kEventConnectionRestored);
    EXPECT_EQ(CMsgStore::QueueNotifications(store, 1, &event), 0);
    EXPECT_EQ(store->QueuedNotifications(), 2u);
    EXPECT_EQ(store->ProcessedNotifications(), 0u);
    // Notifications that cannot be read are refused, nothing queued.
    EXPECT_EQ(CMsgStore::QueueNotifications(store, 1, nullptr), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(CMsgStore::QueueNotifications(store, 0x80000000u, &event), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(store->QueuedNotifications(), 2u);
}

// The watcher holds the store without counting it; its AddRef and Release count like any other
// thread's, and a last Release there hands the destruction to the main cron, which joins it.
TEST_F(StoreThreadsTest, ALastReleaseOnTheWatcherThreadHandsTheStoreToTheCron) {
    Cron cron;
    ASSERT_EQ(cron.Start(1), 0);
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    std::promise<void> gone;
    std::future<void> watcherGone = gone.get_future();
    CMsgStore* store = nullptr;
    std::atomic<ULONG> afterAddRef{0};
    std::atomic<ULONG> afterFirstRelease{0};
    auto watcher = std::make_unique<PlayedWatcher>(
        [&, started] {
            started.wait();
            afterAddRef = store->AddRef();
            afterFirstRelease = store->Release();
            (void)store->Release();  // the creator's reference, handed to this thread
        },
        &gone);
    store = MakeStore(false, u"mail.example.com", u"alice", 0x3F, std::move(watcher));
    Forget(store);
    ASSERT_EQ(store->StartWatcher(), S_OK);
    go.set_value();
    ASSERT_EQ(watcherGone.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(afterAddRef.load(), 2u);
    EXPECT_EQ(afterFirstRelease.load(), 1u);
    EXPECT_TRUE(WaitFor([&] { return Destroyed(); }));
    cron.Stop();
}

// The open-message cache holds the last message, which holds the store: the store's last
// client letting go empties the cache, and the store dies.
TEST_F(StoreThreadsTest, TheCachedMessageDoesNotKeepTheStoreAlive) {
    CMsgStore* store = MakeStore();
    Forget(store);
    ScriptOpens(1);
    StoreEntryId id = StoreObject(5, 40, kInbox);
    ULONG type = 0;
    LPUNKNOWN message = nullptr;
    ASSERT_EQ(store->OpenEntry(36, AsEntryId(id), nullptr, 0, &type, &message), S_OK);
    EXPECT_EQ(message->Release(), 1u);  // the cache's
    EXPECT_FALSE(store->MessageCache().IsEmpty());
    EXPECT_EQ(store->Release(), 0u);  // the store went with the message
    EXPECT_TRUE(Destroyed());
}

// A store two threads hold ends with whichever release is last: the first release must not look
// at the store (its kept message) once its count has dropped, as the other thread, ordered after
// it by the count alone, may end the store at once.
TEST_F(StoreThreadsTest, AStoreHeldByTwoThreadsEndsWithTheLastRelease) {
    CMsgStore* store = MakeStore();
    Forget(store);
    store->AddRef();
    auto last = testing::ReleaseLastOnAnotherThread(store);
    EXPECT_EQ(store->Release(), 1u);
    EXPECT_EQ(last.get(), 0u);
    EXPECT_TRUE(Destroyed());
}

}  // namespace
}  // namespace sorvan
