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

    [[nodiscard]] HRESULT Read(void* buffer, ULONG count, ULONG* read) override;
    [[nodiscard]] HRESULT Write(const void* data, ULONG count, ULONG* written) override;
    [[nodiscard]] HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override;
    [[nodiscard]] HRESULT SetSize(ULARGE_INTEGER size) override;
    [[nodiscard]] HRESULT CopyTo(IStream* target, ULARGE_INTEGER count, ULARGE_INTEGER* read,
                                 ULARGE_INTEGER* written) override;
    [[nodiscard]] HRESULT Commit(DWORD flags) override;
    [[nodiscard]] HRESULT Revert() override;
    [[nodiscard]] HRESULT LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER count, DWORD type) override;
    [[nodiscard]] HRESULT UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER count, DWORD type) override;
    [[nodiscard]] HRESULT Stat(STATSTG* stat, DWORD flags) override;
    [[nodiscard]] HRESULT Clone(IStream** clone) override;

    bool InMemory() const { return memory_; }

private:
    ~CSmartStream() override;
    void LastRelease() override;
    // Moves the content to a temporary file behind a CCachedStream, keeping the position.
    [[nodiscard]] HRESULT MoveToFile();

    bool memory_ = true;
    ULONGLONG size_ = 0;
    ULONGLONG position_ = 0;
    IStream* current_ = nullptr;
    IStream* copyBuffer_ = nullptr;
    std::mutex copyLock_;
};

}  // namespace sorvan
