// Filters that sit on one inner stream: a plain pass-through, a byte counter, and a converter whose
// conversion step a subclass supplies. InnermostStream walks a chain of filters to its bottom.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lib/base/stream/composable_stream.h"
#include "lib/base/stream/stream.h"
#include "lib/base/stream/stream_ptr.h"

namespace sorvan {

// Passes every operation to the inner stream and returns its result unchanged. Without an inner
// stream transfers, Seek, Size, Truncate and the time-outs fail with ERROR_INVALID_FUNCTION, the
// available and moved counts are 0 and the states kStreamError.
class FilterStream : public Stream, public ComposableStream {
public:
    // Takes one reference to `inner`, which may be null.
    explicit FilterStream(Stream* inner);
    ~FilterStream() override;

    static ClassIdentifier ClassId() { return ClassIdOf<FilterStream>(); }
    void* CastTo(ClassIdentifier id) override;

    std::int32_t Read(void* buffer, std::int32_t count) override;
    [[nodiscard]] std::int32_t Write(const void* data, std::int32_t count) override;
    [[nodiscard]] int Flush() override;
    std::int32_t ReadAvailable() override;
    std::int32_t WriteAvailable() override;
    std::int32_t BytesRead(bool reset) override;
    std::int32_t BytesWritten(bool reset) override;
    std::int64_t Seek(std::int64_t offset, int whence) override;
    std::int64_t Size() override;
    [[nodiscard]] int Truncate(std::int64_t size) override;
    StreamState ReadState() override;
    StreamState WriteState() override;
    std::int32_t GetReadTimeout() override;
    std::int32_t GetWriteTimeout() override;
    [[nodiscard]] int SetReadTimeout(std::int32_t milliseconds) override;
    [[nodiscard]] int SetWriteTimeout(std::int32_t milliseconds) override;

    Stream* GetStream() override;
    // Takes a reference to the new stream and releases the old one; the stream already held
    // changes nothing. 0.
    int SetStream(Stream* stream) override;

protected:
    Stream* Inner() const { return inner_.Get(); }

private:
    StreamPtr inner_;
};

// The stream at the bottom of a chain of filters: `stream` itself when it has no inner stream
// (null for null). No reference is added.
Stream* InnermostStream(Stream* stream);

// Counts the bytes that pass through it, apart from the inner stream's own counters.
class CountingStream : public FilterStream {
public:
    explicit CountingStream(Stream* inner) : FilterStream(inner) {}

    static ClassIdentifier ClassId() { return ClassIdOf<CountingStream>(); }
    void* CastTo(ClassIdentifier id) override;

    // The inner stream's result; a positive one is added to the count of that direction.
    std::int32_t Read(void* buffer, std::int32_t count) override;
    [[nodiscard]] std::int32_t Write(const void* data, std::int32_t count) override;
    // The bytes read (written) through this filter; `reset` restarts the count at 0 afterwards.
    std::int32_t BytesRead(bool reset) override;
    std::int32_t BytesWritten(bool reset) override;

private:
    std::int32_t readCount_ = 0;
    std::int32_t writeCount_ = 0;
};

// Runs every byte read or written through Convert. Input Convert does not consume yet is kept for
// the next call, and output that does not fit the reader's buffer, or that the inner stream does
// not take, is kept for the next call, so a conversion may work in units of any size. A failed
// conversion closes its direction until SetStream.
class ConvertingStream : public FilterStream {
public:
    // What Convert is offered.
    enum Mode : int {
        kReading = 0,   // input read so far; more may follow
        kReadEnd = 1,   // the inner stream has ended: this is all the input
        kWriting = 2,   // bytes written; more may follow
        kFlushing = 3,  // final: the input must be consumed completely
    };

    // Largest block Alloc hands out.
    static constexpr std::int32_t kMaxAlloc = 0x1FFFFF;

    explicit ConvertingStream(Stream* inner) : FilterStream(inner) {}
    ~ConvertingStream() override;

