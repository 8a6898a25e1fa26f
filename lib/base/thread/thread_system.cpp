/*
 * Keeps the registered parts in a fixed table and drives their start and stop around the thread
 * records and the cleanup hooks. Registration has to be finished before InitThreadSystem runs. The
 * table outlives a shutdown, so a restart starts the same parts again.
 */
#include "lib/base/thread/thread_system.h"

#include "lib/base/thread/thread.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

struct RegisteredPart {
    ThreadSystemPart* part;
    ThreadSystemPart::End end;
};

// Zero-initialised, so that parts can register from static initialisers of other files.
RegisteredPart g_parts[kMaxThreadSystemParts];
int g_partCount;

void StopParts(ThreadSystemPart::End end) {
    for (int i = g_partCount - 1; i >= 0; --i) {
        if (g_parts[i].end == end) {
            g_parts[i].part->Stop();
        }
    }
}

}  // namespace

int RegisterThreadSystemPart(ThreadSystemPart* part, ThreadSystemPart::End end) {
    // A part added while the system runs would miss its Start and still be stopped at shutdown.
    if (part == nullptr || IsThreadSystemInitialized() || g_partCount >= kMaxThreadSystemParts) {
        ::SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    g_parts[g_partCount++] = {part, end};
    return 0;
}

void InitThreadSystem() {
    if (IsThreadSystemInitialized()) {
        return;
    }
    detail::OpenThreadSystem();
    for (int i = 0; i < g_partCount; ++i) {
        g_parts[i].part->Start();
    }
    detail::CompleteThreadSystemStart();
}

void ShutdownThreadSystem() {
    // EndThreadRecords returns false while a thread still runs; no part has been stopped then, and
    // a later call can try again.
    if (!IsThreadSystemInitialized() || !detail::EndThreadRecords()) {
        return;
    }
    StopParts(ThreadSystemPart::End::kBeforeCleanupHooks);
    detail::RunCleanupHooks();
    StopParts(ThreadSystemPart::End::kAfterCleanupHooks);
    detail::CloseThreadSystem();
}

}  // namespace sorvan
