// Shared by this library's sources, not part of its interface: the file calls' way into pipes.
#pragma once

#include "platform/win32/handle.h"
#include "platform/win32/sync.h"
#include "platform/win32/types.h"

namespace win32 {

// A pipe end behind a HANDLE: ReadFile and WriteFile hand it their transfers.
class PipeEnd : public KernelObject {
public:
    // Nothing is pending on a pipe handle between calls.
    DWORD Wait(DWORD) override { return WAIT_OBJECT_0; }
    virtual BOOL Read(void* buffer, DWORD size, DWORD* read) = 0;
    virtual BOOL Write(const void* buffer, DWORD size, DWORD* written) = 0;
};

// The pipe end of a handle, or null (no last error change) when the handle is something else.
PipeEnd* PipeFromHandle(HANDLE handle);

// CreateFileA of a pipe name: a connected writer, or INVALID_HANDLE_VALUE with the last error.
HANDLE OpenPipeWriter(const char* name, DWORD desiredAccess, DWORD creationDisposition);

}  // namespace win32
