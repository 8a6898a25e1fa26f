/*
 * Exercises WorkPool on real threads with GoogleTest: how jobs are queued and ordered, how workers
 * start, idle out and shrink, and how drain, stop and failed starts treat jobs. Many tests hold
 * the workers at a Gate, wait until a flag or counter shows they got there, arrange the queue or
 * start a drain or stop, then open the gate and poll the outcome with Eventually. Ownership runs
 * through it all: a job that Submit accepts is deleted by the pool, while a refused one stays with
 * the caller, who deletes it or submits it again. Jobs report through atomics or the Journal
 * because they run on other threads than the checks. The last error belongs to a thread, so it is
 * read on the thread whose call failed.
 */
#include "lib/base/jobs/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/core/errors.h"
#include "lib/base/jobs/job_test_support.h"
#include "lib/base/log/log_client.h"
#include "lib/base/testing/eventually.h"
#include "platform/win32/error.h"
#include "platform/win32/test_hooks.h"

namespace sorvan {
namespace {

using testing::Eventually;
using testing::FunctionJob;
using testing::Gate;
using testing::WaitersOn;

// Records the order in which jobs ran.
class Journal {
public:
    // Jobs on different workers may add at the same time; the order of entries is the order in
    // which they took the lock.
    void Add(const std::string& entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(entry);
    }
    // Returns a copy made under the lock, so the caller can compare it while jobs go on adding.
    std::vector<std::string> Entries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    // Cheap enough to poll: tests wait for the expected size first and fetch the entries once,
    // when the list is complete.
    std::size_t Size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

// A pool whose worker starts can be made to fail: the test seam for the stranded-job fault.
class FlakyStartPool : public WorkPool {
public:
    using WorkPool::WorkPool;
    // Workers call the overridden operations: they end before this part of the object goes.
    ~FlakyStartPool() override { StopWorkers(); }
    // Zero lets starts through, a negative value fails them until it is changed, and a positive
    // value fails that many. With 2, two starts fail while the count goes 2, 1, 0, and the third
    // reaches the base class.
    std::atomic<int> failStarts{0};
    // Counts failed starts as well, so a test can tell a start that was tried and failed from one
    // that was never tried.
    std::atomic<int> startAttempts{0};

protected:
    // Fails before the base class is called, so no thread comes into being. The last error is set
    // just before returning because Submit is expected to hand that same code on to its caller.
    int StartWorker(Thread* worker) override {
        ++startAttempts;
        if (failStarts.load() != 0) {
            if (failStarts.load() > 0) {
                --failStarts;
            }
            ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return -1;
        }
        return WorkPool::StartWorker(worker);
    }
};

// A maximum of zero is what makes this pool a stopped one. The job must come back idle and
// undeleted, with no worker started for it; the count of 1 at the end comes from the test's own
// delete.
TEST(WorkPoolTest, SubmittingToAStoppedPoolFailsAndLeavesTheJobAlone) {
    WorkPool pool(0);
    std::atomic<int> deleted{0};
    auto* job = new FunctionJob([] {}, &deleted);
    EXPECT_EQ(pool.Submit(job, WorkPool::kModeTail), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(job->State(), kJobIdle);
    EXPECT_EQ(pool.WorkerCount(), 0);
    delete job;
    EXPECT_EQ(deleted.load(), 1);
}

TEST(WorkPoolTest, RunsAJobOnAWorkerAndDeletesIt) {
    WorkPool pool(2);
    std::atomic<int> deleted{0};
    std::atomic<std::uint32_t> stateAtDeletion{99};
    std::atomic<bool> ran{false};
    // A plain string is enough here: the job writes it before the pool deletes the job, and the
    // test reads it only after seeing the deletion counted.
    std::string workerName;
    std::atomic<bool> onWorker{false};
    ASSERT_EQ(pool.Submit(new FunctionJob(
                              [&] {
                                  Thread* self = Thread::Self();
                                  // The cast yields null unless the current thread is a pool
                                  // worker, so this tells a worker apart from any other kind of
                                  // thread.
                                  onWorker = CastTo<WorkPoolThread>(self) != nullptr;
                                  workerName = self->Name();
                                  ran = true;
                              },
                              &deleted, &stateAtDeletion),
                          1),
              0);
    // Deletion is the last thing that happens to a job, so once it is counted the other results
    // are in place and can be read without further waiting.
    ASSERT_TRUE(Eventually([&] { return deleted.load() == 1; }));
    EXPECT_TRUE(ran.load());
    EXPECT_TRUE(onWorker.load());
    EXPECT_EQ(stateAtDeletion.load(), kJobRan);
    char expected[64];
    // A worker's name carries the address of its pool, so the expected text has to be built at run
    // time from this very object.
    std::snprintf(expected, sizeof expected, "worker[%p]", static_cast<void*>(&pool));
    EXPECT_EQ(workerName, expected);
}

// Two jobs with kModeTail, then one with kModeHead, behind one busy worker: the kModeHead job first.
TEST(WorkPoolTest, ModeTwoJumpsTheQueue) {
    WorkPool pool(1);
    Gate gate;
    Journal journal;
    std::atomic<bool> busy{false};
    ASSERT_EQ(pool.Submit(new FunctionJob([&] {
                              busy = true;
                              gate.Wait();
                          }),
                          1),
              0);
    // Without this wait the blocking job could still be in the queue: the count below would be 4
    // instead of 3, and the urgent job could overtake the blocker itself.
    ASSERT_TRUE(Eventually([&] { return busy.load(); }));
    ASSERT_EQ(pool.Submit(new FunctionJob([&] { journal.Add("first"); }), WorkPool::kModeTail), 0);
    ASSERT_EQ(pool.Submit(new FunctionJob([&] { journal.Add("second"); }), WorkPool::kModeTail), 0);
    ASSERT_EQ(pool.Submit(new FunctionJob([&] { journal.Add("urgent"); }), WorkPool::kModeHead), 0);
    // All three must be waiting at once before the gate opens, or the recorded order would say
    // nothing about the queue.
    EXPECT_EQ(pool.QueuedCount(), 3);
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return journal.Size() == 3; }));
    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"urgent", "first", "second"}));
}

