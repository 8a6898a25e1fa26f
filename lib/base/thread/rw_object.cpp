#include "lib/base/thread/rw_object.h"

#include <new>

#include "lib/base/core/errors.h"
#include "lib/base/core/hexcept.h"
#include "lib/base/thread/thread_system.h"
#include "platform/win32/error.h"
#include "platform/win32/time.h"

namespace sorvan {

namespace detail {

namespace {

LockStripe* g_stripes = nullptr;

}  // namespace

int LockStripe::TakeChannel() {
    if (freeChannel_ == -1) {
        const int first = ChannelCount();
        const int grown = first + kChannelsPerGrowth;
        if (grown > kMaxChannels) {
            return -1;
        }
        try {
            // The Monitor first: a record must never name a channel the Monitor lacks.
            if (monitor_.ChannelCount() < grown) {
                monitor_.AddChannels(grown - monitor_.ChannelCount());
            }
            records_.resize(grown);
        } catch (const std::bad_alloc&) {
            return -1;
        }
        for (int channel = first; channel < grown; ++channel) {
            records_[channel] = {0, channel + 1 < grown ? channel + 1 : -1};
        }
        freeChannel_ = first;
    }
    const int channel = freeChannel_;
    freeChannel_ = records_[channel].nextFree;
    records_[channel] = {0, -1};
    return channel;
}

void LockStripe::GiveChannel(int channel) {
    records_[channel] = {0, freeChannel_};
    freeChannel_ = channel;
}

int LockStripe::WaitOn(std::int16_t* field, int timeoutMs) {
    if (*field == -1) {
        const int channel = TakeChannel();
        if (channel < 0) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return -1;
        }
        *field = static_cast<std::int16_t>(channel);
    }
    const int channel = *field;
    ++records_[channel].waiters;
    const int result = monitor_.Wait(channel, timeoutMs);
    if (--records_[channel].waiters == 0) {
        GiveChannel(channel);
        *field = -1;
    }
    return result;
}

void LockStripe::Signal(std::int16_t channel) {
    if (channel >= 0) {
        monitor_.Signal(channel);
    }
}

void LockStripe::Broadcast(std::int16_t channel) {
    if (channel >= 0) {
        monitor_.Broadcast(channel);
    }
}

int LockStripe::Waiters(std::int16_t channel) const {
    return channel >= 0 ? records_[channel].waiters : 0;
}

LockStripe& StripeOf(const ASyncObject* object) {
    return g_stripes[(reinterpret_cast<std::uintptr_t>(object) >> 4) & (kLockStripeCount - 1)];
}

}  // namespace detail

namespace {

// The 64 stripes, made when the thread system starts and gone before its cleanup hooks run.
class LockStripes final : public ThreadSystemPart {
public:
    void Start() override {
        if (detail::g_stripes == nullptr) {
            detail::g_stripes = new detail::LockStripe[detail::kLockStripeCount];
        }
    }

    void Stop() override {
        delete[] detail::g_stripes;
        detail::g_stripes = nullptr;
    }
};

LockStripes* const g_lockStripes = new LockStripes();
[[maybe_unused]] const int g_lockStripesRegistered =
    RegisterThreadSystemPart(g_lockStripes, ThreadSystemPart::End::kBeforeCleanupHooks);

using HeldLocks = RWLockObjsManager::HeldLocks;

// Never destroyed: a thread's record may be freed after static destructors ran.
RWLockObjsManager* const g_manager = new RWLockObjsManager();
const int g_slot = Thread::RegisterDataManager(g_manager);

// The time left of a time-out across the several waits of one operation, so that wake-ups that
// do not end the wait cannot stretch it.
class Deadline {
public:
    explicit Deadline(int timeoutMs)
        : timeoutMs_(timeoutMs), end_(timeoutMs > 0 ? GetTickCount64() + timeoutMs : 0) {}

    // For the next wait: negative without limit, 0 once the time is up.
    int Remaining() const {
        if (timeoutMs_ <= 0) {
            return timeoutMs_ < 0 ? -1 : 0;
        }
        const ULONGLONG now = GetTickCount64();
        return now >= end_ ? 0 : static_cast<int>(end_ - now);
    }

private:
    int timeoutMs_;
    ULONGLONG end_;
};

// One more wait of a waiting loop; false when the time is up (ERROR_TIMEOUT) or the wait failed.
bool WaitAgain(detail::LockStripe& stripe, std::int16_t* field, const Deadline& deadline)
    REQUIRES(stripe.monitor()) {
    const int remaining = deadline.Remaining();
    if (remaining == 0) {
        SetLastError(ERROR_TIMEOUT);
        return false;
    }
    return stripe.WaitOn(field, remaining) == 0;
}

bool Contains(const PointerBTreeArray& list, const void* object) {
    for (std::int32_t i = list.Count() - 1; i >= 0; --i) {
        if (list.PointerAt(i) == object) {
            return true;
        }
    }
    return false;
}

// Removes the newest entry for the object; false when there is none.
bool RemoveLast(PointerBTreeArray& list, const void* object) {
    for (std::int32_t i = list.Count() - 1; i >= 0; --i) {
        if (list.PointerAt(i) == object) {
            list.RemoveAt(i, false);
            return true;
        }
    }
    return false;
}

}  // namespace

