// The I/O progress dialog: while a read from the server keeps the user-interface thread waiting,
// a modal dialog on its own thread ("IOProgress") counts the seconds towards the read time-out and
// lets the user stop waiting. The waiting read and the dialog meet only through the process-wide
// notification-listener registry and two integers: the dialog's listener id and the dialog state.
#pragma once

#include <atomic>
#include <cstdint>

namespace sorvan {

// The dialog state, an integer owned by the waiting read.
inline constexpr std::int32_t kIoProgressRunning = 0;  // the dialog runs
inline constexpr std::int32_t kIoProgressEnded = 1;    // it closed otherwise, or never started
inline constexpr std::int32_t kIoProgressGaveUp = 2;   // the user pressed OK: stop waiting

// Starts the dialog for a wait of `timeoutMs` more milliseconds. Sets *state to running, then
// waits (in steps of 100 ms) until the dialog has published its listener id, which it returns,
// or until *state is no longer running (-1). When no thread can be started, *state becomes
// kIoProgressEnded and the result is -1. With `lockClose` the dialog can be left only with OK or
// by CloseIOProgress.
std::int32_t StartIOProgress(std::int32_t timeoutMs, bool lockClose, std::atomic<std::int32_t>* state);

// One more second waited: the dialog's bar advances one step. The registry's result.
int StepIOProgress(std::int32_t listenerId);

// Asks the dialog to close (without waiting for it). The registry's result. The caller then
// polls *state in steps of 100 ms until it is no longer running.
int CloseIOProgress(std::int32_t listenerId);

}  // namespace sorvan