// Jobs submitted with kModeFollowUp from inside a running job run next on the same worker, newest
// first, without going through the queue.
TEST(WorkPoolTest, FollowUpJobsRunOnTheSameWorkerNewestFirst) {
    // Four workers are allowed, so finding the follow-ups on the parent's thread is a result of
    // the mode and not of there being nobody else to run them.
    WorkPool pool(4);
    Journal journal;
    std::atomic<std::uint64_t> parentThread{0};
    std::atomic<std::uint64_t> followUpThreads[2] = {{0}, {0}};
    // Starts at -1 so that a parent job that never got as far as storing the count cannot pass for
    // an empty queue.
    std::atomic<int> queuedAfterSubmits{-1};
    ASSERT_EQ(pool.Submit(new FunctionJob([&] {
                              parentThread = Thread::CurrentId();
                              // A failing ASSERT inside a job leaves only the job's lambda, not
                              // the test; the test then fails at its own wait for three journal
                              // entries.
                              ASSERT_EQ(pool.Submit(new FunctionJob([&] {
                                                        followUpThreads[0] = Thread::CurrentId();
                                                        journal.Add("A");
                                                    }),
                                                    0),
                                        0);
                              ASSERT_EQ(pool.Submit(new FunctionJob([&] {
                                                        followUpThreads[1] = Thread::CurrentId();
                                                        journal.Add("B");
                                                    }),
                                                    0),
                                        0);
                              // Read while the parent still runs and both follow-ups are pending.
                              // Had they gone through the queue, they could show up here.
                              queuedAfterSubmits = pool.QueuedCount();
                              journal.Add("parent");
                          }),
                          1),
              0);
    ASSERT_TRUE(Eventually([&] { return journal.Size() == 3; }));
    // A was submitted before B, yet B runs first: the follow-ups are taken like a stack, and only
    // after the parent has returned.
    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"parent", "B", "A"}));
    EXPECT_EQ(queuedAfterSubmits.load(), 0);
    EXPECT_EQ(followUpThreads[0].load(), parentThread.load());
    EXPECT_EQ(followUpThreads[1].load(), parentThread.load());
}