RWLockObserver& RWLockObserver::Silent() {
    static RWLockObserver* const observer = new RWLockObserver();
    return *observer;
}

void* RWLockObjsManager::CreateData(Thread* thread) {
    return new HeldLocks();
}

void RWLockObjsManager::FreeData(Thread* thread, void* data) {
    delete static_cast<HeldLocks*>(data);
}

RWLockObjsManager::HeldLocks& RWLockObjsManager::Current() {
    Thread* self = Thread::Self();
    // A null Self on any thread but the main one (the thread system not running, or this thread
    // ending) must not lead to the main thread's record: two threads would share one list.
    if (self != nullptr || Thread::CurrentId() == Thread::MainThreadId()) {
        if (void* data = Thread::GetSpecific(self, g_slot); data != nullptr) {
            return *static_cast<HeldLocks*>(data);
        }
    }
    thread_local HeldLocks fallback;
    return fallback;
}

int RWLockObjsManager::SlotIndex() {
    return g_slot;
}

detail::LockStripe& RWObject::Stripe() const {
    return detail::StripeOf(this);
}

// Every release and every thread that stops waiting to write without the lock comes here. A
// release wakes only one thread on the writers' channel, and that thread may be one that does
// not take the lock (WaitUnlocked, a time-out): without passing the wake-up on, the writer
// queued behind it, or the readers held back while anyone waited to write, would sleep forever.
void RWObject::WakeNext(detail::LockStripe& stripe) REQUIRES(stripe.monitor()) {
    if (writersChannel_ != -1) {
        if (state_ == kFree) {
            stripe.Signal(writersChannel_);
        }
        return;
    }
    if (state_ != kWriteHeld) {
        stripe.Broadcast(readersChannel_);
    }
}

int RWObject::ReadLock(int timeoutMs) {
    return ObservedReadLock(timeoutMs, RWLockObserver::Silent());
}

void RWObject::ReadUnlock() {
    ObservedReadUnlock(RWLockObserver::Silent());
}

int RWObject::WriteLock(int timeoutMs) {
    return ObservedWriteLock(timeoutMs, RWLockObserver::Silent());
}

void RWObject::WriteUnlock() {
    ObservedWriteUnlock(RWLockObserver::Silent());
}

int RWObject::ObservedReadLock(int timeoutMs, RWLockObserver& observer) {
    HeldLocks& held = RWLockObjsManager::Current();
    if (Contains(held.reads, this) || Contains(held.writes, this)) {
        held.reads.AppendPointer(this);
        return 0;
    }
    // Listed before the state changes, so that a failed allocation cannot leave a hold that no
    // thread knows it has.
    held.reads.AppendPointer(this);

    detail::LockStripe& stripe = Stripe();
    const Deadline deadline(timeoutMs);
    MonitorGuard guard(&stripe.monitor());
    while (state_ == kWriteHeld || writersChannel_ != -1) {
        if (!WaitAgain(stripe, &readersChannel_, deadline)) {
            const DWORD error = GetLastError();
            observer.ReadFailed(this);
            guard.Release();
            RemoveLast(held.reads, this);
            SetLastError(error);
            return -1;
        }
    }
    ++state_;
    observer.ReadAcquired(this);
    return 0;
}

void RWObject::ObservedReadUnlock(RWLockObserver& observer) {
    HeldLocks& held = RWLockObjsManager::Current();
    // Without a hold of its own the caller would take one from another thread's count.
    if (!RemoveLast(held.reads, this)) {
        SetLastError(ERROR_NOT_OWNER);
        return;
    }
    if (Contains(held.reads, this) || Contains(held.writes, this)) {
        return;
    }
    detail::LockStripe& stripe = Stripe();
    MonitorGuard guard(&stripe.monitor());
    --state_;
    WakeNext(stripe);
    observer.ReadReleased(this);
}

