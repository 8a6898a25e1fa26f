// The common part of the streams that encode what is written to them into an output stream
// (QPWriter, Base64Writer): the output, and encoded text the output has not taken yet.
//
// Encoded text that a short write or a time-out of the output leaves behind is kept and goes out
// first at the next Write, Flush or Finish, so a failed write loses nothing and the caller can
// try again; a byte counts as taken by Write once it is in the writer.
//
// Flush writes out what can be encoded so far without ending the encoded text, so the output is
// the same however the input was cut into writes and flushes. Finish ends the text; releasing the
// writer finishes it too, but only Finish tells whether that worked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/base/stream/composable_stream.h"
#include "lib/base/stream/stream.h"
#include "lib/base/stream/stream_ptr.h"

namespace sorvan {

class EncodingWriter : public Stream, public ComposableStream {
public:
    EncodingWriter(const EncodingWriter&) = delete;
    EncodingWriter& operator=(const EncodingWriter&) = delete;
    // Releases the output; the derived writer has finished the text before.
    ~EncodingWriter() override;

    // Ends the encoded text (padding, held-back white space, the last line end) and writes out
    // everything; the next Write starts a new text. 0, or -1 when the output did not take it all
    // (what it did not take is kept for the next try).
    virtual int Finish() = 0;

    // Fails with ERROR_INVALID_FUNCTION: a writer does not read.
    std::int32_t Read(void* buffer, std::int32_t count) override;

    StreamState ReadState() override;
    // The output's, or kStreamError without an output.
    StreamState WriteState() override;
    // The output's; without an output Get answers -1 and Set fails with ERROR_INVALID_FUNCTION.
    [[nodiscard]] std::int32_t GetWriteTimeout() override;
    [[nodiscard]] int SetWriteTimeout(std::int32_t milliseconds) override;

    // ComposableStream: the output. It cannot be replaced.
    Stream* GetStream() override;

protected:
    // Takes one reference to `output`. A null output gives a writer whose every write fails.
    explicit EncodingWriter(Stream* output);

    // Checks the arguments of Write and that there is an output: false with the last error set
    // (ERROR_BAD_ARGUMENTS, ERROR_INVALID_FUNCTION).
    bool CanWrite(const void* data, std::int32_t count);
    // Writes encoded text, after what an earlier call left. 0 when the output took all of it;
    // -1 when it did not (the rest is kept; the cause is the output's last error and WriteState).
    [[nodiscard]] int Send(const char* text, std::size_t length);
    // Writes what an earlier Send left; 0 when nothing is left.
    int SendPending();
    bool HasPending() const { return sent_ < pending_.size(); }

private:
    StreamPtr output_;
    // Encoded text the output has not taken yet, from `sent_` on.
    std::string pending_;
    std::size_t sent_ = 0;
};

}  // namespace sorvan
