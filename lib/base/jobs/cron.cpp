/*
 * Runs jobs at their due times on a worker pool and lets other threads signal, move or cancel them
 * by id. The cron's own thread takes due jobs from the front of a time-ordered queue and hands
 * them to the pool; when one has run, its completion delivers waiting signals, then queues it
 * again or has it deleted. A due time of 0 means finished. One Monitor guards the queue, the id
 * table and the job states, and it is left while a signal handler runs, so state must be checked
 * again afterwards.
 */
#include "lib/base/jobs/cron.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "lib/base/core/errors.h"
#include "lib/base/time/clock.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

// Set by the default constructor. The destructor clears it only while it still points at the cron
// being destroyed.
std::atomic<Cron*> g_mainCron{nullptr};

}  // namespace

// Empties the time queue while a stop runs: takes jobs from its end and deletes them (outside
// the Monitor), until the resize is over. Created and counted under the cron's Monitor; its
// destruction counts it out. When the time queue is empty while other jobs wait in the pool, it
// ends early so that its worker serves them (the stop submits another stopper when needed).
class CronStopperJob : public Job {
public:
    explicit CronStopperJob(Cron* cron) REQUIRES(cron->monitor_) : cron_(cron) { ++cron_->stoppers_; }
    ~CronStopperJob() override {
        MonitorGuard guard(&cron_->monitor_);
        --cron_->stoppers_;
        cron_->monitor_.Broadcast(Cron::kIdleChannel);
    }

    static ClassIdentifier ClassId() { return ClassIdOf<CronStopperJob>(); }
    void* CastTo(ClassIdentifier id) override { return CastAmong<CronStopperJob, Job, ACastable>(this, id); }

    void Run() override;

private:
    Cron* cron_;
};

void CronStopperJob::Run() {
    cron_->monitor_.Enter();
    while (cron_->resizing_) {
        // Read afresh on each round, because the Monitor is left for every delete and other
        // threads may change the queue meanwhile.
        const std::int32_t count = cron_->timeQueue_.Count();
        if (count == 0) {
            if (cron_->queued_ > 0) {
                break;
            }
            cron_->monitor_.Wait(Cron::kIdleChannel, cron_->timings_.stopperPollMs);
            continue;
        }
        CronJob* job = cron_->TimedAt(count - 1);
        cron_->timeQueue_.RemoveAt(count - 1, false);
        job->inTimeQueue_ = false;
        // This was the last job, so the resize loop waiting for an empty queue is woken to check
        // again.
        if (count == 1) {
            cron_->monitor_.Signal(Cron::kSchedulerChannel);
            cron_->monitor_.Broadcast(Cron::kIdleChannel);
        }
        auto* signalable = sorvan::CastTo<SignalableCronJob>(job);
        if (signalable != nullptr && signalable->inIdTable_ && job->State() != kJobIdle) {
            continue;  // its completion puts it back
        }
        // The id and the lock pointer go while the Monitor is still held; after that no signal can
        // find the job, and it can be deleted outside.
        if (signalable != nullptr) {
            cron_->RemoveFromIdTable(signalable);
            signalable->cronLock_.store(nullptr, std::memory_order_release);
        }
        job->SetState(kJobRemoved);
        cron_->monitor_.Leave();
        delete job;
        cron_->monitor_.Enter();
    }
    cron_->monitor_.Broadcast(Cron::kIdleChannel);
    cron_->monitor_.Leave();
}

// ---------------------------------------------------------------------------------------------
// Jobs and signals

SignalableCronJob::~SignalableCronJob() {
    // Signals still queued belong to the job and are deleted undelivered.
    while (AsyncSignaler* signal = PopSignal()) {
        delete signal;
    }
}

void SignalableCronJob::AppendSignal(AsyncSignaler* signal) {
    signal->next_ = nullptr;
    // Marks the signal as linked. It has a single next_ pointer and can be in one queue only, so
    // Cron::Signal refuses a signal with this mark.
    signal->queued_ = true;
    if (signalTail_ == nullptr) {
        signalHead_ = signal;
    } else {
        signalTail_->next_ = signal;
    }
    signalTail_ = signal;
}

// Takes the oldest signal, or returns null when none waits; the caller then owns it.
AsyncSignaler* SignalableCronJob::PopSignal() {
    AsyncSignaler* signal = signalHead_;
    if (signal != nullptr) {
        signalHead_ = signal->next_;
        if (signalHead_ == nullptr) {
            // With the tail left set, the next AppendSignal would link onto the popped signal and
            // the new one would be lost to the head.
            signalTail_ = nullptr;
        }
        signal->next_ = nullptr;
        signal->queued_ = false;
    }
    return signal;
}