int RWObject::ObservedWriteLock(int timeoutMs, RWLockObserver& observer) {
    HeldLocks& held = RWLockObjsManager::Current();
    if (Contains(held.writes, this)) {
        held.writes.AppendPointer(this);
        return 0;
    }
    const bool upgrade = Contains(held.reads, this);
    held.writes.AppendPointer(this);

    detail::LockStripe& stripe = Stripe();
    const Deadline deadline(timeoutMs);
    MonitorGuard guard(&stripe.monitor());
    // A reader waiting with its own hold counted would wait for itself, and two upgrading
    // readers for each other.
    if (upgrade) {
        --state_;
    }
    while (state_ != kFree) {
        if (!WaitAgain(stripe, &writersChannel_, deadline)) {
            const DWORD error = GetLastError();
            if (upgrade) {
                while (state_ == kWriteHeld) {
                    stripe.WaitOn(&readersChannel_, -1);
                }
                ++state_;
            }
            WakeNext(stripe);
            observer.WriteFailed(this);
            guard.Release();
            RemoveLast(held.writes, this);
            SetLastError(error);
            return -1;
        }
    }
    state_ = kWriteHeld;
    observer.WriteAcquired(this);
    return 0;
}

void RWObject::ObservedWriteUnlock(RWLockObserver& observer) {
    HeldLocks& held = RWLockObjsManager::Current();
    if (!RemoveLast(held.writes, this)) {
        SetLastError(ERROR_NOT_OWNER);
        return;
    }
    if (Contains(held.writes, this)) {
        return;
    }
    const bool downgrade = Contains(held.reads, this);
    detail::LockStripe& stripe = Stripe();
    MonitorGuard guard(&stripe.monitor());
    state_ = downgrade ? 1 : kFree;
    WakeNext(stripe);
    stripe.Broadcast(waitersChannel_);
    observer.WriteReleased(this);
}

int RWObject::WaitUnlocked(int timeoutMs) {
    if (RWObject::IsHeld()) {
        return -1;
    }
    detail::LockStripe& stripe = Stripe();
    const Deadline deadline(timeoutMs);
    MonitorGuard guard(&stripe.monitor());
    if (state_ == kFree) {
        return 0;
    }
    int result = 0;
    while (state_ != kFree) {
        if (!WaitAgain(stripe, &writersChannel_, deadline)) {
            result = -1;
            break;
        }
    }
    const DWORD error = GetLastError();
    WakeNext(stripe);
    SetLastError(error);
    return result;
}

int RWObject::Wait(int timeoutMs) {
    HeldLocks& held = RWLockObjsManager::Current();
    const bool writer = Contains(held.writes, this);
    // Giving up a hold the caller does not have would corrupt the count.
    if (!writer && !Contains(held.reads, this)) {
        SetLastError(ERROR_NOT_OWNER);
        return -1;
    }
    detail::LockStripe& stripe = Stripe();
    MonitorGuard guard(&stripe.monitor());
    if (writer) {
        state_ = kFree;
    } else {
        --state_;
    }
    WakeNext(stripe);

    const int result = stripe.WaitOn(&waitersChannel_, timeoutMs);
    const DWORD error = GetLastError();

    if (writer) {
        while (state_ != kFree) {
            stripe.WaitOn(&writersChannel_, -1);
        }
        state_ = kWriteHeld;
    } else {
        while (state_ == kWriteHeld || writersChannel_ != -1) {
            stripe.WaitOn(&readersChannel_, -1);
        }
        ++state_;
    }
    SetLastError(error);
    return result;
}

bool RWObject::IsHeld() {
    const HeldLocks& held = RWLockObjsManager::Current();
    return Contains(held.reads, this) || Contains(held.writes, this);
}

bool RWObject::IsWriteHeld() {
    return Contains(RWLockObjsManager::Current().writes, this);
}

bool RWObject::HasWaiters(bool readers, bool writers) {
    MonitorGuard guard(&Stripe().monitor());
    return (readers && readersChannel_ != -1) || (writers && writersChannel_ != -1);
}

void RWObject::RunUnderRead(StripeCallback callback, void* context) {
    if (RWObject::IsHeld()) {
        callback(context);
        return;
    }
    detail::LockStripe& stripe = Stripe();
    MonitorGuard guard(&stripe.monitor());
    while (state_ == kWriteHeld) {
        stripe.WaitOn(&readersChannel_, -1);
    }
    callback(context);
}

