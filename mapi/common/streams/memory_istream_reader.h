// A read-only IStream over a memory block it does not own, for handing a finished buffer to code
// that reads IStreams.
#pragma once

#include "mapi/common/streams/com_stream_base.h"

namespace sorvan {

// A read-only IStream over a block it does not own.
class CMemmoryIStreamReader final : public NoSupportStream {
public:
    CMemmoryIStreamReader(const void* data, ULONG size)
        : data_(static_cast<const unsigned char*>(data)), size_(size) {}

    // Writing, sizing, reverting, locking and Stat answer MAPI_E_NO_SUPPORT.
    [[nodiscard]] HRESULT Read(void* buffer, ULONG count, ULONG* read) override;
    [[nodiscard]] HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override;
    [[nodiscard]] HRESULT CopyTo(IStream* target, ULARGE_INTEGER count, ULARGE_INTEGER* read,
                                 ULARGE_INTEGER* written) override;
    [[nodiscard]] HRESULT Commit(DWORD) override { return S_OK; }
    [[nodiscard]] HRESULT Clone(IStream** clone) override;

private:
    const unsigned char* data_;
    ULONG size_;
    ULONG position_ = 0;
};

}  // namespace sorvan
