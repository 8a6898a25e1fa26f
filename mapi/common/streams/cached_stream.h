// An IStream with a 4096-byte read/write buffer in front of another IStream, so that small reads
// and writes become 4096-byte calls of the inner stream; requests of 4096 bytes or more bypass it.
#pragma once

#include <cstdint>

#include "mapi/common/streams/com_stream_base.h"

namespace sorvan {

class CCachedStream final : public ComStreamBase {
public:
    static constexpr ULONG kBufferSize = 4096;
    static constexpr DWORD kRead = 0x1;
    static constexpr DWORD kWrite = 0x2;
    // Commit flag: cut the inner stream to the bytes this object wrote.
    static constexpr DWORD kCommitTruncate = 0x10;

    // Takes a reference to `inner`. Throws CAException(E_OUTOFMEMORY) when the buffer cannot be
    // had.
    CCachedStream(IStream* inner, DWORD mode);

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

private:
    ~CCachedStream() override;
    void LastRelease() override;
    // Writes buffered bytes out, or moves the inner stream back over bytes read ahead and not
    // given out, so that the inner stream stands where the caller's position is.
    [[nodiscard]] HRESULT Settle();

    DWORD mode_;
    IStream* inner_;
    std::uint64_t bytesWritten_ = 0;
    unsigned char* buffer_ = nullptr;
    ULONG position_ = 0;
    ULONG fill_ = 0;
    bool dirty_ = false;
};

}  // namespace sorvan