void RWObject::RunUnderExclusive(StripeCallback callback, void* context) {
    const HeldLocks& held = RWLockObjsManager::Current();
    if (Contains(held.writes, this)) {
        callback(context);
        return;
    }
    const bool hadRead = Contains(held.reads, this);
    detail::LockStripe& stripe = Stripe();
    MonitorGuard guard(&stripe.monitor());
    if (hadRead) {
        --state_;
    }
    while (state_ != kFree) {
        stripe.WaitOn(&writersChannel_, -1);
    }
    // Also when the callback throws: the state must come back and the next thread be woken.
    struct Restore {
        RWObject* object;
        detail::LockStripe& stripe;
        bool hadRead;
        ~Restore() {
            object->state_ = hadRead ? 1 : kFree;
            object->WakeNext(stripe);
        }
    } restore{this, stripe, hadRead};
    callback(context);
}

void RWObject::RunUnderStripe(StripeCallback callback, void* context) {
    MonitorGuard guard(&Stripe().monitor());
    callback(context);
}

int RWObject::LockState() {
    MonitorGuard guard(&Stripe().monitor());
    return state_;
}

RWObject::WaitingThreads RWObject::Waiting() {
    detail::LockStripe& stripe = Stripe();
    MonitorGuard guard(&stripe.monitor());
    return {stripe.Waiters(readersChannel_), stripe.Waiters(writersChannel_),
            stripe.Waiters(waitersChannel_)};
}

RefObject::RefObject(std::uint32_t references) : word_(references) {
    if (references > kMaxReferences) {
        throw hexcept(ERROR_BAD_ARGUMENTS);
    }
}

bool RefObject::AddRef(LockKind kind) {
    MonitorGuard guard(&detail::StripeOf(this).monitor());
    if ((word_ & kMaxReferences) == kMaxReferences) {
        SetLastError(HE_TEMPORARY_DENIED);
        return false;
    }
    ++word_;
    return true;
}

// The caller holds the stripe. With no reference left a decrement would borrow from the closed
// flag and turn a closed, unreferenced object into an open one with 2^28 - 1 references.
bool RefObject::DropReference(std::uint32_t* wordBefore) {
    *wordBefore = word_;
    if ((word_ & kMaxReferences) == 0) {
        SetLastError(ERROR_NOT_OWNER);
        return false;
    }
    --word_;
    return true;
}

bool RefObject::Release(LockKind kind) {
    MonitorGuard guard(&detail::StripeOf(this).monitor());
    std::uint32_t before = 0;
    return DropReference(&before) && before == (kClosedFlag | 1);
}

bool RefObject::CloseAndRelease(LockKind kind) {
    MonitorGuard guard(&detail::StripeOf(this).monitor());
    word_ |= kClosedFlag;
    std::uint32_t before = 0;
    return DropReference(&before) && before == (kClosedFlag | 1);
}

bool RefObject::Close() {
    MonitorGuard guard(&detail::StripeOf(this).monitor());
    word_ |= kClosedFlag;
    return word_ == kClosedFlag;
}

bool RefObject::ReleaseIfClosed(bool* released, LockKind kind) {
    MonitorGuard guard(&detail::StripeOf(this).monitor());
    bool dropped = false;
    std::uint32_t before = 0;
    if ((word_ & kClosedFlag) != 0) {
        dropped = DropReference(&before);
    }
    if (released != nullptr) {
        *released = dropped;
    }
    return dropped && before == (kClosedFlag | 1);
}

std::uint32_t RefObject::ReferenceWord() {
    MonitorGuard guard(&detail::StripeOf(this).monitor());
    return word_;
}

bool RefRWObject::AddRef(LockKind kind) {
    if (!RefObject::AddRef(kind)) {
        return false;
    }
    // The reference is taken and cannot be handed back without perhaps owing a delete, so a
    // wait that fails is retried, as RecursiveMutex::Lock does.
    if (kind == kLockRead) {
        while (RWObject::ReadLock(-1) != 0) {
        }
    } else if (kind == kLockWrite) {
        while (RWObject::WriteLock(-1) != 0) {
        }
    }
    return true;
}

void RefRWObject::Unlock(LockKind kind) {
    if (kind == kLockRead) {
        RWObject::ReadUnlock();
    } else if (kind == kLockWrite) {
        RWObject::WriteUnlock();
    }
}

bool RefRWObject::Release(LockKind kind) {
    Unlock(kind);
    return RefObject::Release(kLockNone);
}

bool RefRWObject::CloseAndRelease(LockKind kind) {
    Unlock(kind);
    return RefObject::CloseAndRelease(kLockNone);
}

bool RefRWObject::ReleaseIfClosed(bool* released, LockKind kind) {
    Unlock(kind);
    return RefObject::ReleaseIfClosed(released, kLockNone);
}

}  // namespace sorvan
