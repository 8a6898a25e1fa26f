// The input of a server connection: reads from the network, or from a reply prefetched earlier
// while it is being replayed.
//
// Long read time-outs are waited for in slices of one second, so that a read on the
// user-interface thread that has waited ten slices without data can show the I/O progress dialog
// (mapi/protocol/progress/io_progress.h), which counts the seconds and lets the user stop waiting.
// The network input's own time-out is therefore never above one second; the stream keeps the whole
// time-out itself.
//
// A replay is made the current input through the ComposableStream face. When it ends, the stream
// goes back to the network input by itself and the same read goes on there.
//
// The stream only reads: the write operations fail with ERROR_INVALID_FUNCTION.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/base/stream/composable_stream.h"
#include "lib/base/stream/stream.h"
#include "lib/base/stream/stream_ptr.h"

namespace sorvan {

class PrefetchInputStream : public Stream, public ComposableStream {
public:
    // The length of one slice of a long wait, and the slices waited before the dialog shows.
    static constexpr std::int32_t kSliceMs = 1000;
    static constexpr int kSlicesBeforeDialog = 10;

    // The current input and the network input are both `network`, with one reference each. A null
    // network throws hexcept(ERROR_BAD_ARGUMENTS).
    explicit PrefetchInputStream(Stream* network);
    ~PrefetchInputStream() override;

    static ClassIdentifier ClassId() { return ClassIdOf<PrefetchInputStream>(); }
    void* CastTo(ClassIdentifier id) override;

    // Whether a replay is the current input.
    bool IsReplaying() const { return current_.Get() != network_.Get(); }
    // Drops a replay: the network input is the current input again.
    void BackToNetwork();
    Stream* NetworkInput() const { return network_.Get(); }

    // From the current input. On the network input with a stored time-out above one second, the
    // wait is cut into slices: on the user-interface thread (Thread::MainThreadId) the progress
    // dialog starts after ten empty slices and steps at each further one; the user's OK fails the
    // read at once with the time-out; a dialog still up when the read ends is closed, and the read
    // returns once it has gone (waiting a minute at most). A read that finds a replay ended goes
    // back to the network and reads there. A count below 1 reads nothing and returns 0.
    std::int32_t Read(void* buffer, std::int32_t count) override;
    // Write, Flush, WriteAvailable, Seek, Truncate and the write time-outs fail with -1 and
    // ERROR_INVALID_FUNCTION.
    std::int32_t Write(const void* data, std::int32_t count) override;
    int Flush() override;
    std::int32_t WriteAvailable() override;
    std::int64_t Seek(std::int64_t offset, int whence) override;
    int Truncate(std::int64_t size) override;
    std::int32_t GetWriteTimeout() override;
    int SetWriteTimeout(std::int32_t milliseconds) override;
    // 0.
    std::int32_t BytesWritten(bool reset) override;
    // The current input's.
    std::int32_t ReadAvailable() override;
    std::int32_t BytesRead(bool reset) override;
    std::int64_t Size() override;
    const char* GetName(char* buffer, std::size_t length) override;
    // The current input's state; a replay that has ended answers the network input's.
    StreamState ReadState() override;
    // kStreamError.
    StreamState WriteState() override;
    // The stored time-out (-1 until one is set).
    std::int32_t GetReadTimeout() override;
    // Sets the network input's time-out to the smaller of `milliseconds` and one second, and
    // stores `milliseconds` when that succeeded.
    int SetReadTimeout(std::int32_t milliseconds) override;

    // ComposableStream: the current input. SetStream makes `stream` the current input (it gains a
    // reference, the old current input loses one); null fails with ERROR_BAD_ARGUMENTS.
    Stream* GetStream() override;
    int SetStream(Stream* stream) override;

private:
    // One read of the network input, waiting for up to the stored time-out in slices.
    std::int32_t ReadInSlices(void* buffer, std::int32_t count);

    StreamPtr current_;
    StreamPtr network_;
    std::int32_t readTimeout_ = -1;
};

}  // namespace sorvan
