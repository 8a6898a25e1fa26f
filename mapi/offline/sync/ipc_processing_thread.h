// The reader of the offline store's pipe in the process that owns the store: it takes one writer
// at a time, reads its one message and hands the signal to the synchroniser, which delivers it
// to the job like a local one. Refused messages are logged and the next writer is served.
//
// Stopping: the job sets the stop flag and the pipe's stop event; the reader ends whatever the
// pipe holds (waiting for a writer, or a writer connected that never writes). A stop message
// (type 0) ends the reader only once the stop flag is set: any process of the user may write to
// the pipe, and a stray stop would end the serving of forwarded changes for the life of the job.
//
// Threads: Start and Stop from the job's thread; the reader runs on its own.
#pragma once

#include <atomic>
#include <thread>

#include "platform/win32/types.h"

namespace sorvan {

class StoreSynchroniser;

class IPCProcessingThread {
public:
    // `pipe` and `stopEvent` are the job's (not owned): they outlive the thread.
    IPCProcessingThread(StoreSynchroniser* synchroniser, HANDLE pipe, HANDLE stopEvent)
        : synchroniser_(synchroniser), pipe_(pipe), stopEvent_(stopEvent) {}
    IPCProcessingThread(const IPCProcessingThread&) = delete;
    IPCProcessingThread& operator=(const IPCProcessingThread&) = delete;
    // Stop.
    ~IPCProcessingThread();

    bool Start();
    // Sets the stop flag and the stop event, waits for the thread.
    void Stop();
    // 0 after a stop, 1 after an error; -1 while running or never started.
    int Result() const { return result_.load(std::memory_order_acquire); }

private:
    int Run();

    StoreSynchroniser* synchroniser_;
    HANDLE pipe_;
    HANDLE stopEvent_;
    std::atomic<bool> stop_{false};
    std::atomic<int> result_{-1};
    std::thread thread_;
};

}  // namespace sorvan
