/*
 * Checks that a notification hub copies MAPI notifications and hands them to the advise sinks
 * whose key and event mask match. A test subscribes stack-held sinks, calls Notify, waits in Drain
 * and then compares what arrived, because callbacks may run on another thread than the caller's.
 * Mutexes guard the recorded events, which callbacks write and the test thread reads. The later
 * tests re-enter or hold up a callback to pin down when Unsubscribe may return, and pass input
 * that Notify has to refuse.
 */
#include "platform/mapi/host/notification_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/mapi/mapi_allocation.h"
#include "platform/mapi/mapi_errors.h"

namespace mapi::host {
namespace {

constexpr DWORD kWait = 10000;

// A sink that records what reaches it and runs a hook inside OnNotify.
class RecordingSink final : public IMAPIAdviseSink {
public:
    [[nodiscard]] HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    // The count starts at zero, so it equals the references the hub holds; zero after an
    // unsubscribe means the hub has let go of the sink.
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override { return --refs_; }  // lives on the test's stack
    ULONG OnNotify(ULONG count, LPNOTIFICATION notifications) override {
        {
            std::lock_guard lock(mutex_);
            // ENTRYID has four flag bytes before ab, so ab[0] is the fifth byte of the identifier,
            // where NewMail writes its marker. Other events are recorded with 0, because newmail
            // is not their member of the union.
            for (ULONG i = 0; i < count; ++i) {
                // The copy carries its own entry identifier bytes.
                const BYTE first = notifications[i].ulEventType == fnevNewMail &&
                                           notifications[i].info.newmail.cbEntryID > 0
                                       ? notifications[i].info.newmail.lpEntryID->ab[0]
                                       : 0;
                seen_.push_back({notifications[i].ulEventType, first});
            }
            // Counts callbacks, not notifications: one call carrying two events adds 1 here and
            // two entries to seen_.
            ++calls_;
        }
        // Runs with the lock released, so a hook that blocks does not also block Seen() or
        // Calls().
        if (hook_) {
            hook_();
        }
        return 0;
    }