// Lets a job look at its own signals while it runs. With `remove` false it only tells whether one
// waits; with true it handles the oldest on the calling thread, outside the Monitor, and deletes
// it.
bool SignalableCronJob::TakeSignal(bool remove) {
    Monitor* lock = cronLock_.load(std::memory_order_acquire);
    if (lock == nullptr) {
        return false;
    }
    lock->Enter();
    AsyncSignaler* signal = signalHead_;
    // The lock pointer is read again inside the lock, because the cron may have let go of the job
    // between the first read and Enter.
    if (cronLock_.load(std::memory_order_acquire) != lock || signal == nullptr) {
        lock->Leave();
        return false;
    }
    if (!remove) {
        lock->Leave();
        return true;
    }
    PopSignal();
    lock->Leave();
    signal->delivered_ = true;
    signal->direct_ = false;
    HandleSignal(signal);
    delete signal;
    return true;
}

AsyncSignalerCronJob::~AsyncSignalerCronJob() {
    // Null once a Signal call has accepted the signal; otherwise it is deleted here with its
    // wrapper.
    delete signal_;
}

void AsyncSignalerCronJob::Run() {
    // A missing signal becomes a plain AsyncSignaler, a kind that can wait in a busy job's queue.
    if (signal_ == nullptr) {
        signal_ = new AsyncSignaler();
    }
    if (cron_->Signal(targetId_, signal_, true) == 0) {
        signal_ = nullptr;  // handed over
        return;
    }
    // A busy target can queue only an AsyncSignaler, so any other signal is tried again later. The
    // new due time makes the completion put this job back; after any other failure the due time
    // stays 0 and the job is deleted along with its signal.
    if (GetLastError() == HE_TEMPORARY_DENIED && sorvan::CastTo<AsyncSignaler>(signal_) == nullptr) {
        SetDueTime(cron_->Now() + cron_->Timings().busyObjectRetrySeconds);
    }
}

// ---------------------------------------------------------------------------------------------
// Construction

Cron::Cron() : WorkPool(0, kChannels) {
    main_ = true;
    SetWorkerPriority(kPriorityBelowNormal);
    Init();
    g_mainCron.store(this, std::memory_order_release);
}

Cron::Cron(int channels) : WorkPool(0, std::max(channels, kChannels)) {
    Init();
}

void Cron::Init() {
    generations_.reset(new std::uint32_t[kBuckets]());
    buckets_.reset(new SignalableCronJob*[kBuckets]());
    // Bucket 0 with generation 0 would make id 0, which stands for no job, so this bucket starts
    // one step up.
    generations_[0] = kGenerationStep;
}

Cron::~Cron() {
    // Only a clash with another Start or Stop is worth repeating; any other failure ends the loop.
    while (Stop() != 0 && GetLastError() == HE_TEMPORARY_DENIED) {
        Thread::Sleep(5);  // another Start or Stop is finishing
    }
    if (main_) {
        Cron* self = this;
        g_mainCron.compare_exchange_strong(self, nullptr);
    }
    JobList left;
    {
        MonitorGuard guard(&monitor_);
        // Collects what is still queued under the Monitor; the jobs are deleted after it is left.
        for (std::int32_t i = timeQueue_.Count() - 1; i >= 0; --i) {
            CronJob* job = TimedAt(i);
            job->inTimeQueue_ = false;
            left.push_back(job);
        }
        timeQueue_.Clear(false);
    }
    for (Job* job : left) {
        delete job;
    }
}

Cron* Cron::Main() {
    return g_mainCron.load(std::memory_order_acquire);
}

bool Cron::PoolDead() const {
    // A maximum of 0 alone is not enough: during a stop, workers may still be finishing jobs whose
    // ids have to be found.
    return workers_ == 0 && maximum_.load(std::memory_order_relaxed) == 0;
}

bool Cron::IsOwnThread() {
    // The scheduler's own record, or one of the workers.
    return Thread::Self() == static_cast<Thread*>(this) || CurrentWorker() != nullptr;
}

// ---------------------------------------------------------------------------------------------
// Clock

std::int64_t Cron::NowMillis() {
    return clock_ ? clock_() : CurrentTimeMillis();
}

std::int64_t Cron::Now() {
    const std::int64_t millis = NowMillis();
    // Rounds down for negative times too: 1999 ms gives 1, -1 ms gives -1 and -1500 ms gives -2,
    // where plain division would give 0 and -1.
    return millis >= 0 ? millis / 1000 : -((-millis + 999) / 1000);
}

void Cron::SetClock(std::function<std::int64_t()> nowMillis) {
    MonitorGuard guard(&monitor_);
    clock_ = std::move(nowMillis);
}

void Cron::SetTimings(const CronTimings& timings) {
    MonitorGuard guard(&monitor_);
    timings_ = timings;
}

CronTimings Cron::Timings() {
    MonitorGuard guard(&monitor_);
    return timings_;
}

// Makes a sleeping scheduler look at the clock and the queue again. SetClock and SetTimings do not
// wake it themselves.
void Cron::WakeScheduler() {
    MonitorGuard guard(&monitor_);
    monitor_.Signal(kSchedulerChannel);
}

int Cron::ScheduledCount() {
    MonitorGuard guard(&monitor_);
    return timeQueue_.Count();
}

int Cron::IdCount() {
    MonitorGuard guard(&monitor_);
    return idCount_;
}

// ---------------------------------------------------------------------------------------------
// Time queue: ordered by the due time the job was queued with, then by address.

