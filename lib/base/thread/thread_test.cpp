/*
 * Exercises Thread and the free functions around it on live threads, from start and join through
 * names, priorities, per-thread data and adopted threads to shutdown. FunctionThread takes its
 * body as a lambda, and several tests park that body in Eventually on a release flag, so the
 * object can be examined while its thread still runs. CountingManager's counters show when
 * per-thread data is freed. The tests need a thread system that is already running, and the one
 * that shuts it down starts it again.
 */
#include "lib/base/thread/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/core/errors.h"
#include "lib/base/core/hexcept.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/testing/eventually.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using testing::Eventually;

// Counts what the thread system asks of a data manager; registered before the thread system
// starts, as every manager is.
class CountingManager : public Thread::SpecificDataManager {
public:
    void* CreateData(Thread* thread) override {
        ++created;
        return new int(serial.fetch_add(1));
    }
    void FreeData(Thread*, void* data) override {
        ++freed;
        delete static_cast<int*>(data);
    }
    std::atomic<int> created{0};
    std::atomic<int> freed{0};
    // Starts at 1, so a test can use 0 for data it never received.
    std::atomic<int> serial{1};
};

CountingManager g_manager;
// Registration has to happen during static initialisation, because RegisterDataManager refuses
// once the thread system runs. The manager is defined first so that it is constructed before its
// address is handed over.
const int g_managerIndex = Thread::RegisterDataManager(&g_manager);

// Runs the given callable as the thread's body. The lambdas below capture locals by reference, so
// a test must join or wait for the thread before those locals go out of scope.
class FunctionThread : public Thread {
public:
    explicit FunctionThread(std::function<unsigned()> body) : body_(std::move(body)) {}
    unsigned Run() override { return body_(); }

private:
    std::function<unsigned()> body_;
};

TEST(ThreadTest, StartRunAndJoinWithExitCode) {
    std::atomic<Thread*> self{nullptr};
    FunctionThread thread([&] {
        self = Thread::Self();
        return 42u;
    });
    EXPECT_EQ(thread.GetId(), static_cast<std::uint64_t>(-1));
    ASSERT_EQ(thread.Start(), 0);
    EXPECT_NE(thread.GetId(), static_cast<std::uint64_t>(-1));
    EXPECT_EQ(thread.Join(), 42u);
    EXPECT_EQ(self.load(), &thread);
    EXPECT_EQ(thread.GetId(), static_cast<std::uint64_t>(-1));
    EXPECT_FALSE(thread.IsActive());
}

TEST(ThreadTest, SecondStartFailsAndTheFirstRunsOn) {
    std::atomic<bool> release{false};
    FunctionThread thread([&] {
        Eventually([&] { return release.load(); });
        return 7u;
    });
    ASSERT_EQ(thread.Start(), 0);
    EXPECT_EQ(thread.Start(), -1);
    EXPECT_EQ(thread.Start(true), -1);
    EXPECT_TRUE(thread.IsActive());
    release = true;
    EXPECT_EQ(thread.Join(), 7u);
}

TEST(ThreadTest, JoinOfDetachedOrUnstartedThreadThrows) {
    FunctionThread idle([] { return 0u; });
    try {
        idle.Join();
        FAIL() << "joined a thread that never started";
    } catch (const hexcept& e) {
        EXPECT_EQ(static_cast<std::uint32_t>(e.code), HE_THJOIN);
        EXPECT_EQ(GetLastError(), HE_THJOIN);
        EXPECT_STREQ(e.what(), "Thread is detached or not started");
    }

    std::atomic<bool> release{false};
    std::atomic<bool> deleted{false};
    struct Detached : FunctionThread {
        Detached(std::function<unsigned()> body, std::atomic<bool>* deleted)
            : FunctionThread(std::move(body)), deleted_(deleted) {}
        ~Detached() override { *deleted_ = true; }
        std::atomic<bool>* deleted_;
    };
    auto* detached = new Detached(
        [&] {
            Eventually([&] { return release.load(); });
            return 0u;
        },
        &deleted);
    ASSERT_EQ(detached->Start(true), 0);
    // The body is still parked on release, so the object exists for this call. Once release is set
    // the thread may delete it at any moment, and the pointer must not be used again.
    EXPECT_THROW(detached->Join(), hexcept);
    release = true;
    // A detached thread cannot be joined, so its end is awaited through the count of running
    // threads. The check of deleted that follows requires the object to be gone before the thread
    // stops counting.
    EXPECT_EQ(Thread::WaitForThreads(0, 10000), 0);
    EXPECT_TRUE(deleted) << "a detached thread deletes its object when Run returns";
}

