// Work pools and jobs.
//
// A Job is a unit of work with one operation, Run. A WorkPool keeps a FIFO queue of jobs and a
// set of WorkPoolThread workers that it starts on demand, up to a maximum; an idle worker ends
// on its own after ten minutes without work. The pool deletes each job after it has run unless a
// derived pool claims it in JobDone (the cron of cron.h re-schedules its jobs there). A job
// submitted with kModeFollowUp from inside a running job of the same pool runs on the same worker right
// after the current job, without passing through the queue (the newest such submission first).
// The pool can be drained (queued jobs discarded, every worker passes a barrier), resized and
// stopped.
//
// A job the pool accepts runs, unless a drain or a stop discards it (kJobRemoved, then deleted):
// when no worker is alive and none can be started, the submission fails instead of leaving the
// job in a queue nobody serves. A worker decides to end and counts itself out in one step under
// the pool's Monitor, so a submission never counts on a worker that is leaving.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "lib/base/core/castable.h"
#include "lib/base/sync/monitor.h"
#include "lib/base/sync/thread_annotations.h"
#include "lib/base/thread/thread.h"

namespace sorvan {

class WorkPool;
class WorkPoolThread;
class Cron;

// Job states (the low byte of the state word).
enum JobState : std::uint32_t {
    kJobIdle = 0,        // in no pool (the initial state)
    kJobQueued = 1,      // in a pool's queue or in a running job's follow-up chain
    kJobRunning = 2,     // on a worker
    kJobRan = 3,         // Run has returned; completion in progress
    kJobRemoved = 4,     // discarded without running (drain, stop) or cancelled (cron.h)
    kJobSignalling = 5,  // a cron job delivering signals (cron.h)
};
// The stop-request bit of the state word.
inline constexpr std::uint32_t kJobStopRequest = 0x100;

class Job : public virtual ACastable {
public:
    Job() = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job() override = default;

    static ClassIdentifier ClassId() { return ClassIdOf<Job>(); }
    void* CastTo(ClassIdentifier id) override { return CastAmong<Job, ACastable>(this, id); }

    virtual void Run() = 0;

    // The state byte (JobState) and the stop-request bit. Readable from any thread.
    std::uint32_t State() const { return state_.load(std::memory_order_acquire) & 0xFF; }
    bool StopRequestSet() const { return (state_.load(std::memory_order_acquire) & kJobStopRequest) != 0; }

private:
    friend class WorkPool;
    friend class WorkPoolThread;
    friend class Cron;
    friend class CronStopperJob;

    void SetState(std::uint32_t state) {
        std::uint32_t word = state_.load(std::memory_order_relaxed);
        while (!state_.compare_exchange_weak(word, (word & ~0xFFu) | state, std::memory_order_acq_rel)) {
        }
    }
    void SetStopRequest(bool on) {
        if (on) {
            state_.fetch_or(kJobStopRequest, std::memory_order_acq_rel);
        } else {
            state_.fetch_and(~kJobStopRequest, std::memory_order_acq_rel);
        }
    }
    // Running, ran or signalling: the job is in someone's hands.
    bool Busy() const {
        const std::uint32_t state = State();
        return state == kJobQueued || state == kJobRunning || state == kJobRan || state == kJobSignalling;
    }

    std::atomic<std::uint32_t> state_{kJobIdle};
    // In the queue: the neighbour towards the tail. While the job runs: its follow-up chain.
    Job* next_ = nullptr;
    // In the queue: the neighbour towards the head.
    Job* prev_ = nullptr;
    // In a pool's queue (not a follow-up chain). Guarded by the pool's Monitor.
    bool inPoolQueue_ = false;
    // The platform id of the thread that runs the job or delivers its signals, 0 otherwise.
    // Lets operations that would wait for the job refuse to wait on that very thread.
    std::atomic<std::uint64_t> runner_{0};
};

// The jobs a worker deletes the next time it leaves the pool's Monitor.
using JobList = std::vector<Job*>;

// What a pool's workers ask of their pool.
class WorkPoolBase {
public:
    virtual ~WorkPoolBase() = default;