// The pool may have two workers and only one is busy, so the refusal comes from the pool not being
// idle and not from a lack of room.
TEST(WorkPoolTest, QuietModeIsRefusedWhileAWorkerIsBusy) {
    WorkPool pool(2);
    Gate gate;
    std::atomic<bool> busy{false};
    ASSERT_EQ(pool.Submit(new FunctionJob([&] {
                              busy = true;
                              gate.Wait();
                          }),
                          1),
              0);
    ASSERT_TRUE(Eventually([&] { return busy.load(); }));
    auto* quiet = new FunctionJob([] {});
    EXPECT_EQ(pool.Submit(quiet, WorkPool::kModeQuiet), -1);
    EXPECT_EQ(GetLastError(), HE_TEMPORARY_DENIED);
    EXPECT_EQ(quiet->State(), kJobIdle);
    gate.Open();
    // The blocking job must be over and its worker idle again; a quiet submission made earlier
    // could be refused just like the first.
    ASSERT_TRUE(Eventually([&] { return pool.IsIdle(); }));
    std::atomic<bool> ran{false};
    EXPECT_EQ(pool.Submit(new FunctionJob([&] { ran = true; }), WorkPool::kModeQuiet), 0);
    EXPECT_TRUE(Eventually([&] { return ran.load(); }));
    // The first quiet job was refused and never submitted again, so it still belongs to the test.
    delete quiet;
}

// Workers are started on demand up to the maximum; more work waits in the queue.
TEST(WorkPoolTest, GrowsOnDemandUpToTheMaximum) {
    WorkPool pool(3);
    Gate gate;
    std::atomic<int> running{0};
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(pool.Submit(new FunctionJob([&] {
                                  ++running;
                                  gate.Wait();
                              }),
                              1),
                  0);
    }
    // Five jobs against a maximum of three: three block at the gate and two stay queued, which
    // makes the counts below stable enough to compare exactly.
    ASSERT_TRUE(Eventually([&] { return running.load() == 3; }));
    EXPECT_EQ(pool.WorkerCount(), 3);
    EXPECT_EQ(pool.QueuedCount(), 2);
    // queued + workers - idle: at least the five jobs, at most all five still queued while the
    // three workers had started.
    const int peak = pool.TakePeak(false);
    // With three workers busy and two jobs queued the sum is 2 + 3 - 0 = 5. If the three workers
    // had been counted before any job was taken, it is 5 + 3 - 0 = 8.
    EXPECT_GE(peak, 5);
    EXPECT_LE(peak, 8);
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return running.load() == 5 && pool.IsIdle(); }));
    EXPECT_EQ(pool.WorkerCount(), 3);
    // Passing true returns the old peak and starts a new one from the present load. With an empty
    // queue and three idle workers that is 0 + 3 - 3 = 0, which the next call returns.
    EXPECT_EQ(pool.TakePeak(true), peak);
    EXPECT_EQ(pool.TakePeak(false), 0);
}

// Raising the maximum starts workers for jobs that already wait.
TEST(WorkPoolTest, RaisingTheMaximumServesWaitingJobs) {
    WorkPool pool(1);
    Gate gate;
    std::atomic<int> running{0};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(pool.Submit(new FunctionJob([&] {
                                  ++running;
                                  gate.Wait();
                              }),
                              1),
                  0);
    }
    // One job runs and two wait because the maximum is 1. No job is submitted after this point, so
    // only the raised maximum can get the other two going.
    ASSERT_TRUE(Eventually([&] { return running.load() == 1; }));
    pool.SetWorkerCount(3);
    // All three must be inside their jobs together; the gate is still shut, so a single worker
    // could not have reached this count by running them in turn.
    EXPECT_TRUE(Eventually([&] { return running.load() == 3; }));
    gate.Open();
    EXPECT_TRUE(Eventually([&] { return pool.IsIdle(); }));
}