TEST(ThreadTest, WaitForThreadsHonoursItsTimeout) {
    std::atomic<bool> release{false};
    FunctionThread thread([&] {
        Eventually([&] { return release.load(); });
        return 0u;
    });
    ASSERT_EQ(thread.Start(), 0);
    // The first argument is the number of threads that may still run. With one thread parked,
    // waiting for 0 gives up after 20 ms with -1, while the condition for 1 is already met.
    EXPECT_EQ(Thread::WaitForThreads(0, 20), -1);
    EXPECT_EQ(Thread::WaitForThreads(1, 20), 0);
    release = true;
    EXPECT_EQ(Thread::WaitForThreads(0, 10000), 0);
    thread.Join();
}

TEST(ThreadTest, NamesKeep63CharactersAndTheSystemGetsFifteen) {
    FunctionThread thread([] { return 0u; });
    char expected[64];
    std::snprintf(expected, sizeof expected, "thread[%p]", static_cast<void*>(&thread));
    EXPECT_STREQ(thread.Name(), expected);
    thread.SetName(std::string(100, 'x').c_str());
    EXPECT_EQ(std::string(thread.Name()), std::string(63, 'x'));

    std::atomic<bool> release{false};
    std::string insideName;
    std::string systemName;
    FunctionThread named([&] {
        Eventually([&] { return release.load(); });
        insideName = CurrentThreadName();
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        systemName = buffer;
        return 0u;
    });
    named.SetName("mainCronScheduler");
    ASSERT_EQ(named.Start(), 0);
    release = true;
    named.Join();
    EXPECT_STREQ(named.Name(), "mainCronScheduler");
    EXPECT_EQ(insideName, "mainCronScheduler");
    // The platform limits a thread name to 15 characters plus the terminator, so the 17 of
    // mainCronScheduler lose their last two here, while the object keeps the full name.
    EXPECT_EQ(systemName, "mainCronSchedul");
}

TEST(ThreadTest, SetCurrentThreadNameInsideAThreadRenamesItsObject) {
    FunctionThread thread([] {
        SetCurrentThreadName("folderWatcher");
        return 0u;
    });
    ASSERT_EQ(thread.Start(), 0);
    thread.Join();
    EXPECT_STREQ(thread.Name(), "folderWatcher");
}

TEST(ThreadTest, StartedThreadsRunBelowNormalPriority) {
    std::atomic<bool> release{false};
    FunctionThread thread([&] {
        Eventually([&] { return release.load(); });
        return 0u;
    });
    ASSERT_EQ(thread.Start(), 0);
    ThreadPriority priority = kPriorityAboveNormal;
    ASSERT_EQ(thread.GetPriority(&priority), 0);
    EXPECT_EQ(priority, kPriorityBelowNormal);
    EXPECT_EQ(thread.SetPriority(kPriorityNormal), 0);
    ASSERT_EQ(thread.GetPriority(&priority), 0);
    EXPECT_EQ(priority, kPriorityNormal);
    release = true;
    thread.Join();
    EXPECT_EQ(thread.GetPriority(&priority), -1) << "no thread behind the object any more";
}

TEST(ThreadTest, MainThreadHasNoObjectAndUsesTheMainSlots) {
    EXPECT_EQ(Thread::Self(), nullptr);
    EXPECT_EQ(Thread::MainThreadId(), Thread::CurrentId());
    EXPECT_STREQ(CurrentThreadName(), "mainThread");
    // A null thread selects the main thread's slots, which is how the main thread reaches its data
    // although Self() is null there.
    void* before = Thread::GetSpecific(nullptr, g_managerIndex);
    ASSERT_NE(before, nullptr) << "the main thread's slot was created at start-up";
    int marker = 0;
    Thread::SetSpecific(nullptr, g_managerIndex, &marker);
    EXPECT_EQ(Thread::GetSpecific(nullptr, g_managerIndex), &marker);
    // The original pointer must go back: at shutdown the manager's FreeData deletes what the slot
    // holds, and marker is a local variable.
    Thread::SetSpecific(nullptr, g_managerIndex, before);
}