    std::vector<std::pair<ULONG, BYTE>> Seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    int Calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::function<void()> hook_;
    std::atomic<ULONG> refs_{0};

private:
    std::mutex mutex_;
    std::vector<std::pair<ULONG, BYTE>> seen_;
    int calls_ = 0;
};

// Laid out like NOTIFKEY, a byte count followed by the bytes, which is what lets Get() cast it.
struct Key {
    ULONG cb = 3;
    BYTE ab[3] = {'k', 'e', 'y'};
    LPNOTIFKEY Get() { return reinterpret_cast<LPNOTIFKEY>(this); }
};

// The result points into idBytes and owns nothing: the array needs at least 8 bytes and must
// outlive the Notify call. With marker 7, idBytes[4] is 7 and a sink reads it back as ab[0].
NOTIFICATION NewMail(BYTE marker, BYTE* idBytes) {
    NOTIFICATION notification{};
    notification.ulEventType = fnevNewMail;
    idBytes[0] = 0;
    idBytes[4] = marker;
    notification.info.newmail.cbEntryID = 8;
    notification.info.newmail.lpEntryID = reinterpret_cast<LPENTRYID>(idBytes);
    return notification;
}

TEST(NotificationHubTest, DeliversCopiesInOrderByKeyAndMask) {
    // The inner scope destroys the hub before the count is compared, so copies that it still holds
    // at its end would show up as a difference.
    const std::int64_t before = mapi::test::LiveBlockCount();
    {
        RecordingSink mail;
        RecordingSink objects;
        RecordingSink otherKey;
        NotificationHub hub;  // after the sinks: it releases those still subscribed when it ends
        Key key;
        Key other;
        other.ab[2] = 'z';
        ULONG_PTR c1 = 0, c2 = 0, c3 = 0;
        ASSERT_EQ(hub.Subscribe(key.Get(), fnevNewMail, &mail, &c1), S_OK);
        ASSERT_EQ(hub.Subscribe(key.Get(), fnevObjectCreated, &objects, &c2), S_OK);
        // This mask admits both events sent below, so an empty record can come only from the
        // differing key.
        ASSERT_EQ(hub.Subscribe(other.Get(), fnevNewMail | fnevObjectCreated, &otherKey, &c3), S_OK);
        for (BYTE marker = 1; marker <= 20; ++marker) {
            BYTE id[8] = {};
            NOTIFICATION batch[2] = {NewMail(marker, id), NOTIFICATION{}};
            batch[1].ulEventType = fnevObjectCreated;
            ASSERT_EQ(hub.Notify(key.Get(), 2, batch), S_OK);
            id[4] = 0xEE;  // the caller's bytes change at once: the hub holds its own copy
        }
        ASSERT_TRUE(hub.Drain(kWait));
        const auto seen = mail.Seen();
        ASSERT_EQ(seen.size(), 20u);
        for (BYTE i = 0; i < 20; ++i) {
            EXPECT_EQ(seen[i].first, fnevNewMail);
            EXPECT_EQ(seen[i].second, i + 1) << "the marker as it was when Notify copied it";
        }
        // Twenty batches of two events make twenty calls here: a batch reaches this sink as one
        // call with the single event its mask admits.
        EXPECT_EQ(mail.Calls(), 20);
        EXPECT_EQ(objects.Seen().size(), 20u);
        EXPECT_TRUE(otherKey.Seen().empty());
        EXPECT_EQ(hub.Unsubscribe(c1), S_OK);
        EXPECT_EQ(hub.Unsubscribe(c1), MAPI_E_NOT_FOUND);
        EXPECT_EQ(mail.refs_, 0u);
    }
    EXPECT_EQ(mapi::test::LiveBlockCount(), before);
}

TEST(NotificationHubTest, CopiesKeepTheMarkersOfTheirNotifications) {
    NotificationHub hub;
    std::vector<BYTE> markers;
    std::mutex mutex;
    class MarkerSink final : public IMAPIAdviseSink {
    public:
        explicit MarkerSink(std::function<void(BYTE)> take) : take_(std::move(take)) {}
        [[nodiscard]] HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
        // The sink lives on the stack and its lifetime is not counted, so a constant nonzero count
        // will do.
        ULONG AddRef() override { return 1; }
        ULONG Release() override { return 1; }
        ULONG OnNotify(ULONG count, LPNOTIFICATION notifications) override {
            for (ULONG i = 0; i < count; ++i) {
                // Reads newmail without looking at the event type, so this sink must be subscribed
                // to fnevNewMail alone.
                take_(reinterpret_cast<BYTE*>(notifications[i].info.newmail.lpEntryID)[4]);
            }
            return 0;
        }

    private:
        std::function<void(BYTE)> take_;
    } sink([&](BYTE marker) {
        std::lock_guard lock(mutex);
        markers.push_back(marker);
    });
    Key key;
    ULONG_PTR connection = 0;
    ASSERT_EQ(hub.Subscribe(key.Get(), fnevNewMail, &sink, &connection), S_OK);
    for (BYTE marker = 1; marker <= 50; ++marker) {
        BYTE id[8] = {};
        NOTIFICATION notification = NewMail(marker, id);
        ASSERT_EQ(hub.Notify(key.Get(), 1, &notification), S_OK);
    }
    ASSERT_TRUE(hub.Drain(kWait));
    std::lock_guard lock(mutex);
    ASSERT_EQ(markers.size(), 50u);
    for (BYTE i = 0; i < 50; ++i) {
        EXPECT_EQ(markers[i], i + 1);
    }
    // The hub was declared before the sink and outlives it, so the subscription has to go before
    // the scope ends.
    ASSERT_EQ(hub.Unsubscribe(connection), S_OK);
}

TEST(NotificationHubTest, UnsubscribeFromItsOwnCallbackDoesNotWaitForItself) {
    NotificationHub hub;
    RecordingSink sink;
    Key key;
    ULONG_PTR connection = 0;
    ASSERT_EQ(hub.Subscribe(key.Get(), fnevNewMail, &sink, &connection), S_OK);
    HRESULT inside = E_FAIL;
    // The hook runs inside OnNotify. If Unsubscribe waited here for the running callback, that
    // callback could never return.
    sink.hook_ = [&] { inside = hub.Unsubscribe(connection); };
    BYTE id[8] = {};
    NOTIFICATION notification = NewMail(1, id);
    ASSERT_EQ(hub.Notify(key.Get(), 1, &notification), S_OK);
    // Whether this arrives before or after the callback has unsubscribed, Notify must succeed and
    // the sink must not see it.
    ASSERT_EQ(hub.Notify(key.Get(), 1, &notification), S_OK);
    ASSERT_TRUE(hub.Drain(kWait));
    EXPECT_EQ(inside, S_OK);
    EXPECT_EQ(sink.Calls(), 1) << "nothing after the unsubscribe";
    EXPECT_EQ(sink.refs_, 0u) << "released once its callback returned";
}

TEST(NotificationHubTest, UnsubscribeWaitsForTheRunningCallback) {
    NotificationHub hub;
    RecordingSink sink;
    Key key;
    ULONG_PTR connection = 0;
    ASSERT_EQ(hub.Subscribe(key.Get(), fnevNewMail, &sink, &connection), S_OK);
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> returned{false};
    // Holds the callback open until the test sets release; returned is set last, so it is true
    // only when the hook is about to end.
    sink.hook_ = [&] {
        entered = true;
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        returned = true;
    };
    BYTE id[8] = {};
    NOTIFICATION notification = NewMail(1, id);
    ASSERT_EQ(hub.Notify(key.Get(), 1, &notification), S_OK);
    // Waits until the callback is really running, for at most 10000 sleeps of 1 ms, so a lost
    // notification fails the test instead of hanging it.
    for (int i = 0; i < 10000 && !entered; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(entered);
    std::thread unsubscriber([&] {
        EXPECT_EQ(hub.Unsubscribe(connection), S_OK);
        EXPECT_TRUE(returned) << "Unsubscribe came back while its callback still ran";
    });
    // Gives the other thread time to enter Unsubscribe while the callback is still held. A slow
    // start cannot fail the test; it only makes the check weaker.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release = true;
    unsubscriber.join();
    EXPECT_EQ(sink.refs_, 0u);
}

TEST(NotificationHubTest, RefusesWhatItCannotCopy) {
    NotificationHub hub;
    Key key;
    NOTIFICATION unknown{};
    unknown.ulEventType = 0x1000;
    EXPECT_EQ(hub.Notify(key.Get(), 1, &unknown), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(hub.Notify(nullptr, 1, &unknown), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(hub.Notify(key.Get(), 0, &unknown), MAPI_E_INVALID_PARAMETER);
    // Armed after the bad-argument checks, so it is the valid notification below that meets the
    // failed allocation.
    mapi::test::ScopedAllocationFailure failure(1);
    BYTE id[8] = {};
    NOTIFICATION notification = NewMail(1, id);
    EXPECT_EQ(hub.Notify(key.Get(), 1, &notification), MAPI_E_NOT_ENOUGH_MEMORY);
}

}  // namespace
}  // namespace mapi::host