// SetWorkerCount 2 on a pool with five idle workers: at most two remain, and later work starts
// workers again up to two.
TEST(WorkPoolTest, ShrinkingEndsSurplusIdleWorkers) {
    WorkPool pool(5);
    Gate gate;
    std::atomic<int> running{0};
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(pool.Submit(new FunctionJob([&] {
                                  ++running;
                                  gate.Wait();
                              }),
                              1),
                  0);
    }
    // The gate stays shut until five jobs run at once, which forces the pool to start all five
    // workers; quicker jobs might have been served by fewer.
    ASSERT_TRUE(Eventually([&] { return running.load() == 5; }));
    gate.Open();
    // The shrink is meant to meet idle workers, so the test waits until all five have gone back to
    // the pool.
    ASSERT_TRUE(Eventually([&] { return pool.IdleCount() == 5; }));

    pool.SetWorkerCount(2);
    ASSERT_TRUE(Eventually([&] { return pool.WorkerCount() == 2; }));
    EXPECT_EQ(pool.MaximumWorkers(), 2);

    Gate second;
    std::atomic<int> runningAgain{0};
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(pool.Submit(new FunctionJob([&] {
                                  ++runningAgain;
                                  second.Wait();
                              }),
                              1),
                  0);
    }
    // Four jobs are submitted, but with the new maximum only two can block at the second gate; the
    // other two run once it opens.
    ASSERT_TRUE(Eventually([&] { return runningAgain.load() == 2; }));
    EXPECT_EQ(pool.WorkerCount(), 2);
    second.Open();
    ASSERT_TRUE(Eventually([&] { return runningAgain.load() == 4 && pool.IsIdle(); }));
    EXPECT_EQ(pool.WorkerCount(), 2);
}

TEST(WorkPoolTest, IdleWorkersEndAfterTheIdleTimeout) {
    WorkPool pool(3);
    pool.SetIdleTimeout(20);
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(pool.Submit(new FunctionJob([&] { ++ran; }), WorkPool::kModeTail), 0);
    }
    ASSERT_TRUE(Eventually([&] { return ran.load() == 3; }));
    // The count must reach zero, not just fall: the pool keeps no spare worker once the timeout
    // has passed.
    ASSERT_TRUE(Eventually([&] { return pool.WorkerCount() == 0; }));
    // And work arriving later starts a worker again.
    ASSERT_EQ(pool.Submit(new FunctionJob([&] { ++ran; }), WorkPool::kModeTail), 0);
    EXPECT_TRUE(Eventually([&] { return ran.load() == 4; }));
}

// Drain with jobs queued: every queued job reaches kJobRemoved and is deleted without running;
// submissions are refused during the drain and accepted again afterwards.
TEST(WorkPoolTest, DrainDiscardsQueuedJobsAndWaitsForEveryWorker) {
    WorkPool pool(1);
    Gate gate;
    std::atomic<bool> busy{false};
    ASSERT_EQ(pool.Submit(new FunctionJob([&] {
                              busy = true;
                              gate.Wait();
                          }),
                          1),
              0);
    ASSERT_TRUE(Eventually([&] { return busy.load(); }));
    std::atomic<int> ran{0};
    std::atomic<int> deleted{0};
    std::atomic<std::uint32_t> states[3];
    // Each job gets its own slot for its state at deletion, so one job that ended differently
    // cannot hide behind the others.
    for (auto& state : states) {
        ASSERT_EQ(pool.Submit(new FunctionJob([&] { ++ran; }, &deleted, &state), WorkPool::kModeTail), 0);
    }
    std::atomic<bool> drained{false};
    // Drain blocks until the busy worker is done, and that worker waits for a gate which this
    // thread opens later, so the drain needs a thread of its own.
    std::thread drainer([&] {
        EXPECT_EQ(pool.Drain(), 0);
        drained = true;
    });
    // The drain waits for the busy worker; meanwhile submissions are refused.
    ASSERT_TRUE(Eventually([&] { return WaitersOn(pool, WorkPool::kProgressChannel) == 1; }));
    // The drainer is known to be asleep by now, so this submission falls inside the drain and not
    // before it.
    auto* refused = new FunctionJob([] {});
    EXPECT_EQ(pool.Submit(refused, WorkPool::kModeTail), -1);
    EXPECT_EQ(GetLastError(), HE_TEMPORARY_DENIED);
    delete refused;
    // The busy job is still held at the gate, so a drain that had returned by now would not have
    // waited for its worker.
    EXPECT_FALSE(drained.load());
    gate.Open();
    drainer.join();
    EXPECT_TRUE(drained.load());
    EXPECT_EQ(ran.load(), 0);
    ASSERT_TRUE(Eventually([&] { return deleted.load() == 3; }));
    for (auto& state : states) {
        EXPECT_EQ(state.load(), kJobRemoved);
    }
    EXPECT_EQ(pool.QueuedCount(), 0);
    // The pool is usable again after the drain with no call to restart it; this is the only job
    // that raises the counter.
    ASSERT_EQ(pool.Submit(new FunctionJob([&] { ++ran; }), WorkPool::kModeTail), 0);
    EXPECT_TRUE(Eventually([&] { return ran.load() == 1; }));
}

