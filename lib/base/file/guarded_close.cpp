#include "lib/base/file/guarded_close.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <optional>

#include "lib/base/core/errors.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/sync/recursive_mutex.h"
#include "lib/base/thread/thread.h"
#include "platform/win32/io.h"
#include "platform/win32/sync.h"

namespace sorvan {

namespace {

// One bit per descriptor below the limit, guarded by the thread system's lock. Static storage
// is zero before first use.
std::uint8_t g_descriptorRegistry[kDescriptorRegistryLimit / 8];

const char* BacktraceText() {
    return Thread::Backtrace(nullptr, 0);
}

[[noreturn]] __attribute__((format(printf, 1, 2))) void AbortWith(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    LogHookPrintV(kLogError, format, arguments);
    va_end(arguments);
    std::abort();
}

// The shared steps of SafeCloseHandle and SafeCloseSocket; nullopt when nothing was closed.
// Every access to the variable is atomic: the first check and the final store happen outside
// the lock, while another thread's close may write the variable under it.
template <class Value, class Close>
auto SafeClose(Value* variable, Value closed, Value closing, Close close)
    -> std::optional<decltype(close(closed))> {
    if (variable == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return std::nullopt;
    }
    std::atomic_ref<Value> guarded(*variable);
    Value value = guarded.load();
    if (value == closed) {
        SetLastError(ERROR_INVALID_HANDLE);
        return std::nullopt;
    }
    std::optional<RecursiveMutexGuard> guard;
    if (RecursiveMutex* lock = Thread::SystemLock()) {
        guard.emplace(lock);
        value = guarded.load();
    }
    // Without the lock the mark can still be met (the thread system went down while another
    // thread closed the value): it is no value and must not reach the system either.
    if (value == closed || value == closing) {
        guarded.store(closed);
        SetLastError(ERROR_INVALID_HANDLE);
        return std::nullopt;
    }
    guarded.store(closing);
    guard.reset();
    const auto result = close(value);
    guarded.store(closed);
    return result;
}

bool IsTracked(int descriptor) {
    return descriptor >= 0 && descriptor < kDescriptorRegistryLimit;
}

// The registry byte that holds a tracked descriptor's bit; the caller holds the lock.
std::uint8_t& RegistryByte(int descriptor) {
    return g_descriptorRegistry[DescriptorBit(descriptor).byte];
}

}  // namespace

BOOL SafeCloseHandle(HANDLE* handle) {
    return SafeClose(handle, INVALID_HANDLE_VALUE, kHandleClosing, CloseHandle).value_or(FALSE);
}

int SafeCloseSocket(SOCKET* socket) {
    return SafeClose(socket, INVALID_SOCKET, kSocketClosing, closesocket).value_or(-1);
}

DescriptorBitPosition DescriptorBit(int descriptor) {
    if (!IsTracked(descriptor)) {
        return {0, 0};
    }
    return {static_cast<std::size_t>(descriptor) >> 3, static_cast<std::uint8_t>(1u << (descriptor & 7))};
}

bool IsDescriptorRegistered(int descriptor) {
    RecursiveMutex* lock = Thread::SystemLock();
    if (lock == nullptr || !IsTracked(descriptor)) {
        return false;
    }
    RecursiveMutexGuard guard(lock);
    return (RegistryByte(descriptor) & DescriptorBit(descriptor).mask) != 0;
}

int RegisterDescriptor(int descriptor) {
    RecursiveMutex* lock = Thread::SystemLock();
    if (lock == nullptr || !IsTracked(descriptor)) {
        return descriptor;
    }
    RecursiveMutexGuard guard(lock);
    const std::uint8_t mask = DescriptorBit(descriptor).mask;
    if ((RegistryByte(descriptor) & mask) != 0) {
        AbortWith("File descriptor %d registered while still open: %s", descriptor, BacktraceText());
    }
    RegistryByte(descriptor) |= mask;
    return descriptor;
}

int SafeCloseDescriptor(int* descriptor) {
    if (descriptor == nullptr) {
        SetLastError(ERROR_ACCESS_DENIED);
        return -1;
    }
    std::atomic_ref<int> guarded(*descriptor);
    int value = guarded.load();
    if (value < 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return -1;
    }
    RecursiveMutex* lock = Thread::SystemLock();
    if (lock != nullptr) {
        RecursiveMutexGuard guard(lock);
        value = guarded.load();
        // Any negative value here was stored by another thread since the check above; a
        // registry lookup with it would also index before the bitmap.
        if (value < 0) {
            AbortWith("Concurrent close on file descriptor: %s", BacktraceText());
        }
        if ((value & kDescriptorClosingBit) != 0) {
            guarded.store(-1);
            AbortWith("Concurrent close on file descriptor %d: %s", value & ~kDescriptorClosingBit,
                      BacktraceText());
        }
        guarded.store(value | kDescriptorClosingBit);
        if (IsTracked(value)) {
            const std::uint8_t mask = DescriptorBit(value).mask;
            if ((RegistryByte(value) & mask) == 0) {
                AbortWith("Close of unregistered file descriptor %d: %s", value, BacktraceText());
            }
            RegistryByte(value) &= static_cast<std::uint8_t>(~mask);
        }
    }
    const int result = _close(value);
    if (result != 0 && errno == EBADF && lock != nullptr) {
        AbortWith("Close failed on file descriptor %d(%s): %s", value, GetLastErrorText(), BacktraceText());
    }
    guarded.store(-1);
    return result;
}

}  // namespace sorvan
