// A BufferedReader in front of any stream: a read buffer that starts at up to 4096 bytes and grows
// in Peek, 4096 bytes at a time, up to a maximum the user chooses, so that a parser can look ahead
// as far as it needs without copying.
//
// Data stays where it was read: unread bytes move to the front only when the room behind them is
// too small for a worthwhile read, and a Read of at least the buffer size goes straight into the
// caller's buffer. The unread bytes are published as the reader's window.
#pragma once

#include <cstdint>
#include <memory>

#include "lib/base/stream/buffered_reader.h"
#include "lib/base/stream/composable_stream.h"
#include "lib/base/stream/stream_ptr.h"

namespace sorvan {

class BufferedReaderImpl : public BufferedReader, public ComposableStream {
public:
    // The step by which the buffer grows, and the most it starts with.
    static constexpr std::int32_t kGrowthStep = 4096;

    // Takes a reference on `source` (which may be null: attach one with SetStream). A negative
    // maximum throws hexcept(ERROR_BAD_ARGUMENTS).
    BufferedReaderImpl(Stream* source, std::int32_t maxSize);
    // Releases the source.
    ~BufferedReaderImpl() override;

    static ClassIdentifier ClassId() { return ClassIdOf<BufferedReaderImpl>(); }
    void* CastTo(ClassIdentifier id) override;

    // BufferedReader. One Peek reads the source at most once, so it may give fewer bytes than
    // asked even when more would come; PeekFully waits for them.
    char* Consume(std::int32_t* count) override;
    char* Peek(std::int32_t* count) override;
    // The maximum size.
    std::int32_t GetBufferSize() override;
    // A size of 0 or less or not a multiple of 4 fails with ERROR_BAD_ARGUMENTS; one below the
    // unread bytes with ERROR_INVALID_FUNCTION. Above the current buffer it only raises the
    // maximum (the buffer grows later); otherwise the buffer is cut to exactly that size.
    int SetBufferSize(std::int32_t size) override;
    // The current buffer and its allocated size.
    char* GetBuffer(std::int32_t* size) override;

    // Stream face. Read hands out buffered bytes first and never waits for more in the same call.
    std::int32_t Read(void* buffer, std::int32_t count) override;
    // The unread bytes, or the source's when there are none.
    std::int32_t ReadAvailable() override;
    // The source's count: bytes taken from the source, not bytes consumed.
    std::int32_t BytesRead(bool reset) override;
    // Inside the buffered range the read position moves without touching the source; elsewhere
    // the source seeks and the buffer is emptied. -1 without a source (no error code).
    std::int64_t Seek(std::int64_t offset, int whence) override;
    // The source's, or -1 without one.
    std::int64_t Size() override;
    // kStreamOk until a source read gives nothing; then the source's state (kStreamError without
    // a source) until a source read succeeds again.
    StreamState ReadState() override;
    // The source's; without a source Get answers -1 and Set fails with ERROR_PATH_NOT_FOUND.
    std::int32_t GetReadTimeout() override;
    [[nodiscard]] int SetReadTimeout(std::int32_t milliseconds) override;
    const char* GetName(char* buffer, std::size_t length) override;
    int SetName(const char* name) override;

    // ComposableStream. Bytes still buffered from the old source are delivered first.
    Stream* GetStream() override;
    int SetStream(Stream* stream) override;
    // Empties the buffer.
    int Discard() override;

private:
    // The unread bytes: window_ holds the read position and the end of the buffered data.
    std::int32_t Pending() const { return static_cast<std::int32_t>(window_.end - window_.next); }
    // Offsets into buffer_ of the read position and of the end of the buffered data.
    std::int32_t ReadOffset() const { return static_cast<std::int32_t>(window_.next - buffer_.get()); }
    std::int32_t DataEnd() const { return static_cast<std::int32_t>(window_.end - buffer_.get()); }
    void SetWindow(std::int32_t readOffset, std::int32_t dataEnd) {
        window_.next = buffer_.get() + readOffset;
        window_.end = buffer_.get() + dataEnd;
        ++window_.generation;
    }
    // A new buffer of `size` bytes holding the unread bytes at its start.
    void Reallocate(std::int32_t size);

    StreamPtr source_;
    std::unique_ptr<char[]> buffer_;
    std::int32_t allocated_ = 0;
    std::int32_t maxSize_ = 0;
    // The last source read gave nothing (end, failure or time-out).
    bool exhausted_ = false;
};

// A buffered reader over `stream` with a buffer of up to `size` bytes, whose one reference the
// caller owns. A stream that is already a BufferedReader is itself the answer (with one more
// reference) when its buffer is big enough (`size` first lowered to its Size when that is smaller)
// or can be made so; otherwise, and for a null stream, a new BufferedReaderImpl.
BufferedReader* GetBufferedReader(Stream* stream, std::int32_t size);

// A BufferedReaderImpl without a source and with a maximum of 4096 bytes.
BufferedReaderImpl* NewBufferedReader();

}  // namespace sorvan
