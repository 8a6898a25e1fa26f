// The cron scheduler, its jobs, signalable jobs and signalers.
//
// A Cron is a WorkPool (work_pool.h) with a scheduler thread of its own. CronJobs wait in a time
// queue ordered by due time (seconds since 1970); when one falls due the scheduler hands it to
// the pool's workers. The cron sets the due time to 0 when it hands the job over; after the run
// the job either has a new due time (set by its Run) and goes back into the time queue, or is
// deleted. A SignalableCronJob also gets an id in a table of 16384 buckets, by which other code
// delivers signal objects (AsyncSignaler) to it, re-schedules it or cancels it.
//
// Ownership: a scheduled job belongs to the cron until Cancel or Reschedule with time 0 returns
// it. Cancel of a busy job claims it at once (its id stops working) and waits until it is idle;
// the job's completion then leaves it to Cancel instead of re-scheduling or deleting it.
// Operations that would wait for a job (Cancel, Signal without noWait) refuse to do so on the
// thread that runs the job or delivers its signals (ERROR_INVALID_FUNCTION), and so do Stop and
// Drain on one of the cron's own workers.
//
// The clock and the scheduler's intervals can be replaced (SetClock, SetTimings), so that tests
// drive due times without waiting for them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

#include "lib/base/container/btree_array.h"
#include "lib/base/jobs/work_pool.h"

namespace sorvan {

class Cron;

// A due time that never comes: the job is parked until it is re-scheduled.
inline constexpr std::int64_t kCronParked = std::numeric_limits<std::int64_t>::max();

class CronJob : public Job {
public:
    static ClassIdentifier ClassId() { return ClassIdOf<CronJob>(); }
    void* CastTo(ClassIdentifier id) override { return CastAmong<CronJob, Job, ACastable>(this, id); }

    // Seconds since 1970; 0 means finished (the job is deleted after its run), kCronParked never
    // due. A job's Run sets the due time of its next run here; any negative value parks it.
    std::int64_t DueTime() const { return due_.load(std::memory_order_acquire); }
    void SetDueTime(std::int64_t seconds) {
        due_.store(seconds < 0 ? kCronParked : seconds, std::memory_order_release);
    }

    // The Submit mode used when the job falls due (work_pool.h).
    virtual int QueueMode() { return 0; }
    // Asked when the job falls due: 0 runs it now, a positive value postpones it by that many
    // seconds, a negative value parks it. Called with the cron's Monitor held: must not block.
    virtual int DeferSeconds(Cron* cron) { return 0; }
    // Called after each run (and after a discard) with the Monitor held, before re-scheduling.
    virtual void AfterRun(Cron* cron) {}

private:
    friend class Cron;
    friend class CronStopperJob;
    friend class CronTestPeer;

    std::atomic<std::int64_t> due_{0};
    // The due time the job is ordered by while it is in the time queue, and whether it is
    // there. Guarded by the cron's Monitor; a Run that changes due_ cannot disorder the queue.
    std::int64_t queuedDue_ = 0;
    bool inTimeQueue_ = false;
};

// The base of signal objects.
class AsyncSignaler : public virtual ACastable {
public:
    AsyncSignaler() = default;
    AsyncSignaler(const AsyncSignaler&) = delete;
    AsyncSignaler& operator=(const AsyncSignaler&) = delete;
    ~AsyncSignaler() override = default;

    static ClassIdentifier ClassId() { return ClassIdOf<AsyncSignaler>(); }
    void* CastTo(ClassIdentifier id) override { return CastAmong<AsyncSignaler, ACastable>(this, id); }

    // Set just before HandleSignal: delivered, and whether Signal handed it over at once
    // (direct) or it came from the job's queue.
    bool Delivered() const { return delivered_; }
    bool Direct() const { return direct_; }

private:
    friend class Cron;
    friend class SignalableCronJob;

    AsyncSignaler* next_ = nullptr;
    bool queued_ = false;
    bool delivered_ = false;
    bool direct_ = false;
};

class SignalableCronJob : public CronJob {
public:
    SignalableCronJob() = default;
    // Deletes every signal still queued.
    ~SignalableCronJob() override;

    static ClassIdentifier ClassId() { return ClassIdOf<SignalableCronJob>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<SignalableCronJob, CronJob, Job, ACastable>(this, id);
    }

    // Assigned when scheduled; 0 before.
    std::uint32_t Id() const { return id_.load(std::memory_order_acquire); }

    // Whether a signal is queued; with `remove`, takes the first one, marks it delivered, calls
    // HandleSignal and deletes it. False when the job is not scheduled.
    bool TakeSignal(bool remove);

    // Handles one signal: an AsyncSignaler (deleted afterwards by the cron), another object
    // handed to Signal (not deleted), or null.
    virtual void HandleSignal(ACastable* signal) {}
    // Asked before a queued signal is handled: 0 handles it now, a positive value delivers it
    // that many seconds later through an AsyncSignalerCronJob, a negative value discards every
    // queued signal. Called with the Monitor held.
    virtual int SignalDelay(Cron* cron) { return 0; }
    // Called after each signal handled from the queue, with the Monitor held.
    virtual void AfterSignal(Cron* cron) {}

private:
    friend class Cron;
    friend class CronStopperJob;

