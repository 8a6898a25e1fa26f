/*
 * Drives lockable objects and reference counts from the test thread and from helper threads at
 * once, and checks results, last errors and the state left behind. A scene is built in steps: a
 * helper thread takes or asks for a lock, the test polls the object's waiting counts until that
 * thread is seen in its queue, and then the hold is released, times out or is asked for again.
 * Worker runs and joins a helper thread; OnOtherThread, HeldElsewhere and PendingCall build on it.
 * Holds belong to threads, so the thread that takes one must also give it back. Plain results
 * written by a helper are read after a join or an atomic flag.
 */
#include "lib/base/thread/rw_object.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lib/base/core/errors.h"
#include "lib/base/core/hexcept.h"
#include "lib/base/testing/eventually.h"
#include "platform/win32/error.h"
#include "platform/win32/test_hooks.h"

namespace sorvan {
namespace {

using std::chrono::milliseconds;
using testing::Eventually;

// Long enough never to expire in a sound run; a lost wake-up makes the wait end with -1 here
// instead of hanging the test.
constexpr int kLongMs = 10000;
// A time-out meant to expire.
constexpr int kShortMs = 100;
// Stored in the last error before a call; finding it there afterwards shows that the call set no
// code of its own.
constexpr DWORD kUntouched = 0xC0FFEE;

// Runs a body on its own thread; the destructor joins it. A body still blocked well after every
// bounded wait of the tests would have ended can only be a lock that never wakes: the test
// process ends with a message instead of hanging.
class Worker {
public:
    explicit Worker(std::function<void()> body)
        : thread_([this, body = std::move(body)] {
              body();
              // Set after the body has returned, so a thread that reads true also sees everything
              // the body wrote. An exception leaving the body ends the process through
              // std::terminate instead of reaching this line.
              done_.store(true);
          }) {}
    // The running lambda holds this object's address, so the object must stay where it was built.
    // Declaring the copy operations deleted also leaves the class without move operations.
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() { Finish(); }

    bool Done() const { return done_.load(); }

    // May be called any number of times by the owner: after the first join the thread is no longer
    // joinable and the call returns. The destructor relies on that when a test has already
    // finished the worker.
    void Finish() {
        if (!thread_.joinable()) {
            return;
        }
        // The limit is 3 * 10000 = 30000 ms, more than the 20000 ms for which HeldElsewhere keeps
        // a hold and more than a single wait of kLongMs. A plain join would block for good on a
        // thread that never wakes.
        if (!Eventually([this] { return Done(); }, milliseconds(3 * kLongMs))) {
            std::fprintf(stderr, "a worker thread is still blocked: a wake-up was lost\n");
            std::abort();
        }
        // Still needed although the body is done: the thread may be just past the store to the
        // flag, and destroying a joinable std::thread ends the process.
        thread_.join();
    }

private:
    // Must stay declared before the thread. Members are initialised in declaration order and the
    // thread starts running in its constructor, so the flag has to exist by then.
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Runs `call` with the calling thread's timed waits, once timed out, held back until a reader
// waits for `object`: a time-out meant to expire then cannot expire before the scene is set.
int TimeOutOnceAReaderWaits(RWObject& object, const std::function<int()>& call) {
    win32::test::ScopedWaitHooks hooks;
    // The result of the poll is dropped, so without a reader the timed-out wait simply goes on to
    // fail; the tests check for the reader themselves. Without the hook a wait of 100 ms could
    // expire while the reader's thread is still starting, and the reader would then find no writer
    // to queue behind.
    win32::test::SetAfterTimeoutHook(
        [&object] { Eventually([&object] { return object.Waiting().readers == 1; }); });
    return call();
}

// The last error is kept per thread, so it has to be read on the thread that made the call and
// carried back next to the result.
struct Outcome {
    int result;
    DWORD error;
};

// Runs `operation` on another thread and returns its result and that thread's last error.
Outcome OnOtherThread(const std::function<int()>& operation) {
    // An operation that takes a lock and keeps it would leave the object held by a thread that has
    // ended. Callers therefore pass attempts they expect to fail, or LockOnce, which gives the
    // lock back on the same thread.
    Outcome outcome{0, 0};
    Worker worker([&] {
        SetLastError(kUntouched);
        outcome.result = operation();
        outcome.error = GetLastError();
    });
    // The join must come before the return: the returned copy is made before the worker's
    // destructor runs, so without this line it could be taken while the thread is still writing.
    worker.Finish();
    return outcome;
}

// IsHeld answers for the thread that asks, so the question has to be put on a second thread.
bool OtherThreadHolds(RWObject& object) {
    return OnOtherThread([&] { return object.IsHeld() ? 1 : 0; }).result == 1;
}

// Holds an object on another thread from construction until Release.
class HeldElsewhere {
public:
    HeldElsewhere(RWObject& object, LockKind kind)
        : worker_([this, &object, kind] {
              // Acquisition and release both happen inside this one body, because an unlock from
              // the test thread would find no hold in that thread's list and change nothing.
              result_ = kind == kLockWrite ? object.WriteLock(kLongMs) : object.ReadLock(kLongMs);
              // Set after a failed attempt too, so the constructor does not sit out its poll and
              // the check of the result reports the failure. The store comes after the write of
              // the result, which makes the plain int readable once the flag is seen.
              acquired_.store(true);
              // Bounded at 20000 ms so that the hold ends even when nobody asks for it; Worker
              // allows 30000 ms from the moment it is told to finish.
              Eventually([this] { return release_.load(); }, milliseconds(2 * kLongMs));
              if (result_ == 0) {
                  kind == kLockWrite ? object.WriteUnlock() : object.ReadUnlock();
              }
          }) {
        EXPECT_TRUE(Eventually([this] { return acquired_.load(); }));
        EXPECT_EQ(result_, 0);
    }
    ~HeldElsewhere() { Release(); }

    // Returns after the thread has unlocked and been joined, so the caller can test the object's
    // state at once. Calling it again, as the destructor does, changes nothing.
    void Release() {
        release_.store(true);
        worker_.Finish();
    }

private:
    std::atomic<bool> acquired_{false};
    std::atomic<bool> release_{false};
    int result_ = -1;
    // Declared last for both ends of its life: the flags and the result exist before the thread
    // starts, and the worker is destroyed, and so joined, before they go.
    Worker worker_;
};

// A lock call on its own thread whose result can be awaited.
class PendingCall {
public:
    explicit PendingCall(std::function<int()> call)
        : worker_([this, call = std::move(call)] {
              result_ = call();
              // Taken on the calling thread right after the call, before the flag is set. After a
              // successful call the value carries no meaning for the tests.
              error_ = GetLastError();
              finished_.store(true);
          }) {}

