/*
 * Exercises a live Cron, with real scheduler and worker threads, against a clock that moves only
 * when a test moves it. Each test prepares the cron before starting it, schedules jobs with
 * callbacks, advances the clock, and polls until counters kept outside the jobs show what
 * happened. A gate and a busy flag hold a job in the middle of its run, so that signals,
 * re-schedules, cancels and stops can be aimed at a known state. Deletion counters show who owns a
 * job or signal after each call, and the counters are declared before the cron so that they
 * outlive it.
 */
#include "lib/base/jobs/cron.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/core/errors.h"
#include "lib/base/jobs/job_test_support.h"
#include "lib/base/testing/eventually.h"
#include "platform/win32/error.h"

namespace sorvan {

// Reaches into the id table to test the generations' wrap without issuing 2^30 ids.
class CronTestPeer {
public:
    // Makes the next scheduled job take this bucket and generation. Both fields are written under
    // the cron's own monitor because its threads are already running when the tests call this.
    static void SetNextId(Cron& cron, std::uint32_t bucket, std::uint32_t generation) {
        MonitorGuard guard(cron.Lock());
        cron.nextBucket_ = bucket;
        cron.generations_[bucket] = generation;
    }
    // The due time of the first job in the time queue (0 when it is empty): shows that the
    // scheduler has postponed a job.
    static std::int64_t FirstDue(Cron& cron) {
        // The lock is held over both the count and the access to element 0, since the scheduler
        // could empty or reorder the queue between the two.
        MonitorGuard guard(cron.Lock());
        return cron.timeQueue_.Count() > 0 ? cron.TimedAt(0)->queuedDue_ : 0;
    }
};

namespace {

using testing::Eventually;
using testing::Gate;
using testing::WaitersOn;

// What the tests observe of a job, kept outside it so that it can be read after the job is gone.
struct Probe {
    // Written by workers, the scheduler or a signalling thread while the test thread polls, hence
    // atomics. The count in deleted rises in the job's destructor, so seeing it rise also proves
    // that the run before it is over.
    std::atomic<int> runs{0};
    std::atomic<int> deleted{0};
    std::atomic<int> signals{0};
    std::atomic<int> directSignals{0};
    std::atomic<bool> sawStop{false};
    std::atomic<std::uint64_t> signalThread{0};
    std::mutex mutex;
    std::vector<std::string> journal;

    void Note(const std::string& entry) {
        std::lock_guard<std::mutex> lock(mutex);
        journal.push_back(entry);
    }
    // Returns a copy made under the lock, so the caller can compare it while other threads still
    // add entries.
    std::vector<std::string> Journal() {
        std::lock_guard<std::mutex> lock(mutex);
        return journal;
    }
};

class TestJob : public SignalableCronJob {
public:
    // The probe is borrowed and must outlive the job. The public hooks have to be set before the
    // job is scheduled, because from then on the cron's threads may call them without a lock.
    explicit TestJob(Probe* probe, std::function<void(TestJob&)> body = {})
        : probe_(probe), body_(std::move(body)) {}
    ~TestJob() override { ++probe_->deleted; }

    // Counts the run before calling the body, so runs is already 1 while a body waits at its gate.
    // Waiting for runs alone therefore does not show that the run has ended.
    void Run() override {
        ++probe_->runs;
        if (Thread::Self()->StopRequested()) {
            probe_->sawStop = true;
        }
        if (body_) {
            body_(*this);
        }
        // Looked at a second time because a Cancel or Stop can arrive while the body is running,
        // after the first check.
        if (Thread::Self()->StopRequested()) {
            probe_->sawStop = true;
        }
    }
    // Records the delivery first and calls onSignal last, so a hook that blocks leaves a delivery
    // that is already counted. The signal may be null or not an AsyncSignaler; the cast then gives
    // null and just the general counter rises.
    void HandleSignal(ACastable* signal) override {
        ++probe_->signals;
        probe_->signalThread = Thread::CurrentId();
        auto* signaler = sorvan::CastTo<AsyncSignaler>(signal);
        // Direct tells a signal handled inside the caller's own Signal call from one that was
        // queued behind a run and handled later.
        if (signaler != nullptr && signaler->Direct()) {
            ++probe_->directSignals;
        }
        probe_->Note("signal");
        if (onSignal) {
            onSignal(signal);
        }
    }
    // Seconds to hold back a queued signal: 0 delivers it, a positive number postpones it, a
    // negative one discards what is queued.
    int SignalDelay(Cron*) override { return signalDelay ? signalDelay() : 0; }
    // Seconds to postpone a job that has fallen due; 0 lets it run now.
    int DeferSeconds(Cron*) override { return defer ? defer() : 0; }
    int QueueMode() override { return queueMode; }

    std::function<void(ACastable*)> onSignal;
    std::function<int()> signalDelay;
    std::function<int()> defer;
    int queueMode = 0;

private:
    Probe* probe_;
    std::function<void(TestJob&)> body_;
};

// A plain (not signalable) cron job.
class PlainJob : public CronJob {
public:
    // The counter is optional and is borrowed. Unlike a TestJob, this job cannot be signalled, so
    // ScheduleAt answers 0 for success instead of an id.
    explicit PlainJob(std::function<void(PlainJob&)> body, std::atomic<int>* deleted = nullptr)
        : body_(std::move(body)), deleted_(deleted) {}
    ~PlainJob() override {
        if (deleted_ != nullptr) {
            ++*deleted_;
        }
    }
    void Run() override { body_(*this); }
    int QueueMode() override { return queueMode; }
    int queueMode = 0;

private:
    std::function<void(PlainJob&)> body_;
    std::atomic<int>* deleted_;
};

// Counts its own deletion, which lets a test see whether the cron took the signal over or left it
// with the caller.
class TestSignal : public AsyncSignaler {
public:
    explicit TestSignal(std::atomic<int>* deleted = nullptr) : deleted_(deleted) {}
    ~TestSignal() override {
        if (deleted_ != nullptr) {
            ++*deleted_;
        }
    }

private:
    std::atomic<int>* deleted_;
};

// A signal object that is not an AsyncSignaler.
class PlainObject : public virtual ACastable {};

// The clock is kept in milliseconds while due times are whole seconds: 1700000000000 gives Now() =
// 1700000000, and Advance by 10 makes that 1700000010. Below, T stands for the time at which a
// test begins.
class CronTest : public ::testing::Test {
protected:
    // A clock the tests move by hand; the scheduler is woken whenever it moves.
    std::atomic<std::int64_t> clockMs{1700000000000};

