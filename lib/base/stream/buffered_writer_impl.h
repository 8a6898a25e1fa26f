// A BufferedWriter in front of any stream: a write buffer of fixed capacity that goes to the
// target in one call when it is full, at Flush and when the writer ends. A write that finds the
// buffer empty and is at least as big as the free room passes straight through.
//
// At most one target write happens per Write or Commit; callers that need everything written use
// WriteFully and Flush.
#pragma once

#include <cstdint>
#include <memory>

#include "lib/base/stream/buffered_writer.h"
#include "lib/base/stream/composable_stream.h"
#include "lib/base/stream/stream_ptr.h"

namespace sorvan {

class BufferedWriterImpl : public BufferedWriter, public ComposableStream {
public:
    // A buffer of exactly `size` bytes; takes a reference on `target` (which may be null: attach
    // one with SetStream). A negative size throws hexcept(ERROR_BAD_ARGUMENTS).
    BufferedWriterImpl(Stream* target, std::int32_t size);
    // Flushes pending bytes to the target (when there is one), then releases it.
    ~BufferedWriterImpl() override;

    static ClassIdentifier ClassId() { return ClassIdOf<BufferedWriterImpl>(); }
    void* CastTo(ClassIdentifier id) override;

    // BufferedWriter. Committing the whole free room (or more, which counts as the room) fills
    // the buffer and writes it to the target once; the result is then the room, or the target's
    // result when it took nothing (-1 without a target).
    std::int32_t Commit(std::int32_t count) override;
    // When the free room is short, flushes first (null when that fails), then gives what there is.
    char* Reserve(std::int32_t* count) override;
    std::int32_t GetBufferSize() override;
    // A size of 0 or less or not a multiple of 4 fails with ERROR_BAD_ARGUMENTS. A size below the
    // pending bytes flushes first; the pending bytes are kept.
    int SetBufferSize(std::int32_t size) override;
    char* GetBuffer(std::int32_t* size) override;
    std::int32_t GetPending() override;

    // Stream face. A negative count fails with ERROR_BAD_ARGUMENTS.
    [[nodiscard]] std::int32_t Write(const void* data, std::int32_t count) override;
    // Writes the pending bytes with the target's WriteFully, then flushes the target, also when
    // nothing was pending: bytes that went straight through may sit in the target's own buffer.
    // Without a target: 0 with nothing pending, else ERROR_INVALID_FUNCTION. A short write keeps
    // the rest pending and gives -1.
    [[nodiscard]] int Flush() override;
    // The free room, or the target's when the buffer is full.
    std::int32_t WriteAvailable() override;
    std::int32_t BytesWritten(bool reset) override;
    // Flushes, then the target's Seek. -1 without a target (no error code).
    std::int64_t Seek(std::int64_t offset, int whence) override;
    // The target's, or kStreamError without one.
    StreamState WriteState() override;
    // The target's; without a target Get answers -1 and Set fails with ERROR_PATH_NOT_FOUND.
    std::int32_t GetWriteTimeout() override;
    [[nodiscard]] int SetWriteTimeout(std::int32_t milliseconds) override;
    const char* GetName(char* buffer, std::size_t length) override;
    int SetName(const char* name) override;

    // ComposableStream. Pending bytes stay and go to the new target.
    Stream* GetStream() override;
    int SetStream(Stream* stream) override;
    // Drops the pending bytes.
    int Discard() override;

private:
    std::int32_t Room() const { return capacity_ - writePos_; }
    // The full buffer in one target Write; the unwritten tail moves to the front. The target's
    // result.
    std::int32_t WriteFullBuffer();

    StreamPtr target_;
    std::unique_ptr<char[]> buffer_;
    // Offset of the next free byte; the bytes before it are pending.
    std::int32_t writePos_ = 0;
    std::int32_t capacity_ = 0;
};

// A buffered writer over `stream` with a buffer of `size` bytes, whose one reference the caller
// owns. A stream that is already a BufferedWriter is itself the answer (with one more reference)
// when its buffer is big enough or can be made so; otherwise, and for a null stream, a new
// BufferedWriterImpl.
BufferedWriter* GetBufferedWriter(Stream* stream, std::int32_t size);

// A BufferedWriterImpl without a target and with a 4096-byte buffer.
BufferedWriterImpl* NewBufferedWriter();

}  // namespace sorvan