    static ClassIdentifier ClassId() { return ClassIdOf<ConvertingStream>(); }
    void* CastTo(ClassIdentifier id) override;

    // Consumes bytes from the start of `input` and sets `*output` and `*outputLength` to what they
    // became. The input bytes consumed (> 0), 0 when nothing can be consumed yet (the output is
    // then ignored), or < 0 on failure. The output may lie in the input, in blocks from Alloc or
    // in the subclass's memory; it must stay valid until the calling operation has copied it.
    virtual std::int32_t Convert(const char* input, std::int32_t length, Mode mode, const char** output,
                                 std::int32_t* outputLength) = 0;

    // A block of `size` bytes that lives until the next Convert call or the end of the operation
    // that called Convert. Null with ERROR_BAD_ARGUMENTS outside 1 to kMaxAlloc.
    char* Alloc(std::int32_t size);

    // Converted bytes, up to `count`; 0 at the end (or for count < 1), -1 on failure. The inner
    // stream's failure is returned unchanged and keeps the direction open.
    std::int32_t Read(void* buffer, std::int32_t count) override;
    // Takes all `count` bytes once earlier output has drained into the inner stream (its result of
    // 0 or less is returned unchanged otherwise); later failures of the inner stream show at the
    // next Write or Flush. A count that would make the kept input exceed 2 GiB fails with
    // ERROR_NOT_ENOUGH_MEMORY and takes nothing.
    [[nodiscard]] std::int32_t Write(const void* data, std::int32_t count) override;
    // Offers the kept input as final and writes out everything; -1 when something stays behind
    // (ERROR_NOT_ENOUGH_MEMORY when the inner stream accepts nothing).
    [[nodiscard]] int Flush() override;
    // Not supported: ERROR_INVALID_FUNCTION.
    std::int64_t Seek(std::int64_t offset, int whence) override;
    std::int64_t Size() override;
    [[nodiscard]] int Truncate(std::int64_t size) override;
    // kStreamError once the direction's conversion failed, else the inner stream's.
    StreamState ReadState() override;
    StreamState WriteState() override;

    // Flushes into the old inner stream, replaces it, reopens both directions and forgets every
    // kept, overflowing and pending byte. 0.
    int SetStream(Stream* stream) override;

    // The size of a buffer keeping `kept` input bytes: the next multiple of 4096 above it plus
    // 4096, so a read of 4097 bytes always fits behind them. -1 when it exceeds 2 GiB - 1.
    static std::int32_t KeptBufferSize(std::int64_t kept);

private:
    using Buffer = std::unique_ptr<char[]>;

    void ClearStepBlocks() { stepBlocks_.clear(); }
    // Copies `length` bytes into a new kept-input buffer; false when it would be too large.
    static bool Keep(Buffer* buffer, std::int32_t* size, const char* bytes, std::int32_t length);
    void Forget();
    // Keeps unconsumed read input for the next pass; on failure closes the read direction.
    bool KeepRead(const char* bytes, std::int32_t length);
    // Writes the pending output to the inner stream: 1 once it has all gone, else the inner
    // stream's result (0 or -1) that stopped it.
    std::int32_t DrainPending();
    // Writes converted bytes to the inner stream; what it does not take becomes the pending
    // output, and false is returned.
    bool WriteOut(const char* output, std::int32_t length);

    bool readFailed_ = false;
    bool writeFailed_ = false;
    std::vector<Buffer> stepBlocks_;
    Buffer readKept_;
    std::int32_t readKeptCount_ = 0;
    std::int32_t readKeptSize_ = 0;
    Buffer readOverflow_;
    std::int32_t readOverflowCount_ = 0;
    std::int32_t readOverflowOffset_ = 0;
    Buffer writeKept_;
    std::int32_t writeKeptCount_ = 0;
    std::int32_t writeKeptSize_ = 0;
    Buffer writePending_;
    std::int32_t writePendingCount_ = 0;
    std::int32_t writePendingOffset_ = 0;
};

}  // namespace sorvan