namespace {

// The address breaks ties, so several jobs due in the same second still have distinct places and
// each can be found exactly.
struct TimedKey {
    std::int64_t due;
    const CronJob* job;
};

}  // namespace

int Cron::CompareTimed(const void* key, const void* value) {
    const auto* a = static_cast<const TimedKey*>(key);
    const auto* b = static_cast<const CronJob*>(value);
    // Compares with the time recorded at queuing, not with DueTime(), which may change while the
    // job is queued and would upset the order.
    if (a->due != b->queuedDue_) {
        return a->due < b->queuedDue_ ? -1 : 1;
    }
    if (a->job == b) {
        return 0;
    }
    // std::less orders pointers to unrelated objects consistently, which a bare < does not
    // promise.
    return std::less<const CronJob*>()(a->job, b) ? -1 : 1;
}

void Cron::InsertTimed(CronJob* job) {
    job->queuedDue_ = job->DueTime();
    TimedKey key{job->queuedDue_, job};
    std::int32_t position = 0;
    // The job is not in the queue yet, so only the position for the insertion matters here.
    timeQueue_.Find(&key, CompareTimed, &position);
    *static_cast<void**>(timeQueue_.InsertAt(position)) = job;
    job->inTimeQueue_ = true;
    // A new front job may be due before the time the scheduler is sleeping until.
    if (position == 0) {
        monitor_.Signal(kSchedulerChannel);
    }
}

void Cron::RemoveTimed(CronJob* job) {
    if (!job->inTimeQueue_) {
        return;
    }
    // Searches with the recorded time, so the job is found even when its due time has already been
    // changed, as the scheduler does before handing it to the pool.
    TimedKey key{job->queuedDue_, job};
    std::int32_t position = 0;
    const bool found = timeQueue_.Find(&key, CompareTimed, &position);
    if (found) {
        timeQueue_.RemoveAt(position, false);
    }
    job->inTimeQueue_ = false;
}

CronJob* Cron::TimedAt(std::int32_t i) const {
    return static_cast<CronJob*>(timeQueue_.PointerAt(i));
}

void Cron::MoveTimed(std::int32_t, CronJob* job, std::int64_t due) {
    // The job is taken out and inserted again, because a new due time usually means another place
    // in the order.
    RemoveTimed(job);
    job->SetDueTime(due);
    InsertTimed(job);
}

// ---------------------------------------------------------------------------------------------
// Id table

std::uint32_t Cron::NewId() {
    for (;;) {
        const std::uint32_t bucket = nextBucket_;
        // The id joins the bucket number with that bucket's generation, so an old id does not
        // match a later job in the same bucket.
        const std::uint32_t id = bucket | generations_[bucket];
        // The mask drops the bits above bit 29 before the step, so the generation wraps round
        // instead of growing without end.
        generations_[bucket] = (generations_[bucket] & 0x3FFFC000u) + kGenerationStep;
        nextBucket_ = (bucket + 1) & kBucketMask;
        // A generation that wrapped round could meet a job that has lived that long.
        if (id != 0 && Lookup(id) == nullptr) {
            return id;
        }
    }
}

SignalableCronJob* Cron::Lookup(std::uint32_t id) const {
    if (id == 0) {
        return nullptr;
    }
    for (SignalableCronJob* job = buckets_[id & kBucketMask]; job != nullptr; job = job->bucketLink_) {
        // Jobs in one chain share the bucket bits, so the whole id has to match.
        if (job->id_.load(std::memory_order_relaxed) == id) {
            return job;
        }
    }
    return nullptr;
}

void Cron::AddToIdTable(SignalableCronJob* job) {
    const std::uint32_t id = NewId();
    job->id_.store(id, std::memory_order_release);
    SignalableCronJob*& head = buckets_[id & kBucketMask];
    job->bucketLink_ = head;
    head = job;
    job->inIdTable_ = true;
    ++idCount_;
}

void Cron::RemoveFromIdTable(SignalableCronJob* job) {
    // Calling this twice is harmless, and it happens: Cancel removes a busy job's id at once and
    // Release asks again later.
    if (!job->inIdTable_) {
        return;
    }
    // Walks the links rather than the jobs, so the chain's head needs no case of its own.
    for (SignalableCronJob** link = &buckets_[job->Id() & kBucketMask]; *link != nullptr;
         link = &(*link)->bucketLink_) {
        if (*link == job) {
            *link = job->bucketLink_;
            break;
        }
    }
    job->bucketLink_ = nullptr;
    job->inIdTable_ = false;
    --idCount_;
}

