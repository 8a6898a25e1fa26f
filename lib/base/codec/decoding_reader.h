// The common part of the streams that decode a transfer encoding while it is read (QPReader,
// Base64Reader): the buffered source, the block last taken from it, and the way the end, a time-out
// or a failure of the source reaches the caller.
//
// Each Read decodes until the destination is full or the source has nothing more. When
// the source fails after some bytes were decoded in the same Read, those bytes are returned and
// the failure is reported by the next Read, so that no decoded byte is lost and no failure is
// taken for the end of the data. At the end of the source a sequence the input left unfinished is
// settled by the decoder (passed through, or decoded as far as it goes).
#pragma once

#include <cstdint>

#include "lib/base/stream/buffered_reader.h"
#include "lib/base/stream/composable_stream.h"
#include "lib/base/stream/stream.h"
#include "lib/base/stream/stream_ptr.h"
#include "platform/win32/types.h"

namespace sorvan {

class DecodingReader : public Stream, public ComposableStream {
public:
    // The most the reader asks of its source at once when the source does not say.
    static constexpr std::int32_t kSourceBlock = 4096;

    DecodingReader(const DecodingReader&) = delete;
    DecodingReader& operator=(const DecodingReader&) = delete;
    // Releases the source.
    ~DecodingReader() override;

    // Decoded bytes (> 0), 0 at the end of the source, -1 on failure: a negative count or a null
    // destination (ERROR_BAD_ARGUMENTS), no source (ERROR_INVALID_FUNCTION), or the source's own
    // failure with its last error (ERROR_TIMEOUT for a time-out).
    [[nodiscard]] std::int32_t Read(void* buffer, std::int32_t count) override;
    // Fails with ERROR_INVALID_FUNCTION: a reader does not write.
    [[nodiscard]] std::int32_t Write(const void* data, std::int32_t count) override;

    // The state of the last Read: kStreamOk when it gave bytes, kStreamEnd when it gave 0, and the
    // source's kStreamTimedOut or kStreamError when it failed. kStreamOk before the first Read.
    StreamState ReadState() override;
    StreamState WriteState() override;
    // The source's; without a source Get answers -1 and Set fails with ERROR_INVALID_FUNCTION.
    [[nodiscard]] std::int32_t GetReadTimeout() override;
    [[nodiscard]] int SetReadTimeout(std::int32_t milliseconds) override;

    // ComposableStream: the buffered reader over the source. It cannot be replaced.
    Stream* GetStream() override;

    // Windowed reading: ReadWindow decodes only the source bytes before start + length (offsets of
    // the source), asking the source for its position before each refill; the end of the window
    // is the end of the data. The source is not moved to `start`, and bytes a plain Read already
    // took from the source are decoded first. Until SetWindow the window is empty. A negative
    // start or length, or an end beyond the 64-bit range, fails with ERROR_BAD_ARGUMENTS.
    int SetWindow(std::int64_t start, std::int64_t length);
    // As Read, within the window. A source that cannot tell its position fails the read with its
    // error.
    std::int32_t ReadWindow(void* buffer, std::int32_t count);

protected:
    // Takes a buffered reader over `source` (the source itself when it is one that fits) and holds
    // one reference to it. A null source gives a reader whose every Read fails.
    explicit DecodingReader(Stream* source);

    // Hands out bytes the decoder already holds, then decodes from *in up to `end`, advancing
    // *in, until `room` bytes are written to `out` or the input is used up. Returns the bytes
    // written.
    virtual std::int32_t Decode(const unsigned char** in, const unsigned char* end, unsigned char* out,
                                std::int32_t room) = 0;
    // The source has ended: settles a sequence the input left unfinished so that the next Decode
    // hands out what it gives. Called again at every further end.
    virtual void EndOfInput() = 0;

private:
    // Why the source gave nothing: a failure (remembered for the next Read when bytes were
    // decoded before it) or the end.
    enum class Refill { kGot, kEnd, kFailed };

    std::int32_t ReadFrom(void* buffer, std::int32_t count, bool windowed);
    Refill TakeChunk(bool windowed);
    std::int32_t Finish(std::int32_t produced, StreamState state);

    BasicStreamPtr<BufferedReader> source_;
    // The block last taken from the source and the next byte of it to decode.
    const unsigned char* next_ = nullptr;
    const unsigned char* chunkEnd_ = nullptr;
    StreamState state_ = kStreamOk;
    // A failure of the source met after bytes were decoded, reported by the next Read.
    StreamState heldState_ = kStreamOk;
    DWORD heldError_ = 0;
    std::int64_t windowEnd_ = 0;
};

}  // namespace sorvan
