// A foundation Stream over an IStream, so that the filter and text code reads and writes COM
// streams (a mailbox drive file, a rules script held in a memory stream).
#pragma once

#include "lib/base/stream/stream.h"
#include "platform/mapi/mapi_interfaces.h"

namespace sorvan {

class CIStreamToStream final : public Stream {
public:
    // Takes a reference to `stream` when there is one; without one every transfer fails.
    explicit CIStreamToStream(IStream* stream);
    // Commits the IStream (flags 0) and releases it.
    ~CIStreamToStream() override;

    // Bytes read; 0 at the end of data (state kStreamEnd); -1 when the IStream fails, with its
    // cause in the last error (ERROR_OUTOFMEMORY for E_OUTOFMEMORY) and state kStreamError.
    std::int32_t Read(void* buffer, std::int32_t count) override;
    // Bytes written, or -1 as for Read.
    std::int32_t Write(const void* data, std::int32_t count) override;
    // The new position, or -1 (ERROR_BAD_ARGUMENTS for an origin other than 0, 1, 2).
    std::int64_t Seek(std::int64_t offset, int whence) override;
    // The IStream's Stat size, or -1.
    std::int64_t Size() override;
    // 0, or -1 (ERROR_BAD_ARGUMENTS for a negative size).
    int Truncate(std::int64_t size) override;
    // What the last read and the last write came to.
    StreamState ReadState() override { return readState_; }
    StreamState WriteState() override { return writeState_; }

    IStream* Get() const { return stream_; }

private:
    // Whether there is an IStream; without one, ERROR_INVALID_HANDLE and *state (when given) an
    // error.
    bool Held(StreamState* state);

    IStream* stream_;
    StreamState readState_ = kStreamOk;
    StreamState writeState_ = kStreamOk;
};

}  // namespace sorvan
