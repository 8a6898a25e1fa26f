// A stream that opens the stream it really works on only when it needs one: while its primary
// stream works every operation goes there; at the primary's first failure, or at the first
// operation without a primary, the subclass's Open gives a replacement that serves from then on.
// When Open gives nothing, or the replacement fails in its turn, an empty stream takes its place,
// so a reader sees the end of the data rather than an error.
#pragma once

#include <cstdint>

#include "lib/base/stream/composable_stream.h"
#include "lib/base/stream/stream.h"
#include "lib/base/stream/stream_ptr.h"
#include "platform/win32/types.h"

namespace sorvan {

class LazyOpenStream : public Stream, public ComposableStream {
public:
    // Takes one reference to `primary`, which may be null.
    explicit LazyOpenStream(Stream* primary);
    ~LazyOpenStream() override;

    static ClassIdentifier ClassId() { return ClassIdOf<LazyOpenStream>(); }
    void* CastTo(ClassIdentifier id) override;

    // A new stream whose one reference the caller takes over, or null. `reason` is the last error
    // the primary's failed operation left, or ERROR_INVALID_FUNCTION when there is no primary.
    virtual Stream* Open(DWORD reason) = 0;

    // These switch: the primary's result while it succeeds, else the replacement's; once the
    // replacement fails too, what an empty stream answers. A negative count to Read or Write
    // fails with ERROR_BAD_ARGUMENTS before anything is opened.
    std::int32_t Read(void* buffer, std::int32_t count) override;
    [[nodiscard]] std::int32_t Write(const void* data, std::int32_t count) override;
    [[nodiscard]] int Flush() override;
    std::int32_t ReadAvailable() override;
    std::int32_t WriteAvailable() override;
    std::int64_t Seek(std::int64_t offset, int whence) override;
    std::int64_t Size() override;
    [[nodiscard]] int Truncate(std::int64_t size) override;
    // kStreamTimedOut and kStreamError count as failures; kStreamEnd does not.
    StreamState ReadState() override;
    StreamState WriteState() override;

    // The primary's and the replacement's counters added, each asked with `reset`. No switch.
    std::int32_t BytesRead(bool reset) override;
    std::int32_t BytesWritten(bool reset) override;
    // The replacement's, else the primary's; ERROR_INVALID_FUNCTION with neither. No switch.
    std::int32_t GetReadTimeout() override;
    std::int32_t GetWriteTimeout() override;
    [[nodiscard]] int SetReadTimeout(std::int32_t milliseconds) override;
    [[nodiscard]] int SetWriteTimeout(std::int32_t milliseconds) override;

    // The primary.
    Stream* GetStream() override;
    // Replaces the primary (the same stream changes nothing) and drops the replacement in both
    // cases, so the next operation goes to the primary. 0.
    int SetStream(Stream* stream) override;

private:
    // Performs `operation` by the switching rule; `ok` tells a success and `emptyValue` is the
    // answer once the replacement has failed.
    template <class Result, class Operation, class Ok>
    Result Switch(Operation operation, Ok ok, Result emptyValue);
    Stream* Current() const { return opened_ ? opened_.Get() : primary_.Get(); }

    StreamPtr primary_;
    StreamPtr opened_;
};

}  // namespace sorvan
