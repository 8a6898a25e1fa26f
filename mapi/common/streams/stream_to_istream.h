// An IStream over a foundation Stream, for the COM side of a copy into the server connection or a
// charset conversion reading a downloaded part: Read and Write only.
#pragma once

#include "lib/base/stream/stream.h"
#include "mapi/common/streams/com_stream_base.h"

namespace sorvan {

class CStreamToIStream final : public NoSupportStream {
public:
    // Takes a reference to `stream` for as long as the adapter lives: a consumer that keeps the
    // IStream past the call that made it must not find the stream gone.
    explicit CStreamToIStream(Stream* stream);

    // The stream's ReadFully. S_OK with the bytes read (possibly none, at the end of data);
    // E_FAIL when nothing came back because the stream failed or timed out.
    [[nodiscard]] HRESULT Read(void* buffer, ULONG count, ULONG* read) override;
    // The stream's WriteFully. S_OK when every byte went, else E_FAIL; *written is what went.
    [[nodiscard]] HRESULT Write(const void* data, ULONG count, ULONG* written) override;
    // Nothing to do: the stream's owner flushes it. The other calls answer MAPI_E_NO_SUPPORT: a
    // foundation stream such as a connection has no position to move nor size to tell.
    [[nodiscard]] HRESULT Commit(DWORD) override { return S_OK; }

private:
    ~CStreamToIStream() override;

    Stream* stream_;
};

// Copies the whole of `source` (its Stat size, from its position: callers rewind it) into
// `target` through the source's own CopyTo. E_OUTOFMEMORY for a size of 4 GiB or more, which no
// literal announcement can carry; E_FAIL when fewer bytes than the size went, since the peer was
// promised exactly that many; else the CopyTo result.
[[nodiscard]] HRESULT CopyIStreamToStream(IStream* source, Stream* target);

}  // namespace sorvan
