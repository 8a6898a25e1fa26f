// Critical sections, events and waits, thread ids and sleeping.
#pragma once

#include <pthread.h>

#include "platform/win32/types.h"

// A recursive lock with try-enter, as the platform's critical section is.
struct CRITICAL_SECTION {
    pthread_mutex_t mutex;
};

void InitializeCriticalSection(CRITICAL_SECTION* section);
BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* section, DWORD spinCount);
void DeleteCriticalSection(CRITICAL_SECTION* section);
void EnterCriticalSection(CRITICAL_SECTION* section);
BOOL TryEnterCriticalSection(CRITICAL_SECTION* section);
void LeaveCriticalSection(CRITICAL_SECTION* section);

inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// Events are unnamed here; a name is refused with ERROR_NOT_SUPPORTED.
HANDLE CreateEventA(void* attributes, BOOL manualReset, BOOL initialState, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// WAIT_OBJECT_0 when the object is signalled, WAIT_TIMEOUT when `milliseconds` passed first,
// WAIT_FAILED with the last error set otherwise. INFINITE waits without limit.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL CloseHandle(HANDLE handle);

inline constexpr DWORD WAIT_ABANDONED = 0x80;
inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;

// Mutexes, recursive for the owning thread: each wait that succeeds must be matched by one
// ReleaseMutex from the same thread. Names are kept per process (the platform's share them
// between processes; nothing here needs that): CreateMutexW of a name that exists returns a new
// handle to the same mutex, with the last error ERROR_ALREADY_EXISTS (and `initialOwner`
// ignored, as the platform does). The mutex lives while a handle to it is open. An owner thread
// that ends without releasing is not noticed: its waiters time out.
HANDLE CreateMutexW(void* attributes, BOOL initialOwner, LPCWSTR name);
// A new handle to the named mutex; null with ERROR_FILE_NOT_FOUND when none has that name.
HANDLE OpenMutexW(DWORD access, BOOL inheritHandle, LPCWSTR name);
// FALSE with ERROR_NOT_OWNER when the calling thread does not own the mutex.
BOOL ReleaseMutex(HANDLE mutex);

DWORD GetCurrentThreadId();
void Sleep(DWORD milliseconds);

namespace win32 {
// What Sleep(milliseconds) would sleep for (tests may shorten it, test_hooks.h), for a wait that
// must also end early when woken.
DWORD SleepDuration(DWORD milliseconds);
}  // namespace win32