// A job that waited for its own worker to finish would wait for ever, so both calls must return -1
// at once. Drain is tried first because the stop request, though refused, still shuts the pool
// down and no second job could follow it.
TEST(WorkPoolTest, DrainAndStopFromInsideAJobAreRefusedInsteadOfWaitingForThemselves) {
    WorkPool pool(2);
    std::atomic<int> drainResult{0};
    std::atomic<std::uint32_t> drainError{0};
    std::atomic<bool> done{false};
    ASSERT_EQ(pool.Submit(new FunctionJob([&] {
                              drainResult = pool.Drain();
                              // Read inside the job, since the last error set by Drain belongs to
                              // the worker's thread and the test's thread would not see it.
                              drainError = GetLastError();
                              done = true;
                          }),
                          1),
              0);
    ASSERT_TRUE(Eventually([&] { return done.load(); }));
    EXPECT_EQ(drainResult.load(), -1);
    EXPECT_EQ(drainError.load(), ERROR_INVALID_FUNCTION);

    std::atomic<int> stopResult{0};
    std::atomic<bool> sawStop{false};
    // Cleared before the second job is submitted; left true, the wait below would end before that
    // job had run.
    done = false;
    ASSERT_EQ(pool.Submit(new FunctionJob([&] {
                              stopResult = pool.StopWorkers();
                              sawStop = Thread::Self()->StopRequested();
                              done = true;
                          }),
                          1),
              0);
    ASSERT_TRUE(Eventually([&] { return done.load(); }));
    EXPECT_EQ(stopResult.load(), -1);
    EXPECT_TRUE(sawStop.load());  // the pool is stopping all the same
    EXPECT_TRUE(Eventually([&] { return pool.WorkerCount() == 0; }));
}

// Every caller of StopWorkers is woken when the last worker ends, not just one.
TEST(WorkPoolTest, ConcurrentStopWorkersCallersAllReturn) {
    WorkPool pool(2);
    Gate gate;
    std::atomic<int> running{0};
    std::atomic<bool> sawStop{false};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(pool.Submit(new FunctionJob([&] {
                                  ++running;
                                  gate.Wait();
                                  // Checked after the gate, which opens only when all three
                                  // stoppers are waiting, so the stop has been requested by then.
                                  if (Thread::Self()->StopRequested()) {
                                      sawStop = true;
                                  }
                              }),
                              1),
                  0);
    }
    ASSERT_TRUE(Eventually([&] { return running.load() == 2; }));
    std::atomic<int> returned{0};
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 3; ++i) {
        stoppers.emplace_back([&] {
            EXPECT_EQ(pool.StopWorkers(), 0);
            ++returned;
        });
    }
    // All three callers must be asleep before the last worker ends. Otherwise a late caller could
    // find the pool already stopped and return without needing the wake-up this test is about.
    ASSERT_TRUE(Eventually([&] { return WaitersOn(pool, WorkPool::kEndedChannel) == 3; }));
    EXPECT_EQ(returned.load(), 0);
    gate.Open();
    for (auto& stopper : stoppers) {
        stopper.join();
    }
    EXPECT_EQ(returned.load(), 3);
    EXPECT_TRUE(sawStop.load());
    EXPECT_EQ(pool.WorkerCount(), 0);
}