// Gives a job back to the caller without deleting it. It clears whatever ScheduleAt would object
// to, so the same job can be scheduled again.
void Cron::Release(SignalableCronJob* job) {
    RemoveFromIdTable(job);
    RemoveTimed(job);
    job->SetState(kJobRemoved);
    job->SetStopRequest(false);
    job->cronLock_.store(nullptr, std::memory_order_release);
    job->pendingDue_ = -1;
    job->claimed_ = false;
    job->runner_.store(0, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// Start and stop

int Cron::Start(int workers) {
    if (workers <= 0) {
        ::SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    {
        MonitorGuard guard(&monitor_);
        if (IsActive() || schedulerStarted_) {
            ::SetLastError(HE_THSTARTED);
            return -1;
        }
        if (stopping_ || starting_) {
            ::SetLastError(HE_TEMPORARY_DENIED);
            return -1;
        }
        // Claims the start, since the steps below run without the Monitor; Start and Stop both
        // turn callers away while it is set.
        starting_ = true;
        schedulerStop_ = false;
    }
    SetWorkerCount(workers);
    char name[64];
    // sizeof "Scheduler" is 10 with its terminator, so even a name that fills its 64 bytes fits.
    char schedulerName[sizeof name + sizeof "Scheduler"];
    std::snprintf(schedulerName, sizeof schedulerName, "%sScheduler", WorkerName(name));
    SetName(schedulerName);
    const int started = Thread::Start(false);
    // Without a scheduler nothing would hand jobs out, so the workers just created are taken down
    // again.
    if (started != 0) {
        SetWorkerCount(0);
    }
    MonitorGuard guard(&monitor_);
    schedulerStarted_ = started == 0;
    starting_ = false;
    return started == 0 ? 0 : -1;
}

// Must come from a thread outside the cron: it waits for the workers and joins the scheduler, so a
// call from one of them would wait for itself.
int Cron::Stop() {
    if (IsOwnThread()) {
        ::SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    {
        MonitorGuard guard(&monitor_);
        if (stopping_ || starting_) {
            ::SetLastError(HE_TEMPORARY_DENIED);
            return -1;
        }
        stopping_ = true;
        // The scheduler sees this when it next tests its loop condition; it is joined further
        // down.
        schedulerStop_ = true;
        monitor_.Signal(kSchedulerChannel);
    }
    SetWorkerCount(0);  // stopper jobs empty the time queue
    Drain();

    JobList collected;
    {
        MonitorGuard guard(&monitor_);
        // A signal being handled outside the Monitor puts its job back when it is done.
        while (outsideHandlers_ > 0) {
            monitor_.Wait(kIdleChannel, -1);
        }
        // Sweeps up what the stopper jobs left, for instance when none could be started. Jobs are
        // only flagged in the loop, and the queue is cleared in one go after it.
        for (std::int32_t i = timeQueue_.Count() - 1; i >= 0; --i) {
            CronJob* job = TimedAt(i);
            job->inTimeQueue_ = false;
            auto* signalable = sorvan::CastTo<SignalableCronJob>(job);
            if (signalable != nullptr && signalable->inIdTable_ && job->State() != kJobIdle) {
                continue;  // left to whoever runs it
            }
            if (signalable != nullptr) {
                RemoveFromIdTable(signalable);
                signalable->cronLock_.store(nullptr, std::memory_order_release);
            }
            job->SetState(kJobRemoved);
            collected.push_back(job);
        }
        timeQueue_.Clear(false);
        monitor_.Signal(kSchedulerChannel);
        monitor_.Broadcast(kIdleChannel);
    }
    DeleteJobs(&collected);

    int result = StopWorkers();
    bool join = false;
    {
        MonitorGuard guard(&monitor_);
        // A cron whose scheduler never started has no thread to join.
        join = schedulerStarted_;
    }
    if (join) {
        try {
            // Called without the Monitor, because the scheduler has to take it once more to leave
            // its loop.
            Join();
        } catch (...) {
            result = -1;
        }
    }
    MonitorGuard guard(&monitor_);
    schedulerStarted_ = false;
    // Jobs still in the table are unlinked but not deleted here. The generations start over as
    // well, so an id kept from before the stop may name a different job after the next Start.
    for (std::uint32_t b = 0; b < kBuckets; ++b) {
        for (SignalableCronJob* job = buckets_[b]; job != nullptr;) {
            SignalableCronJob* next = job->bucketLink_;
            job->bucketLink_ = nullptr;
            job->inIdTable_ = false;
            job = next;
        }
        buckets_[b] = nullptr;
        generations_[b] = 0;
    }
    generations_[0] = kGenerationStep;
    nextBucket_ = 0;
    idCount_ = 0;
    stopping_ = false;
    return result;
}

// ---------------------------------------------------------------------------------------------
// Scheduling

int Cron::ScheduleAt(CronJob* job, std::int64_t time) {
    if (job == nullptr) {
        ::SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    // Due time 0 means finished, so there is nothing to schedule and the job is deleted. When a
    // call fails instead, the job stays with the caller.
    if (time == 0) {
        delete job;
        return 0;
    }
    MonitorGuard guard(&monitor_);
    if (maximum_.load(std::memory_order_relaxed) == 0 || resizing_) {
        ::SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    auto* signalable = sorvan::CastTo<SignalableCronJob>(job);
    // A signalable job keeps its lock pointer while it runs and is out of the time queue, so both
    // marks are needed to tell that a cron already has it.
    if (job->inTimeQueue_ || (signalable != nullptr && signalable->cronLock_.load() != nullptr)) {
        ::SetLastError(ERROR_ALREADY_EXISTS);
        return -1;
    }
    if (job->Busy()) {
        ::SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    job->SetState(kJobIdle);
    job->SetStopRequest(false);
    // Set before InsertTimed, which records this time as the sort key.
    job->SetDueTime(time);
    InsertTimed(job);
    if (signalable == nullptr) {
        return 0;
    }
    signalable->pendingDue_ = -1;
    signalable->claimed_ = false;
    // InsertTimed may already have woken the scheduler, but it cannot look at the job before the
    // Monitor is left, and by then the lock pointer and the id are in place.
    signalable->cronLock_.store(&monitor_, std::memory_order_release);
    AddToIdTable(signalable);
    // Signalable jobs give their id; plain jobs have none and give 0.
    return static_cast<int>(signalable->Id());
}

int Cron::ScheduleAfter(CronJob* job, int seconds) {
    if (seconds < 0) {
        ::SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    return ScheduleAt(job, Now() + seconds);
}

int Cron::SignalNow(std::uint32_t id, ACastable* signal) {
    // Time 1 is long past, so the signal goes out on the next pass; 0 would delete the wrapper
    // instead.
    return SignalAt(id, 1, signal);
}

int Cron::SignalAt(std::uint32_t id, std::int64_t time, ACastable* signal) {
    auto* wrapper = new AsyncSignalerCronJob(this, id, signal);
    const int result = ScheduleAt(wrapper, time);
    if (result < 0) {
        const DWORD error = GetLastError();
        // Deletes the signal too, so the cron takes the signal over even when scheduling fails.
        // The error is kept across the delete.
        delete wrapper;
        ::SetLastError(error);
    }
    return result;
}

int Cron::SignalAfter(std::uint32_t id, int seconds, ACastable* signal) {
    if (seconds < 0) {
        // As in SignalAt, the signal is consumed on failure.
        delete signal;
        ::SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    return SignalAt(id, Now() + seconds, signal);
}

// ---------------------------------------------------------------------------------------------
// Signals

void Cron::Deliver(SignalableCronJob* job, ACastable* signal, bool direct) {
    auto* signaler = sorvan::CastTo<AsyncSignaler>(signal);
    // Stop waits for this count to reach 0, because a handler's job is out of the time queue and
    // would be missed by its sweep. The caller holds the Monitor and has set the job to a busy
    // state, which keeps others from starting or deleting it while the Monitor is left.
    ++outsideHandlers_;
    monitor_.Leave();
    if (signaler != nullptr) {
        signaler->delivered_ = true;
        signaler->direct_ = direct;
    }
    job->HandleSignal(signal);
    // Only an AsyncSignaler is deleted; for any other signal this is a null pointer and the delete
    // does nothing.
    delete signaler;
    monitor_.Enter();
    if (--outsideHandlers_ == 0) {
        monitor_.Broadcast(kIdleChannel);
    }
}

void Cron::ProcessQueuedSignals(SignalableCronJob* job) {
    // Each condition is tested again after a delivery: the handler may have ended the job by
    // setting due time 0, and Cancel may have claimed it while the Monitor was left.
    while (job->DueTime() != 0 && job->signalHead_ != nullptr && !job->claimed_) {
        const int delay = job->SignalDelay(this);
        if (delay == 0) {
            AsyncSignaler* signal = job->PopSignal();
            Deliver(job, signal, false);
            job->AfterSignal(this);
            continue;
        }
        // A positive delay sends the front signal back through the time queue. With a delay of 5
        // at time 100, the wrapper falls due at 105 and signals the job by id again.
        if (delay > 0) {
            AsyncSignaler* signal = job->PopSignal();
            auto* wrapper = new AsyncSignalerCronJob(this, job->Id(), signal);
            wrapper->SetDueTime(Now() + delay);
            InsertTimed(wrapper);
            return;  // the other signals stay queued
        }
        // A negative delay refuses signals altogether, so the whole queue is dropped.
        while (AsyncSignaler* signal = job->PopSignal()) {
            delete signal;
        }
        return;
    }
}

void Cron::SettleIdle(SignalableCronJob* job) {
    // -1 means that nobody asked for a new time while the job was busy. The request is applied
    // before the state turns idle, so whoever sees the job idle also sees its final due time.
    if (job->pendingDue_ != -1) {
        job->SetDueTime(job->pendingDue_);
        job->pendingDue_ = -1;
    }
    job->runner_.store(0, std::memory_order_release);
    job->SetState(kJobIdle);
}

int Cron::Signal(std::uint32_t id, ACastable* signal, bool noWait) {
    return Signal(id, signal, noWait, -1);
}

// Delivers a signal on the calling thread once the job is idle, or, with `noWait`, queues it on a
// busy job. A negative timeout waits without limit. On failure the signal stays with the caller.
int Cron::Signal(std::uint32_t id, ACastable* signal, bool noWait, int timeoutMs) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    auto* signaler = sorvan::CastTo<AsyncSignaler>(signal);
    monitor_.Enter();
    SignalableCronJob* job = nullptr;
    for (;;) {
        // Looked up again after every wake-up: the job may have finished and gone meanwhile.
        job = PoolDead() ? nullptr : Lookup(id);
        if (job == nullptr) {
            monitor_.Leave();
            ::SetLastError(ERROR_PATH_NOT_FOUND);
            return -1;
        }
        if (noWait || job->State() == kJobIdle) {
            break;
        }
        if (job->runner_.load(std::memory_order_acquire) == CurrentId()) {
            monitor_.Leave();  // the job's own run or signal handler would wait for itself
            ::SetLastError(ERROR_INVALID_FUNCTION);
            return -1;
        }
        if (timeoutMs < 0) {
            monitor_.Wait(kIdleChannel, -1);
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            monitor_.Leave();
            ::SetLastError(ERROR_TIMEOUT);
            return -1;
        }
        // The remaining time was cut to whole milliseconds, so with 4.7 ms left this waits 5
        // rather than waking before the deadline.
        monitor_.Wait(kIdleChannel, static_cast<int>(left.count()) + 1);
    }
    if (signaler != nullptr && signaler->queued_) {
        monitor_.Leave();
        ::SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    // Reached with a busy job only under `noWait`. An AsyncSignaler then passes to the job, which
    // delivers it when its run completes; other signals have no link to queue them by.
    if (job->State() != kJobIdle) {
        if (signaler == nullptr) {
            monitor_.Leave();
            ::SetLastError(HE_TEMPORARY_DENIED);
            return -1;
        }
        job->AppendSignal(signaler);
        monitor_.Leave();
        return 0;
    }
    if (!job->inTimeQueue_) {
        monitor_.Leave();
        ::SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    // Out of the time queue, so the scheduler cannot start the job during the handler. The thread
    // id recorded next lets a nested Signal or Cancel from that handler fail instead of waiting
    // for itself.
    RemoveTimed(job);
    job->SetState(kJobSignalling);
    job->runner_.store(CurrentId(), std::memory_order_release);
    Deliver(job, signal, true);
    ProcessQueuedSignals(job);
    if (job->claimed_) {
        job->runner_.store(0, std::memory_order_release);
        job->SetState(kJobIdle);  // Cancel takes it from here
        monitor_.Broadcast(kIdleChannel);
        monitor_.Leave();
        return 0;
    }
    SettleIdle(job);
    monitor_.Broadcast(kIdleChannel);
    // The handler, or a Reschedule made meanwhile, has ended the job. It leaves the id table
    // before the Monitor is left, so nobody can find it while it is deleted.
    if (job->DueTime() == 0) {
        RemoveFromIdTable(job);
        job->cronLock_.store(nullptr, std::memory_order_release);
        monitor_.Leave();
        delete job;
        return 0;
    }
    InsertTimed(job);
    monitor_.Leave();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Re-scheduling and cancelling

int Cron::Reschedule(std::uint32_t id, std::int64_t time) {
    MonitorGuard guard(&monitor_);
    SignalableCronJob* job = PoolDead() ? nullptr : Lookup(id);
    if (job == nullptr) {
        ::SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    const std::int64_t due = time < 0 ? kCronParked : time;
    // A busy job is not in the time queue and cannot be moved, so the wish is stored for its
    // completion. A time of 0 therefore gets a busy job deleted when it completes, whereas an idle
    // one goes back to the caller.
    if (job->State() != kJobIdle) {
        job->pendingDue_ = due;
        return 0;
    }
    if (!job->inTimeQueue_) {
        ::SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    RemoveTimed(job);
    job->SetDueTime(due);
    if (due != 0) {
        InsertTimed(job);
    } else {
        Release(job);  // the caller's again
    }
    return 0;
}

namespace {

// base + seconds, where a negative seconds at least as large as base gives 1 and an overflow
// parks.
std::int64_t MoveBy(std::int64_t base, int seconds) {
    // 100 moved by -30 gives 70, and by -100 gives 1, since 0 would mean finished. The cast comes
    // before the minus because the smallest int has no positive counterpart.
    if (seconds < 0 && -static_cast<std::int64_t>(seconds) >= base) {
        return 1;
    }
    std::int64_t result = 0;
    if (__builtin_add_overflow(base, static_cast<std::int64_t>(seconds), &result)) {
        return kCronParked;
    }
    return result;
}

std::int64_t FromNow(std::int64_t now, int seconds) {
    // Zero or less means at once: 1 is a time long past.
    if (seconds <= 0) {
        return 1;
    }
    std::int64_t result = 0;
    if (__builtin_add_overflow(now, static_cast<std::int64_t>(seconds), &result)) {
        return kCronParked;
    }
    return result;
}

}  // namespace

int Cron::RescheduleBy(std::uint32_t id, int seconds, bool relative) {
    MonitorGuard guard(&monitor_);
    SignalableCronJob* job = PoolDead() ? nullptr : Lookup(id);
    if (job == nullptr) {
        ::SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    const std::int64_t now = Now();
    if (job->State() != kJobIdle) {
        // A request already pending is the base for the next, so two moves by 10 from a pending
        // 1000 end at 1020.
        const std::int64_t base = job->pendingDue_ != -1 ? job->pendingDue_ : job->DueTime();
        std::int64_t due = relative && base != 0 ? MoveBy(base, seconds) : FromNow(now, seconds);
        job->pendingDue_ = due == 0 ? 1 : due;  // a pending 0 would mean finished
        return 0;
    }
    if (!job->inTimeQueue_) {
        ::SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    const std::int64_t due = job->DueTime();
    // A due time of 1 stands for "at once" and is no base to count from, so the move is then made
    // from now.
    MoveTimed(0, job, relative && due > 1 ? MoveBy(due, seconds) : FromNow(now, seconds));
    return 0;
}

// Takes a job away from the cron and returns it to the caller, who then owns it. A busy job is
// asked to stop and waited for, however long that takes.
SignalableCronJob* Cron::Cancel(std::uint32_t id) {
    MonitorGuard guard(&monitor_);
    if (PoolDead()) {
        ::SetLastError(HE_SHUTDOWN);
        return nullptr;
    }
    SignalableCronJob* job = Lookup(id);
    if (job == nullptr) {
        ::SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    if (job->State() == kJobQueued && Unqueue(job)) {
        // Waiting in the pool's queue: taken straight out, so no worker needs to be free.
        --queued_;
    } else if (job->State() != kJobIdle) {
        if (job->runner_.load(std::memory_order_acquire) == CurrentId()) {
            ::SetLastError(ERROR_INVALID_FUNCTION);  // it would wait for itself
            return nullptr;
        }
        // Take the job over now: its id stops working, and its completion leaves it to us
        // instead of re-scheduling or deleting it.
        RemoveFromIdTable(job);
        job->claimed_ = true;
        job->SetStopRequest(true);
        // Waiting leaves the Monitor, but the pointer stays valid: the claim keeps the completion
        // from deleting the job.
        while (job->State() != kJobIdle) {
            monitor_.Wait(kIdleChannel, -1);
        }
    }
    Release(job);
    return job;
}

// ---------------------------------------------------------------------------------------------
// Completion, resizing and the scheduler

void Cron::JobDone(Job* job, JobList* deleteList) {
    auto* cronJob = sorvan::CastTo<CronJob>(job);
    // Jobs of other kinds, the stoppers among them, have no due time and follow the pool's own
    // rules.
    if (cronJob == nullptr) {
        WorkPool::JobDone(job, deleteList);
        return;
    }
    cronJob->AfterRun(this);
    auto* signalable = sorvan::CastTo<SignalableCronJob>(cronJob);
    if (signalable != nullptr) {
        if (!signalable->claimed_ && signalable->State() == kJobRan) {
            // The busy state and the recorded thread protect the job while its handlers run
            // outside the Monitor, just as in Signal.
            signalable->SetState(kJobSignalling);
            signalable->runner_.store(CurrentId(), std::memory_order_release);
            ProcessQueuedSignals(signalable);  // may leave the Monitor
        }
        // Tested after the signals, because Cancel may have claimed the job while one was being
        // handled.
        if (signalable->claimed_) {
            signalable->runner_.store(0, std::memory_order_release);
            signalable->SetState(kJobIdle);  // Cancel takes it from here
            monitor_.Broadcast(kIdleChannel);
            return;
        }
        SettleIdle(signalable);
    } else {
        cronJob->SetState(kJobIdle);
    }
    // The scheduler set the due time to 0 before the run, so a job goes back only if its run, a
    // signal or a pending request gave it a new time.
    if (cronJob->DueTime() != 0) {
        InsertTimed(cronJob);
    } else {
        if (signalable != nullptr) {
            RemoveFromIdTable(signalable);
            signalable->cronLock_.store(nullptr, std::memory_order_release);
        }
        // Left to the caller of this method to delete, since the Monitor is held here.
        deleteList->push_back(cronJob);
    }
    monitor_.Broadcast(kIdleChannel);
}

const char* Cron::WorkerName(char* buffer) {
    if (main_) {
        std::snprintf(buffer, 64, "mainCron");
    } else {
        std::snprintf(buffer, 64, "cron[%p]", static_cast<void*>(this));
    }
    return buffer;
}

// Entered with the Monitor held when the worker count changes. A new maximum of 0 starts the
// wind-down, in which stopper jobs empty the time queue; any other count clears the marks a stop
// has set.
void Cron::ResizeHook(int oldMaximum, int newMaximum) {
    if (newMaximum != 0) {
        windingDown_.store(false, std::memory_order_release);
        resizing_ = false;
        monitor_.Broadcast(kIdleChannel);
        monitor_.Signal(kSchedulerChannel);
        return;
    }
    if (resizing_) {
        // Another thread is stopping the workers.
        while (resizing_) {
            monitor_.Wait(kIdleChannel, -1);
        }
        return;
    }
    resizing_ = true;
    // Running jobs must see the stop now: the resize waits for them to finish, and a job that
    // runs until it is asked to stop would otherwise hold the stop up for ever.
    windingDown_.store(true, std::memory_order_release);
    // Half the workers, rounded up: 4 give 2 stoppers, 5 give 3 and 1 gives 1, while 0 gives none.
    const int needed = (oldMaximum + 1) / 2;
    int waitMs = timings_.resizeFirstWaitMs;
    for (;;) {
        // Finished when no job is timed or has an id and everything queued or running is a
        // stopper. With nothing queued, 4 workers and 2 of them idle, 2 stoppers account for the
        // rest.
        if (timeQueue_.Count() == 0 && stoppers_ == queued_ + workers_ - idle_ && idCount_ == 0) {
            break;
        }
        bool started = false;
        bool gaveUp = needed == 0;
        while (stoppers_ < needed) {
            auto* stopper = new CronStopperJob(this);
            if (Enqueue(stopper, kModeTail) != 0) {
                delete stopper;
                // One stopper already at work is enough to carry on with; only with none is the
                // attempt given up.
                gaveUp = stoppers_ == 0;
                break;
            }
            started = true;
        }
        if (gaveUp) {
            break;  // nothing can run stoppers: Stop deletes what is left
        }
        if (started) {
            waitMs = timings_.resizeStoppersWaitMs;
        }
        monitor_.Wait(kIdleChannel, waitMs);
        // The waits shorten towards 20 ms: from 100 they go to 60, 40 and 30.
        waitMs = waitMs / 2 + 10;
    }
    resizing_ = false;
    monitor_.Broadcast(kIdleChannel);
    // Each stopper points at this cron and counts itself out in its destructor, so the hook does
    // not return before the last one is gone.
    while (stoppers_ > 0) {
        monitor_.Wait(kIdleChannel, timings_.stopperPollMs);
    }
}

// The scheduler thread. Each pass deals with the jobs that are due, from the front of the queue,
// and then sleeps until the next one or until it is signalled.
unsigned Cron::Run() {
    monitor_.Enter();
    while (!schedulerStop_) {
        if (resizing_) {
            // A stop is emptying the time queue: hand out nothing more.
            monitor_.Wait(kSchedulerChannel, timings_.busyRecheckMs);
            continue;
        }
        const std::int64_t now = Now();
        bool skipped = false;
        std::int32_t i = 0;
        while (i < timeQueue_.Count()) {
            CronJob* job = TimedAt(i);
            // The queue is in time order, so no later entry is due either.
            if (job->queuedDue_ > now) {
                break;
            }
            if (job->State() != kJobIdle) {
                skipped = true;
                ++i;
                continue;
            }
            bool runNow = false;
            std::int64_t due = 0;
            if (auto* signaler = sorvan::CastTo<AsyncSignalerCronJob>(job)) {
                SignalableCronJob* target = PoolDead() ? nullptr : Lookup(signaler->TargetId());
                if (target == nullptr) {
                    ::SetLastError(ERROR_PATH_NOT_FOUND);
                    // The wrapper still runs when its target is gone: its Signal call fails, and
                    // its completion deletes it together with the signal.
                    runNow = true;
                } else if (target->State() != kJobIdle) {
                    due = now + timings_.busyTargetRetrySeconds;
                } else {
                    const int delay = target->SignalDelay(this);
                    runNow = delay == 0;
                    due = delay > 0 ? now + delay : kCronParked;
                }
            } else {
                const int delay = job->DeferSeconds(this);
                // 0 runs the job now, a positive number puts it off by that many seconds, and a
                // negative one parks it.
                runNow = delay == 0;
                due = delay > 0 ? now + delay : kCronParked;
            }
            if (runNow) {
                // Cleared before the hand-over, so a job that sets no new time counts as finished.
                // RemoveTimed still finds it by the recorded time.
                job->SetDueTime(0);
                if (Enqueue(job, job->QueueMode()) == 0) {
                    RemoveTimed(job);
                    continue;  // the next job moved up to i
                }
                due = now + timings_.refusedRetrySeconds;
            }
            MoveTimed(i, job, std::max(due, now + 1));  // past now, so the pass ends
        }
        // -1 sleeps until signalled, which suits an empty queue, as inserting a first job signals
        // this channel.
        int waitMs = -1;
        if (skipped) {
            waitMs = timings_.busyRecheckMs;
        } else if (timeQueue_.Count() > 0) {
            const std::int64_t first = TimedAt(0)->queuedDue_;
            const std::int64_t limit = timings_.maxSleepMs;
            // Compared in seconds first, so the multiplication by 1000 below is done only for near
            // times and cannot overflow for a job far ahead.
            if (first - now > limit / 1000 + 1) {
                waitMs = static_cast<int>(limit);
            } else {
                const std::int64_t millis = first * 1000 - NowMillis();
                // Never below 1, because a time that has just passed would give 0 or a negative
                // wait, and a negative one has no limit.
                waitMs = static_cast<int>(std::clamp<std::int64_t>(millis, 1, limit));
            }
        }
        monitor_.Wait(kSchedulerChannel, waitMs);
    }
    monitor_.Leave();
    return 0;
}

}  // namespace sorvan