    // Must be called before Start, so that the scheduler reads the test's clock from its first
    // pass. The clock callback captures the fixture, which outlives the cron objects local to each
    // test.
    void Prepare(Cron& cron) {
        cron.SetClock([this] { return clockMs.load(); });
        CronTimings timings;
        timings.busyRecheckMs = 5;
        timings.maxSleepMs = 50;
        timings.resizeFirstWaitMs = 5;
        timings.resizeStoppersWaitMs = 10;
        timings.stopperPollMs = 5;
        cron.SetTimings(timings);
    }
    std::int64_t Now() { return clockMs.load() / 1000; }
    void Advance(Cron& cron, int seconds) {
        // The clock moves before the wake-up. In the other order the scheduler could look at the
        // old time, find nothing due and go back to sleep.
        clockMs += static_cast<std::int64_t>(seconds) * 1000;
        cron.WakeScheduler();
    }
    // Gives the scheduler time for several passes; used before asserting that nothing ran.
    static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }
};

TEST_F(CronTest, IdsStartAt0x4000AndBucketZeroComesBackWithTheNextGeneration) {
    Probe probe;
    // One more than the 16384 (0x4000) buckets, so the last job is the first that has to reuse a
    // bucket.
    constexpr int kJobs = 16385;
    {
        Cron cron(5);
        Prepare(cron);
        ASSERT_EQ(cron.Start(1), 0);
        std::vector<std::uint32_t> ids;
        for (int i = 0; i < kJobs; ++i) {
            // Parked jobs keep their ids without running, so no bucket is given up while the table
            // fills.
            const int id = cron.ScheduleAt(new TestJob(&probe), -1);  // parked
            ASSERT_GT(id, 0);
            ids.push_back(static_cast<std::uint32_t>(id));
        }
        // An id is the generation plus the bucket. Bucket 0 starts at generation 0x4000 because
        // generation 0 would make its id 0; the other buckets start at generation 0, so bucket 1
        // gives 1 and bucket 0x3FFF gives 0x3FFF.
        EXPECT_EQ(ids[0], 0x4000u);
        EXPECT_EQ(ids[1], 1u);
        EXPECT_EQ(ids[16383], 0x3FFFu);
        EXPECT_EQ(ids[16384], 0x8000u);  // bucket 0 again, generation 0x8000
        EXPECT_EQ(cron.IdCount(), kJobs);

        // Stop deletes the parked jobs; a restarted cron issues ids from 0x4000 again.
        ASSERT_EQ(cron.Stop(), 0);
        EXPECT_EQ(probe.deleted.load(), kJobs);
        EXPECT_EQ(cron.IdCount(), 0);
        EXPECT_EQ(cron.ScheduledCount(), 0);
        EXPECT_EQ(probe.runs.load(), 0);
        ASSERT_EQ(cron.Start(1), 0);
        EXPECT_EQ(cron.ScheduleAt(new TestJob(&probe), -1), 0x4000);
    }
    // Leaving the scope destroyed the restarted cron, which deleted the job still parked in it:
    // 16385 + 1.
    EXPECT_EQ(probe.deleted.load(), kJobs + 1);
}

// The low 14 bits of an id are the bucket and the bits above are the generation, which climbs in
// steps of 0x4000 up to 0x40000000. That keeps an id positive as an int, so it can't be mistaken
// for the -1 of a failure.
TEST_F(CronTest, GenerationsWrapWithoutGivingZeroOrALiveId) {
    Probe probe;
    Cron cron(5);
    Prepare(cron);
    ASSERT_EQ(cron.Start(1), 0);
    CronTestPeer::SetNextId(cron, 7, 0x3FFFC000);
    EXPECT_EQ(cron.ScheduleAt(new TestJob(&probe), -1), 0x3FFFC007);
    CronTestPeer::SetNextId(cron, 7, 0x40000000);
    EXPECT_EQ(cron.ScheduleAt(new TestJob(&probe), -1), 0x40000007);
    // Traces the step after the highest generation: 0x40000000 & 0x3FFFC000 is 0, adding 0x4000
    // gives 0x4000, and with bucket 7 the id is 0x4007.
    CronTestPeer::SetNextId(cron, 7, (0x40000000 & 0x3FFFC000) + 0x4000);
    EXPECT_EQ(cron.ScheduleAt(new TestJob(&probe), -1), 0x4007);  // after the wrap
    CronTestPeer::SetNextId(cron, 0, 0x40000000);
    EXPECT_EQ(cron.ScheduleAt(new TestJob(&probe), -1), 0x40000000);
    // Bucket 0 wraps to 0x4000, never to 0.
    CronTestPeer::SetNextId(cron, 0, 0);
    const int zeroish = cron.ScheduleAt(new TestJob(&probe), -1);
    // Id 0 must not be issued, since ScheduleAt returns 0 for a job it deleted and for a plain job
    // it accepted.
    EXPECT_NE(zeroish, 0);

    // A generation that came round again to a live job's id is skipped.
    CronTestPeer::SetNextId(cron, 7, 0x4000);
    const int next = cron.ScheduleAt(new TestJob(&probe), -1);
    EXPECT_NE(next, 0x4007);
    // The job given 0x4007 earlier is still found under that id, so the newcomer did not overwrite
    // its entry in the table.
    SignalableCronJob* old = cron.Cancel(0x4007);
    ASSERT_NE(old, nullptr);
    delete old;
    ASSERT_EQ(cron.Stop(), 0);
    // Six jobs were scheduled: one was cancelled and deleted above, the other five were deleted by
    // Stop.
    EXPECT_EQ(probe.deleted.load(), 6);
}

TEST_F(CronTest, ScheduleAtZeroDeletesAndNegativeParks) {
    Probe probe;
    Cron cron(5);
    Prepare(cron);
    ASSERT_EQ(cron.Start(2), 0);
    // With time 0 the job is already deleted when the call returns, so the pointer must not be
    // used afterwards. The return value 0 is no id here.
    EXPECT_EQ(cron.ScheduleAt(new TestJob(&probe), 0), 0);
    EXPECT_EQ(probe.deleted.load(), 1);

    const int id = cron.ScheduleAt(new TestJob(&probe), -5);
    ASSERT_GT(id, 0);
    // However far the clock moves, a parked job does not fall due; it takes a Reschedule to a real
    // time to run it.
    Advance(cron, 1000000);
    Settle();
    EXPECT_EQ(probe.runs.load(), 0);
    EXPECT_EQ(cron.ScheduledCount(), 1);
    ASSERT_EQ(cron.Reschedule(id, Now()), 0);
    // Waits for the deletion rather than for the run, because the run is counted before it is
    // over.
    ASSERT_TRUE(Eventually([&] { return probe.deleted.load() == 2; }));
    EXPECT_EQ(probe.runs.load(), 1);
}

// A refused call leaves the job with the caller, which is why the same pointer can be offered
// again until it is accepted. After that the cron owns it and deletes it when it is destroyed.
TEST_F(CronTest, SchedulingIsRefusedBeforeStartAndForBadDelays) {
    Probe probe;
    Cron cron(5);
    Prepare(cron);
    auto* job = new TestJob(&probe);
    EXPECT_EQ(cron.ScheduleAt(job, Now() + 1), -1);
    // The error code has to be read straight after the failing call, since a later call on the
    // same thread may replace it.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    ASSERT_EQ(cron.Start(1), 0);
    EXPECT_EQ(cron.ScheduleAfter(job, -1), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    const int id = cron.ScheduleAfter(job, 100);
    ASSERT_GT(id, 0);
    EXPECT_EQ(cron.ScheduleAt(job, Now() + 5), -1);  // already scheduled
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(cron.Start(1), -1);
    EXPECT_EQ(GetLastError(), HE_THSTARTED);
    // The worker count is checked before the running state: the cron is already started, yet the
    // error is the one for bad arguments.
    EXPECT_EQ(cron.Start(0), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
}

TEST_F(CronTest, AJobRunsWhenItFallsDueAndOnceUnlessItSetsANewTime) {
    std::atomic<int> deleted{0};
    std::atomic<int> runs{0};
    Cron cron(5);
    Prepare(cron);
    ASSERT_EQ(cron.Start(2), 0);
    // Due at T+10. The two advances below stop one second short of it and then exactly on it,
    // which shows that a job runs at its due second and not before.
    ASSERT_EQ(cron.ScheduleAt(new PlainJob([&](PlainJob&) { ++runs; }, &deleted), Now() + 10), 0);
    Advance(cron, 9);
    // Settle gives a wrongly scheduled run real time to show itself. On a slow machine the check
    // gets weaker, but it can't fail just because nothing has happened yet.
    Settle();
    EXPECT_EQ(runs.load(), 0);
    Advance(cron, 1);
    ASSERT_TRUE(Eventually([&] { return deleted.load() == 1; }));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(cron.ScheduledCount(), 0);
}

// The due times are T+1, T+6 and T+11. The first two runs each set a time five seconds ahead; the
// third sets none, which ends the job and has it deleted.
TEST_F(CronTest, ARepeatingJobSetsItsNextDueTime) {
    std::atomic<int> deleted{0};
    std::atomic<int> runs{0};
    Cron cron(5);
    Prepare(cron);
    ASSERT_EQ(cron.Start(2), 0);
    ASSERT_EQ(cron.ScheduleAt(new PlainJob(
                                  [&](PlainJob& self) {
                                      if (++runs < 3) {
                                          self.SetDueTime(Now() + 5);
                                      }
                                  },
                                  &deleted),
                              Now() + 1),
              0);
    Advance(cron, 1);
    // The run counter rises before the body reads Now(), so the test also waits until the job is
    // back in the schedule. If the clock moved in between, the next due time would be computed
    // from the later second and the steps below would miss it.
    ASSERT_TRUE(Eventually([&] { return runs.load() == 1 && cron.ScheduledCount() == 1; }));
    Advance(cron, 4);
    Settle();
    EXPECT_EQ(runs.load(), 1);
    Advance(cron, 1);
    ASSERT_TRUE(Eventually([&] { return runs.load() == 2 && cron.ScheduledCount() == 1; }));
    Advance(cron, 5);
    ASSERT_TRUE(Eventually([&] { return deleted.load() == 1; }));
    EXPECT_EQ(runs.load(), 3);
}

TEST_F(CronTest, DeferSecondsPostponesAJob) {
    Probe probe;
    Cron cron(5);
    Prepare(cron);
    ASSERT_EQ(cron.Start(1), 0);
    auto* job = new TestJob(&probe);
    std::atomic<int> asked{0};
    // The first answer moves the job from T to T+3, and later answers of 0 let it run. The hook is
    // set before ScheduleAt because the job is due at once and may be asked right away.
    job->defer = [&] { return ++asked == 1 ? 3 : 0; };
    ASSERT_GT(cron.ScheduleAt(job, Now()), 0);
    ASSERT_TRUE(Eventually([&] { return asked.load() == 1; }));
    Settle();
    EXPECT_EQ(probe.runs.load(), 0);
    Advance(cron, 3);
    ASSERT_TRUE(Eventually([&] { return probe.deleted.load() == 1; }));
    EXPECT_EQ(probe.runs.load(), 1);
}

// A due job the pool refuses (kModeQuiet on a busy pool) is tried again 30 s later.
TEST_F(CronTest, ARefusedDueJobIsRetriedThirtySecondsLater) {
    std::atomic<int> deleted{0};
    std::atomic<int> runs{0};
    Gate gate;
    std::atomic<bool> busy{false};
    Cron cron(5);
    Prepare(cron);
    // Two workers, so one is free when the quiet job falls due. The refusal comes from the pool
    // being busy at all, not from a lack of workers.
    ASSERT_EQ(cron.Start(2), 0);
    ASSERT_EQ(cron.ScheduleAt(new PlainJob([&](PlainJob&) {
                                  busy = true;
                                  gate.Wait();
                              }),
                              Now()),
              0);
    ASSERT_TRUE(Eventually([&] { return busy.load(); }));
    auto* quiet = new PlainJob([&](PlainJob&) { ++runs; }, &deleted);
    quiet->queueMode = 4;
    ASSERT_EQ(cron.ScheduleAt(quiet, Now()), 0);
    // The clock has not moved, so a first due time of T+30 can only come from the refusal. It is
    // read from the queue because a refused job leaves no trace in its own counters.
    ASSERT_TRUE(Eventually([&] { return CronTestPeer::FirstDue(cron) == Now() + 30; }));
    EXPECT_EQ(runs.load(), 0);
    EXPECT_EQ(cron.ScheduledCount(), 1);
    gate.Open();
    // The blocking job must be gone before the clock reaches T+30, or the pool would be busy again
    // and refuse the quiet job once more.
    ASSERT_TRUE(Eventually([&] { return cron.IsIdle(); }));
    Advance(cron, 29);
    Settle();
    EXPECT_EQ(runs.load(), 0);
    Advance(cron, 1);
    ASSERT_TRUE(Eventually([&] { return deleted.load() == 1; }));
    EXPECT_EQ(runs.load(), 1);
}

TEST_F(CronTest, ASignalToAnIdleJobIsHandledAtOnceOnTheCallingThread) {
    Probe probe;
    std::atomic<int> signalsDeleted{0};
    Cron cron(5);
    Prepare(cron);
    ASSERT_EQ(cron.Start(1), 0);
    const int id = cron.ScheduleAt(new TestJob(&probe), -1);
    ASSERT_GT(id, 0);
    // An idle job's handler runs inside this call, so the results can be checked without polling.
    // A return of 0 means the signal was taken over and, being an AsyncSignaler, deleted.
    EXPECT_EQ(cron.Signal(id, new TestSignal(&signalsDeleted), false), 0);
    EXPECT_EQ(probe.signals.load(), 1);
    EXPECT_EQ(probe.directSignals.load(), 1);
    EXPECT_EQ(probe.signalThread.load(), Thread::CurrentId());
    EXPECT_EQ(signalsDeleted.load(), 1);
    EXPECT_EQ(cron.ScheduledCount(), 1);  // still parked

    PlainObject object;  // not an AsyncSignaler: handed over unchanged and not deleted
    EXPECT_EQ(cron.Signal(id, &object, true), 0);
    EXPECT_EQ(probe.signals.load(), 2);
    // A null signal is allowed for an idle job and reaches the handler as null.
    EXPECT_EQ(cron.Signal(id, nullptr, false), 0);
    EXPECT_EQ(probe.signals.load(), 3);

    // The neighbouring id was not issued, so the lookup fails before noWait matters.
    EXPECT_EQ(cron.Signal(id + 1, nullptr, true), -1);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// A signal sent with noWait to a running job is queued, and handled after the run, before the
// job is re-scheduled.
TEST_F(CronTest, ASignalToARunningJobIsQueuedAndHandledAfterTheRun) {
    Probe probe;
    Gate gate;
    std::atomic<bool> busy{false};
    std::atomic<int> signalsDeleted{0};
    Cron cron(5);
    Prepare(cron);
    ASSERT_EQ(cron.Start(1), 0);
    auto* job = new TestJob(&probe, [&](TestJob& self) {
        busy = true;
        gate.Wait();
        probe.Note("run end");
        // Without a new time the run would end the job. Parking it keeps it alive, so its return
        // to the schedule can be observed.
        self.SetDueTime(-1);  // park after the run
    });
    std::atomic<int> scheduledWhenHandled{-1};
    // Takes the schedule's count at the moment of handling. This is the only job, so 0 means it is
    // still out of the schedule and 1 would mean that it had been put back first.
    job->onSignal = [&](ACastable*) { scheduledWhenHandled = cron.ScheduledCount(); };
    const int id = cron.ScheduleAt(job, Now());
    ASSERT_GT(id, 0);
    ASSERT_TRUE(Eventually([&] { return busy.load(); }));

    auto* signal = new TestSignal(&signalsDeleted);
    EXPECT_EQ(cron.Signal(id, signal, true), 0);
    // The signal belongs to the job's queue since the first call. This failure therefore doesn't
    // give it back, and the caller must not delete it.
    EXPECT_EQ(cron.Signal(id, signal, true), -1);  // already queued
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    // Null and objects that are not AsyncSignalers can be handled on the spot but not queued, so
    // with noWait a busy target turns them away.
    EXPECT_EQ(cron.Signal(id, nullptr, true), -1);
    EXPECT_EQ(GetLastError(), HE_TEMPORARY_DENIED);
    PlainObject object;
    EXPECT_EQ(cron.Signal(id, &object, true), -1);
    EXPECT_EQ(GetLastError(), HE_TEMPORARY_DENIED);
    EXPECT_EQ(probe.signals.load(), 0);

    gate.Open();
    ASSERT_TRUE(Eventually([&] { return signalsDeleted.load() == 1 && cron.ScheduledCount() == 1; }));
    EXPECT_EQ(probe.Journal(), (std::vector<std::string>{"run end", "signal"}));
    // Delivery from the queue does not count as direct, even though the sender made the same kind
    // of call as for an idle job.
    EXPECT_EQ(probe.directSignals.load(), 0);
    EXPECT_EQ(scheduledWhenHandled.load(), 0);  // not re-scheduled yet
}

// The fault: Signal without noWait waited on a busy one-shot job that its completion deleted,
// then used it. Now it looks the id up again after every wake-up and fails cleanly.
TEST_F(CronTest, AWaitingSignalToABusyOneShotJobFailsWhenTheJobFinishes) {
    Probe probe;
    Gate gate;
    std::atomic<bool> busy{false};
    std::atomic<int> signalsDeleted{0};
    Cron cron(5);
    Prepare(cron);
    ASSERT_EQ(cron.Start(1), 0);
    // The body sets no new time, so the end of the run ends the job as well, and the waiting
    // signal has no target left.
    const int id = cron.ScheduleAt(new TestJob(&probe,
                                               [&](TestJob&) {
                                                   busy = true;
                                                   gate.Wait();
                                               }),
                                   Now());
    ASSERT_GT(id, 0);
    ASSERT_TRUE(Eventually([&] { return busy.load(); }));
    auto* signal = new TestSignal(&signalsDeleted);
    std::atomic<int> result{0};
    std::atomic<std::uint32_t> error{0};
    std::thread signaller([&] {
        result = cron.Signal(id, signal, false);
        // Error codes are kept per thread, so this one has to be fetched on the signalling thread
        // before it ends.
        error = GetLastError();
    });
    // Makes sure that Signal is really asleep before the gate opens. Otherwise the job could
    // finish first and the call would fail at its first lookup, without ever passing through the
    // wait under test.
    ASSERT_TRUE(Eventually([&] { return WaitersOn(cron, Cron::kIdleChannel) == 1; }));
    gate.Open();
    signaller.join();
    EXPECT_EQ(result.load(), -1);
    EXPECT_EQ(error.load(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(probe.signals.load(), 0);
    EXPECT_TRUE(Eventually([&] { return probe.deleted.load() == 1; }));  // by its worker
    EXPECT_EQ(signalsDeleted.load(), 0);                                 // still the caller's
    // A failed Signal leaves the signal with its sender, unlike SignalAfter, which deletes it.
    delete signal;
}

TEST_F(CronTest, AWaitingSignalToABusyRepeatingJobIsHandledWhenItIsIdle) {
    Probe probe;
    Gate gate;
    std::atomic<bool> busy{false};
    Cron cron(5);
    Prepare(cron);
    ASSERT_EQ(cron.Start(1), 0);
    const int id = cron.ScheduleAt(new TestJob(&probe,
                                               [&](TestJob& self) {
                                                   busy = true;
                                                   gate.Wait();
                                                   self.SetDueTime(-1);
                                               }),
                                   Now());
    ASSERT_TRUE(Eventually([&] { return busy.load(); }));
    // Starts at -2, which is neither success nor failure, so a result that was not stored can't
    // pass for one.
    std::atomic<int> result{-2};
    std::thread signaller([&] { result = cron.Signal(id, new TestSignal(), false); });
    ASSERT_TRUE(Eventually([&] { return WaitersOn(cron, Cron::kIdleChannel) == 1; }));
    EXPECT_EQ(probe.signals.load(), 0);
    gate.Open();
    signaller.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(probe.signals.load(), 1);
    // The waiting thread wakes, finds the job parked and runs the handler itself. That makes the
    // delivery direct, although the job was busy when the call began.
    EXPECT_EQ(probe.directSignals.load(), 1);
}

// A bounded wait gives up on a job that stays busy; the signal stays the caller's and is never
// handled; the same wait on the idle job delivers at once.
TEST_F(CronTest, ABoundedSignalGivesUpOnAJobThatStaysBusy) {
    Probe probe;
    Gate gate;
    std::atomic<bool> busy{false};
    Cron cron(5);
    Prepare(cron);
    ASSERT_EQ(cron.Start(1), 0);
    const int id = cron.ScheduleAt(new TestJob(&probe,
                                               [&](TestJob& self) {
                                                   busy = true;
                                                   gate.Wait();
                                                   self.SetDueTime(-1);
                                               }),
                                   Now());
    ASSERT_TRUE(Eventually([&] { return busy.load(); }));
    std::atomic<int> signalsDeleted{0};
    auto* signal = new TestSignal(&signalsDeleted);
    ::SetLastError(0);
    // The 50 ms pass in real time: the test's clock stands still during the call, yet the wait
    // runs out.
    EXPECT_EQ(cron.Signal(id, signal, false, 50), -1);
    EXPECT_EQ(::GetLastError(), ERROR_TIMEOUT);
    EXPECT_EQ(probe.signals.load(), 0);
    EXPECT_EQ(signalsDeleted.load(), 0);
    delete signal;
    gate.Open();
    // The gate is open but the run may not be over yet, so this call either waits for its end or
    // finds the job idle; both give 0.
    EXPECT_EQ(cron.Signal(id, nullptr, false, 5000), 0);  // waits for the run's end
    EXPECT_EQ(probe.signals.load(), 1);
}

TEST_F(CronTest, AJobSignallingItselfWithWaitIsRefusedAndWithNoWaitIsQueued) {
    Probe probe;
    std::atomic<int> waitResult{0};
    std::atomic<std::uint32_t> waitError{0};
    std::atomic<int> queueResult{-2};
    Cron cron(5);
    Prepare(cron);
    ASSERT_EQ(cron.Start(1), 0);
    const int id = cron.ScheduleAt(new TestJob(&probe,
                                               [&](TestJob& self) {
                                                   // Waiting would never end, since the job becomes
                                                   // idle only after the very run that is calling. The
                                                   // body uses self.Id() and not the outer variable,
                                                   // because it may start before ScheduleAt has
                                                   // returned the id.
                                                   waitResult = cron.Signal(self.Id(), nullptr, false);
                                                   waitError = GetLastError();
                                                   queueResult =
                                                       cron.Signal(self.Id(), new TestSignal(), true);
                                                   self.SetDueTime(-1);
                                               }),
                                   Now());
    ASSERT_GT(id, 0);
    // The queued signal is handled after the run, so once it is counted the results stored by the
    // body are complete.
    ASSERT_TRUE(Eventually([&] { return probe.signals.load() == 1; }));
    EXPECT_EQ(waitResult.load(), -1);
    EXPECT_EQ(waitError.load(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(queueResult.load(), 0);
}

TEST_F(CronTest, TakeSignalHandlesQueuedSignalsFromInsideTheRun) {
    Probe probe;
    Gate gate;
    std::atomic<bool> busy{false};
    std::atomic<bool> hadSignal{false};
    std::atomic<bool> tookSignal{false};
    Cron cron(5);
    Prepare(cron);
    ASSERT_EQ(cron.Start(1), 0);
    const int id = cron.ScheduleAt(new TestJob(&probe,
                                               [&](TestJob& self) {
                                                   busy = true;
                                                   gate.Wait();
                                                   // With false the call just reports that a signal is
                                                   // queued; with true it handles one. If the first
                                                   // call had consumed the signal, the second would
                                                   // find nothing and return false.
                                                   hadSignal = self.TakeSignal(false);
                                                   tookSignal = self.TakeSignal(true);
                                               }),
                                   Now());
    ASSERT_TRUE(Eventually([&] { return busy.load(); }));
    // Queued while the body is held at the gate. This job ends with its run, so a signal sent
    // later would find no target.
    ASSERT_EQ(cron.Signal(id, new TestSignal(), true), 0);
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return probe.deleted.load() == 1; }));
    EXPECT_TRUE(hadSignal.load());
    EXPECT_TRUE(tookSignal.load());
    EXPECT_EQ(probe.signals.load(), 1);
    EXPECT_EQ(probe.directSignals.load(), 0);
}

TEST_F(CronTest, SignalDelayBelowZeroDiscardsEveryQueuedSignal) {
    Probe probe;
    Gate gate;
    std::atomic<bool> busy{false};
    std::atomic<int> signalsDeleted{0};
    Cron cron(5);
    Prepare(cron);
    ASSERT_EQ(cron.Start(1), 0);
    auto* job = new TestJob(&probe, [&](TestJob& self) {
        busy = true;
        gate.Wait();
        self.SetDueTime(-1);
    });
    // Answers -1 whenever asked. All three signals have to be deleted without reaching the
    // handler, while the job itself parks as usual.
    job->signalDelay = [] { return -1; };
    const int id = cron.ScheduleAt(job, Now());
    ASSERT_TRUE(Eventually([&] { return busy.load(); }));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(cron.Signal(id, new TestSignal(&signalsDeleted), true), 0);
    }
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return signalsDeleted.load() == 3; }));
    EXPECT_EQ(probe.signals.load(), 0);
    ASSERT_TRUE(Eventually([&] { return cron.ScheduledCount() == 1; }));
}

// A positive SignalDelay hands a queued signal to an AsyncSignalerCronJob due that much later.
TEST_F(CronTest, SignalDelayAboveZeroDeliversTheSignalLater) {
    Probe probe;
    Gate gate;
    std::atomic<bool> busy{false};
    Cron cron(5);
    Prepare(cron);
    ASSERT_EQ(cron.Start(1), 0);
    auto* job = new TestJob(&probe, [&](TestJob& self) {
        busy = true;
        gate.Wait();
        self.SetDueTime(-1);
    });
    std::atomic<int> asked{0};
    // The first answer puts the signal off to T+5. Any later answer is 0, so the postponed
    // delivery is not held back again.
    job->signalDelay = [&] { return ++asked == 1 ? 5 : 0; };
    const int id = cron.ScheduleAt(job, Now());
    ASSERT_TRUE(Eventually([&] { return busy.load(); }));
    ASSERT_EQ(cron.Signal(id, new TestSignal(), true), 0);
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return cron.ScheduledCount() == 2; }));  // the job and its signaler
    Advance(cron, 4);
    Settle();
    EXPECT_EQ(probe.signals.load(), 0);
    Advance(cron, 1);
    // The count falls from 2 to 1 because the signaler job ends with its delivery, leaving just
    // the parked target.
    ASSERT_TRUE(Eventually([&] { return probe.signals.load() == 1 && cron.ScheduledCount() == 1; }));
}