    // A job ran (kJobRan) or was discarded (kJobRemoved); the caller holds the pool's Monitor. The
    // pool either puts the job on `deleteList` or claims it.
    virtual void JobDone(Job* job, JobList* deleteList) = 0;
    // A new, unstarted worker for this pool.
    virtual Thread* NewWorker() = 0;
    // The workers' thread name, formatted into a 64-byte buffer, which is returned.
    virtual const char* WorkerName(char* buffer) = 0;
    // Called by SetWorkerCount with the Monitor held, before the maximum changes.
    virtual void ResizeHook(int oldMaximum, int newMaximum) = 0;
};

class WorkPool : public WorkPoolBase {
public:
    // Monitor channels of a pool; channels from kFirstDerivedChannel up belong to a derived class.
    static constexpr int kWorkChannel = 0;      // idle workers wait for work
    static constexpr int kProgressChannel = 1;  // drain barrier, workers leaving
    static constexpr int kEndedChannel = 2;     // the last worker has ended
    static constexpr int kFirstDerivedChannel = 3;

    static constexpr int kDefaultIdleTimeoutMs = 600000;  // 10 minutes

    // Submission modes.
    static constexpr int kModeFollowUp = 0;  // tail; from a running job of this pool: its follow-up chain
    static constexpr int kModeTail = 1;
    static constexpr int kModeHead = 2;
    static constexpr int kModeHeadToo = 3;  // the same as kModeHead
    static constexpr int kModeQuiet = 4;    // only when the queue is empty and every worker idle

    // `channels` below 3 becomes 3.
    explicit WorkPool(int maximumWorkers, int channels = 3);
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;
    // StopWorkers, then the Monitor goes. Must not run on a worker of this pool. A derived pool
    // that overrides an operation the workers call (JobDone, NewWorker, WorkerName,
    // StartWorker) calls StopWorkers in its own destructor, before its part of the object goes.
    ~WorkPool() override;

    // 0 accepted, -1 refused: ERROR_INVALID_FUNCTION on a stopped pool (maximum 0) or for a job
    // that is already in a pool; HE_TEMPORARY_DENIED during a drain or for kModeQuiet on a busy pool;
    // ERROR_NOT_ENOUGH_MEMORY (or the platform's error) when no worker is alive and none can be
    // started. A refused job is left as it was. An accepted job belongs to the pool.
    int Submit(Job* job, int mode = kModeFollowUp);
    // As Submit without the follow-up shortcut; the caller holds Lock().
    int Enqueue(Job* job, int mode) REQUIRES(monitor_);

    // Sets the maximum number of workers (negative: 0); 0 makes the workers end (without
    // waiting for them). Raising it starts workers for jobs already waiting.
    void SetWorkerCount(int n);
    // Discards the queued jobs and waits until every worker has passed the barrier. -1 with
    // ERROR_INVALID_FUNCTION on a worker of this pool (it would wait for itself).
    int Drain();
    // Maximum 0; waits until every worker has ended. Any number of callers may wait at once.
    // On a worker of this pool: makes the workers end but returns -1 (ERROR_INVALID_FUNCTION)
    // at once, since that worker cannot end while its caller waits.
    int StopWorkers();

    // Maximum non-zero, every worker idle and the queue empty.
    bool IsIdle();
    // The highest queued + workers - idle seen; with `reset` it restarts from the current value.
    int TakePeak(bool reset);

    // The priority the workers take when they start; kPriorityNormal by default.
    void SetWorkerPriority(ThreadPriority priority);
    // How long an idle worker waits for work before it ends (negative: without limit).
    void SetIdleTimeout(int milliseconds);