TEST(WorkPoolTest, StopDiscardsQueuedJobsAndFollowUps) {
    std::atomic<int> deleted{0};
    std::atomic<int> ran{0};
    std::atomic<int> lateResult{0};
    {
        // The inner scope ends the pool before the final check of the run counter, so a job run as
        // late as the destructor would still be noticed.
        WorkPool pool(1);
        Gate gate;
        std::atomic<bool> busy{false};
        ASSERT_EQ(pool.Submit(new FunctionJob([&] {
                                  busy = true;
                                  gate.Wait();
                                  // Submitted while the pool stops: refused, even as a follow-up.
                                  auto* late = new FunctionJob([&] { ++ran; }, &deleted);
                                  lateResult = pool.Submit(late, 0);
                                  // The refused job is still the submitter's, so it has to be
                                  // deleted here; this is the fourth deletion counted below.
                                  if (lateResult != 0) {
                                      delete late;
                                  }
                              }),
                              1),
                  0);
        ASSERT_TRUE(Eventually([&] { return busy.load(); }));
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(pool.Submit(new FunctionJob([&] { ++ran; }, &deleted), WorkPool::kModeTail), 0);
        }
        // This thread is about to block in StopWorkers, so another one has to open the gate. It
        // first waits until the stop is under way, so that the late submission meets a stopping
        // pool.
        std::thread opener([&] {
            Eventually([&] { return WaitersOn(pool, WorkPool::kEndedChannel) == 1; });
            gate.Open();
        });
        EXPECT_EQ(pool.StopWorkers(), 0);
        opener.join();
        EXPECT_EQ(lateResult.load(), -1);
        EXPECT_EQ(deleted.load(), 4);  // three discarded, one refused
    }
    EXPECT_EQ(ran.load(), 0);
}

TEST(WorkPoolTest, AJobInAPoolCannotBeSubmittedAgain) {
    WorkPool pool(1);
    Gate gate;
    std::atomic<int> result{0};
    std::atomic<std::uint32_t> error{0};
    std::atomic<bool> done{false};
    std::atomic<bool> busy{false};
    ASSERT_EQ(pool.Submit(new FunctionJob([&] {
                              busy = true;
                              gate.Wait();
                          }),
                          1),
              0);
    ASSERT_TRUE(Eventually([&] { return busy.load(); }));
    FunctionJob* queued = nullptr;
    // The lambda captures the pointer variable by reference, because the job's address is not
    // known until it has been built. The assignment must be complete before Submit lets a worker
    // run it.
    queued = new FunctionJob([&] {
        result = pool.Submit(queued, 1);  // itself, while running
        error = GetLastError();
        done = true;
    });
    ASSERT_EQ(pool.Submit(queued, WorkPool::kModeTail), 0);
    EXPECT_EQ(pool.Submit(queued, WorkPool::kModeTail), -1);  // already queued
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    // The second submission must leave no trace: one entry in the queue, not two, or the job would
    // be run and deleted twice.
    EXPECT_EQ(pool.QueuedCount(), 1);
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return done.load(); }));
    EXPECT_EQ(result.load(), -1);
    EXPECT_EQ(error.load(), ERROR_INVALID_FUNCTION);
}

// The fault: with no worker alive, a worker that could not be started left the job queued with
// nobody to serve it while the submission reported success. Now the submission fails and the
// job is the caller's again.
TEST(WorkPoolTest, SubmissionFailsWhenNoWorkerIsAliveAndNoneCanStart) {
    FlakyStartPool pool(2);
    pool.failStarts = -1;  // every start fails
    std::atomic<bool> ran{false};
    auto* job = new FunctionJob([&] { ran = true; });
    EXPECT_EQ(pool.Submit(job, WorkPool::kModeTail), -1);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(job->State(), kJobIdle);
    // The failed submission has to take the job out of the queue again; a worker started later
    // would otherwise run a job the caller owns.
    EXPECT_EQ(pool.QueuedCount(), 0);
    EXPECT_EQ(pool.WorkerCount(), 0);
    EXPECT_GE(pool.startAttempts.load(), 1);

    pool.failStarts = 0;
    // The same object is submitted again, which works only because the refusal put it back to
    // idle.
    ASSERT_EQ(pool.Submit(job, WorkPool::kModeTail), 0);
    EXPECT_TRUE(Eventually([&] { return ran.load(); }));
}