TEST_F(CronTest, SignalNowAtAndAfterDeliverThroughSignalerJobs) {
    Probe probe;
    std::atomic<int> signalsDeleted{0};
    Cron cron(5);
    Prepare(cron);
    ASSERT_EQ(cron.Start(2), 0);
    const int id = cron.ScheduleAt(new TestJob(&probe), -1);
    ASSERT_GT(id, 0);

    // Success means that the delivery was scheduled, not that it has happened. A temporary
    // signaler job carries it out on a worker, so the result must be polled for.
    EXPECT_EQ(cron.SignalNow(id, new TestSignal(&signalsDeleted)), 0);
    ASSERT_TRUE(Eventually([&] { return probe.signals.load() == 1; }));
    EXPECT_NE(probe.signalThread.load(), Thread::CurrentId());  // a worker delivered it
    ASSERT_TRUE(Eventually([&] { return cron.IsIdle() && cron.ScheduledCount() == 1; }));

    // The two signalers fall due at T+10 and T+20. The clock steps go to T+9, T+10 and T+20, so
    // each delivery can be told from the other.
    EXPECT_EQ(cron.SignalAfter(id, 10, new TestSignal(&signalsDeleted)), 0);
    EXPECT_EQ(cron.SignalAt(id, Now() + 20, nullptr), 0);  // a plain signal is made for it
    Advance(cron, 9);
    Settle();
    EXPECT_EQ(probe.signals.load(), 1);
    Advance(cron, 1);
    ASSERT_TRUE(Eventually([&] { return probe.signals.load() == 2; }));
    // The target must be idle again when the next signaler falls due, or that one waits 10 s.
    ASSERT_TRUE(Eventually([&] { return cron.IsIdle() && cron.ScheduledCount() == 2; }));
    Advance(cron, 10);
    ASSERT_TRUE(Eventually([&] { return probe.signals.load() == 3; }));
    // Three signals were delivered but two were deleted as far as the counter knows: the one the
    // cron made for the null argument doesn't report to it.
    EXPECT_TRUE(Eventually([&] { return signalsDeleted.load() == 2 && cron.ScheduledCount() == 1; }));

    // Here a failure also consumes the signal. The caller must not delete it, whereas after a
    // failed Signal it must.
    EXPECT_EQ(cron.SignalAfter(id, -1, new TestSignal(&signalsDeleted)), -1);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    EXPECT_EQ(signalsDeleted.load(), 3);  // deleted with its wrapper

    // An unknown target: the signaler runs, fails, and goes with its signal.
    EXPECT_EQ(cron.SignalNow(id + 1, new TestSignal(&signalsDeleted)), 0);
    EXPECT_TRUE(Eventually([&] { return signalsDeleted.load() == 4 && cron.ScheduledCount() == 1; }));
    EXPECT_EQ(probe.signals.load(), 3);
}

