// The face of a stream whose next bytes can be looked at in place: parsers Peek at the data inside
// the reader's own buffer, scan it, and Consume what they have used, instead of reading byte by
// byte. Memory and string streams implement it directly on their memory; any other stream is
// wrapped in a BufferedReaderImpl (GetBufferedReader).
//
// A pointer returned by Peek, Consume or GetBuffer stays valid until the next operation on the
// reader. The bytes behind it may be written by the consumer (tokenizers put a terminator there
// for a moment and restore it).
//
// The window: a reader whose unread bytes lie in its own memory may publish them (the memory
// streams and BufferedReaderImpl do), so that a consumer on a hot path scans them in place and
// takes what it used without a virtual call per item (the line tokenizer, per line). Only a
// refill goes through Peek. A reader that does not publish shows an empty window.
#pragma once

#include <cstdint>
#include <limits>

#include "lib/base/core/castable.h"
#include "lib/base/stream/stream.h"

namespace sorvan {

// The unread bytes a publishing reader holds: [next, end), next being its read position.
// `generation` changes whenever bytes inside the window may have changed or the window moved
// otherwise than by taking bytes off its front (a refill that moves data, a seek, a write), so that
// a consumer may keep what it learned of the bytes ahead while it is unchanged.
struct ReadWindow {
    char* next = nullptr;
    char* end = nullptr;
    std::uint32_t generation = 0;
};

class BufferedReader : public virtual Stream {
public:
    static ClassIdentifier ClassId() { return ClassIdOf<BufferedReader>(); }
    void* CastTo(ClassIdentifier id) override;

    // The published bytes at the read position, without a call: what a Peek asking for at most
    // WindowSize() bytes would give (0 for a reader that does not publish). Valid as Peek's.
    char* WindowData() const { return window_.next; }
    std::int32_t WindowSize() const {
        const std::ptrdiff_t size = window_.end - window_.next;
        if (size <= 0) {
            return 0;
        }
        return size > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                               : static_cast<std::int32_t>(size);
    }
    std::uint32_t WindowGeneration() const { return window_.generation; }
    // Takes `count` bytes of the window, 0 <= count <= WindowSize(), as Consume would.
    void TakeFromWindow(std::int32_t count) { window_.next += count; }

    // The next bytes, taken out of the stream. *count asks for that many and comes back as the
    // number available now, at most the number asked: fewer (even 0) at end of data, on failure
    // (ReadState tells which) or when no more has arrived yet. A count of 0 or less asks for
    // nothing: *count becomes 0 and the current position is returned.
    virtual char* Consume(std::int32_t* count) = 0;
    // As Consume, without taking the bytes.
    virtual char* Peek(std::int32_t* count) = 0;

    // The largest buffer the reader will use. Default: fails with ERROR_INVALID_FUNCTION.
    virtual std::int32_t GetBufferSize();
    // 0 or -1. Default: fails with ERROR_INVALID_FUNCTION.
    [[nodiscard]] virtual int SetBufferSize(std::int32_t size);
    // The whole buffer and its size. Default: size 0, fails with ERROR_INVALID_FUNCTION, null.
    virtual char* GetBuffer(std::int32_t* size);

    // As Peek and Consume, but ask again while the count is short and still growing: they stop
    // early only at end of data, on failure, or when the buffer cannot grow further.
    virtual char* PeekFully(std::int32_t* count);
    virtual char* ConsumeFully(std::int32_t* count);

    // Stream face. Read copies from Consume: a negative count fails with ERROR_BAD_ARGUMENTS;
    // no bytes give 0 when ReadState is kStreamEnd, else -1.
    [[nodiscard]] std::int32_t Read(void* buffer, std::int32_t count) override;
    // Fails with ERROR_INVALID_FUNCTION.
    [[nodiscard]] std::int32_t Write(const void* data, std::int32_t count) override;
    // Copies straight from the reader's buffer, at least 256 KiB per step; bytes are consumed only
    // once the target took them. Running dry gives 0 at end of data and -1 on a read failure.
    [[nodiscard]] int CopyTo(Stream& target, std::int64_t* count) override;
    // kStreamError: a reader does not write.
    StreamState WriteState() override;

protected:
    // A publishing reader keeps its read position in window_.next and the end of the bytes it
    // holds in window_.end at all times, since consumers move window_.next without telling it.
    ReadWindow window_;
};

// The BufferedReader face of an object, or null for a null object or one without it. No reference
// is added.
BufferedReader* AsBufferedReader(ACastable* object);

}  // namespace sorvan
