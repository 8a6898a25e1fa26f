// Starting and ending the thread system, and the parts of it that other files own.
//
// A file that keeps something per process for as long as the thread system runs (the object
// pools' shared lists, the lock stripes) registers a ThreadSystemPart during static
// initialisation. InitThreadSystem (declared in thread.h) opens the thread records, starts every
// part in registration order and then lets threads start; ShutdownThreadSystem ends the thread
// records, stops the parts that end before the cleanup hooks run, runs the hooks, stops the rest,
// and closes the thread records. Every part is stopped in the reverse order of its start.
//
// This file calls down only: into thread.cpp's records and, through registration, into the
// parts. The parts' files include this header; it includes none of theirs.
#pragma once

namespace sorvan {

inline constexpr int kMaxThreadSystemParts = 16;

class ThreadSystemPart {
public:
    // When Stop runs relative to the cleanup hooks (Thread::AddCleanupHook).
    enum class End {
        kBeforeCleanupHooks,
        kAfterCleanupHooks,
    };

    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual ~ThreadSystemPart() = default;
};

// Registers `part` and returns 0. -1 (ERROR_INVALID_FUNCTION) for a null part, once the thread
// system runs, or past kMaxThreadSystemParts parts.
int RegisterThreadSystemPart(ThreadSystemPart* part, ThreadSystemPart::End end);

}  // namespace sorvan