// A signaler whose target is busy when it falls due is tried again 10 s later.
TEST_F(CronTest, ASignalerWaitsTenSecondsForABusyTarget) {
    Probe probe;
    Gate gate;
    std::atomic<bool> busy{false};
    Cron cron(5);
    Prepare(cron);
    // The target holds one worker, and the second is needed to run the signaler that finds it
    // busy.
    ASSERT_EQ(cron.Start(2), 0);
    const int id = cron.ScheduleAt(new TestJob(&probe,
                                               [&](TestJob& self) {
                                                   busy = true;
                                                   gate.Wait();
                                                   self.SetDueTime(-1);
                                               }),
                                   Now());
    ASSERT_TRUE(Eventually([&] { return busy.load(); }));
    ASSERT_EQ(cron.SignalNow(id, new TestSignal()), 0);
    // The signaler went back into the time queue with a due time of T+10, which proves that it has
    // tried and found its target busy.
    ASSERT_TRUE(Eventually([&] { return CronTestPeer::FirstDue(cron) == Now() + 10; }));
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return cron.ScheduledCount() == 2 && cron.IsIdle(); }));
    // The target becoming idle does not bring the retry forward; the signaler keeps its time of
    // T+10.
    EXPECT_EQ(probe.signals.load(), 0);
    Advance(cron, 9);
    Settle();
    EXPECT_EQ(probe.signals.load(), 0);
    Advance(cron, 1);
    EXPECT_TRUE(Eventually([&] { return probe.signals.load() == 1; }));
}