    int MaximumWorkers() const { return maximum_.load(std::memory_order_acquire); }
    // Snapshots taken under the Monitor.
    int WorkerCount();
    int IdleCount();
    int QueuedCount();

    Monitor* Lock() RETURN_CAPABILITY(monitor_) { return &monitor_; }

    // WorkPoolBase: JobDone deletes, NewWorker makes a WorkPoolThread, WorkerName is
    // "worker[%p]" with the pool's address, ResizeHook does nothing.
    void JobDone(Job* job, JobList* deleteList) override REQUIRES(monitor_);
    Thread* NewWorker() override;
    const char* WorkerName(char* buffer) override;
    void ResizeHook(int oldMaximum, int newMaximum) override REQUIRES(monitor_);

    // The calling thread's worker object when it is a worker of this pool, else null.
    WorkPoolThread* CurrentWorker();

protected:
    // Starts a worker detached (Thread::Start). A test seam: a derived pool may refuse.
    virtual int StartWorker(Thread* worker);

    // Takes a queued job (kJobQueued, in the queue) out of the queue; false when it is not there.
    // The caller holds the Monitor.
    bool Unqueue(Job* job) REQUIRES(monitor_);
    // Deletes the jobs of the list (which it empties first), outside the Monitor.
    static void DeleteJobs(JobList* deleteList);

    Monitor monitor_;

    // Changed under monitor_ (and also read without it).
    std::atomic<int> maximum_;
    Job* head_ GUARDED_BY(monitor_) = nullptr;
    Job* tail_ GUARDED_BY(monitor_) = nullptr;
    int workers_ GUARDED_BY(monitor_) = 0;
    int idle_ GUARDED_BY(monitor_) = 0;
    int drainCount_ GUARDED_BY(monitor_) = 0;
    std::uint32_t drainGeneration_ GUARDED_BY(monitor_) = 0;
    int queued_ GUARDED_BY(monitor_) = 0;
    int peak_ GUARDED_BY(monitor_) = 0;
    // Set by a derived pool while it winds its work down (the cron during a stop, before the
    // maximum drops to 0): running jobs see StopRequested already then.
    std::atomic<bool> windingDown_{false};

private:
    friend class WorkPoolThread;

    void Link(Job* job, int mode) REQUIRES(monitor_);
    Job* PopHead() REQUIRES(monitor_);
    void UpdatePeak() REQUIRES(monitor_);
    // Creates and starts one worker; false (with the error set) when that failed.
    bool StartOneWorker() REQUIRES(monitor_);
    // The worker loop's step: completes `ran` (if any) and returns the next job for `worker`,
    // or null when the worker is to end, in which case it has been counted out already.
    Job* NextJob(WorkPoolThread* worker, Job* ran, JobList* deleteList) REQUIRES(monitor_);
    void CountOut() REQUIRES(monitor_);

    std::atomic<ThreadPriority> workerPriority_{kPriorityNormal};
    int idleTimeoutMs_ GUARDED_BY(monitor_) = kDefaultIdleTimeoutMs;
};

class WorkPoolThread : public Thread {
public:
    explicit WorkPoolThread(WorkPool* pool) : pool_(pool) {}

    static ClassIdentifier ClassId() { return ClassIdOf<WorkPoolThread>(); }
    void* CastTo(ClassIdentifier id) override {
        return CastAmong<WorkPoolThread, Thread, ACastable>(this, id);
    }

    unsigned Run() override;
    // True when the pool's maximum is 0 or it winds down, or when the running job's
    // stop-request bit is set.
    bool StopRequested() override;

    WorkPool* Pool() const { return pool_; }
    // The job this worker is running (null between jobs). Meant for the worker's own thread.
    Job* CurrentJob() const { return running_.load(std::memory_order_acquire) ? current_.load() : nullptr; }

private:
    friend class WorkPool;

    WorkPool* pool_;
    std::atomic<Job*> current_{nullptr};
    std::atomic<bool> running_{false};
};

}  // namespace sorvan
