// Closing handles, sockets and descriptors so that two threads never close one value twice.
//
// A guarded variable holds its value, or the closed sentinel (INVALID_HANDLE_VALUE,
// INVALID_SOCKET, -1), or, while a thread is closing it, a closing mark: kHandleClosing and
// kSocketClosing for handles and sockets, the value with kDescriptorClosingBit for descriptors.
// The checks run under the thread system's lock (Thread::SystemLock), the close itself outside
// it; without the thread system there is no lock and nothing is checked across threads.
//
// A second close of a handle or socket fails quietly. A second close of a descriptor aborts the
// process with a log line: the number may already name a file another thread opened since.
// Descriptors below kDescriptorRegistryLimit are tracked from RegisterDescriptor to
// SafeCloseDescriptor; registering an open one twice, or closing one never registered, aborts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32/types.h"
#include "platform/win32/winsock.h"

namespace sorvan {

inline const HANDLE kHandleClosing = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2));
inline constexpr SOCKET kSocketClosing = static_cast<SOCKET>(-2);
inline constexpr int kDescriptorClosingBit = 0x40000000;
inline constexpr int kDescriptorRegistryLimit = 0x200000;

// The CloseHandle result, the variable then holding INVALID_HANDLE_VALUE. FALSE with
// ERROR_INVALID_HANDLE, without calling the system, for a variable that holds
// INVALID_HANDLE_VALUE or kHandleClosing (which it then holds INVALID_HANDLE_VALUE), or is null.
BOOL SafeCloseHandle(HANDLE* handle);

// The closesocket result, the variable then holding INVALID_SOCKET. -1 with ERROR_INVALID_HANDLE
// in the cases SafeCloseHandle fails in.
int SafeCloseSocket(SOCKET* socket);

// Returns `descriptor`, tracked when it is below kDescriptorRegistryLimit and the thread system
// is up. A descriptor tracked already (opened twice without a close) aborts the process.
int RegisterDescriptor(int descriptor);

// The runtime library's close result, the variable then holding -1. -1 with ERROR_ACCESS_DENIED
// for a null or negative variable. With the thread system up, a concurrent close, a close of an
// untracked descriptor or one the runtime library no longer knows (EBADF) aborts the process.
int SafeCloseDescriptor(int* descriptor);

// Where a descriptor's bit lives in the registry; mask 0 for one outside 0 .. limit - 1.
struct DescriptorBitPosition {
    std::size_t byte;
    std::uint8_t mask;
};
DescriptorBitPosition DescriptorBit(int descriptor);

// True while `descriptor` is tracked (always false without the thread system).
bool IsDescriptorRegistered(int descriptor);

}  // namespace sorvan
