#include "mapi/protocol/connection/prefetch_input_stream.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "lib/base/core/hexcept.h"
#include "lib/base/core/log_hook.h"
#include "lib/base/thread/thread.h"
#include "mapi/protocol/connection/connection_internal.h"
#include "mapi/protocol/progress/io_progress.h"
#include "mapi/runtime/mapi_profiler.h"
#include "platform/win32/error.h"
#include "platform/win32/time.h"

namespace sorvan {

namespace {

constexpr std::int32_t kClosePollMs = 100;
// A dialog asked to close ends within a few of its message loop's turns. One that has not ended
// after a minute is broken, and the read stops waiting for it rather than hang for ever.
constexpr int kClosePollLimit = 600;

using DialogState = std::atomic<std::int32_t>;

// Asks a running dialog to close and waits until its thread reports the end, so that the read
// returns only once the dialog is gone.
void CloseRunningDialog(std::int32_t listenerId, std::unique_ptr<DialogState> state) {
    if (state->load() != kIoProgressRunning) {
        return;
    }
    if (listenerId >= 0) {
        CloseIOProgress(listenerId);
    }
    for (int polls = 0; state->load() == kIoProgressRunning; ++polls) {
        if (polls == kClosePollLimit) {
            LogError(
                "PrefetchInputStream: the I/O progress dialog did not close within %d ms; "
                "the read goes on without it",
                kClosePollLimit * kClosePollMs);
            // The dialog's thread may still write the state when it ends at last: it keeps the
            // memory rather than write into freed memory.
            static_cast<void>(state.release());
            return;
        }
        Thread::Sleep(kClosePollMs);
    }
}

}  // namespace

// A dialog started by a read: its state (written by the dialog's thread), its listener id, and
// the wait not yet shown as a step.
struct PrefetchInputStream::Dialog {
    std::unique_ptr<DialogState> state;
    std::int32_t listenerId = -1;
    std::int64_t unstepped = 0;
};

PrefetchInputStream::PrefetchInputStream(Stream* network) {
    if (network == nullptr) {
        throw hexcept(ERROR_BAD_ARGUMENTS);
    }
    current_.Assign(AddStreamRef(network));
    network_.Assign(AddStreamRef(network));
}

PrefetchInputStream::~PrefetchInputStream() {
    CloseDialog();
}

void* PrefetchInputStream::CastTo(ClassIdentifier id) {
    return CastAmong<PrefetchInputStream, ComposableStream>(this, id);
}

void PrefetchInputStream::SetClock(Clock clock) {
    clock_ = std::move(clock);
}

std::int64_t PrefetchInputStream::Now() const {
    return clock_ ? clock_() : static_cast<std::int64_t>(GetTickCount64());
}

void PrefetchInputStream::StartExchange() {
    CloseDialog();
    exchangeWaited_ = 0;
    windowBytes_ = 0;
    sinceLine_ = 0;
    deadlinePassed_ = false;
}

void PrefetchInputStream::EndExchange() {
    CloseDialog();
    exchangeWaited_ = -1;
    deadlinePassed_ = false;
}

void PrefetchInputStream::BackToNetwork() {
    if (IsReplaying()) {
        current_.Assign(AddStreamRef(network_.Get()));
    }
}

std::int32_t PrefetchInputStream::Read(void* buffer, std::int32_t count) {
    // Asking for nothing must not look like the end of a replay, which would drop it.
    if (count <= 0) {
        return 0;
    }
    MapiProfiler& profiler = GetThreadMapiProfiler();
    deadlinePassed_ = false;
    for (;;) {
        const bool replaying = IsReplaying();
        profiler.Enter(replaying ? kProfileReplayRead : kProfileNetworkRead);
        const std::int32_t got =
            !replaying && readTimeout_ > 0 ? ReadInSlices(buffer, count) : current_->Read(buffer, count);
        const DWORD error = GetLastError();
        profiler.Leave(got > 0 ? got : 0);
        if (got == 0 && replaying) {
            BackToNetwork();
            continue;
        }
        if (got < 0) {
            profiler.Enter(kProfileReadFailed);
            profiler.Leave(0);
            SetLastError(error);
        }
        return got;
    }
}

std::int32_t PrefetchInputStream::ReadInSlices(void* buffer, std::int32_t count) {
    std::int32_t remaining = readTimeout_;
    const std::int64_t sliceTimeout = std::min(readTimeout_, kSliceMs);
    for (;;) {
        // The user stopped waiting (while the slices were empty, or bytes trickled in).
        if (dialog_ != nullptr && dialog_->state->load() == kIoProgressGaveUp) {
            CloseDialog();
            deadlinePassed_ = true;
            SetLastError(ERROR_TIMEOUT);
            return -1;
        }
        if (exchangeWaited_ >= readTimeout_ && windowBytes_ > kProgressFloor) {
            // The window brought the reply on: a long transfer is not cut for its length.
            exchangeWaited_ = 0;
            windowBytes_ = 0;
        }
        if (exchangeWaited_ >= readTimeout_) {
            // A whole window with next to nothing: a server that trickles a byte at a time never
            // completes, and the exchange ends here, once.
            LogWarning("PrefetchInputStream: the exchange read %lld bytes within %d ms",
                       static_cast<long long>(windowBytes_), readTimeout_);
            exchangeWaited_ = -1;
            windowBytes_ = 0;
            deadlinePassed_ = true;
            CloseDialog();
            SetLastError(ERROR_TIMEOUT);
            return -1;
        }
        if (dialog_ == nullptr && showsProgress_ && sinceLine_ >= kDialogAfterMs &&
            Thread::CurrentId() == Thread::MainThreadId()) {
            std::int64_t left = remaining;
            if (exchangeWaited_ >= 0) {
                left = std::min<std::int64_t>(left, readTimeout_ - exchangeWaited_);
            }
            StartDialog(left);
        }
        const std::int64_t before = Now();
        const std::int32_t got = network_->Read(buffer, count);
        const DWORD error = GetLastError();
        const bool timedOut = got < 0 && network_->ReadState() == kStreamTimedOut;
        std::int64_t waited = std::max<std::int64_t>(Now() - before, 0);
        if (timedOut) {
            waited = std::max(waited, sliceTimeout);
        }
        Waited(waited);
        if (got > 0) {
            if (exchangeWaited_ >= 0) {
                windowBytes_ += got;
            }
            if (countsLines_ && std::memchr(buffer, '\n', static_cast<std::size_t>(got)) != nullptr) {
                sinceLine_ = 0;
                CloseDialog();
            }
            return got;
        }
        bool done = !timedOut;
        if (!done) {
            remaining -= kSliceMs;
            done = remaining <= 0;
        }
        if (done) {
            CloseDialog();
            SetLastError(error);
            return got;
        }
    }
}

void PrefetchInputStream::Waited(std::int64_t waited) {
    if (exchangeWaited_ >= 0) {
        exchangeWaited_ += waited;
    }
    sinceLine_ += waited;
    if (dialog_ == nullptr || dialog_->listenerId < 0) {
        return;
    }
    dialog_->unstepped += waited;
    for (; dialog_->unstepped >= kSliceMs; dialog_->unstepped -= kSliceMs) {
        if (dialog_->state->load() == kIoProgressRunning) {
            StepIOProgress(dialog_->listenerId);
        }
    }
}

void PrefetchInputStream::StartDialog(std::int64_t remaining) {
    dialog_ = std::make_unique<Dialog>();
    dialog_->state = std::make_unique<DialogState>(kIoProgressEnded);
    dialog_->listenerId =
        StartIOProgress(static_cast<std::int32_t>(std::clamp<std::int64_t>(remaining, 0, INT32_MAX)), true,
                        dialog_->state.get());
}

void PrefetchInputStream::CloseDialog() {
    if (dialog_ == nullptr) {
        return;
    }
    // The dialog calls must not change the cause of a failure.
    const DWORD error = GetLastError();
    CloseRunningDialog(dialog_->listenerId, std::move(dialog_->state));
    dialog_.reset();
    SetLastError(error);
}

std::int32_t PrefetchInputStream::Write(const void*, std::int32_t) {
    return StreamCallUnsupported();
}

int PrefetchInputStream::Flush() {
    return StreamCallUnsupported();
}

std::int32_t PrefetchInputStream::WriteAvailable() {
    return StreamCallUnsupported();
}

std::int64_t PrefetchInputStream::Seek(std::int64_t, int) {
    return StreamCallUnsupported();
}

int PrefetchInputStream::Truncate(std::int64_t) {
    return StreamCallUnsupported();
}

std::int32_t PrefetchInputStream::GetWriteTimeout() {
    return StreamCallUnsupported();
}

int PrefetchInputStream::SetWriteTimeout(std::int32_t) {
    return StreamCallUnsupported();
}

std::int32_t PrefetchInputStream::BytesWritten(bool) {
    return 0;
}

std::int32_t PrefetchInputStream::ReadAvailable() {
    return current_->ReadAvailable();
}

std::int32_t PrefetchInputStream::BytesRead(bool reset) {
    return current_->BytesRead(reset);
}

std::int64_t PrefetchInputStream::Size() {
    return current_->Size();
}

const char* PrefetchInputStream::GetName(char* buffer, std::size_t length) {
    return current_->GetName(buffer, length);
}

StreamState PrefetchInputStream::ReadState() {
    if (deadlinePassed_) {
        return kStreamTimedOut;
    }
    const StreamState state = current_->ReadState();
    return state == kStreamEnd && IsReplaying() ? network_->ReadState() : state;
}

StreamState PrefetchInputStream::WriteState() {
    return kStreamError;
}

std::int32_t PrefetchInputStream::GetReadTimeout() {
    return readTimeout_;
}

int PrefetchInputStream::SetReadTimeout(std::int32_t milliseconds) {
    if (network_->SetReadTimeout(std::min(milliseconds, kSliceMs)) < 0) {
        return -1;
    }
    readTimeout_ = milliseconds;
    return 0;
}

Stream* PrefetchInputStream::GetStream() {
    return current_.Get();
}

int PrefetchInputStream::SetStream(Stream* stream) {
    if (stream == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    if (stream != current_.Get()) {
        current_.Assign(AddStreamRef(stream));
    }
    return 0;
}

}  // namespace sorvan