TEST(ThreadTest, UnregisteredSlotsAreRefused) {
    FunctionThread thread([] { return 0u; });
    // The count serves as the first index without a manager. The other indexes below have none
    // either, and the store to 5000 passes simply by returning.
    const int unregistered = Thread::DataManagerCount();
    Thread::SetSpecific(&thread, unregistered, &thread);
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    EXPECT_EQ(Thread::GetSpecific(&thread, unregistered), nullptr);
    EXPECT_EQ(Thread::GetSpecific(&thread, 256), nullptr);
    EXPECT_EQ(Thread::GetSpecific(&thread, -1), nullptr);
    Thread::SetSpecific(nullptr, 5000, &thread);
    EXPECT_EQ(Thread::RegisterDataManager(nullptr), -1) << "too late: the thread system runs";
}

TEST(ThreadTest, ForeignThreadsAreAdoptedUntilTheyEnd) {
    const int freedBefore = g_manager.freed;
    Thread* first = nullptr;
    Thread* again = nullptr;
    int* firstData = nullptr;
    std::thread([&] {
        // On a thread the library did not start, the first Self() creates a record and the second
        // must find the same one. The record counts as detached, so joining it through Thread
        // throws; the test waits with std::thread's own join.
        first = Thread::Self();
        again = Thread::Self();
        firstData = static_cast<int*>(Thread::GetSpecific(first, g_managerIndex));
        ASSERT_NE(first, nullptr);
        EXPECT_TRUE(first->IsDetached());
        EXPECT_EQ(first->GetId(), Thread::CurrentId());
        EXPECT_THROW(first->Join(), hexcept);
    }).join();
    EXPECT_EQ(first, again);
    EXPECT_TRUE(Eventually([&] { return g_manager.freed == freedBefore + 1; }))
        << "the adopted record ends with its thread";
    int secondSerial = 0;
    std::thread([&] {
        Thread* second = Thread::Self();
        // Comparing addresses would prove nothing, as the allocator may give this thread the
        // memory that the first thread's data occupied.
        secondSerial = *static_cast<int*>(Thread::GetSpecific(second, g_managerIndex));
    }).join();
    EXPECT_GT(secondSerial, 0);
    (void)firstData;
}

TEST(ThreadTest, ErrorTextsAndPathsUseTheThreadsRecord) {
    // The exit code tells which check failed: 1 for the error text, 2 for the joined path, 3 for a
    // path kept outside the thread's own record.
    FunctionThread thread([] {
        SetErrorText("from a started thread");
        if (std::strcmp(GetLastErrorText(), "from a started thread") != 0) {
            return 1u;
        }
        const char* joined = JoinPath("dir", "file");
        if (joined == nullptr || std::strcmp(joined, "dir/file") != 0) {
            return 2u;
        }
        return Thread::Self()->Texts().pathBuffer == joined ? 0u : 3u;
    });
    ASSERT_EQ(thread.Start(), 0);
    EXPECT_EQ(thread.Join(), 0u);
}

std::string g_loggedLine;
void CaptureHook(int level, const char* format, va_list arguments) {
    char line[512];
    std::vsnprintf(line, sizeof line, format, arguments);
    g_loggedLine = std::to_string(level) + " " + line;
}

TEST(ThreadTest, RunGuardedReportsEscapingExceptions) {
    const LogHook previous = SetLogHook(CaptureHook);
    unsigned exitCode = 99;
    int status = 0;
    FunctionThread throwsStd([]() -> unsigned { throw std::runtime_error("boom"); });
    // Calling RunGuarded directly, without Start, keeps the body on the test's own thread. The
    // exception then ends as a status of -1 and a log line, and the process goes on.
    throwsStd.RunGuarded(&exitCode, &status);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(g_loggedLine, "3 Internal server error (boom)");

    FunctionThread throwsHexcept([]() -> unsigned { throw hexcept(static_cast<std::int32_t>(HE_BADCAST)); });
    throwsHexcept.RunGuarded(&exitCode, &status);
    EXPECT_EQ(g_loggedLine, "3 Internal server error (Bad object cast)");

    FunctionThread throwsOther([]() -> unsigned {
        // An int carries no message, so the log line falls back to the error text set just before
        // the throw.
        SetErrorText("odd failure");
        throw 17;
    });
    throwsOther.RunGuarded(&exitCode, &status);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(g_loggedLine, "3 Internal server error (odd failure)");

    FunctionThread fine([] { return 5u; });
    fine.RunGuarded(&exitCode, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(exitCode, 5u);
    SetLogHook(previous);
}

TEST(ThreadDeathTest, AnExceptionEscapingAThreadEndsTheProcess) {
    // The threadsafe style runs the test binary afresh for the child instead of only forking,
    // since a fork carries over just the calling thread. The pattern is matched against the
    // child's standard error, with the parentheses escaped so that they are taken literally.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            FunctionThread thread([]() -> unsigned { throw std::runtime_error("escaped"); });
            thread.Start();
            thread.Join();
        },
        "Internal server error \\(escaped\\)");
}

