// What the stream adapters share: the IUnknown part (answering IID_IUnknown and IID_IStream) and
// the 64-bit argument records of IStream calls.
#pragma once

#include "lib/base/core/log_hook.h"
#include "platform/mapi/com_object.h"
#include "platform/mapi/com_streams.h"
#include "platform/mapi/mapi_errors.h"
#include "platform/mapi/mapi_guids.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

// Our IStream implementations: the adapters and the platform's memory and file streams.
using ComStreamBase = mapi::ComObject<IStream, IID_IStream>;

// For streams that serve few calls: every IStream call answers MAPI_E_NO_SUPPORT unless the
// stream overrides it.
class NoSupportStream : public ComStreamBase {
public:
    [[nodiscard]] HRESULT Read(void*, ULONG, ULONG*) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT Write(const void*, ULONG, ULONG*) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT SetSize(ULARGE_INTEGER) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
        return MAPI_E_NO_SUPPORT;
    }
    [[nodiscard]] HRESULT Commit(DWORD) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT Revert() override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return MAPI_E_NO_SUPPORT;
    }
    [[nodiscard]] HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
        return MAPI_E_NO_SUPPORT;
    }
    [[nodiscard]] HRESULT Stat(STATSTG*, DWORD) override { return MAPI_E_NO_SUPPORT; }
    [[nodiscard]] HRESULT Clone(IStream**) override { return MAPI_E_NO_SUPPORT; }
};

// Commits `stream` for a holder that is going: nobody is left to hear the result, so a failure,
// which loses the bytes not yet written, goes to the log.
inline void CommitOnRelease(IStream* stream, const char* holder) {
    const HRESULT hr = stream->Commit(0);
    if (FAILED(hr)) {
        LogError("%s(%p): the commit of its last release failed: 0x%08X", holder, static_cast<void*>(stream),
                 static_cast<unsigned>(hr));
    }
}

inline LARGE_INTEGER Offset(LONGLONG value) {
    LARGE_INTEGER offset;
    offset.QuadPart = value;
    return offset;
}

inline ULARGE_INTEGER Count(ULONGLONG value) {
    ULARGE_INTEGER count;
    count.QuadPart = value;
    return count;
}

// Clone for content that has no stream of its own to clone: a new memory stream that `fill`
// (HRESULT(IStream*)) writes, standing at `position`. *clone is null on failure.
template <class Fill>
[[nodiscard]] HRESULT CloneIntoMemory(IStream** clone, ULONGLONG position, Fill fill) {
    if (clone == nullptr) {
        return STG_E_INVALIDPOINTER;
    }
    *clone = nullptr;
    IStream* copy = nullptr;
    HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &copy);
    if (FAILED(hr)) {
        return hr;
    }
    hr = fill(copy);
    if (SUCCEEDED(hr)) {
        hr = copy->Seek(Offset(static_cast<LONGLONG>(position)), STREAM_SEEK_SET, nullptr);
    }
    if (FAILED(hr)) {
        copy->Release();
        return hr;
    }
    *clone = copy;
    return S_OK;
}

}  // namespace sorvan
