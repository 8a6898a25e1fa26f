// The objects behind HANDLE values. Stand-in layers that add waitable kinds (threads, ...)
// derive from KernelObject; a HANDLE is the object's address.
#pragma once

#include <cstdint>

#include "platform/win32/types.h"

namespace win32 {

class KernelObject {
public:
    KernelObject() = default;
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;
    virtual ~KernelObject();

    // WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED (with the last error set).
    virtual DWORD Wait(DWORD milliseconds) = 0;

    // CloseHandle: the handle is gone. Objects that outlive their handle (a running thread)
    // override it; by default the object is deleted.
    virtual void Close() { delete this; }

    bool IsValid() const { return magic_ == kMagic; }

    HANDLE ToHandle() { return this; }

private:
    static constexpr std::uint32_t kMagic = 0x4B4F424A;  // "KOBJ"
    std::uint32_t magic_ = kMagic;
};

// The object of a handle, or null (last error ERROR_INVALID_HANDLE) for a null, invalid or
// closed handle value.
KernelObject* ObjectFromHandle(HANDLE handle);

}  // namespace win32