TEST_F(CronTest, RescheduleOfABusyJobWaitsUntilItIsIdle) {
    Probe probe;
    Gate gate;
    std::atomic<bool> busy{false};
    Cron cron(5);
    Prepare(cron);
    ASSERT_EQ(cron.Start(1), 0);
    const int id = cron.ScheduleAt(new TestJob(&probe,
                                               [&](TestJob&) {
                                                   busy = true;
                                                   gate.Wait();
                                               }),
                                   Now());
    ASSERT_TRUE(Eventually([&] { return busy.load(); }));
    // The call returns at once and does not wait for the run. The body sets no time itself, so
    // without this pending one the job would be deleted when the gate opens.
    ASSERT_EQ(cron.Reschedule(id, Now() + 50), 0);  // pending: replaces the run's "finished"
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return cron.ScheduledCount() == 1; }));
    EXPECT_EQ(probe.deleted.load(), 0);
    EXPECT_EQ(cron.Reschedule(0x3FFF, 5), -1);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    // Relative moves of an idle job.
    ASSERT_EQ(cron.RescheduleBy(id, -45, true), 0);  // now + 5
    Advance(cron, 4);
    Settle();
    EXPECT_EQ(probe.runs.load(), 1);
    Advance(cron, 1);
    // The gate stays open, so the second run passes straight through, and with no time set it ends
    // the job.
    ASSERT_TRUE(Eventually([&] { return probe.deleted.load() == 1; }));
    EXPECT_EQ(probe.runs.load(), 2);
}

