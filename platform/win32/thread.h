// Threads: creation with a given stack size, exit codes, priorities and names.
#pragma once

#include <cstdint>

#include "platform/win32/types.h"

inline constexpr DWORD STILL_ACTIVE = 259;

inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

// Starts `start(argument)` on a new thread with a stack of `stackSize` bytes (0: the default)
// and returns a waitable handle that becomes signalled when the thread has finished, or 0 with
// the last error set. The new thread's id goes to *threadId. `security` and `initFlags` are
// not supported and must be null and 0.
std::uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned (*start)(void*), void* argument,
                              unsigned initFlags, unsigned* threadId);

// The exit code of a finished thread, or STILL_ACTIVE while it runs.
BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode);

// Priorities map to the thread's nice value (LOWEST 10, BELOW_NORMAL 5, NORMAL 0, ABOVE_NORMAL
// -5, HIGHEST -10). Raising it needs the right to do so: without it the call fails with
// ERROR_ACCESS_DENIED and the priority stays.
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);
// Priority boosting does not exist here; accepted and ignored.
BOOL SetThreadPriorityBoost(HANDLE thread, BOOL disable);

// Gives a thread's name to the system, which keeps 15 characters of it for debuggers and
// process listings. FALSE when the thread is not one of this process's.
BOOL SetThreadSystemName(DWORD threadId, const char* name);