// With a worker alive but busy, a failed start leaves the job queued and the busy worker takes
// it when its job is done.
TEST(WorkPoolTest, AFailedStartLeavesTheJobToTheBusyWorker) {
    FlakyStartPool pool(2);
    Gate gate;
    std::atomic<bool> busy{false};
    ASSERT_EQ(pool.Submit(new FunctionJob([&] {
                              busy = true;
                              gate.Wait();
                          }),
                          1),
              0);
    ASSERT_TRUE(Eventually([&] { return busy.load(); }));
    // Set only now, when the first worker is alive and busy, so that just the start of a second
    // worker fails.
    pool.failStarts = -1;
    std::atomic<std::uint64_t> ranOn{0};
    ASSERT_EQ(pool.Submit(new FunctionJob([&] { ranOn = Thread::CurrentId(); }), WorkPool::kModeTail), 0);
    // The worker that failed to start must not be counted, or the pool would take itself to be at
    // its maximum of two.
    EXPECT_EQ(pool.WorkerCount(), 1);
    EXPECT_EQ(pool.QueuedCount(), 1);
    gate.Open();
    // Thread ids are taken to be non-zero, so any other value than the initial 0 means that the
    // job ran.
    EXPECT_TRUE(Eventually([&] { return ranOn.load() != 0; }));
}

// An idle worker whose wait times out just as a job arrives: the submission's wake-up is the
// worker's, and the job runs. The platform hook runs on the worker after its wait timed out and
// before it returns to the pool; there a second thread submits.
TEST(WorkPoolTest, ATimeOutRacingASubmissionStillRunsTheJob) {
    // Declared before the pool: the hook may still run until the pool has ended its worker.
    std::atomic<bool> raced{false};
    std::atomic<bool> ran{false};
    std::atomic<bool> installed{false};
    WorkPool pool(1);
    pool.SetIdleTimeout(30);
    ASSERT_EQ(pool.Submit(new FunctionJob([&] {
                              // Installed from inside a job so that it is set on the worker's own
                              // thread, the one whose wait will time out.
                              win32::test::SetAfterTimeoutHook([&] {
                                  // The exchange returns the old value: false the first time,
                                  // which goes on to submit, and true at each later time-out,
                                  // which returns at once.
                                  if (raced.exchange(true)) {
                                      return;
                                  }
                                  std::thread submitter([&] {
                                      EXPECT_EQ(pool.Submit(new FunctionJob([&] { ran = true; }),
                                                            WorkPool::kModeTail),
                                                0);
                                  });
                                  // Joining holds the worker between its time-out and its return
                                  // to the pool until the submission is complete; that is the
                                  // exact overlap wanted.
                                  submitter.join();
                              });
                              installed = true;
                          }),
                          1),
              0);
    ASSERT_TRUE(Eventually([&] { return installed.load(); }));
    ASSERT_TRUE(Eventually([&] { return ran.load(); }));
    EXPECT_TRUE(raced.load());
    // The hook stays on the worker thread until it ends; it only acts once.
}

// Workers time out while submissions keep arriving: every accepted job runs. A worker counts
// itself out in the same step as it decides to end, so a submission never relies on a worker
// that is leaving.
TEST(WorkPoolTest, IdleTimeOutsNeverStrandAcceptedJobs) {
    WorkPool pool(1);
    pool.SetIdleTimeout(1);
    std::atomic<int> ran{0};
    constexpr int kJobs = 400;
    for (int i = 0; i < kJobs; ++i) {
        ASSERT_EQ(pool.Submit(new FunctionJob([&] { ++ran; }), WorkPool::kModeTail), 0);
        // Pauses after every third job, for 700 to 1300 microseconds depending on the index: 700
        // at 0, 1000 at 3, 1300 at 6. The varying gaps let submissions arrive at different points
        // of a worker's time-out.
        if (i % 3 == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(700 + (i % 7) * 100));
        }
    }
    EXPECT_TRUE(Eventually([&] { return ran.load() == kJobs; }));
}