TEST(IsOnStackTest, LocalsOfTheCallingThreadOnly) {
    int local = 0;
    auto heap = std::make_unique<int>(0);
    EXPECT_TRUE(IsOnStack(&local));
    EXPECT_FALSE(IsOnStack(heap.get()));
    static int global = 0;
    EXPECT_FALSE(IsOnStack(&global));

    std::atomic<const void*> otherLocal{nullptr};
    std::atomic<bool> release{false};
    bool startedSees = false;
    FunctionThread thread([&] {
        int threadLocal = 0;
        startedSees = IsOnStack(&threadLocal) && !IsOnStack(&local);
        otherLocal = &threadLocal;
        Eventually([&] { return release.load(); });
        return 0u;
    });
    ASSERT_EQ(thread.Start(), 0);
    // The other thread has to publish its address first and then stay parked until release is set,
    // so that its stack still exists when the main thread asks about it.
    ASSERT_TRUE(Eventually([&] { return otherLocal.load() != nullptr; }));
    EXPECT_FALSE(IsOnStack(otherLocal.load()));
    release = true;
    thread.Join();
    EXPECT_TRUE(startedSees);

    bool foreignSees = false;
    std::thread([&] {
        int foreignLocal = 0;
        foreignSees = IsOnStack(&foreignLocal) && !IsOnStack(&local);
    }).join();
    EXPECT_TRUE(foreignSees);
}

TEST(ThreadTest, BacktraceIsNotAvailable) {
    EXPECT_STREQ(Thread::Backtrace(nullptr, 0), "Backtrace Not available");
    // Ten bytes hold nine characters and the terminator, so the text is cut after its first word
    // instead of running past the buffer.
    char buffer[10];
    EXPECT_EQ(Thread::Backtrace(buffer, sizeof buffer), buffer);
    EXPECT_STREQ(buffer, "Backtrace");
}

class FlagHook : public Thread::CleanupHook {
public:
    void Invoke() override { ++invoked; }
    int invoked = 0;
};

// Runs last in this file's order of declaration, but holds whatever order: it restarts the
// thread system it stops.
TEST(ThreadSystemTest, ShutdownWaitsForRunningThreadsAndRunsCleanupHooks) {
    FlagHook hook;
    Thread::AddCleanupHook(&hook);
    std::atomic<bool> release{false};
    FunctionThread thread([&] {
        Eventually([&] { return release.load(); });
        return 0u;
    });
    ASSERT_EQ(thread.Start(), 0);
    EXPECT_FALSE(GlobalAbortFlag);
    // This first attempt is refused because a thread still runs. The hooks stay untouched, but the
    // abort flag is set and remains so until the restart below.
    ShutdownThreadSystem();
    EXPECT_TRUE(IsThreadSystemInitialized()) << "a running thread keeps the system up";
    EXPECT_TRUE(GlobalAbortFlag) << "so that its loop can see it must end";
    EXPECT_EQ(hook.invoked, 0);
    release = true;
    thread.Join();
    ASSERT_EQ(Thread::WaitForThreads(0, 10000), 0);

    std::thread([] { Thread::Self(); }).join();                 // leaves nothing behind: its record ended
    Thread* adoptedForOther = Thread::FindOrAdopt(0x7FFFFFF0);  // a record nobody ends
    ASSERT_NE(adoptedForOther, nullptr);
    const int freedBefore = g_manager.freed;
    ShutdownThreadSystem();
    EXPECT_FALSE(IsThreadSystemInitialized());
    EXPECT_EQ(hook.invoked, 1);
    EXPECT_EQ(g_manager.freed, freedBefore + 2) << "the left-over record and the main thread's slot";
    EXPECT_EQ(Thread::Self(), nullptr);
    FunctionThread refused([] { return 0u; });
    EXPECT_EQ(refused.Start(), -1);

    // The restart has to clear the abort flag, or loops that watch it would end early, and to
    // create the main thread's slot again, since the shutdown freed it.
    InitThreadSystem();
    EXPECT_TRUE(IsThreadSystemInitialized());
    EXPECT_FALSE(GlobalAbortFlag);
    EXPECT_NE(Thread::GetSpecific(nullptr, g_managerIndex), nullptr);
}

}  // namespace
}  // namespace sorvan
