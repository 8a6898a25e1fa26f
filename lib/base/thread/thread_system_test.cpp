#include "lib/base/thread/thread_system.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/thread/object_pool.h"
#include "lib/base/thread/rw_object.h"
#include "lib/base/thread/thread.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

// What the parts and the hook below saw, in order.
std::vector<std::string>& Events() {
    static std::vector<std::string> events;
    return events;
}

// Records its start and stop.
class RecordingPart final : public ThreadSystemPart {
public:
    explicit RecordingPart(const char* name) : name_(name) {}
    void Start() override { Events().push_back(std::string("start ") + name_); }
    void Stop() override { Events().push_back(std::string("stop ") + name_); }

private:
    const char* name_;
};

RecordingPart g_early("early");
RecordingPart g_late("late");
const int g_earlyRegistered = RegisterThreadSystemPart(&g_early, ThreadSystemPart::End::kBeforeCleanupHooks);
const int g_lateRegistered = RegisterThreadSystemPart(&g_late, ThreadSystemPart::End::kAfterCleanupHooks);

class RecordingHook final : public Thread::CleanupHook {
public:
    void Invoke() override { Events().push_back("cleanup hooks"); }
};

TEST(ThreadSystemTest, PartsRegisterOnlyBeforeTheSystemStarts) {
    EXPECT_EQ(g_earlyRegistered, 0);
    EXPECT_EQ(g_lateRegistered, 0);
    ASSERT_TRUE(IsThreadSystemInitialized());
    RecordingPart tooLate("too late");
    ::SetLastError(0);
    EXPECT_EQ(RegisterThreadSystemPart(&tooLate, ThreadSystemPart::End::kAfterCleanupHooks), -1);
    EXPECT_EQ(::GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(RegisterThreadSystemPart(nullptr, ThreadSystemPart::End::kAfterCleanupHooks), -1);
}

// Restarts the thread system it stops, so it holds in any order of the tests.
TEST(ThreadSystemTest, PartsStartWithTheSystemAndStopAroundTheCleanupHooks) {
    // Started by the test main's InitThreadSystem (and by any restart before), in registration
    // order.
    ASSERT_GE(Events().size(), 2u);
    EXPECT_EQ(std::vector<std::string>(Events().end() - 2, Events().end()),
              (std::vector<std::string>{"start early", "start late"}));
    Events().clear();

    RecordingHook hook;
    Thread::AddCleanupHook(&hook);
    ASSERT_EQ(Thread::WaitForThreads(0, 10000), 0);
    ShutdownThreadSystem();
    ASSERT_FALSE(IsThreadSystemInitialized());
    EXPECT_EQ(Events(), (std::vector<std::string>{"stop early", "cleanup hooks", "stop late"}));

    Events().clear();
    InitThreadSystem();
    ASSERT_TRUE(IsThreadSystemInitialized());
    EXPECT_EQ(Events(), (std::vector<std::string>{"start early", "start late"}));

    // The library's own parts are back too: objects lock, and pools have shared lists.
    RWObject object;
    ASSERT_EQ(object.WriteLock(0), 0);
    object.WriteUnlock();
    void* block = ::operator new(32);
    PoolRelease(block, StringObjectPool<32>::Instance().index());
    EXPECT_EQ(PoolCacheOf(nullptr, StringObjectPool<32>::Instance().index()), nullptr)
        << "the main thread has no caches";
}

// A thread made without caches has none, and its releases go to the shared list.
TEST(ThreadSystemTest, ThreadWithoutCachesHasNone) {
    class Probe : public Thread {
    public:
        Probe() : Thread(false) {}
        unsigned Run() override {
            const int index = StringObjectPool<64>::Instance().index();
            hadCache = PoolCacheOf(Thread::Self(), index) != nullptr;
            while (void* held = PoolAcquire(index)) {
                StringObjectPool<64>::Instance().FreeObject(held);
            }
            PoolRelease(::operator new(64), index);
            inSharedList = SharedFreeListCount(index);
            return 0;
        }
        bool hadCache = true;
        int inSharedList = 0;
    };
    Probe probe;
    ASSERT_EQ(probe.Start(), 0);
    probe.Join();
    EXPECT_FALSE(probe.hadCache);
    EXPECT_EQ(probe.inSharedList, 1);
}

}  // namespace
}  // namespace sorvan