    void AppendSignal(AsyncSignaler* signal);
    AsyncSignaler* PopSignal();

    std::atomic<std::uint32_t> id_{0};
    SignalableCronJob* bucketLink_ = nullptr;
    AsyncSignaler* signalHead_ = nullptr;
    AsyncSignaler* signalTail_ = nullptr;
    // The cron's Monitor while the job is scheduled.
    std::atomic<Monitor*> cronLock_{nullptr};
    // A due time set by Reschedule while the job is busy; -1 when none.
    std::int64_t pendingDue_ = -1;
    bool inIdTable_ = false;
    // A Cancel has taken the job over and waits for it to become idle.
    bool claimed_ = false;
};

// Delivers one signal to a signalable job by id when it falls due.
class AsyncSignalerCronJob : public CronJob {
public:
    // Takes `signal` over (null: a plain AsyncSignaler is made when it runs).
    AsyncSignalerCronJob(Cron* cron, std::uint32_t targetId, ACastable* signal)
        : cron_(cron), targetId_(targetId), signal_(signal) {}
    // Deletes the signal unless it was handed over.
    ~AsyncSignalerCronJob() override;

    static ClassIdentifier ClassId() { return ClassIdOf<AsyncSignalerCronJob>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<AsyncSignalerCronJob, CronJob, Job, ACastable>(this, id);
    }

    void Run() override;

    std::uint32_t TargetId() const { return targetId_; }

private:
    Cron* cron_;
    std::uint32_t targetId_;
    ACastable* signal_;
};

// The scheduler's intervals; tests shorten them.
struct CronTimings {
    int busyRecheckMs = 1000;         // scheduler wait after skipping a busy due job
    int maxSleepMs = 3600 * 1000;     // the scheduler's longest sleep
    int refusedRetrySeconds = 30;     // a due job the pool refused
    int busyTargetRetrySeconds = 10;  // a signaler whose target is busy
    int busyObjectRetrySeconds = 1;   // a signaler with a plain object whose target is busy
    int resizeFirstWaitMs = 300;      // the stop's first wait for its stopper jobs
    int resizeStoppersWaitMs = 1000;  // ... after it started stoppers
    int stopperPollMs = 200;          // stoppers and the stop waiting for them
};

class Cron : public WorkPool, public Thread {
public:
    static constexpr int kSchedulerChannel = 3;  // wakes the scheduler
    static constexpr int kIdleChannel = 4;       // a job became idle, or resizing ended
    static constexpr int kChannels = 5;
    static constexpr std::uint32_t kBuckets = 16384;
    static constexpr std::uint32_t kBucketMask = kBuckets - 1;
    static constexpr std::uint32_t kGenerationStep = 0x4000;

    // The process-wide main cron: workers "mainCron" at kPriorityBelowNormal.
    Cron();
    // Another cron; `channels` below 5 becomes 5.
    explicit Cron(int channels);
    // Stop, then every job left is deleted.
    ~Cron() override;

    static ClassIdentifier ClassId() { return ClassIdOf<Cron>(); }
    void* CastTo(ClassIdentifier id) override { return CastAmong<Cron, Thread, ACastable>(this, id); }

    // The process-wide main cron, or null.
    static Cron* Main();

    // Sets the worker maximum and starts the scheduler. -1 with ERROR_BAD_ARGUMENTS for
    // workers <= 0, HE_THSTARTED while the scheduler runs, HE_TEMPORARY_DENIED while another
    // Start or Stop is in progress.
    int Start(int workers);
    // Stops workers and scheduler and deletes every scheduled job; the cron may be started
    // again (ids start from 0x4000 again). -1 with HE_TEMPORARY_DENIED during another Start or
    // Stop, ERROR_INVALID_FUNCTION on the cron's own threads, or when the scheduler's join fails.
    int Stop();

    // Puts a job into the time queue: its id for a signalable job, 0 for another, -1 on error
    // (ERROR_INVALID_FUNCTION when not started or stopping; ERROR_ALREADY_EXISTS when the job
    // is scheduled already; ERROR_INVALID_FUNCTION for a job busy in a pool). Time 0 deletes the
    // job and returns 0; a negative time parks it.
    int ScheduleAt(CronJob* job, std::int64_t time);
    // ScheduleAt now + seconds; negative seconds: ERROR_BAD_ARGUMENTS (the job stays the
    // caller's).
    int ScheduleAfter(CronJob* job, int seconds);

    // Delivers a signal to a signalable job: at once when the job is idle (HandleSignal on the
    // calling thread); to a busy job only with `noWait` (queued, handled after its run), else it
    // waits until the job is idle. 0 or -1; on -1 the signal is still the caller's.
    int Signal(std::uint32_t id, ACastable* signal, bool noWait);
    // The same, waiting for a busy job at most `timeoutMs` (negative: without limit); a job still
    // busy then fails with ERROR_TIMEOUT and the signal stays the caller's.
    int Signal(std::uint32_t id, ACastable* signal, bool noWait, int timeoutMs);
    // The signal wrapped in an AsyncSignalerCronJob due at once, at `time`, or after `seconds`.
    // The wrapper (and the signal) is deleted when it cannot be scheduled.
    int SignalNow(std::uint32_t id, ACastable* signal);
    int SignalAt(std::uint32_t id, std::int64_t time, ACastable* signal);
    int SignalAfter(std::uint32_t id, int seconds, ACastable* signal);

