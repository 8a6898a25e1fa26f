/*
 * Serves the offline store's pipe on a thread of its own: accept one writer, read one message,
 * pass it on, disconnect, accept the next. Start launches Run, and Run's return value becomes the
 * result that the owner can read. Stop sets the flag before the event and then joins the thread.
 * Inside the loop the flag decides whether a failed wait, a failed read or a stop message ends the
 * thread or is only logged, though a failed accept ends it in either case.
 */
#include "mapi/offline/sync/ipc_processing_thread.h"

#include <pthread.h>

#include <cstdio>
#include <memory>

#include "lib/base/core/errors.h"
#include "lib/base/core/log_hook.h"
#include "mapi/offline/sync/store_synchroniser.h"
#include "mapi/offline/sync/sync_signals.h"
#include "mapi/protocol/runtime/profile_context.h"
#include "platform/win32/crash_point.h"
#include "platform/win32/error.h"
#include "platform/win32/file.h"
#include "platform/win32/named_pipe.h"
#include "platform/win32/sync.h"

namespace sorvan {

IPCProcessingThread::~IPCProcessingThread() {
    Stop();
}

// A thread that has already returned from Run stays joinable until Stop joins it, so Start also
// refuses to replace a reader that ended by itself.
bool IPCProcessingThread::Start() {
    if (thread_.joinable()) {
        return false;
    }
    try {
        thread_ = std::thread([this] { result_.store(Run(), std::memory_order_release); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void IPCProcessingThread::Stop() {
    // The flag goes first: the reader looks at it as soon as the event breaks its wait. With the
    // order reversed it could find the flag still unset, log an error and end with 1 instead of 0.
    stop_.store(true, std::memory_order_release);
    if (stopEvent_ != nullptr) {
        (void)SetEvent(stopEvent_);
    }
    // After the join the thread is no longer joinable, so the destructor may call Stop again after
    // an explicit Stop.
    if (thread_.joinable()) {
        thread_.join();
    }
}

int IPCProcessingThread::Run() {
    (void)pthread_setname_np(pthread_self(), "IPCProcessing");
    ProfileContext& context = synchroniser_->Context();
    LogInfo("IPC processing thread started for profile %s (%p)", context.ProfileName().c_str(),
            static_cast<void*>(&context));
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "IPCProcessing(%p)", static_cast<void*>(synchroniser_));
    BYTE message[kIpcMessageMax];
    for (;;) {
        // ERROR_PIPE_CONNECTED means that a writer connected before this call began to wait. The
        // connection is usable, so it counts as success.
        if (!ConnectNamedPipe(pipe_, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
            if (stop_.load(std::memory_order_acquire) && GetLastError() == ERROR_OPERATION_ABORTED) {
                LogDebug("%s: stopped", prefix);
                return 0;
            }
            LogWarning("%s: error accepting pipe client (%s)", prefix, GetLastErrorText());
            return 1;
        }
        LogDebug("%s: client connected", prefix);
        win32::CrashPoint("IPCProcessing.accepted");
        DWORD size = 0;
        if (!ReadFile(pipe_, message, sizeof message, &size, nullptr)) {
            if (stop_.load(std::memory_order_acquire)) {
                LogWarning("%s: error reading IPC data (%s); stop IPC thread", prefix, GetLastErrorText());
                (void)DisconnectNamedPipe(pipe_);
                return 1;
            }
            LogWarning("%s: error reading IPC data (%s)", prefix, GetLastErrorText());
            (void)DisconnectNamedPipe(pipe_);
            continue;
        }
        win32::CrashPoint("IPCProcessing.read");
        // The first four bytes hold the message type. The check comes before the parsing, so the
        // log line for an unknown type can read message[0] to message[3].
        if (size < 4) {
            if (stop_.load(std::memory_order_acquire)) {
                LogWarning("%s: invalid IPC message of size %u ignored; stop IPC thread", prefix,
                           static_cast<unsigned>(size));
                (void)DisconnectNamedPipe(pipe_);
                return 1;
            }
            LogWarning("%s: invalid IPC message of size %u ignored", prefix, static_cast<unsigned>(size));
            (void)DisconnectNamedPipe(pipe_);
            continue;
        }
        LogDebug("%s: IPC message of size %u received", prefix, static_cast<unsigned>(size));
        std::unique_ptr<RemoteMsgStoreSyncSignal> signal;
        const char* className = "";
        switch (ReadIpcMessage(message, size, synchroniser_, &signal, &className)) {
            case IpcMessageKind::kStop:
                if (stop_.load(std::memory_order_acquire)) {
                    LogInfo("%s: stop request received", prefix);
                    (void)DisconnectNamedPipe(pipe_);
                    return 0;
                }
                LogWarning("%s: stop request ignored: the job is not stopping", prefix);
                break;
            case IpcMessageKind::kTooShort:
                break;  // not reached: checked above
            case IpcMessageKind::kUnknownType:
                LogWarning("%s: invalid IPC message of type %u and size %u ignored", prefix,
                           static_cast<unsigned>(message[0] | (message[1] << 8) | (message[2] << 16) |
                                                 (static_cast<unsigned>(message[3]) << 24)),
                           static_cast<unsigned>(size));
                break;
            case IpcMessageKind::kRefused:
                LogWarning("%s: invalid %s IPC message ignored", prefix, className);
                break;
            case IpcMessageKind::kSignal:
                LogInfo("%s: %s IPC message received", prefix, className);
                // Delivery comes before the disconnect and runs on this one thread, so signals are
                // handed over in the order in which their writers were served.
                synchroniser_->RemoteSignalReceived(std::move(signal));
                win32::CrashPoint("IPCProcessing.delivered");
                break;
        }
        (void)DisconnectNamedPipe(pipe_);
    }
}

}  // namespace sorvan
