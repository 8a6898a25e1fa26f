// The input of a server connection: reads from the network, or from a reply prefetched earlier
// while it is being replayed.
//
// Long read time-outs are waited for in slices of one second, so that a read on the
// user-interface thread can show the I/O progress dialog (mapi/protocol/progress/io_progress.h),
// which counts the seconds and lets the user stop waiting. The network input's own time-out is
// therefore never above one second; the stream keeps the whole time-out itself.
//
// Two clocks bound a wait. Each read waits at most the stored time-out for its first byte. And an
// exchange (a command sent, a TLS handshake begun: StartExchange) is bounded by its progress, not
// its length: it ends when a whole time-out window (the stored time-out, counted from the
// exchange's start and then window after window) passed with no more than kProgressFloor bytes
// read. A server that sends one byte a second never completes a line and must not hold its reader
// for ever; a large reply that keeps arriving, however long it takes, is read to its end. The
// dialog appears once ten seconds have passed without a complete line (a line end read), whether
// the slices were empty or not, and stays while no line completes, across reads and windows: a
// long transfer shows it, and the user may stop waiting.
//
// Time is what the reads waited: a timed-out slice counts as the slice's time-out (the network
// input times out on its own clock), any other read as what the stream's clock measured.
//
// A replay is made the current input through the ComposableStream face. When it ends, the stream
// goes back to the network input by itself and the same read goes on there.
//
// The stream only reads: the write operations fail with ERROR_INVALID_FUNCTION.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "lib/base/stream/composable_stream.h"
#include "lib/base/stream/stream.h"
#include "lib/base/stream/stream_ptr.h"

namespace sorvan {

class PrefetchInputStream : public Stream, public ComposableStream {
public:
    // The length of one slice of a long wait, and the slices waited before the dialog shows.
    static constexpr std::int32_t kSliceMs = 1000;
    static constexpr int kSlicesBeforeDialog = 10;
    // The wait without a complete line after which the dialog shows.
    static constexpr std::int64_t kDialogAfterMs = std::int64_t{kSliceMs} * kSlicesBeforeDialog;
    // The bytes an exchange's time-out window must bring more than, for the exchange to go on.
    static constexpr std::int64_t kProgressFloor = 1024;

    // A monotonic clock in milliseconds (GetTickCount64 unless replaced).
    using Clock = std::function<std::int64_t()>;

    // The current input and the network input are both `network`, with one reference each. A null
    // network throws hexcept(ERROR_BAD_ARGUMENTS).
    explicit PrefetchInputStream(Stream* network);
    ~PrefetchInputStream() override;

    static ClassIdentifier ClassId() { return ClassIdOf<PrefetchInputStream>(); }
    void* CastTo(ClassIdentifier id) override;

    // Replaces the clock; an empty one restores the system's.
    void SetClock(Clock clock);
    // An exchange starts now: reads fail with the time-out (ERROR_TIMEOUT, read state
    // kStreamTimedOut) once a window of the stored time-out has been waited with no more than
    // kProgressFloor bytes read in it; a window with more starts the next one. The deadline is
    // spent by the failure it causes: a reader that waits on (the idle connection) waits read by
    // read again. A dialog still up from the last exchange is closed.
    void StartExchange();
    // No exchange any more: the deadline is gone and a dialog still up is closed.
    void EndExchange();
    // Whether the stream may show the dialog (it may unless told otherwise): a stream beneath
    // another one that shows it must not show its own.
    void SetShowsProgress(bool shows) { showsProgress_ = shows; }
    // Whether a line end in the bytes read counts as progress (for a stream that carries lines;
    // not for the bytes of a TLS handshake).
    void SetCountsLines(bool counts) { countsLines_ = counts; }

    // Whether a replay is the current input.
    bool IsReplaying() const { return current_.Get() != network_.Get(); }
    // Drops a replay: the network input is the current input again.
    void BackToNetwork();
    Stream* NetworkInput() const { return network_.Get(); }

    // From the current input. On the network input the wait is cut into slices and bounded as the
    // head of the file says: on the user-interface thread (Thread::MainThreadId) the progress
    // dialog starts after ten seconds without a complete line and steps at each further second;
    // the user's OK fails the read at once with the time-out; a dialog is closed when a line
    // completes, the read fails or the exchange ends, and the read returns once it has gone
    // (waiting a minute at most). A read that finds a replay ended goes back to the network and
    // reads there. A count below 1 reads nothing and returns 0.
    std::int32_t Read(void* buffer, std::int32_t count) override;
    // Write, Flush, WriteAvailable, Seek, Truncate and the write time-outs fail with -1 and
    // ERROR_INVALID_FUNCTION.
    [[nodiscard]] std::int32_t Write(const void* data, std::int32_t count) override;
    [[nodiscard]] int Flush() override;
    std::int32_t WriteAvailable() override;
    std::int64_t Seek(std::int64_t offset, int whence) override;
    [[nodiscard]] int Truncate(std::int64_t size) override;
    std::int32_t GetWriteTimeout() override;
    [[nodiscard]] int SetWriteTimeout(std::int32_t milliseconds) override;
    // 0.
    std::int32_t BytesWritten(bool reset) override;
    // The current input's.
    std::int32_t ReadAvailable() override;
    std::int32_t BytesRead(bool reset) override;
    std::int64_t Size() override;
    const char* GetName(char* buffer, std::size_t length) override;
    // The current input's state; a replay that has ended answers the network input's; after a
    // read that the exchange's deadline failed, kStreamTimedOut until the next read.
    StreamState ReadState() override;
    // kStreamError.
    StreamState WriteState() override;
    // The stored time-out (-1 until one is set).
    std::int32_t GetReadTimeout() override;
    // Sets the network input's time-out to the smaller of `milliseconds` and one second, and
    // stores `milliseconds` when that succeeded.
    [[nodiscard]] int SetReadTimeout(std::int32_t milliseconds) override;

    // ComposableStream: the current input. SetStream makes `stream` the current input (it gains a
    // reference, the old current input loses one); null fails with ERROR_BAD_ARGUMENTS.
    Stream* GetStream() override;
    int SetStream(Stream* stream) override;

private:
    struct Dialog;

    // One read of the network input, waiting for up to the stored time-out in slices.
    std::int32_t ReadInSlices(void* buffer, std::int32_t count);
    std::int64_t Now() const;
    // Counts `waited` milliseconds of waiting, steps a running dialog once per whole second.
    void Waited(std::int64_t waited);
    void StartDialog(std::int64_t remaining);
    // Closes a running dialog and waits until it has gone; keeps the thread's last error.
    void CloseDialog();

    StreamPtr current_;
    StreamPtr network_;
    std::int32_t readTimeout_ = -1;
    Clock clock_;
    // Waited within the exchange's current window (-1: no exchange runs) and the bytes read in it,
    // and waited since the last complete line.
    std::int64_t exchangeWaited_ = -1;
    std::int64_t windowBytes_ = 0;
    std::int64_t sinceLine_ = 0;
    bool deadlinePassed_ = false;
    bool showsProgress_ = true;
    bool countsLines_ = true;
    std::unique_ptr<Dialog> dialog_;
};

}  // namespace sorvan