    // Sets a signalable job's due time by id (a busy job keeps it pending until it is idle).
    // Time 0 on an idle job unschedules it: it is the caller's again.
    int Reschedule(std::uint32_t id, std::int64_t time);
    // Moves a signalable job's due time by id, relative to its due time or to now.
    int RescheduleBy(std::uint32_t id, int seconds, bool relative);
    // Takes a signalable job out of the cron and returns it; the caller deletes it. A busy job
    // is asked to stop (StopRequested) and awaited. Null with ERROR_PATH_NOT_FOUND (unknown id),
    // HE_SHUTDOWN (workers gone), ERROR_INVALID_FUNCTION (called from the job's own run).
    SignalableCronJob* Cancel(std::uint32_t id);

    // The cron's clock, in seconds and milliseconds since 1970.
    std::int64_t Now();
    std::int64_t NowMillis();
    // Replaces the clock (milliseconds since 1970; empty: the system clock). Call before Start.
    void SetClock(std::function<std::int64_t()> nowMillis);
    void SetTimings(const CronTimings& timings);
    CronTimings Timings();
    // Makes the scheduler look at the time queue again (after the clock moved, say).
    void WakeScheduler();

    // Snapshots, under the Monitor.
    int ScheduledCount();  // jobs in the time queue
    int IdCount();         // jobs in the id table

    // WorkPool.
    void JobDone(Job* job, JobList* deleteList) override REQUIRES(monitor_);
    const char* WorkerName(char* buffer) override;
    void ResizeHook(int oldMaximum, int newMaximum) override REQUIRES(monitor_);

    // The scheduler (Thread).
    unsigned Run() override;

private:
    friend class CronStopperJob;
    friend class CronTestPeer;

    static int CompareTimed(const void* key, const void* value);
    // From the constructors, before another thread can see the cron.
    void Init() NO_THREAD_SAFETY_ANALYSIS;
    bool PoolDead() const REQUIRES(monitor_);
    bool IsOwnThread();

    // Time queue (Monitor held).
    void InsertTimed(CronJob* job) REQUIRES(monitor_);
    void RemoveTimed(CronJob* job) REQUIRES(monitor_);
    CronJob* TimedAt(std::int32_t i) const REQUIRES(monitor_);
    // Takes the job at position i out and inserts it again at its new due time.
    void MoveTimed(std::int32_t i, CronJob* job, std::int64_t due) REQUIRES(monitor_);

    // Id table (Monitor held).
    std::uint32_t NewId() REQUIRES(monitor_);
    SignalableCronJob* Lookup(std::uint32_t id) const REQUIRES(monitor_);
    void AddToIdTable(SignalableCronJob* job) REQUIRES(monitor_);
    void RemoveFromIdTable(SignalableCronJob* job) REQUIRES(monitor_);
    // Out of the id table and the time queue; kJobRemoved; the caller's again.
    void Release(SignalableCronJob* job) REQUIRES(monitor_);

    // Queued signals of a job in kJobSignalling (Monitor held; left while a signal is handled).
    void ProcessQueuedSignals(SignalableCronJob* job) REQUIRES(monitor_);
    void Deliver(SignalableCronJob* job, ACastable* signal, bool direct) REQUIRES(monitor_);
    // After a run or signal handling: a pending due time replaces the due time; kJobIdle.
    void SettleIdle(SignalableCronJob* job) REQUIRES(monitor_);

    bool main_ = false;
    // Set before Start (under the Monitor) and read without it from then on.
    std::function<std::int64_t()> clock_;
    CronTimings timings_ GUARDED_BY(monitor_);

    PointerBTreeArray timeQueue_ GUARDED_BY(monitor_){16};
    bool resizing_ GUARDED_BY(monitor_) = false;
    bool stopping_ GUARDED_BY(monitor_) = false;
    bool starting_ GUARDED_BY(monitor_) = false;
    bool schedulerStop_ GUARDED_BY(monitor_) = false;
    bool schedulerStarted_ GUARDED_BY(monitor_) = false;
    std::unique_ptr<std::uint32_t[]> generations_ GUARDED_BY(monitor_);
    std::unique_ptr<SignalableCronJob*[]> buckets_ GUARDED_BY(monitor_);
    std::uint32_t nextBucket_ GUARDED_BY(monitor_) = 0;
    int idCount_ GUARDED_BY(monitor_) = 0;
    int stoppers_ GUARDED_BY(monitor_) = 0;
    // Threads delivering a signal directly (Signal) with the Monitor left.
    int outsideHandlers_ GUARDED_BY(monitor_) = 0;
};

}  // namespace sorvan
