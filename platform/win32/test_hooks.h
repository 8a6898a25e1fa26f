// Hooks that let tests provoke what the platform rarely does: a failing wait, and a time-out
// that races a wake-up. Each hook belongs to the thread that installs it.
#pragma once

#include <functional>

#include "platform/win32/types.h"

namespace win32::test {

// The calling thread's next `count` calls of WaitForSingleObject fail at once with WAIT_FAILED
// and last error `error`, without waiting.
void FailNextWaits(int count, DWORD error);

// Runs `hook` on the calling thread each time one of its waits with a non-zero time-out has
// timed out, before WaitForSingleObject returns. An empty function removes it.
void SetAfterTimeoutHook(std::function<void()> hook);

// Runs `hook` on the calling thread at the start of each of its WaitForSingleObject calls with a
// non-zero time-out, before it waits. An empty function removes it.
void SetBeforeWaitHook(std::function<void()> hook);

// Every thread's Sleep (the process's, not the calling thread's alone) sleeps for what `hook`
// answers for the milliseconds asked, so that tests can shorten the program's long waits. An
// empty function restores real sleeps.
void SetSleepHook(std::function<DWORD(DWORD)> hook);

// Clears the hooks of the calling thread when the scope ends.
class ScopedWaitHooks {
public:
    ScopedWaitHooks() = default;
    ScopedWaitHooks(const ScopedWaitHooks&) = delete;
    ScopedWaitHooks& operator=(const ScopedWaitHooks&) = delete;
    ~ScopedWaitHooks();
};

}  // namespace win32::test
