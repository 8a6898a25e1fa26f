// A read/write IStream kept in memory up to 1 MiB and moved, once, to a temporary file that goes
// with the stream when it grows beyond.
#pragma once

#include <cstdint>
#include <mutex>

#include "mapi/common/streams/com_stream_base.h"

namespace sorvan {

class CSmartStream final : public ComStreamBase {
public:
    static constexpr ULONGLONG kMemoryLimit = 0x100000;
    static constexpr ULONGLONG kChunkedCopyFrom = 16384;

    CSmartStream();

    HRESULT Read(void* buffer, ULONG count, ULONG* read) override;
    HRESULT Write(const void* data, ULONG count, ULONG* written) override;
    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override;
    HRESULT SetSize(ULARGE_INTEGER size) override;
    HRESULT CopyTo(IStream* target, ULARGE_INTEGER count, ULARGE_INTEGER* read,
                   ULARGE_INTEGER* written) override;
    HRESULT Commit(DWORD flags) override;
    HRESULT Revert() override;
    HRESULT LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER count, DWORD type) override;
    HRESULT UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER count, DWORD type) override;
    HRESULT Stat(STATSTG* stat, DWORD flags) override;
    HRESULT Clone(IStream** clone) override;

    bool InMemory() const { return memory_; }

private:
    ~CSmartStream() override;
    void LastRelease() override;
    // Moves the content to a temporary file behind a CCachedStream, keeping the position.
    HRESULT MoveToFile();

    bool memory_ = true;
    ULONGLONG size_ = 0;
    ULONGLONG position_ = 0;
    IStream* current_ = nullptr;
    IStream* copyBuffer_ = nullptr;
    std::mutex copyLock_;
};

}  // namespace sorvan