TEST_F(CronTest, RescheduleWithTimeZeroHandsAnIdleJobBack) {
    Probe probe;
    Cron cron(5);
    Prepare(cron);
    ASSERT_EQ(cron.Start(1), 0);
    auto* job = new TestJob(&probe);
    const int id = cron.ScheduleAt(job, -1);
    ASSERT_EQ(cron.RescheduleBy(id, 7, false), 0);  // now + 7
    // Time 0 means something else here than in ScheduleAt: the job leaves the cron undeleted and
    // belongs to the caller, who has to delete it.
    ASSERT_EQ(cron.Reschedule(id, 0), 0);
    EXPECT_EQ(job->State(), kJobRemoved);
    EXPECT_EQ(cron.ScheduledCount(), 0);
    EXPECT_EQ(cron.IdCount(), 0);
    EXPECT_EQ(cron.Signal(id, nullptr, true), -1);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    delete job;
    EXPECT_EQ(probe.deleted.load(), 1);
    EXPECT_EQ(probe.runs.load(), 0);
}

// The fault: Cancel of a busy one-shot job waited while the job's completion deleted it, and
// returned the freed job for the caller to delete again. Now Cancel takes the job over before
// its completion, which leaves it to Cancel; the job sees its stop request while it runs.
TEST_F(CronTest, CancelOfARunningOneShotJobWaitsAndHandsItOverOnce) {
    Probe probe;
    std::atomic<bool> busy{false};
    Cron cron(5);
    Prepare(cron);
    ASSERT_EQ(cron.Start(1), 0);
    auto* job = new TestJob(&probe, [&](TestJob&) {
        busy = true;
        // Keeps the run going until Cancel's stop request reaches this worker, so the job is
        // certainly still running when Cancel begins to wait.
        Eventually([] { return Thread::Self()->StopRequested(); });
    });
    const int id = cron.ScheduleAt(job, Now());
    ASSERT_TRUE(Eventually([&] { return busy.load(); }));
    SignalableCronJob* cancelled = cron.Cancel(id);
    ASSERT_EQ(cancelled, job);
    // Set by the check after the body; the request did not exist when the run began.
    EXPECT_TRUE(probe.sawStop.load());
    EXPECT_EQ(probe.runs.load(), 1);
    EXPECT_EQ(probe.deleted.load(), 0);  // not deleted by the cron
    EXPECT_EQ(cancelled->State(), kJobRemoved);
    // The stop request is cleared on hand-over, so it does not cling to a job that the caller may
    // schedule again.
    EXPECT_FALSE(cancelled->StopRequestSet());
    EXPECT_EQ(cron.IdCount(), 0);
    EXPECT_EQ(cron.ScheduledCount(), 0);
    delete cancelled;
    EXPECT_EQ(probe.deleted.load(), 1);
    EXPECT_EQ(cron.Cancel(id), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(CronTest, CancelOfARunningRepeatingJobKeepsItFromComingBack) {
    Probe probe;
    std::atomic<bool> busy{false};
    Gate gate;
    Cron cron(5);
    Prepare(cron);
    ASSERT_EQ(cron.Start(2), 0);
    auto* job = new TestJob(&probe, [&](TestJob& self) {
        busy = true;
        Eventually([] { return Thread::Self()->StopRequested(); });
        gate.Wait();
        // Asks for another run at T+1 after Cancel has already claimed the job. The claim has to
        // win, or the schedule would hold a job that its caller is about to delete.
        self.SetDueTime(Now() + 1);
    });
    const int id = cron.ScheduleAt(job, Now());
    ASSERT_TRUE(Eventually([&] { return busy.load(); }));
    // A second, concurrent Cancel of the same id finds it gone.
    std::atomic<SignalableCronJob*> first{nullptr};
    std::thread canceller([&] { first = cron.Cancel(id); });
    // Once the first Cancel is seen waiting, it has claimed the id. The call below therefore fails
    // at once instead of waiting for the same job, so the pointer is handed out only once.
    ASSERT_TRUE(Eventually([&] { return WaitersOn(cron, Cron::kIdleChannel) == 1; }));
    EXPECT_EQ(cron.Cancel(id), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    gate.Open();
    canceller.join();
    ASSERT_EQ(first.load(), job);
    EXPECT_EQ(cron.ScheduledCount(), 0);
    // Goes past T+1, the time the body asked for, to show that the request was dropped.
    Advance(cron, 5);
    Settle();
    EXPECT_EQ(probe.runs.load(), 1);
    EXPECT_TRUE(probe.sawStop.load());
    delete job;
}

TEST_F(CronTest, CancelFromTheJobsOwnRunIsRefused) {
    Probe probe;
    // Starts as a non-null marker, which is compared but not dereferenced, so the null stored by
    // the refused Cancel can be told from no result at all.
    std::atomic<SignalableCronJob*> result{reinterpret_cast<SignalableCronJob*>(1)};
    std::atomic<std::uint32_t> error{0};
    Cron cron(5);
    Prepare(cron);
    ASSERT_EQ(cron.Start(1), 0);
    ASSERT_GT(cron.ScheduleAt(new TestJob(&probe,
                                          [&](TestJob& self) {
                                              // Cancel waits for the run to end, which can't
                                              // happen while the run itself is waiting. The
                                              // refusal leaves the job with the cron and sets no
                                              // stop request on the worker.
                                              result = cron.Cancel(self.Id());
                                              error = GetLastError();
                                          }),
                              Now()),
              0);
    ASSERT_TRUE(Eventually([&] { return probe.deleted.load() == 1; }));
    EXPECT_EQ(result.load(), nullptr);
    EXPECT_EQ(error.load(), ERROR_INVALID_FUNCTION);
    EXPECT_FALSE(probe.sawStop.load());
}

TEST_F(CronTest, CancelOfAnIdleJobReturnsItAtOnce) {
    Probe probe;
    Cron cron(5);
    Prepare(cron);
    ASSERT_EQ(cron.Start(1), 0);
    auto* job = new TestJob(&probe);
    const int id = cron.ScheduleAt(job, Now() + 100);
    ASSERT_EQ(cron.Cancel(id), job);
    EXPECT_EQ(job->State(), kJobRemoved);
    EXPECT_EQ(cron.ScheduledCount(), 0);
    EXPECT_EQ(cron.Cancel(id), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // The job is the caller's again and can be scheduled anew.
    const int again = cron.ScheduleAt(job, Now());
    ASSERT_GT(again, 0);
    // A job scheduled anew gets a new id, so whoever still holds the old one does not reach it.
    EXPECT_NE(again, id);
    ASSERT_TRUE(Eventually([&] { return probe.deleted.load() == 1; }));
}

// A job waiting in the pool's queue behind the only worker is taken straight out: cancelling it
// from the job that occupies that worker does not wait for a worker that never comes.
TEST_F(CronTest, CancelOfAJobQueuedBehindTheOnlyWorkerDoesNotWait) {
    Probe probe;
    std::atomic<SignalableCronJob*> cancelled{nullptr};
    // The blocking job is created before the target has an id, so the id is passed through this
    // variable. It is stored before the gate opens and read after.
    std::atomic<int> targetId{0};
    Cron cron(5);
    Prepare(cron);
    ASSERT_EQ(cron.Start(1), 0);
    auto* target = new TestJob(&probe);
    std::atomic<bool> busy{false};
    Gate gate;
    ASSERT_EQ(cron.ScheduleAt(new PlainJob([&](PlainJob&) {
                                  busy = true;
                                  gate.Wait();
                                  // Runs on the very worker the target is waiting for. If Cancel
                                  // waited for the target to run, neither job could go on.
                                  cancelled = cron.Cancel(static_cast<std::uint32_t>(targetId.load()));
                              }),
                              Now()),
              0);
    ASSERT_TRUE(Eventually([&] { return busy.load(); }));
    targetId = cron.ScheduleAt(target, Now());
    // The target is due, so the scheduler has given it to the pool, but the only worker is held at
    // the gate. The job is now neither in the schedule nor running.
    ASSERT_TRUE(Eventually([&] { return target->State() == kJobQueued; }));
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return cancelled.load() != nullptr; }));
    EXPECT_EQ(cancelled.load(), target);
    EXPECT_EQ(probe.runs.load(), 0);
    EXPECT_EQ(target->State(), kJobRemoved);
    delete target;
}

// Cancel while a Signal on another thread handles a signal for the job: Cancel waits for the
// handler and then owns the job; the signal's completion leaves it alone.
TEST_F(CronTest, CancelDuringDirectSignalHandlingTakesTheJobAfterwards) {
    Probe probe;
    Gate gate;
    std::atomic<bool> handling{false};
    Cron cron(5);
    Prepare(cron);
    ASSERT_EQ(cron.Start(1), 0);
    auto* job = new TestJob(&probe);
    // The job is idle, so this handler runs on the thread that called Signal and not on a worker.
    // Blocking it keeps the job busy without a run.
    job->onSignal = [&](ACastable*) {
        handling = true;
        gate.Wait();
    };
    const int id = cron.ScheduleAt(job, -1);
    std::atomic<int> signalResult{-2};
    std::thread signaller([&] { signalResult = cron.Signal(id, new TestSignal(), false); });
    ASSERT_TRUE(Eventually([&] { return handling.load(); }));
    std::atomic<SignalableCronJob*> cancelled{nullptr};
    std::thread canceller([&] { cancelled = cron.Cancel(id); });
    // Handling a signal counts as busy, so Cancel sleeps on the same channel as it does for a
    // running job.
    ASSERT_TRUE(Eventually([&] { return WaitersOn(cron, Cron::kIdleChannel) == 1; }));
    gate.Open();
    signaller.join();
    canceller.join();
    EXPECT_EQ(signalResult.load(), 0);
    EXPECT_EQ(cancelled.load(), job);
    EXPECT_EQ(cron.ScheduledCount(), 0);
    EXPECT_EQ(probe.deleted.load(), 0);
    delete job;
}

TEST_F(CronTest, StopWaitsForARunningJobAndDeletesEveryScheduledJob) {
    Probe probe;
    std::atomic<int> plainDeleted{0};
    std::atomic<bool> busy{false};
    Cron cron(5);
    Prepare(cron);
    ASSERT_EQ(cron.Start(3), 0);
    ASSERT_GT(cron.ScheduleAt(new TestJob(&probe,
                                          [&](TestJob& self) {
                                              // The test waits for this flag before it calls Stop;
                                              // otherwise the job might be deleted before its
                                              // first run and the count of one run would not hold.
                                              busy = true;
                                              Eventually([] { return Thread::Self()->StopRequested(); });
                                              self.SetDueTime(Now() + 1);  // would come back
                                          }),
                              Now()),
              0);
    ASSERT_TRUE(Eventually([&] { return busy.load(); }));
    for (int i = 0; i < 20; ++i) {
        // Even numbers are parked and odd ones timed, ten of each, so Stop has to clear both
        // kinds. The plain jobs, which have no ids, are covered by the next line.
        ASSERT_GT(cron.ScheduleAt(new TestJob(&probe), i % 2 == 0 ? -1 : Now() + 1000 + i), 0);
        ASSERT_EQ(cron.ScheduleAt(new PlainJob([](PlainJob&) {}, &plainDeleted), Now() + 500), 0);
    }
    ASSERT_EQ(cron.Stop(), 0);
    EXPECT_TRUE(probe.sawStop.load());
    // The 20 idle jobs and the one that was running. The latter asked for another time, but Stop
    // overrules that and deletes it.
    EXPECT_EQ(probe.deleted.load(), 21);
    EXPECT_EQ(plainDeleted.load(), 20);
    EXPECT_EQ(probe.runs.load(), 1);
    EXPECT_EQ(cron.WorkerCount(), 0);
    EXPECT_FALSE(cron.IsActive());
    auto* late = new TestJob(&probe);
    EXPECT_EQ(cron.ScheduleAt(late, Now()), -1);  // stopped
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    // A job refused by a stopped cron remains the caller's.
    delete late;
    EXPECT_EQ(cron.Stop(), 0);  // a second stop has nothing to do
    ASSERT_EQ(cron.Start(2), 0);
    // Stop also resets the numbering, so the first signalable job after a restart gets the same id
    // as the first one of a new cron.
    EXPECT_EQ(cron.ScheduleAt(new TestJob(&probe), -1), 0x4000);
}

TEST_F(CronTest, StopFromACronJobIsRefused) {
    std::atomic<int> result{0};
    std::atomic<std::uint32_t> error{0};
    std::atomic<int> deleted{0};
    Cron cron(5);
    Prepare(cron);
    ASSERT_EQ(cron.Start(1), 0);
    ASSERT_EQ(cron.ScheduleAt(new PlainJob(
                                  [&](PlainJob&) {
                                      // Stop waits for the running jobs, and this call comes from
                                      // one of them, so it is refused. The job then ends normally,
                                      // and the cron is stopped from outside when it is destroyed.
                                      result = cron.Stop();
                                      error = GetLastError();
                                  },
                                  &deleted),
                              Now()),
              0);
    ASSERT_TRUE(Eventually([&] { return deleted.load() == 1; }));
    EXPECT_EQ(result.load(), -1);
    EXPECT_EQ(error.load(), ERROR_INVALID_FUNCTION);
}

TEST_F(CronTest, TheMainCronNamesItsThreads) {
    EXPECT_EQ(Cron::Main(), nullptr);
    // A plain string suffices because the test reads it only after deleted has risen, which
    // happens after the run that wrote it.
    std::string workerName;
    std::atomic<int> priority{-1};
    std::atomic<int> deleted{0};
    {
        // Built without an argument, a cron registers itself as the main one until it is
        // destroyed. The one built with an argument further down does not.
        Cron main;
        Prepare(main);
        EXPECT_EQ(Cron::Main(), &main);
        ASSERT_EQ(main.Start(2), 0);
        EXPECT_STREQ(main.Name(), "mainCronScheduler");
        ASSERT_EQ(main.ScheduleAt(new PlainJob(
                                      [&](PlainJob&) {
                                          workerName = Thread::Self()->Name();
                                          // Starts at a value the worker should not have, so the
                                          // below-normal result must have come from GetPriority.
                                          ThreadPriority kind = kPriorityAboveNormal;
                                          Thread::Self()->GetPriority(&kind);
                                          priority = kind;
                                      },
                                      &deleted),
                                  Now()),
                  0);
        ASSERT_TRUE(Eventually([&] { return deleted.load() == 1; }));
        EXPECT_EQ(workerName, "mainCron");
        EXPECT_EQ(priority.load(), kPriorityBelowNormal);
    }
    EXPECT_EQ(Cron::Main(), nullptr);

    Cron other(5);
    Prepare(other);
    EXPECT_EQ(Cron::Main(), nullptr);
    ASSERT_EQ(other.Start(1), 0);
    char expected[64];
    // The name contains the object's address, which tells several crons apart. The scheduler
    // thread adds a suffix to it, and the workers carry it without one.
    std::snprintf(expected, sizeof expected, "cron[%p]Scheduler", static_cast<void*>(&other));
    EXPECT_STREQ(other.Name(), expected);
    ASSERT_EQ(other.ScheduleAt(
                  new PlainJob([&](PlainJob&) { workerName = Thread::Self()->Name(); }, &deleted), Now()),
              0);
    // The counter is shared with the first half of the test, where it already reached 1.
    ASSERT_TRUE(Eventually([&] { return deleted.load() == 2; }));
    std::snprintf(expected, sizeof expected, "cron[%p]", static_cast<void*>(&other));
    EXPECT_EQ(workerName, expected);
}

// Jobs, signals, re-schedules and cancels from several threads at once, then a stop: every job
// is deleted exactly once, by the cron or by whoever cancelled it.
TEST_F(CronTest, ConcurrentSignalsReschedulesAndCancelsLoseNothing) {
    Probe probe;
    std::atomic<int> signalsMade{0};
    std::atomic<int> signalsDeleted{0};
    constexpr int kJobs = 40;
    Cron cron(5);
    Prepare(cron);
    ASSERT_EQ(cron.Start(4), 0);
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < kJobs; ++i) {
        auto* job = new TestJob(&probe, [this, i](TestJob& self) {
            // Every fourth job, 10 of the 40, ends after one run. The other 30 are due again at
            // once, so runs keep overlapping with the calls made below.
            if (i % 4 != 0) {
                self.SetDueTime(Now());  // keeps coming back
            }
        });
        const int id = cron.ScheduleAt(job, Now());
        ASSERT_GT(id, 0);
        ids.push_back(static_cast<std::uint32_t>(id));
    }
    std::atomic<int> cancelled{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                // 7 and 40 have no common factor, so each thread passes through all 40 jobs in 40
                // rounds. The term t * 13 starts the threads at jobs 0, 13, 26 and 39.
                const std::uint32_t id = ids[(round * 7 + t * 13) % kJobs];
                switch ((round + t) % 5) {
                    case 0:
                    case 1: {
                        auto* signal = new TestSignal(&signalsDeleted);
                        ++signalsMade;
                        // Odd rounds queue the signal and even rounds wait for the job. On
                        // failure, which is expected once a job has ended, the signal is still
                        // this thread's and must be deleted to keep the totals equal.
                        if (cron.Signal(id, signal, (round & 1) != 0) != 0) {
                            delete signal;
                        }
                        break;
                    }
                    case 2:
                        // The offset is 0, taken from the due time or from the current time by
                        // turns. The result is ignored because the job may be gone.
                        cron.RescheduleBy(id, 0, (round & 2) != 0);
                        break;
                    case 3:
                        ++signalsMade;
                        // No delete on any outcome: the signal goes to the signaler job, which
                        // disposes of it even when the target is unknown.
                        cron.SignalNow(id, new TestSignal(&signalsDeleted));
                        break;
                    case 4:
                        if (round % 20 == 4) {
                            // Null means that the job ended or was taken before. Otherwise this
                            // thread is the sole owner and deletes it, which the probe counts
                            // along with the cron's own deletions.
                            if (SignalableCronJob* job = cron.Cancel(id)) {
                                ++cancelled;
                                delete job;
                            }
                        }
                        break;
                }
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        Advance(cron, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The threads still use the cron and the ids, so they must have ended before Stop and before
    // the totals are compared.
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_EQ(cron.Stop(), 0);
    EXPECT_EQ(probe.deleted.load(), kJobs);
    // Compared only after Stop, because signals may until then sit in job queues or in signalers
    // that have not fallen due; Stop deletes these with their owners.
    EXPECT_EQ(signalsDeleted.load(), signalsMade.load());
    EXPECT_EQ(cron.IdCount(), 0);
    EXPECT_EQ(cron.ScheduledCount(), 0);
}

}  // namespace
}  // namespace sorvan