TEST(WorkPoolTest, WorkersResetTheLogClientAfterEveryJob) {
    // With a single worker the second job can inspect the record that the first one filled in; the
    // name that survives shows it is the same record.
    WorkPool pool(1);
    LogClient client;
    std::atomic<bool> first{false};
    std::atomic<bool> second{false};
    std::atomic<bool> cleared{false};
    std::string nameAfter;
    ASSERT_EQ(pool.Submit(new FunctionJob([&] {
                              Thread* self = Thread::Self();
                              SetThreadLogClient(self, &client);
                              SetThreadLogMask(self, 0x55);
                              SetThreadLogContext(self, "job one");
                              SetThreadLogName(self, "named");
                              first = true;
                          }),
                          1),
              0);
    ASSERT_TRUE(Eventually([&] { return first.load(); }));
    ASSERT_EQ(pool.Submit(new FunctionJob([&] {
                              LogClientRecord* record = CurrentLogClientRecord();
                              // The null check comes first because a thread has no record when the
                              // log client's slot could not be registered.
                              cleared = record != nullptr && record->client == nullptr && record->mask == 0 &&
                                        std::string(record->context).empty();
                              nameAfter = record != nullptr ? record->name : "";
                              second = true;
                          }),
                          1),
              0);
    ASSERT_TRUE(Eventually([&] { return second.load(); }));
    EXPECT_TRUE(cleared.load());
    EXPECT_EQ(nameAfter, "named");  // the name stays
}

TEST(WorkPoolTest, StopRequestedFollowsTheMaximum) {
    WorkPool pool(1);
    Gate gate;
    // Both flags start at the opposite of what is expected, so a job that never stored its reading
    // makes the test fail.
    std::atomic<bool> before{true};
    std::atomic<bool> after{false};
    std::atomic<bool> busy{false};
    ASSERT_EQ(pool.Submit(new FunctionJob([&] {
                              before = Thread::Self()->StopRequested();
                              busy = true;
                              gate.Wait();
                              after = Thread::Self()->StopRequested();
                          }),
                          1),
              0);
    ASSERT_TRUE(Eventually([&] { return busy.load(); }));
    // Lowering the maximum to zero does not interrupt the running job. It changes what
    // StopRequested tells that job, and the worker ends once the job has returned.
    pool.SetWorkerCount(0);
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return pool.WorkerCount() == 0; }));
    EXPECT_FALSE(before.load());
    EXPECT_TRUE(after.load());
}

// Many threads submitting at once, with drains in between: every job either runs or is
// discarded, exactly once.
TEST(WorkPoolTest, ConcurrentSubmissionsAndDrainsAccountForEveryJob) {
    // The counters outlive the pool, since jobs discarded while the pool is being destroyed still
    // count their deletion.
    std::atomic<int> ran{0};
    std::atomic<int> deleted{0};
    std::atomic<int> accepted{0};
    {
        WorkPool pool(4);
        pool.SetIdleTimeout(2);
        std::vector<std::thread> submitters;
        for (int t = 0; t < 4; ++t) {
            submitters.emplace_back([&, t] {
                for (int i = 0; i < 300; ++i) {
                    auto* job = new FunctionJob(
                        [&] {
                            ++ran;
                            if (ran.load() % 5 == 0) {
                                pool.Submit(new FunctionJob([&] { ++ran; }, &deleted), 0);
                                ++accepted;
                            }
                        },
                        &deleted);
                    // The mode rotates through 0 to 3 with a different start for each thread:
                    // thread 1 uses 1, 2, 3, 0 and so on. Refusals are expected here, during
                    // drains and for the quiet mode.
                    if (pool.Submit(job, (i + t) % 4) == 0) {
                        ++accepted;
                    } else {
                        delete job;
                        // Deleting the refused job has just raised the counter through its
                        // destructor; taking that back keeps refused jobs out of the total.
                        --deleted;
                    }
                }
            });
        }
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(pool.Drain(), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (auto& submitter : submitters) {
            submitter.join();
        }
        EXPECT_TRUE(Eventually([&] { return deleted.load() == accepted.load(); }));
    }
    EXPECT_EQ(deleted.load(), accepted.load());
    // Discarded jobs are accepted and deleted but never run, so the number run may be lower than
    // the number accepted but not higher.
    EXPECT_LE(ran.load(), accepted.load());
}

}  // namespace
}  // namespace sorvan
