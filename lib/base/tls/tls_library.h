// Starting and stopping the TLS library for the process. The library this layer runs on locks
// itself and needs no tables or callbacks of ours; what is left is loading its error texts once,
// before any context exists, and clearing the calling thread's queue of its errors.
#pragma once

namespace sorvan {

// Once at start-up, after the thread system: 0, or -1 with ERROR_NOT_ENOUGH_MEMORY.
[[nodiscard]] int TlsLibraryInit();
// At shut-down, after the last context is gone. Safe without a matching Init.
void TlsLibraryCleanup();
// Empties the thread's TLS error queue and sets its last error to 0.
void ClearTlsErrors();

}  // namespace sorvan
