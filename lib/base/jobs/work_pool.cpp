/*
 * Runs submitted jobs on worker threads that are started on demand and share one queue, all
 * guarded by one Monitor. A submission either joins the running job's private chain without the
 * Monitor or goes through Enqueue, which links the job and then wakes an idle worker or starts a
 * new one. Each worker loops between NextJob, which completes the previous job and picks the next
 * with the Monitor held, and the job's Run, which executes with it released. Resizing, draining
 * and stopping only change the maximum or the drain count and wake the workers, which act on the
 * new values inside NextJob. Job destructors run outside the Monitor because they may call back
 * into the pool.
 */
#include "lib/base/jobs/work_pool.h"

#include <algorithm>
#include <cstdio>

#include "lib/base/core/errors.h"
#include "lib/base/log/log_client.h"
#include "platform/win32/error.h"

namespace sorvan {

// A negative maximum becomes 0, and such a pool refuses submissions until SetWorkerCount raises
// it.
WorkPool::WorkPool(int maximumWorkers, int channels)
    : monitor_(std::max(channels, kFirstDerivedChannel)), maximum_(std::max(maximumWorkers, 0)) {}

WorkPool::~WorkPool() {
    StopWorkers();
    // With no worker left nothing serves the queue; whatever is still in it goes with the pool.
    JobList orphans;
    {
        MonitorGuard guard(&monitor_);
        while (Job* job = PopHead()) {
            --queued_;
            job->SetState(kJobRemoved);
            orphans.push_back(job);
        }
    }
    DeleteJobs(&orphans);
}

// Only links; the caller adjusts queued_. With A, B queued, a head mode gives J, A, B and any
// other mode gives A, B, J.
void WorkPool::Link(Job* job, int mode) {
    job->inPoolQueue_ = true;
    if (head_ == nullptr) {
        job->next_ = job->prev_ = nullptr;
        head_ = tail_ = job;
    } else if (mode == kModeHead || mode == kModeHeadToo) {
        job->prev_ = nullptr;
        job->next_ = head_;
        head_->prev_ = job;
        head_ = job;
    } else {
        job->next_ = nullptr;
        job->prev_ = tail_;
        tail_->next_ = job;
        tail_ = job;
    }
}

// Returns null on an empty queue and leaves queued_ to the caller. Unqueue clears next_, so the
// job starts running with an empty follow-up chain.
Job* WorkPool::PopHead() {
    Job* job = head_;
    if (job != nullptr) {
        Unqueue(job);
    }
    return job;
}

// The flag is tested rather than the state because a job in a follow-up chain is kJobQueued too,
// and unlinking it here would overwrite head_ or tail_ of a queue it is not in.
bool WorkPool::Unqueue(Job* job) {
    if (job == nullptr || !job->inPoolQueue_) {
        return false;
    }
    if (job->prev_ != nullptr) {
        job->prev_->next_ = job->next_;
    } else {
        head_ = job->next_;
    }
    if (job->next_ != nullptr) {
        job->next_->prev_ = job->prev_;
    } else {
        tail_ = job->prev_;
    }
    job->next_ = job->prev_ = nullptr;
    job->inPoolQueue_ = false;
    return true;
}

// The load is queued plus busy workers: 3 queued, 4 workers and 1 idle give 3 + 4 - 1 = 6.
void WorkPool::UpdatePeak() {
    peak_ = std::max(peak_, queued_ + workers_ - idle_);
}

int WorkPool::StartWorker(Thread* worker) {
    return worker->Start(true);
}

// The worker is counted before it starts and uncounted on failure. The caller holds the Monitor,
// so the new thread cannot enter NextJob before the counts are settled.
bool WorkPool::StartOneWorker() {
    ++workers_;
    ::SetLastError(0);
    Thread* worker = NewWorker();
    if (worker != nullptr && StartWorker(worker) == 0) {
        UpdatePeak();
        return true;
    }
    // Read before the delete, which could overwrite the thread's last error.
    const DWORD error = GetLastError();
    delete worker;
    --workers_;
    ::SetLastError(error != 0 ? error : ERROR_NOT_ENOUGH_MEMORY);
    return false;
}

int WorkPool::Submit(Job* job, int mode) {
    if (job == nullptr) {
        ::SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    // A job that is busy, or a pool with maximum 0, falls through to Enqueue, which refuses it
    // with the proper error. Chained jobs are not counted in queued_, and a drain does not refuse
    // them here: NextJob discards the chain instead.
    if (mode == kModeFollowUp && maximum_.load(std::memory_order_acquire) != 0 && !job->Busy()) {
        WorkPoolThread* worker = CurrentWorker();
        Job* current = worker != nullptr ? worker->CurrentJob() : nullptr;
        if (current != nullptr) {
            // Only this thread touches its running job's chain.
            job->SetState(kJobQueued);
            job->prev_ = nullptr;
            // Inserting in front makes the newest run first: submitting A and then B leaves the
            // chain B, A.
            job->next_ = current->next_;
            current->next_ = job;
            return 0;
        }
    }
    MonitorGuard guard(&monitor_);
    return Enqueue(job, mode);
}

int WorkPool::Enqueue(Job* job, int mode) {
    if (job == nullptr) {
        ::SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    if (maximum_.load(std::memory_order_relaxed) == 0) {
        ::SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    if (drainCount_ > 0) {
        ::SetLastError(HE_TEMPORARY_DENIED);
        return -1;
    }
    // A pool without workers also counts as quiet, since idle_ and workers_ are both 0.
    if (mode == kModeQuiet && (head_ != nullptr || idle_ != workers_)) {
        ::SetLastError(HE_TEMPORARY_DENIED);
        return -1;
    }
    if (job->Busy()) {
        // Already queued or running somewhere: linking it again would corrupt that queue.
        ::SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    // Kept so that a refusal below can put the state back. SetState replaces only the low byte, so
    // a stop request already set on the job survives.
    const std::uint32_t previousState = job->State();
    job->SetState(kJobQueued);
    Link(job, mode);
    ++queued_;
    UpdatePeak();

    if (idle_ > 0) {
        monitor_.Signal(kWorkChannel);
        return 0;
    }
    if (workers_ < maximum_.load(std::memory_order_relaxed) && !StartOneWorker() && workers_ == 0) {
        // Nobody would ever take the job: refuse it rather than strand it in the queue. With a
        // worker alive, that worker takes it when its current job is done.
        const DWORD error = GetLastError();
        Unqueue(job);
        --queued_;
        job->SetState(previousState);
        ::SetLastError(error);
        return -1;
    }
    return 0;
}

void WorkPool::SetWorkerCount(int n) {
    n = std::max(n, 0);
    MonitorGuard guard(&monitor_);
    int current = maximum_.load(std::memory_order_relaxed);
    // An overriding hook may let the maximum change while it runs, so it is called again with the
    // new old value until a pass leaves the maximum alone.
    for (;;) {
        ResizeHook(current, n);
        const int now = maximum_.load(std::memory_order_relaxed);
        if (now == current) {
            break;
        }
        current = now;
    }
    // Waking before the store is fine because the Monitor is held: the woken workers cannot look
    // at the maximum until this call has set it.
    if (n < maximum_.load(std::memory_order_relaxed)) {
        monitor_.Broadcast(kWorkChannel);
    }
    maximum_.store(n, std::memory_order_release);
    // Jobs that wait while there is room for more workers get workers now.
    int waiting = queued_ - idle_;
    // With 5 queued, none idle, 2 workers and n = 4, two workers start and the rest of the jobs
    // wait. The first failed start ends the loop.
    while (waiting > 0 && drainCount_ == 0 && workers_ < n && StartOneWorker()) {
        --waiting;
    }
}

int WorkPool::Drain() {
    if (CurrentWorker() != nullptr) {
        ::SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    MonitorGuard guard(&monitor_);
    if (workers_ > 0) {
        // The first caller opens the barrier for the workers alive now; later callers join it. A
        // busy worker arrives only after its job returns, so Drain also waits for running jobs.
        // Without workers there is nothing to wait for.
        if (drainCount_ == 0) {
            drainCount_ = workers_;
            ++drainGeneration_;
            monitor_.Broadcast(kWorkChannel);
        }
        // The channel is also signalled when jobs start and workers leave, so a wakeup alone does
        // not mean the drain is over.
        while (drainCount_ > 0) {
            monitor_.Wait(kProgressChannel, -1);
        }
    }
    return 0;
}

int WorkPool::StopWorkers() {
    const bool onWorker = CurrentWorker() != nullptr;
    MonitorGuard guard(&monitor_);
    maximum_.store(0, std::memory_order_release);
    if (workers_ > 0) {
        monitor_.Broadcast(kProgressChannel);
        monitor_.Broadcast(kWorkChannel);
    }
    if (onWorker) {
        ::SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    while (workers_ > 0) {
        monitor_.Wait(kEndedChannel, -1);
    }
    return 0;
}

bool WorkPool::IsIdle() {
    MonitorGuard guard(&monitor_);
    return maximum_.load(std::memory_order_relaxed) != 0 && idle_ == workers_ && head_ == nullptr;
}

int WorkPool::TakePeak(bool reset) {
    MonitorGuard guard(&monitor_);
    const int peak = peak_;
    if (reset) {
        // Restarts from the present load, not 0, so work already in the pool still counts.
        peak_ = queued_ + workers_ - idle_;
    }
    return peak;
}

void WorkPool::SetWorkerPriority(ThreadPriority priority) {
    workerPriority_.store(priority, std::memory_order_relaxed);
}

// A worker already waiting keeps the limit it began its wait with.
void WorkPool::SetIdleTimeout(int milliseconds) {
    MonitorGuard guard(&monitor_);
    idleTimeoutMs_ = milliseconds;
}

int WorkPool::WorkerCount() {
    MonitorGuard guard(&monitor_);
    return workers_;
}

int WorkPool::IdleCount() {
    MonitorGuard guard(&monitor_);
    return idle_;
}

int WorkPool::QueuedCount() {
    MonitorGuard guard(&monitor_);
    return queued_;
}

void WorkPool::JobDone(Job* job, JobList* deleteList) {
    deleteList->push_back(job);
}

Thread* WorkPool::NewWorker() {
    return new WorkPoolThread(this);
}

const char* WorkPool::WorkerName(char* buffer) {
    std::snprintf(buffer, 64, "worker[%p]", static_cast<void*>(this));
    return buffer;
}

void WorkPool::ResizeHook(int, int) {}

// A worker of another pool yields null, so it may drain or stop this one.
WorkPoolThread* WorkPool::CurrentWorker() {
    auto* worker = sorvan::CastTo<WorkPoolThread>(Thread::Self());
    return worker != nullptr && worker->pool_ == this ? worker : nullptr;
}

void WorkPool::DeleteJobs(JobList* deleteList) {
    // A job's destructor may submit or delete more; take the list over first.
    JobList jobs;
    jobs.swap(*deleteList);
    for (Job* job : jobs) {
        delete job;
    }
}

// A worker that ends during a drain must also give up its place at the barrier, or Drain would
// wait for it forever.
void WorkPool::CountOut() {
    if (drainCount_ > 0 && --drainCount_ == 0) {
        monitor_.Broadcast(kProgressChannel);
    }
    if (--workers_ == 0) {
        monitor_.Broadcast(kEndedChannel);
    }
}

Job* WorkPool::NextJob(WorkPoolThread* worker, Job* ran, JobList* deleteList) {
    Job* chain = nullptr;
    if (ran != nullptr) {
        // Detach the follow-up chain first: JobDone may hand the job on.
        chain = ran->next_;
        ran->next_ = nullptr;
        ran->runner_.store(0, std::memory_order_release);
        ran->SetState(kJobRan);
        JobDone(ran, deleteList);  // may leave and re-enter the Monitor (cron signals)
        // Tested after JobDone, since the Monitor may have been released there. The chain goes
        // ahead of the queue, and even a surplus worker finishes it before ending. After a job
        // with chain B, A, job B runs with A as its own chain.
        if (chain != nullptr && maximum_.load(std::memory_order_relaxed) > 0 && drainCount_ == 0) {
            Job* next = chain;  // its next_ is the rest of the chain, now its own
            next->SetState(kJobRunning);
            next->runner_.store(worker->GetId(), std::memory_order_release);
            worker->current_.store(next, std::memory_order_release);
            monitor_.Broadcast(kProgressChannel);
            return next;
        }
    }
    for (;;) {
        // Read afresh each round, because waits and deletions below release the Monitor.
        const int maximum = maximum_.load(std::memory_order_relaxed);
        if (maximum == 0 || drainCount_ > 0) {
            while (chain != nullptr) {
                Job* job = chain;
                chain = job->next_;
                job->next_ = nullptr;
                job->SetState(kJobRemoved);
                JobDone(job, deleteList);
            }
            while (Job* job = PopHead()) {
                --queued_;
                job->SetState(kJobRemoved);
                JobDone(job, deleteList);
            }
            if (!deleteList->empty()) {
                // Delete while still counted, so that nothing of the pool is touched after the
                // pool may be gone, and re-check.
                monitor_.Leave();
                DeleteJobs(deleteList);
                monitor_.Enter();
                continue;
            }
            if (maximum_.load(std::memory_order_relaxed) == 0) {
                CountOut();
                monitor_.Broadcast(kProgressChannel);
                return nullptr;
            }
            // With 3 workers the count goes 2, 1, 0: the first two wait below and the third
            // releases them.
            if (--drainCount_ == 0) {
                monitor_.Broadcast(kProgressChannel);
                continue;
            }
            // A new drain may begin before a released worker regains the Monitor. The count is
            // then above 0 again, but the changed generation lets the worker leave the old barrier
            // and count itself into the new one.
            const std::uint32_t generation = drainGeneration_;
            while (drainCount_ > 0 && generation == drainGeneration_) {
                monitor_.Wait(kProgressChannel, -1);
            }
            continue;
        }
        // With 4 workers and a maximum of 3, the first to get here ends and the others stay.
        // Pending deletions come first, followed by a new check, as the maximum may have risen
        // meanwhile.
        if (workers_ > maximum) {
            if (!deleteList->empty()) {
                monitor_.Leave();
                DeleteJobs(deleteList);
                monitor_.Enter();
                continue;
            }
            CountOut();
            monitor_.Broadcast(kProgressChannel);
            return nullptr;
        }
        if (head_ != nullptr) {
            Job* job = PopHead();
            --queued_;
            job->SetState(kJobRunning);
            job->runner_.store(worker->GetId(), std::memory_order_release);
            worker->current_.store(job, std::memory_order_release);
            monitor_.Broadcast(kProgressChannel);
            return job;
        }
        // Finished jobs are deleted before the worker sleeps, or they would stay alive for the
        // whole idle wait. The queue may have filled meanwhile, hence the new round.
        if (!deleteList->empty()) {
            monitor_.Leave();
            DeleteJobs(deleteList);
            monitor_.Enter();
            continue;
        }
        ++idle_;
        const int woken = monitor_.Wait(kWorkChannel, idleTimeoutMs_);
        --idle_;
        // A job may have been queued between the timeout and regaining the Monitor, by a submitter
        // that saw this worker as idle and started no other. The worker then stays and takes it.
        if (woken != 0 && head_ == nullptr && drainCount_ == 0 &&
            maximum_.load(std::memory_order_relaxed) != 0) {
            // Idle too long: end, counted out in this same step so no submission relies on us.
            CountOut();
            monitor_.Broadcast(kProgressChannel);
            return nullptr;
        }
        UpdatePeak();
    }
}

unsigned WorkPoolThread::Run() {
    SetPriority(pool_->workerPriority_.load(std::memory_order_relaxed));
    char name[64];
    SetName(pool_->WorkerName(name));

    JobList deleteList;
    pool_->monitor_.Enter();
    Job* job = nullptr;
    for (;;) {
        job = pool_->NextJob(this, job, &deleteList);
        if (job == nullptr) {
            break;
        }
        // Set before the deletions below, so a follow-up submitted by a destructor there joins the
        // chain of the job about to run.
        running_.store(true, std::memory_order_release);
        pool_->monitor_.Leave();
        pool_->DeleteJobs(&deleteList);
        job->Run();
        ResetThreadLogClient(this);
        // Cleared before completion, so a follow-up submitted from then on goes to the queue and
        // not into the chain of a job that has finished.
        running_.store(false, std::memory_order_release);
        current_.store(nullptr, std::memory_order_release);
        pool_->monitor_.Enter();
    }
    // Counted out already: after this the pool may be destroyed at any moment.
    pool_->monitor_.Leave();
    return 0;
}

// Reads only atomics and never takes the Monitor, so a running job can poll it without waiting for
// the pool.
bool WorkPoolThread::StopRequested() {
    if (pool_->MaximumWorkers() == 0 || pool_->windingDown_.load(std::memory_order_acquire)) {
        return true;
    }
    Job* job = CurrentJob();
    return job != nullptr && job->StopRequestSet();
}

}  // namespace sorvan