    bool Finished() const { return finished_.load(); }
    // Allows 20000 ms, twice kLongMs. A lock call that waits 10000 ms for a lost wake-up ends by
    // itself within that time, so it shows up as finished with result -1, and the check of the
    // result catches it.
    bool AwaitFinished() {
        return Eventually([this] { return Finished(); }, milliseconds(2 * kLongMs));
    }
    // Joins before reading, since the result is a plain int written by the other thread. It
    // therefore blocks until the call has returned; Finished and AwaitFinished are the ways to ask
    // without that.
    int Result() {
        worker_.Finish();
        return result_;
    }
    DWORD Error() {
        worker_.Finish();
        return error_;
    }

private:
    std::atomic<bool> finished_{false};
    int result_ = -1;
    DWORD error_ = 0;
    Worker worker_;
};

// Takes the object (on the calling thread), runs `whileHeld` after the attempt, gives the lock
// back when it was taken and returns the result of the attempt.
int LockOnce(RWObject& object, LockKind kind, int timeoutMs, const std::function<void()>& whileHeld = {}) {
    const int result = kind == kLockWrite ? object.WriteLock(timeoutMs) : object.ReadLock(timeoutMs);
    // Runs after a failed attempt as well, then without the lock, so a callback that records a
    // turn does so either way. The returned result is what tells whether the lock was held.
    if (whileHeld) {
        whileHeld();
    }
    if (result == 0) {
        kind == kLockWrite ? object.WriteUnlock() : object.ReadUnlock();
    }
    return result;
}

// Waits for exactly n threads, counting WaitUnlocked and exclusive-access callers along with
// WriteLock callers. Tests that need a known queue order start one thread, wait for 1, start the
// next and wait for 2; starting both at once would leave their order open.
bool WritersWaiting(RWObject& object, int n) {
    return Eventually([&] { return object.Waiting().writers == n; });
}

bool ReadersWaiting(RWObject& object, int n) {
    return Eventually([&] { return object.Waiting().readers == n; });
}

// Nothing left behind: no state, no channel lent to the object.
void ExpectIdle(RWObject& object) {
    // Helper threads must be done before this is called, because a woken thread is counted until
    // it is back. The three counts cannot be negative, so a sum of 0 means that each of them is 0.
    EXPECT_EQ(object.LockState(), 0);
    EXPECT_FALSE(object.HasWaiters(true, true));
    const RWObject::WaitingThreads waiting = object.Waiting();
    EXPECT_EQ(waiting.readers + waiting.writers + waiting.waiters, 0);
}

// The base class never waits: even with a limit of 10000 ms these calls return at once. The
// reference defaults differ on purpose to be checked here: Release answers false, while Close and
// CloseAndRelease answer true, which tells the caller to delete the object.
TEST(ASyncObjectTest, DefaultsOfTheInterface) {
    ASyncObject object;
    EXPECT_EQ(object.ReadLock(kLongMs), 0);
    object.ReadUnlock();
    EXPECT_EQ(object.WriteLock(0), 0);
    object.WriteUnlock();
    EXPECT_EQ(object.WaitUnlocked(kLongMs), 0);
    EXPECT_EQ(object.Wait(kLongMs), 0);
    EXPECT_FALSE(object.IsHeld());
    EXPECT_FALSE(object.IsWriteHeld());
    EXPECT_FALSE(object.HasWaiters(true, true));
    EXPECT_TRUE(object.AddRef(kLockWrite));
    EXPECT_FALSE(object.Release(kLockRead));
    EXPECT_TRUE(object.CloseAndRelease(kLockNone));
    EXPECT_TRUE(object.Close());
    // Starts as true so that the check below proves the call wrote false through the pointer.
    bool released = true;
    EXPECT_FALSE(object.ReleaseIfClosed(&released, kLockNone));
    EXPECT_FALSE(released);
    EXPECT_TRUE(object.IsUsable());
}

// --- Stripes -------------------------------------------------------------------------------

TEST(LockStripeTest, StripeIsChosenFromTheAddress) {
    struct Case {
        std::uintptr_t address;
        int stripe;
    };
    // Sixteen neighbouring bytes share a stripe and the pattern repeats after 64 * 16 = 1024
    // bytes: 0x3F0 / 16 = 63, 0x400 / 16 = 64 wraps to 0, and 0x41F / 16 = 65 wraps to 1. For
    // 0x12345678 the low bits left after the division are 0x67, and 0x67 & 63 = 39.
    const Case cases[] = {
        {0x0, 0}, {0xF, 0}, {0x10, 1}, {0x3F0, 63}, {0x400, 0}, {0x41F, 1}, {0x12345678, 0x67 & 63},
    };
    // Address 0 falls on stripe 0, so subtracting this pointer from another stripe's address gives
    // that stripe's index. The made-up object pointers below serve as addresses and are not
    // dereferenced here.
    const detail::LockStripe* first = &detail::StripeOf(nullptr);
    for (const Case& c : cases) {
        const auto* object = reinterpret_cast<const ASyncObject*>(c.address);
        EXPECT_EQ(&detail::StripeOf(object) - first, c.stripe) << std::hex << c.address;
    }
}

TEST(LockStripeTest, ChannelsGrowByFourAndAreReused) {
    detail::LockStripe stripe;
    // TakeChannel, GiveChannel and the two getters require the stripe's Monitor to be held, so the
    // guard spans the whole test.
    MonitorGuard guard(&stripe.monitor());
    EXPECT_EQ(stripe.ChannelCount(), 0);
    EXPECT_EQ(stripe.FreeChannel(), -1);
    for (int expected = 0; expected < 4; ++expected) {
        EXPECT_EQ(stripe.TakeChannel(), expected) << "new channels are lent in ascending order";
        EXPECT_EQ(stripe.ChannelCount(), 4);
    }
    // The fifth channel finds none free and makes the stripe grow from 4 to 8.
    EXPECT_EQ(stripe.TakeChannel(), 4);
    EXPECT_EQ(stripe.ChannelCount(), 8);
    // A channel number names a place in the stripe's records and a channel of its Monitor, so the
    // two counts have to grow together.
    EXPECT_EQ(stripe.monitor().ChannelCount(), 8);
    // At this point 0 to 4 are lent and 5, 6 and 7 are free. Channel 2 goes to the front of the
    // free ones, so it is lent next and the take after that continues with 5.
    stripe.GiveChannel(2);
    EXPECT_EQ(stripe.TakeChannel(), 2) << "a returned channel is lent again before growing";
    EXPECT_EQ(stripe.TakeChannel(), 5);
    EXPECT_EQ(stripe.ChannelCount(), 8);
}

TEST(LockStripeTest, LastWaiterGivesTheChannelBack) {
    detail::LockStripe stripe;
    std::int16_t field = -1;
    MonitorGuard guard(&stripe.monitor());
    SetLastError(0);
    // A single call goes through the whole cycle: the field has no channel, so the stripe grows to
    // 4 and lends channel 0, the wait expires at once, and the only waiter gives channel 0 back
    // and resets the field to -1.
    EXPECT_EQ(stripe.WaitOn(&field, 0), -1);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    EXPECT_EQ(field, -1);
    EXPECT_EQ(stripe.FreeChannel(), 0);
    EXPECT_EQ(stripe.ChannelCount(), 4);
    // Many waits later the stripe has not grown: every channel came back.
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(stripe.WaitOn(&field, 0), -1);
    }
    // Had the channels stayed lent, the 101 waits would have needed 101 of them, and the stripe
    // would have grown far past 4.
    EXPECT_EQ(stripe.ChannelCount(), 4);
    EXPECT_EQ(field, -1);
}

// --- Read and write locks ------------------------------------------------------------------

TEST(RWObjectTest, ReadersShareTheObject) {
    RWObject object;
    ASSERT_EQ(object.ReadLock(0), 0);
    EXPECT_EQ(object.LockState(), 1);
    {
        HeldElsewhere other(object, kLockRead);
        EXPECT_EQ(object.LockState(), 2);
        // Two threads read, this one and the holder, so a third that asks to write is refused
        // without waiting.
        const Outcome write = OnOtherThread([&] { return object.WriteLock(0); });
        EXPECT_EQ(write.result, -1);
        EXPECT_EQ(write.error, ERROR_TIMEOUT);
    }
    EXPECT_EQ(object.LockState(), 1);
    object.ReadUnlock();
    ExpectIdle(object);
}

TEST(RWObjectTest, RecursiveReadLockKeepsTheObjectUntilTheLastUnlock) {
    RWObject object;
    ASSERT_EQ(object.ReadLock(0), 0);
    ASSERT_EQ(object.ReadLock(0), 0);
    // Two acquisitions make two entries in this thread's list but count as one thread in the lock
    // state. This unlock removes one entry, and the state stays at 1 until the second entry goes.
    object.ReadUnlock();
    EXPECT_EQ(object.LockState(), 1) << "one thread counts once";
    EXPECT_TRUE(object.IsHeld());
    const Outcome blocked = OnOtherThread([&] { return object.WriteLock(0); });
    EXPECT_EQ(blocked.result, -1);
    EXPECT_EQ(blocked.error, ERROR_TIMEOUT);

    object.ReadUnlock();
    EXPECT_FALSE(object.IsHeld());
    ExpectIdle(object);
    const Outcome free = OnOtherThread([&] { return LockOnce(object, kLockWrite, 0); });
    EXPECT_EQ(free.result, 0);
}

TEST(RWObjectTest, WriteLockExcludesOthersAndIsRecursive) {
    RWObject object;
    ASSERT_EQ(object.WriteLock(0), 0);
    EXPECT_EQ(object.LockState(), -1);
    ASSERT_EQ(object.WriteLock(0), 0);
    ASSERT_EQ(object.ReadLock(0), 0) << "a writer may read";
    EXPECT_EQ(object.LockState(), -1);
    // The list now holds two write entries and one read entry. The read entry goes here and one
    // write entry on the next line, and the state has to stay at -1 through both.
    object.ReadUnlock();
    object.WriteUnlock();
    EXPECT_EQ(object.LockState(), -1) << "one write acquisition is left";
    // Each lambda has a type of its own; wrapping both in std::function lets them share one
    // initializer list.
    for (const auto& attempt : {std::function<int()>([&] { return object.ReadLock(0); }),
                                std::function<int()>([&] { return object.WriteLock(0); })}) {
        const Outcome outcome = OnOtherThread(attempt);
        EXPECT_EQ(outcome.result, -1);
        EXPECT_EQ(outcome.error, ERROR_TIMEOUT);
    }
    object.WriteUnlock();
    ExpectIdle(object);
}

TEST(RWObjectTest, UpgradeAndDowngrade) {
    RWObject object;
    // A reader alone upgrades at once; its write release leaves it reading.
    ASSERT_EQ(object.ReadLock(0), 0);
    ASSERT_EQ(object.WriteLock(0), 0);
    EXPECT_EQ(object.LockState(), -1);
    EXPECT_TRUE(object.IsWriteHeld());
    // The read entry from before the upgrade is still in the thread's list, so the state goes from
    // -1 to 1 and not to 0. Other readers may then enter, but a writer may not.
    object.WriteUnlock();
    EXPECT_EQ(object.LockState(), 1);
    EXPECT_TRUE(object.IsHeld());
    EXPECT_FALSE(object.IsWriteHeld());
    EXPECT_EQ(OnOtherThread([&] { return object.WriteLock(0); }).result, -1);
    object.ReadUnlock();
    ExpectIdle(object);

    // A writer that reads as well keeps reading after its write release.
    ASSERT_EQ(object.WriteLock(0), 0);
    ASSERT_EQ(object.ReadLock(0), 0);
    object.WriteUnlock();
    EXPECT_EQ(object.LockState(), 1);
    EXPECT_EQ(OnOtherThread([&] { return LockOnce(object, kLockRead, 0); }).result, 0)
        << "the downgraded object is shared again";
    object.ReadUnlock();
    ExpectIdle(object);
}

TEST(RWObjectTest, FailedUpgradeKeepsTheReadHold) {
    RWObject object;
    ASSERT_EQ(object.ReadLock(0), 0);
    HeldElsewhere other(object, kLockRead);
    // Covers a refusal without waiting and one after a real wait, in which the read hold was given
    // up and has to be taken back.
    for (const int timeout : {0, kShortMs}) {
        SetLastError(0);
        EXPECT_EQ(object.WriteLock(timeout), -1) << timeout;
        EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
        EXPECT_TRUE(object.IsHeld());
        EXPECT_FALSE(object.IsWriteHeld());
        // Counts this thread and the holder. A 1 here would mean that the failed upgrade had lost
        // the caller's read hold.
        EXPECT_EQ(object.LockState(), 2);
        EXPECT_FALSE(object.HasWaiters(true, true));
    }
    other.Release();
    object.ReadUnlock();
    ExpectIdle(object);
}

// Both readers ask to write: the second to give its read hold up finds the object free; the
// other times out, waits for the winner's release and has its read hold back when it returns.
TEST(RWObjectTest, TwoUpgradingReadersNeverDeadlock) {
    RWObject object;
    std::latch bothReading(2);
    std::array<Outcome, 2> outcomes{};
    std::array<bool, 2> readBack{};
    std::array<std::atomic<bool>, 2> returned{};
    auto body = [&](int i) {
        EXPECT_EQ(object.ReadLock(kLongMs), 0);
        // Both threads must be reading before either asks to write; otherwise the first could
        // upgrade alone, and the conflict under test would not arise.
        bothReading.arrive_and_wait();
        outcomes[i].result = object.WriteLock(kShortMs);
        outcomes[i].error = GetLastError();
        returned[i].store(true);
        if (outcomes[i].result == 0) {
            // Keep writing until the other has timed out and waits for its read hold (or, when
            // it timed out before we asked, has returned).
            EXPECT_TRUE(Eventually([&] { return object.Waiting().readers == 1 || returned[1 - i].load(); }));
            // Releasing sooner could hand the object to the other thread within its 100 ms, and
            // both upgrades would succeed. Trace: the state is 2, the first to ask gives up its
            // hold (1), the second gives up its own (0) and writes (-1), the first times out and
            // queues as a reader, and this release lets it read again.
            object.WriteUnlock();
        } else {
            readBack[i] = object.IsHeld() && !object.IsWriteHeld();
        }
        // Needed on both paths: the winner's write release leaves it reading, and the loser has
        // its read hold back.
        object.ReadUnlock();
    };
    {
        Worker first([&] { body(0); });
        Worker second([&] { body(1); });
    }
    const int winners = (outcomes[0].result == 0) + (outcomes[1].result == 0);
    EXPECT_EQ(winners, 1);
    for (int i = 0; i < 2; ++i) {
        if (outcomes[i].result != 0) {
            EXPECT_EQ(outcomes[i].result, -1);
            EXPECT_EQ(outcomes[i].error, ERROR_TIMEOUT);
            EXPECT_TRUE(readBack[i]);
        }
    }
    ExpectIdle(object);
}

TEST(RWObjectTest, NewReadersWaitWhileAWriterWaits) {
    RWObject object;
    ASSERT_EQ(object.ReadLock(0), 0);
    // The counter is raised while the lock is held, so each turn number is the place in the order
    // of acquisition. The plain turn variables are read after Result has joined the threads.
    std::atomic<int> order{0};
    int writerTurn = 0;
    int readerTurn = 0;
    PendingCall writer([&] { return LockOnce(object, kLockWrite, kLongMs, [&] { writerTurn = ++order; }); });
    // The writer must be in its queue before any other thread tries to read, since a reader that
    // arrives earlier would simply share the object.
    ASSERT_TRUE(WritersWaiting(object, 1));
    EXPECT_TRUE(object.HasWaiters(false, true));

    const Outcome refused = OnOtherThread([&] { return object.ReadLock(0); });
    EXPECT_EQ(refused.result, -1) << "the object is only read-held, but a writer waits";
    EXPECT_EQ(refused.error, ERROR_TIMEOUT);

    PendingCall reader([&] { return LockOnce(object, kLockRead, kLongMs, [&] { readerTurn = ++order; }); });
    ASSERT_TRUE(ReadersWaiting(object, 1));
    EXPECT_TRUE(object.HasWaiters(true, false));

    // The holder itself re-enters without waiting behind the writer.
    EXPECT_EQ(object.ReadLock(0), 0);
    // The second acquisition had to succeed at once: the writer is waiting for this very thread,
    // so making the thread wait behind the writer would block both.
    object.ReadUnlock();

    // Frees the object with one writer and one reader queued. The writer goes first, and its
    // release then lets the reader in, which gives turns 1 and 2.
    object.ReadUnlock();
    EXPECT_EQ(writer.Result(), 0);
    EXPECT_EQ(reader.Result(), 0);
    EXPECT_EQ(writerTurn, 1);
    EXPECT_EQ(readerTurn, 2);
    ExpectIdle(object);
}

TEST(RWObjectTest, WritersGoBeforeWaitingReaders) {
    RWObject object;
    ASSERT_EQ(object.WriteLock(0), 0);
    std::atomic<int> order{0};
    std::array<int, 3> turns{};
    PendingCall reader([&] { return LockOnce(object, kLockRead, kLongMs, [&] { turns[0] = ++order; }); });
    ASSERT_TRUE(ReadersWaiting(object, 1));
    PendingCall writer1([&] { return LockOnce(object, kLockWrite, kLongMs, [&] { turns[1] = ++order; }); });
    ASSERT_TRUE(WritersWaiting(object, 1));
    PendingCall writer2([&] { return LockOnce(object, kLockWrite, kLongMs, [&] { turns[2] = ++order; }); });
    // Seeing 2 here means the second writer queued behind the first. The release then passes the
    // object to writer1, writer1's release to writer2, and writer2's release to the reader,
    // although the reader was the first to wait.
    ASSERT_TRUE(WritersWaiting(object, 2));
    object.WriteUnlock();
    EXPECT_EQ(writer1.Result(), 0);
    EXPECT_EQ(writer2.Result(), 0);
    EXPECT_EQ(reader.Result(), 0);
    EXPECT_EQ(turns[1], 1) << "writers are woken first in, first out";
    EXPECT_EQ(turns[2], 2);
    EXPECT_EQ(turns[0], 3) << "the reader waits for every waiting writer";
    ExpectIdle(object);
}

// Every kind of wait with time-out 0 and with a short one, against a holder on another thread.
TEST(RWObjectTest, TimeOutsLeaveNothingBehind) {
    struct Case {
        const char* name;
        LockKind held;
        std::function<int(RWObject&, int)> attempt;
    };
    const Case cases[] = {
        {"read while write-held", kLockWrite, [](RWObject& o, int t) { return o.ReadLock(t); }},
        {"write while read-held", kLockRead, [](RWObject& o, int t) { return o.WriteLock(t); }},
        {"write while write-held", kLockWrite, [](RWObject& o, int t) { return o.WriteLock(t); }},
        {"unlocked while read-held", kLockRead, [](RWObject& o, int t) { return o.WaitUnlocked(t); }},
        {"unlocked while write-held", kLockWrite, [](RWObject& o, int t) { return o.WaitUnlocked(t); }},
    };
    for (const Case& c : cases) {
        for (const int timeout : {0, kShortMs}) {
            SCOPED_TRACE(::testing::Message() << c.name << ", time-out " << timeout);
            // A new object and holder for each round, so that something left behind by one case
            // cannot show up in the next.
            RWObject object;
            HeldElsewhere holder(object, c.held);
            // Either 1 or -1, depending on how the holder took the object. A failed attempt must
            // leave it exactly so, since a lost or extra count would let threads in wrongly or
            // keep them out for good.
            const int stateBefore = object.LockState();
            SetLastError(0);
            EXPECT_EQ(c.attempt(object, timeout), -1);
            EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
            EXPECT_FALSE(object.IsHeld());
            EXPECT_EQ(object.LockState(), stateBefore);
            EXPECT_FALSE(object.HasWaiters(true, true));
            holder.Release();
            ExpectIdle(object);
        }
    }
}

TEST(RWObjectTest, FailedPlatformWaitFailsTheLock) {
    RWObject object;
    HeldElsewhere holder(object, kLockWrite);
    win32::test::ScopedWaitHooks hooks;
    // Makes the next platform wait fail with a code other than a time-out. The lock call has to
    // pass that code on and leave its queue, as it does after a time-out, with the writer's hold
    // untouched.
    win32::test::FailNextWaits(1, ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_EQ(object.ReadLock(kLongMs), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(object.IsHeld());
    EXPECT_FALSE(object.HasWaiters(true, true));
    holder.Release();
    ExpectIdle(object);
}

TEST(RWObjectTest, HeldListsBelongToTheirThread) {
    RWObject object;
    EXPECT_FALSE(object.IsHeld());
    ASSERT_EQ(object.ReadLock(0), 0);
    EXPECT_TRUE(object.IsHeld());
    EXPECT_FALSE(object.IsWriteHeld());
    EXPECT_FALSE(OtherThreadHolds(object));
    object.ReadUnlock();

    ASSERT_EQ(object.WriteLock(0), 0);
    EXPECT_TRUE(object.IsHeld());
    EXPECT_TRUE(object.IsWriteHeld());
    EXPECT_FALSE(OtherThreadHolds(object));
    EXPECT_EQ(OnOtherThread([&] { return object.IsWriteHeld() ? 1 : 0; }).result, 0);
    object.WriteUnlock();
    EXPECT_FALSE(object.IsHeld());

    HeldElsewhere holder(object, kLockWrite);
    EXPECT_FALSE(object.IsHeld());
    EXPECT_FALSE(object.IsWriteHeld());
    holder.Release();
    ExpectIdle(object);
}

// An unlock by a thread that holds nothing must not release another thread's hold.
TEST(RWObjectTest, UnlockWithoutAHoldChangesNothing) {
    // The object is read-held by this thread while another one calls both unlocks. The state is
    // still 1 afterwards, because an unlock looks in the caller's own list first.
    RWObject object;
    ASSERT_EQ(object.ReadLock(0), 0);
    const Outcome readUnlock = OnOtherThread([&] {
        object.ReadUnlock();
        return 0;
    });
    EXPECT_EQ(readUnlock.error, ERROR_NOT_OWNER);
    const Outcome writeUnlock = OnOtherThread([&] {
        object.WriteUnlock();
        return 0;
    });
    EXPECT_EQ(writeUnlock.error, ERROR_NOT_OWNER);
    EXPECT_EQ(object.LockState(), 1);
    object.ReadUnlock();
    // Cleared so that the code checked below comes from the second unlock, for which this thread
    // has no hold left.
    SetLastError(0);
    object.ReadUnlock();
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    ExpectIdle(object);
}

TEST(RWObjectTest, HasWaitersTellsReadersFromWriters) {
    struct Case {
        bool readers;
        bool writers;
        bool whileReaderWaits;
        bool whileWriterWaits;
    };
    const Case cases[] = {
        {false, false, false, false},
        {true, false, true, false},
        {false, true, false, true},
        {true, true, true, true},
    };
    RWObject object;
    // On an idle object every combination answers false. The two scenes below then put a waiter in
    // one queue at a time, and the same table gives the answer for each; asking for neither queue
    // is false in all three.
    for (const Case& c : cases) {
        EXPECT_FALSE(object.HasWaiters(c.readers, c.writers));
    }
    {
        HeldElsewhere holder(object, kLockWrite);
        PendingCall reader([&] { return LockOnce(object, kLockRead, kLongMs); });
        ASSERT_TRUE(ReadersWaiting(object, 1));
        for (const Case& c : cases) {
            EXPECT_EQ(object.HasWaiters(c.readers, c.writers), c.whileReaderWaits) << c.readers << c.writers;
        }
        holder.Release();
        EXPECT_EQ(reader.Result(), 0);
    }
    {
        HeldElsewhere holder(object, kLockRead);
        PendingCall writer([&] { return LockOnce(object, kLockWrite, kLongMs); });
        ASSERT_TRUE(WritersWaiting(object, 1));
        for (const Case& c : cases) {
            EXPECT_EQ(object.HasWaiters(c.readers, c.writers), c.whileWriterWaits) << c.readers << c.writers;
        }
        holder.Release();
        EXPECT_EQ(writer.Result(), 0);
    }
    ExpectIdle(object);
}

// --- Wake-ups that must not be lost ---------------------------------------------------------

// Readers held back because a writer waits must go on when that writer gives up.
TEST(RWObjectWakeUpTest, ReadersGoOnWhenTheWaitingWriterTimesOut) {
    RWObject object;
    ASSERT_EQ(object.ReadLock(0), 0);
    PendingCall writer(
        [&] { return TimeOutOnceAReaderWaits(object, [&] { return object.WriteLock(kShortMs); }); });
    ASSERT_TRUE(WritersWaiting(object, 1));
    PendingCall reader([&] { return LockOnce(object, kLockRead, kLongMs); });
    ASSERT_TRUE(ReadersWaiting(object, 1));
    // Trace: the state is 1 and the writer queues, so the reader queues behind it. When the writer
    // gives up, no release follows that could wake the reader, so the writer itself has to wake it
    // on its way out.
    EXPECT_EQ(writer.Result(), -1);
    EXPECT_EQ(writer.Error(), ERROR_TIMEOUT);
    // Our read hold stays: only the writer's departure can let the reader in.
    ASSERT_TRUE(reader.AwaitFinished());
    EXPECT_EQ(reader.Result(), 0);
    object.ReadUnlock();
    ExpectIdle(object);
}

// With a second writer still waiting, the readers keep waiting for it.
TEST(RWObjectWakeUpTest, ReadersKeepWaitingWhileAnotherWriterWaits) {
    RWObject object;
    ASSERT_EQ(object.ReadLock(0), 0);
    PendingCall impatient(
        [&] { return TimeOutOnceAReaderWaits(object, [&] { return object.WriteLock(kShortMs); }); });
    ASSERT_TRUE(WritersWaiting(object, 1));
    std::atomic<bool> writerDone{false};
    PendingCall patient(
        [&] { return LockOnce(object, kLockWrite, kLongMs, [&] { writerDone.store(true); }); });
    // Two writers and one reader queue up while this thread reads. When the impatient writer
    // leaves, one writer is still waiting, so the reader stays where it is until the patient one
    // has had its turn.
    ASSERT_TRUE(WritersWaiting(object, 2));
    std::atomic<bool> readerSawWriterDone{false};
    PendingCall reader([&] {
        return LockOnce(object, kLockRead, kLongMs, [&] { readerSawWriterDone.store(writerDone.load()); });
    });
    ASSERT_TRUE(ReadersWaiting(object, 1));
    EXPECT_EQ(impatient.Result(), -1);
    EXPECT_EQ(object.Waiting().readers, 1) << "a writer still waits";
    object.ReadUnlock();
    EXPECT_EQ(patient.Result(), 0);
    EXPECT_EQ(reader.Result(), 0);
    EXPECT_TRUE(readerSawWriterDone.load());
    ExpectIdle(object);
}

// A release wakes one thread on the writers' channel; when that is a WaitUnlocked caller, which
// does not take the lock, the writer queued behind it must still be woken.
TEST(RWObjectWakeUpTest, WriterBehindAWaitUnlockedCallerIsWoken) {
    RWObject object;
    ASSERT_EQ(object.ReadLock(0), 0);
    PendingCall unlocked([&] { return object.WaitUnlocked(kLongMs); });
    ASSERT_TRUE(WritersWaiting(object, 1));
    PendingCall writer([&] { return LockOnce(object, kLockWrite, kLongMs); });
    ASSERT_TRUE(WritersWaiting(object, 2));
    // The WaitUnlocked caller queued first and receives this wake-up. It returns without changing
    // the state, so no later release would reach the writer; the wake-up has to be passed on.
    object.ReadUnlock();
    EXPECT_EQ(unlocked.Result(), 0);
    ASSERT_TRUE(writer.AwaitFinished());
    EXPECT_EQ(writer.Result(), 0);
    ExpectIdle(object);
}

TEST(RWObjectWakeUpTest, EveryWaitUnlockedCallerIsWoken) {
    RWObject object;
    ASSERT_EQ(object.WriteLock(0), 0);
    std::vector<std::unique_ptr<PendingCall>> callers;
    // Each caller is held by pointer because a PendingCall contains a running worker and cannot be
    // moved when the vector grows. Waiting for i + 1 confirms that all three are asleep before the
    // release.
    for (int i = 0; i < 3; ++i) {
        callers.push_back(std::make_unique<PendingCall>([&] { return object.WaitUnlocked(kLongMs); }));
        ASSERT_TRUE(WritersWaiting(object, i + 1));
    }
    object.WriteUnlock();
    for (auto& caller : callers) {
        EXPECT_EQ(caller->Result(), 0);
    }
    ExpectIdle(object);
}

// WaitUnlocked callers wait on the writers' channel, so readers wait behind them too; they must
// be let in when those callers leave, returning or timing out.
TEST(RWObjectWakeUpTest, ReadersGoOnWhenWaitUnlockedCallersLeave) {
    struct Case {
        const char* name;
        int unlockedTimeout;
        bool releaseHold;
    };
    const Case cases[] = {
        {"caller woken by the release", kLongMs, true},
        {"caller timing out", kShortMs, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RWObject object;
        HeldElsewhere holder(object, kLockRead);
        // The hook acts on waits that time out, so it matters for the second case; in the first
        // the caller has 10000 ms and is woken by the release.
        PendingCall unlocked([&] {
            return TimeOutOnceAReaderWaits(object, [&] { return object.WaitUnlocked(c.unlockedTimeout); });
        });
        ASSERT_TRUE(WritersWaiting(object, 1));
        PendingCall reader([&] { return LockOnce(object, kLockRead, kLongMs); });
        ASSERT_TRUE(ReadersWaiting(object, 1));
        if (c.releaseHold) {
            holder.Release();
        }
        EXPECT_EQ(unlocked.Result(), c.releaseHold ? 0 : -1);
        ASSERT_TRUE(reader.AwaitFinished());
        EXPECT_EQ(reader.Result(), 0);
        // Does nothing in the first case, where the holder has already gone. In the second it ends
        // a read hold that was kept on purpose, so that only the timed-out caller's departure
        // could have let the reader in.
        holder.Release();
        ExpectIdle(object);
    }
}

// Whoever queued behind an exclusive-access caller goes on after its callback.
TEST(RWObjectWakeUpTest, ThreadsQueuedBehindAnExclusiveCallerGoOn) {
    struct Case {
        const char* name;
        LockKind next;
    };
    const Case cases[] = {{"reader", kLockRead}, {"writer", kLockWrite}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RWObject object;
        HeldElsewhere holder(object, kLockRead);
        std::atomic<bool> ran{false};
        // RunUnderExclusive returns nothing, so the 0 only gives PendingCall a result to keep.
        // That the callback ran is shown by the separate flag.
        PendingCall exclusive([&] {
            object.RunUnderExclusive([&] { ran.store(true); });
            return 0;
        });
        ASSERT_TRUE(WritersWaiting(object, 1));
        PendingCall next([&] { return LockOnce(object, c.next, kLongMs); });
        // The exclusive caller counts as a waiting writer, so a writer queued behind it makes two,
        // while a reader is counted on its own.
        ASSERT_TRUE(c.next == kLockWrite ? WritersWaiting(object, 2) : ReadersWaiting(object, 1));
        holder.Release();
        EXPECT_EQ(exclusive.Result(), 0);
        EXPECT_TRUE(ran.load());
        ASSERT_TRUE(next.AwaitFinished());
        EXPECT_EQ(next.Result(), 0);
        ExpectIdle(object);
    }
}

// A writer that waits gives the object to the writer queued behind it.
TEST(RWObjectWakeUpTest, WaitHandsTheObjectToAQueuedWriter) {
    RWObject object;
    std::atomic<bool> writerQueued{false};
    PendingCall waiter([&] {
        EXPECT_EQ(object.WriteLock(0), 0);
        // Raised once the write lock is held: the signal for the test thread to start the writer,
        // which then has to queue.
        writerQueued.store(true);
        EXPECT_TRUE(WritersWaiting(object, 1));
        // The write hold goes to the queued writer here, and that writer's release wakes this
        // call. Wait then takes the write lock back, so the unlock that follows has a hold to give
        // up.
        const int result = object.Wait(kLongMs);
        object.WriteUnlock();
        return result;
    });
    ASSERT_TRUE(Eventually([&] { return writerQueued.load(); }));
    PendingCall writer([&] { return LockOnce(object, kLockWrite, kLongMs); });
    ASSERT_TRUE(writer.AwaitFinished());
    EXPECT_EQ(writer.Result(), 0);
    EXPECT_EQ(waiter.Result(), 0) << "woken by that writer's release";
    ExpectIdle(object);
}

// --- WaitUnlocked and Wait ------------------------------------------------------------------

TEST(RWObjectTest, WaitUnlockedByAHolderFailsAtOnce) {
    RWObject object;
    struct Case {
        const char* name;
        std::function<void()> take;
        std::function<void()> release;
    };
    const Case cases[] = {
        {"reader", [&] { object.ReadLock(0); }, [&] { object.ReadUnlock(); }},
        {"writer", [&] { object.WriteLock(0); }, [&] { object.WriteUnlock(); }},
    };
    for (const Case& c : cases) {
        c.take();
        // A call that fails at once for a holder sets no code, so the marker must survive. Waiting
        // instead would mean waiting for the caller's own release, the full 10000 ms.
        SetLastError(kUntouched);
        EXPECT_EQ(object.WaitUnlocked(kLongMs), -1) << c.name;
        EXPECT_EQ(GetLastError(), kUntouched) << "no error code";
        c.release();
    }
    EXPECT_EQ(object.WaitUnlocked(0), 0) << "a free object";
}

TEST(RWObjectTest, WaitUnlockedReturnsAtTheRelease) {
    RWObject object;
    HeldElsewhere holder(object, kLockWrite);
    PendingCall unlocked([&] { return object.WaitUnlocked(kLongMs); });
    ASSERT_TRUE(WritersWaiting(object, 1));
    EXPECT_FALSE(unlocked.Finished());
    holder.Release();
    EXPECT_EQ(unlocked.Result(), 0);
    ExpectIdle(object);
}

// A thread that waits gives its hold up, wakes at the next write release by another thread and
// has the same hold again on return.
TEST(RWObjectTest, WaitWakesAtAWriteRelease) {
    struct Case {
        const char* name;
        LockKind kind;
    };
    const Case cases[] = {{"reader", kLockRead}, {"writer", kLockWrite}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RWObject object;
        std::atomic<bool> heldAgain{false};
        PendingCall waiter([&] {
            const int taken = c.kind == kLockWrite ? object.WriteLock(0) : object.ReadLock(0);
            EXPECT_EQ(taken, 0);
            const int result = object.Wait(kLongMs);
            heldAgain.store(c.kind == kLockWrite ? object.IsWriteHeld() : object.IsHeld());
            EXPECT_EQ(object.LockState(), c.kind == kLockWrite ? -1 : 1);
            c.kind == kLockWrite ? object.WriteUnlock() : object.ReadUnlock();
            return result;
        });
        // Once the caller is counted here it has given its hold up, so the state can be checked
        // for 0 and this thread can lock the object itself.
        ASSERT_TRUE(Eventually([&] { return object.Waiting().waiters == 1; }));
        EXPECT_EQ(object.LockState(), 0) << "the hold is given up while waiting";

        // A read cycle does not wake the waiter.
        ASSERT_EQ(object.ReadLock(0), 0);
        object.ReadUnlock();
        // The read release left the object free again, so staying asleep shows that Wait looks for
        // a write release and not for a free object.
        EXPECT_EQ(object.Waiting().waiters, 1);
        EXPECT_FALSE(waiter.Finished());

        ASSERT_EQ(object.WriteLock(0), 0);
        object.WriteUnlock();
        EXPECT_EQ(waiter.Result(), 0);
        EXPECT_TRUE(heldAgain.load());
        ExpectIdle(object);
    }
}

TEST(RWObjectTest, WaitTimesOutWithTheHoldKept) {
    RWObject object;
    ASSERT_EQ(object.ReadLock(0), 0);
    for (const int timeout : {0, kShortMs}) {
        SetLastError(0);
        // With either limit the hold must be back when the call returns, even though it reports
        // failure; the caller still has to unlock.
        EXPECT_EQ(object.Wait(timeout), -1) << timeout;
        EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
        EXPECT_TRUE(object.IsHeld());
        EXPECT_EQ(object.LockState(), 1);
    }
    object.ReadUnlock();
    ExpectIdle(object);
}

TEST(RWObjectTest, WaitWithoutAHoldIsRefused) {
    RWObject object;
    // Held by another thread, which must not count as the caller's own hold. The call has to
    // refuse at once instead of using its 10000 ms.
    HeldElsewhere holder(object, kLockRead);
    SetLastError(0);
    EXPECT_EQ(object.Wait(kLongMs), -1);
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    EXPECT_EQ(object.LockState(), 1);
    holder.Release();
    ExpectIdle(object);
}

// --- Observers ------------------------------------------------------------------------------

class CountingObserver : public RWLockObserver {
public:
    // The order gives the positions in the count array, and the expected arrays below list their
    // six numbers in the same order.
    enum Hook { kReadAcquired, kReadFailed, kReadReleased, kWriteAcquired, kWriteFailed, kWriteReleased };

    void ReadAcquired(RWObject*) override { ++counts[kReadAcquired]; }
    void ReadFailed(RWObject*) override { ++counts[kReadFailed]; }
    void ReadReleased(RWObject*) override { ++counts[kReadReleased]; }
    void WriteAcquired(RWObject*) override { ++counts[kWriteAcquired]; }
    void WriteFailed(RWObject*) override { ++counts[kWriteFailed]; }
    void WriteReleased(RWObject*) override { ++counts[kWriteReleased]; }

    // Plain ints are enough: the observer is passed by the test thread alone, and its hooks run on
    // the thread that makes the lock call. The size must match the number of hooks.
    std::array<int, 6> counts{};
};

TEST(RWObjectTest, ObserverSeesAcquisitionsFailuresAndReleases) {
    RWObject object;
    CountingObserver observer;
    using Counts = std::array<int, 6>;

    ASSERT_EQ(object.ObservedReadLock(0, observer), 0);
    ASSERT_EQ(object.ObservedReadLock(0, observer), 0);
    EXPECT_EQ(observer.counts, (Counts{1, 0, 0, 0, 0, 0})) << "re-entry does not touch the object";
    // Two acquisitions were reported as one, and so are their two releases: the first unlock only
    // removes an entry from the thread's list, and the second frees the object and calls the hook.
    object.ObservedReadUnlock(observer);
    object.ObservedReadUnlock(observer);
    EXPECT_EQ(observer.counts, (Counts{1, 0, 1, 0, 0, 0}));

    ASSERT_EQ(object.ObservedWriteLock(0, observer), 0);
    object.ObservedWriteUnlock(observer);
    EXPECT_EQ(observer.counts, (Counts{1, 0, 1, 1, 0, 1}));

    HeldElsewhere holder(object, kLockWrite);
    EXPECT_EQ(object.ObservedReadLock(0, observer), -1);
    // Time-out 0 above and a real wait of 100 ms here must each report exactly one failure, which
    // brings all six counts to 1.
    EXPECT_EQ(object.ObservedWriteLock(kShortMs, observer), -1);
    EXPECT_EQ(observer.counts, (Counts{1, 1, 1, 1, 1, 1}));
    holder.Release();
    ExpectIdle(object);
}

// --- Run-under operations -------------------------------------------------------------------

// Whether another thread could enter the object's stripe just now.
bool StripeIsFree(RWObject& object) {
    return OnOtherThread([&] {
               Monitor& monitor = detail::StripeOf(&object).monitor();
               // TryEnter answers 0 when it got in, and the same thread then has to leave again.
               // The answer holds for this moment only: any thread inside the stripe, even for
               // another object, makes it false.
               if (monitor.TryEnter() != 0) {
                   return 0;
               }
               monitor.Leave();
               return 1;
           }).result == 1;
}

TEST(RWObjectTest, RunUnderStripeHoldsTheStripe) {
    RWObject object;
    bool freeInside = true;
    // The callback waits for another thread while holding the stripe. That works because the other
    // thread only tries to enter and does not wait for it.
    object.RunUnderStripe([&] { freeInside = StripeIsFree(object); });
    EXPECT_FALSE(freeInside);
    EXPECT_TRUE(StripeIsFree(object));
}

TEST(RWObjectTest, RunUnderReadWaitsForTheWriter) {
    RWObject object;
    HeldElsewhere holder(object, kLockWrite);
    // Not a state the object can have here, so it would show that the callback did not run.
    std::atomic<int> stateInside{99};
    PendingCall run([&] {
        object.RunUnderRead([&] { stateInside.store(object.LockState()); });
        return 0;
    });
    ASSERT_TRUE(ReadersWaiting(object, 1));
    EXPECT_FALSE(run.Finished());
    holder.Release();
    EXPECT_EQ(run.Result(), 0);
    // A read callback does not count as a reader: the state stays 0, and the held stripe is what
    // keeps writers away meanwhile.
    EXPECT_EQ(stateInside.load(), 0);
    ExpectIdle(object);
}

TEST(RWObjectTest, RunUnderReadByAHolderRunsAtOnceWithoutTheStripe) {
    RWObject object;
    ASSERT_EQ(object.WriteLock(0), 0);
    bool freeInside = false;
    // The calling thread already holds the object for writing, so the callback runs on the
    // strength of that hold, and another thread can enter the stripe while it runs.
    object.RunUnderRead([&] { freeInside = StripeIsFree(object); });
    EXPECT_TRUE(freeInside);
    object.RunUnderExclusive([&] { freeInside = StripeIsFree(object); });
    EXPECT_TRUE(freeInside) << "a writer runs exclusive callbacks at once";
    object.WriteUnlock();
}

TEST(RWObjectTest, RunUnderExclusiveByAReaderWaitsForTheOtherReaders) {
    RWObject object;
    HeldElsewhere other(object, kLockRead);
    std::atomic<int> stateInside{99};
    std::atomic<int> stateAfter{99};
    PendingCall run([&] {
        EXPECT_EQ(object.ReadLock(0), 0);
        object.RunUnderExclusive([&] { stateInside.store(object.LockState()); });
        stateAfter.store(object.LockState());
        object.ReadUnlock();
        return 0;
    });
    ASSERT_TRUE(WritersWaiting(object, 1));
    // The caller and the other thread both read, which would make 2; the remaining 1 is the other
    // thread.
    EXPECT_EQ(object.LockState(), 1) << "the caller gave its read hold up while waiting";
    other.Release();
    EXPECT_EQ(run.Result(), 0);
    // Exclusive access rests on holding the stripe while the object is free, so the state inside
    // is 0 and not -1.
    EXPECT_EQ(stateInside.load(), 0);
    EXPECT_EQ(stateAfter.load(), 1) << "the read hold is back";
    ExpectIdle(object);
}

TEST(RWObjectTest, RunUnderExclusiveWakesTheNextButNotWaitCallers) {
    RWObject object;
    PendingCall waiter([&] {
        EXPECT_EQ(object.ReadLock(0), 0);
        const int result = object.Wait(kLongMs);
        object.ReadUnlock();
        return result;
    });
    ASSERT_TRUE(Eventually([&] { return object.Waiting().waiters == 1; }));
    // The object is free because Wait gave the hold up, so the callback runs at once. It wakes
    // queued readers and writers as a write release would, but only the real write release below
    // may wake the Wait caller.
    object.RunUnderExclusive([] {});
    EXPECT_EQ(object.Waiting().waiters, 1);
    EXPECT_FALSE(waiter.Finished());
    ASSERT_EQ(object.WriteLock(0), 0);
    object.WriteUnlock();
    EXPECT_EQ(waiter.Result(), 0);
    ExpectIdle(object);
}

TEST(RWObjectTest, RunUnderExclusiveRestoresTheStateWhenTheCallbackThrows) {
    RWObject object;
    ASSERT_EQ(object.ReadLock(0), 0);
    // The read hold is given up before the callback and the stripe is held during it, so the
    // exception passes through with both changed. Afterwards the state must be 1 again and the
    // stripe open to other threads.
    EXPECT_THROW(object.RunUnderExclusive([] { throw std::runtime_error("callback"); }), std::runtime_error);
    EXPECT_EQ(object.LockState(), 1);
    EXPECT_TRUE(StripeIsFree(object));
    object.ReadUnlock();
    ExpectIdle(object);
}

// --- Reference words ------------------------------------------------------------------------

TEST(RefObjectTest, ReferenceWordRules) {
    enum Op { kAddRef, kRelease, kCloseAndRelease, kClose, kReleaseIfClosed };
    struct Step {
        Op op;
        bool result;
        std::uint32_t wordAfter;
        bool released = false;  // kReleaseIfClosed only
        // A 0 says nothing about the last error; it does not claim that the call left it alone.
        DWORD error = 0;        // checked when not 0
    };
    struct Case {
        const char* name;
        std::uint32_t references;
        std::vector<Step> steps;
    };
    const std::uint32_t closed = RefObject::kClosedFlag;
    const std::uint32_t max = RefObject::kMaxReferences;
    // In the first case the word goes from 2 to 0x10000002, 0x10000001 and 0x10000000, and only
    // the step that reaches zero with the flag set answers true. The maximum is refused because
    // 0x0FFFFFFF + 1 = 0x10000000 would carry into the closed flag. A release at zero is refused
    // because subtracting 1 would borrow from the flag or wrap around.
    const Case cases[] = {
        {"close with two references, then release both",
         2,
         {{kClose, false, closed | 2}, {kRelease, false, closed | 1}, {kRelease, true, closed}}},
        {"release of an open object never deletes",
         1,
         {{kAddRef, true, 2}, {kRelease, false, 1}, {kRelease, false, 0}}},
        {"close of an unreferenced object", 0, {{kClose, true, closed}, {kClose, true, closed}}},
        {"close and release the last reference", 1, {{kCloseAndRelease, true, closed}}},
        {"close and release with another reference",
         2,
         {{kCloseAndRelease, false, closed | 1}, {kRelease, true, closed}}},
        {"release if closed on an open object", 2, {{kReleaseIfClosed, false, 2, false}}},
        {"release if closed on a closed object",
         2,
         {{kClose, false, closed | 2},
          {kReleaseIfClosed, false, closed | 1, true},
          {kReleaseIfClosed, true, closed, true}}},
        {"the count stops at its maximum",
         max - 1,
         {{kAddRef, true, max},
          {kAddRef, false, max, false, HE_TEMPORARY_DENIED},
          {kRelease, false, max - 1}}},
        {"the maximum of a closed object",
         max,
         {{kClose, false, closed | max}, {kAddRef, false, closed | max, false, HE_TEMPORARY_DENIED}}},
        {"nothing to release leaves the word alone",
         0,
         {{kRelease, false, 0, false, ERROR_NOT_OWNER},
          {kClose, true, closed},
          {kRelease, false, closed, false, ERROR_NOT_OWNER},
          {kCloseAndRelease, false, closed, false, ERROR_NOT_OWNER},
          {kReleaseIfClosed, false, closed, false, ERROR_NOT_OWNER}}},
    };
    for (const Case& c : cases) {
        RefObject object(c.references);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE(::testing::Message() << c.name << ", step " << i);
            SetLastError(0);
            // Starts as the opposite of the expected value, so a ReleaseIfClosed that fails to
            // write it is caught.
            bool released = !step.released;
            bool result = false;
            switch (step.op) {
                case kAddRef:
                    result = object.AddRef(kLockNone);
                    break;
                case kRelease:
                    result = object.Release(kLockNone);
                    break;
                case kCloseAndRelease:
                    result = object.CloseAndRelease(kLockNone);
                    break;
                case kClose:
                    result = object.Close();
                    break;
                case kReleaseIfClosed:
                    result = object.ReleaseIfClosed(&released, kLockNone);
                    EXPECT_EQ(released, step.released);
                    break;
            }
            EXPECT_EQ(result, step.result);
            EXPECT_EQ(object.ReferenceWord(), step.wordAfter);
            if (step.error != 0) {
                EXPECT_EQ(GetLastError(), step.error);
            }
        }
    }
}

TEST(RefObjectTest, TooManyInitialReferencesAreRefused) {
    // One above the maximum is 0x10000000, the closed flag itself, so accepting it would create a
    // closed object with no references.
    EXPECT_THROW(RefObject(RefObject::kMaxReferences + 1), hexcept);
    EXPECT_EQ(RefObject(RefObject::kMaxReferences).ReferenceWord(), RefObject::kMaxReferences);
}

TEST(RefObjectTest, ConcurrentReferencesAreCounted) {
    // The first reference belongs to the test. Each of the 4 threads adds 2000 and then releases
    // 2000, so the count stays between 1 and 8001 and must come back to 1; an update lost between
    // threads would leave another number.
    RefObject object(1);
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    {
        std::vector<std::unique_ptr<Worker>> workers;
        for (int t = 0; t < kThreads; ++t) {
            workers.push_back(std::make_unique<Worker>([&] {
                for (int i = 0; i < kRounds; ++i) {
                    object.AddRef(kLockNone);
                }
                for (int i = 0; i < kRounds; ++i) {
                    object.Release(kLockNone);
                }
            }));
        }
    }
    EXPECT_EQ(object.ReferenceWord(), 1u);
    EXPECT_TRUE(object.CloseAndRelease(kLockNone));
}

TEST(RefRWObjectTest, ReferencesComeWithLocks) {
    RefRWObject object(1);
    ASSERT_TRUE(object.AddRef(kLockRead));
    EXPECT_EQ(object.ReferenceWord(), 2u);
    EXPECT_TRUE(object.IsHeld());
    EXPECT_EQ(object.LockState(), 1);
    EXPECT_FALSE(object.Release(kLockRead));
    EXPECT_FALSE(object.IsHeld());
    EXPECT_EQ(object.ReferenceWord(), 1u);

    ASSERT_TRUE(object.AddRef(kLockWrite));
    EXPECT_TRUE(object.IsWriteHeld());
    bool released = true;
    EXPECT_FALSE(object.ReleaseIfClosed(&released, kLockWrite)) << "open: only the lock goes";
    EXPECT_FALSE(released);
    EXPECT_FALSE(object.IsHeld());
    EXPECT_EQ(object.ReferenceWord(), 2u);

    // The word stands at 2, since the call on the open object gave up its lock and kept its
    // reference. It goes to 3 and back to 2, then to 3 with the write lock; closing and releasing
    // leaves the flag with 2, and two plain releases bring the count to zero.
    ASSERT_TRUE(object.AddRef(kLockNone));
    EXPECT_FALSE(object.IsHeld());
    EXPECT_FALSE(object.Release(kLockNone));

    ASSERT_TRUE(object.AddRef(kLockWrite));
    EXPECT_FALSE(object.CloseAndRelease(kLockWrite));
    EXPECT_FALSE(object.IsHeld());
    EXPECT_EQ(object.ReferenceWord(), RefObject::kClosedFlag | 2);
    EXPECT_FALSE(object.Release(kLockNone));
    EXPECT_TRUE(object.Release(kLockNone)) << "the last reference of a closed object";
    ExpectIdle(object);
}

TEST(RefRWObjectTest, RefusedReferenceTakesNoLock) {
    // With the count full the reference is refused, and the lock must not be taken either: a
    // caller that gets false has nothing to release.
    RefRWObject object(RefObject::kMaxReferences);
    SetLastError(0);
    EXPECT_FALSE(object.AddRef(kLockWrite));
    EXPECT_EQ(GetLastError(), HE_TEMPORARY_DENIED);
    EXPECT_FALSE(object.IsHeld());
    ExpectIdle(object);
}

TEST(RefRWObjectTest, LockingReferenceWaitsForTheHolder) {
    auto object = std::make_shared<RefRWObject>(1);
    HeldElsewhere holder(*object, kLockRead);
    std::atomic<bool> writeHeld{false};
    // The object is shared with the worker: a reference with a lock waits without limit.
    PendingCall taker([object, &writeHeld] {
        const bool taken = object->AddRef(kLockWrite);
        // Asked before the release on the next line, which gives up the write lock first and then
        // brings the count from 2 back to 1.
        writeHeld.store(object->IsWriteHeld());
        object->Release(kLockWrite);
        return taken ? 0 : -1;
    });
    ASSERT_TRUE(WritersWaiting(*object, 1));
    EXPECT_EQ(object->ReferenceWord(), 2u) << "the reference is taken before the lock";
    holder.Release();
    EXPECT_EQ(taker.Result(), 0);
    EXPECT_TRUE(writeHeld.load());
    EXPECT_EQ(object->ReferenceWord(), 1u);
    ExpectIdle(*object);
}

// --- Stress ---------------------------------------------------------------------------------

// Threads read, write, upgrade, downgrade, wait and run exclusive callbacks on a few objects,
// two of them sharing a stripe, and check what the lock promises: a writer alone, readers only
// without a writer, and no lost wake-up (a long wait never expires).
TEST(RWObjectStressTest, ReadersAndWritersKeepTheInvariants) {
    struct Guarded {
        RWObject object;
        // The test's own record of who is inside, kept next to the lock under test. Threads raise
        // a counter after locking and lower it before unlocking.
        std::atomic<int> readers{0};
        std::atomic<int> writers{0};
        // Changed only under the write lock: a data race here is a lock fault.
        long first = 0;
        long second = 0;
    };
    // Elements of an array are at most 129 apart from one on the same stripe (their size is a
    // multiple of 8 and the stripes repeat every 1024 bytes): two objects share a stripe, its
    // Monitor and channels, and a third is elsewhere.
    constexpr int kPool = 130;
    // The elements are built in place and never moved, since a RWObject cannot be copied and its
    // stripe depends on its address. The rest of the test works with pointers into this array.
    const auto pool = std::make_unique<Guarded[]>(kPool);
    std::vector<Guarded*> objects{&pool[0]};
    // With an element size of 8 * k bytes, element 128 lies 1024 * k bytes from element 0 and so
    // on the same stripe; a match is found there at the latest.
    for (int i = 1; i < kPool && objects.size() < 2; ++i) {
        if (&detail::StripeOf(&pool[i].object) == &detail::StripeOf(&pool[0].object)) {
            objects.push_back(&pool[i]);
        }
    }
    ASSERT_EQ(objects.size(), 2u);
    for (int i = 1; i < kPool && objects.size() < 3; ++i) {
        if (&detail::StripeOf(&pool[i].object) != &detail::StripeOf(&pool[0].object)) {
            objects.push_back(&pool[i]);
        }
    }

    // Thread t draws its numbers from seed 1121 + t, so each thread gets the same stream in every
    // run, while the order in which threads reach the locks still varies.
    constexpr unsigned seed = 1121;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);

    std::atomic<int> violations{0};
    std::atomic<int> lostWakeUps{0};
    std::atomic<long> writes{0};

    // A reader raises its counter and then looks for writers; a writer raises its own and then
    // looks for readers. With that order on both sides, at least one of two overlapping threads
    // sees the other. Unequal numbers mean that a writer was caught between its two increments.
    auto startReading = [&](Guarded& g) {
        ++g.readers;
        if (g.writers.load() != 0) {
            ++violations;
        }
        if (g.first != g.second) {
            ++violations;
        }
    };
    auto startWriting = [&](Guarded& g) {
        if (g.writers.fetch_add(1) != 0 || g.readers.load() != 0) {
            ++violations;
        }
        ++g.first;
        ++g.second;
        ++writes;
    };
    // Applied to waits of 10000 ms only, because a limit of 0 or 1 ms may expire in normal
    // running. True means the lock is held.
    auto expectLong = [&](int result) {
        if (result != 0) {
            ++lostWakeUps;
        }
        return result == 0;
    };
    auto lock = [](Guarded& g, bool write, int timeout) {
        return write ? g.object.WriteLock(timeout) : g.object.ReadLock(timeout);
    };
    auto unlock = [](Guarded& g, bool write) { write ? g.object.WriteUnlock() : g.object.ReadUnlock(); };
    auto start = [&](Guarded& g, bool write) { write ? startWriting(g) : startReading(g); };
    // Must run before the unlock; otherwise the next thread in could still see the counter raised
    // and record a violation that did not happen.
    auto stop = [](Guarded& g, bool write) { write ? --g.writers : --g.readers; };

    constexpr int kThreads = 8;
    constexpr int kRounds = 3000;
    {
        std::vector<std::unique_ptr<Worker>> workers;
        for (int t = 0; t < kThreads; ++t) {
            workers.push_back(std::make_unique<Worker>([&, t] {
                std::mt19937 random(seed + t);
                for (int round = 0; round < kRounds; ++round) {
                    Guarded& g = *objects[random() % objects.size()];
                    const int timeout = std::array<int, 3>{0, 1, kLongMs}[random() % 3];
                    const bool write = random() % 2 == 0;
                    switch (random() % 6) {
                        case 0: {  // read or write, perhaps twice
                            const int result = lock(g, write, timeout);
                            // A failed attempt ends the round, since nothing is held. It counts as
                            // a lost wake-up only when the limit was the long one.
                            if ((timeout == kLongMs && !expectLong(result)) || result != 0) {
                                break;
                            }
                            start(g, write);
                            if (random() % 2 == 0 && lock(g, write, 0) == 0) {
                                unlock(g, write);
                            }
                            stop(g, write);
                            unlock(g, write);
                            break;
                        }
                        case 1: {  // upgrade and downgrade
                            if (!expectLong(lock(g, false, kLongMs))) {
                                break;
                            }
                            start(g, false);
                            stop(g, false);  // no read access while asking to write
                            // The upgrade may give the read hold up while it waits, and another
                            // writer may change the numbers meanwhile. That is why the read
                            // bookkeeping was closed before this call.
                            const int result = lock(g, true, timeout);
                            if (timeout == kLongMs) {
                                expectLong(result);
                            }
                            if (result == 0) {
                                start(g, true);
                                stop(g, true);
                                unlock(g, true);
                            }
                            // The thread reads here on both paths: a successful upgrade was
                            // released down to its read hold, and a failed one got that hold back.
                            start(g, false);
                            stop(g, false);
                            unlock(g, false);
                            break;
                        }
                        case 2: {  // wait for a free object
                            const int result = g.object.WaitUnlocked(timeout);
                            if (timeout == kLongMs) {
                                expectLong(result);
                            }
                            break;
                        }
                        case 3:  // wait for a write release while holding
                            if (!expectLong(lock(g, write, kLongMs))) {
                                break;
                            }
                            // The limit is 0 or 1 ms and the result is ignored, because a wake-up
                            // and a time-out both return with the hold restored. The bookkeeping
                            // starts only afterwards, since others may write during the wait.
                            g.object.Wait(random() % 2);
                            start(g, write);
                            stop(g, write);
                            unlock(g, write);
                            break;
                        case 4:  // exclusive callback
                            // The callback checks the counters without raising its own, because
                            // nobody else can hold the object while it runs. Changing both numbers
                            // here lets readers notice an exclusive callback that overlaps them.
                            g.object.RunUnderExclusive([&] {
                                if (g.writers.load() != 0 || g.readers.load() != 0) {
                                    ++violations;
                                }
                                ++g.first;
                                ++g.second;
                            });
                            break;
                        case 5:  // read callback
                            g.object.RunUnderRead([&] {
                                // Other readers are allowed at the same time, so their counter is
                                // not checked here.
                                if (g.writers.load() != 0 || g.first != g.second) {
                                    ++violations;
                                }
                            });
                            break;
                    }
                }
            }));
        }
    }
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(lostWakeUps.load(), 0);
    // Shows that the writing paths were really taken; a run without a successful write would pass
    // the other checks without testing them.
    EXPECT_GT(writes.load(), 0);
    for (Guarded* g : objects) {
        ExpectIdle(g->object);
        // Read without a lock, which is sound because the workers were joined when their vector
        // went out of scope.
        EXPECT_EQ(g->first, g->second);
    }
}

}  // namespace
}  // namespace sorvan
