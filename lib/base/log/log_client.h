// Log clients and the per-thread log-client record.
//
// A log client receives the library's categorised log lines: formatted messages, whole records
// and protocol-trace markers (raw text received from or sent to a peer). The base client writes
// the lines whose category flags it has enabled to the library's log hook (log_hook.h); whoever
// wants the lines elsewhere overrides its operations.
//
// Every thread carries a record in a data slot of its own (thread.h) naming the client its
// library-level log lines go to, a mask handed to that client with each line, a context text and
// the client's name. The writers of log_print.h send through it and do nothing while the record
// names no client. Work-pool workers reset the record after each job so that one job's logging
// context never reaches the next.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/base/thread/thread.h"

namespace sorvan {

// Category flags of a log line; a line may carry several.
enum LogFlag : std::uint32_t {
    kLogFlag1 = 1,
    kLogFlag2 = 2,
    kLogFlag4 = 4,
    kLogFlag8 = 8,
    kLogFlagTrace = 16,  // protocol trace
};
inline constexpr std::uint32_t kLogAllFlags = kLogFlag1 | kLogFlag2 | kLogFlag4 | kLogFlag8 | kLogFlagTrace;

// Protocol-trace prefixes: text received from a peer, and text sent to it.
inline constexpr char kTraceReceivedPrefix[] = "<< ";
inline constexpr char kTraceSentPrefix[] = ">> ";

// The base client's line buffer; a longer line is cut to kLogLineSize - 1 characters.
inline constexpr std::size_t kLogLineSize = 1024;

// The log-hook level of a line with these flags: none gives kLogDebug (0); 1 or 2 kLogError;
// otherwise 4 kLogWarning; otherwise kLogInfo.
int HookLevelOfLogFlags(std::uint32_t flags);

class LogClient {
public:
    explicit LogClient(std::uint32_t enabledFlags = kLogAllFlags) : enabledFlags_(enabledFlags) {}
    LogClient(const LogClient&) = delete;
    LogClient& operator=(const LogClient&) = delete;
    virtual ~LogClient() = default;

    // A whole log record. The base client writes it as PrintV does, without a prefix.
    virtual void RecordV(std::uint32_t flags, std::uint32_t mask, const char* format, va_list arguments);

    // A protocol-trace marker: `length` raw bytes, not a format. When the flags are enabled, the
    // base client writes the prefix (null: none) and as many of the bytes as fit one line.
    virtual void Dump(std::uint32_t flags, std::uint32_t mask, const char* prefix, const char* bytes,
                      std::size_t length);

    // A formatted message. When the flags are enabled, the base client formats the prefix (null:
    // none) and then the text into one line and passes it to the log hook at the flags' level.
    // `mask` is the sender's (the thread record's) and is not consulted by the base client.
    virtual void PrintV(std::uint32_t flags, std::uint32_t mask, const char* prefix, const char* format,
                        va_list arguments);

    void Print(std::uint32_t flags, std::uint32_t mask, const char* prefix, const char* format, ...)
        __attribute__((format(printf, 5, 6)));

    // The client's own mask: lines whose flags do not meet it are not written.
    std::uint32_t EnabledFlags() const { return enabledFlags_.load(std::memory_order_relaxed); }
    void SetEnabledFlags(std::uint32_t flags) { enabledFlags_.store(flags, std::memory_order_relaxed); }
    bool IsEnabled(std::uint32_t flags) const { return (flags & EnabledFlags()) != 0; }

private:
    std::atomic<std::uint32_t> enabledFlags_;
};

inline constexpr char kAnonymousLogClientName[] = "<ANONYMOUS>";

// A thread's log client, the mask handed to it, a context text (not owned: it must outlive its
// use on the thread, which a worker's reset after each job ends) and the client's name.
struct LogClientRecord {
    LogClient* client = nullptr;
    std::uint32_t mask = 0;
    const char* context = "";
    std::string name = kAnonymousLogClientName;
};

// Creates each thread's record with the thread and frees it with the thread. Registered during
// static initialisation, before the thread system starts.
class ThSpecificLogClientDataManager final : public Thread::SpecificDataManager {
public:
    void* CreateData(Thread* thread) override;
    void FreeData(Thread* thread, void* data) override;
};

// The data slot of the records, -1 when the manager could not be registered.
int LogClientSlot();

// A thread's record; a null thread means the main thread, as for Thread::GetSpecific. Null
// before the thread system starts. Only the thread itself (or its owner before starting it)
// may change it.
LogClientRecord* ThreadLogClientRecord(Thread* thread);
// The calling thread's record, or null.
LogClientRecord* CurrentLogClientRecord();

// Change a thread's record; nothing happens when it has none. A null context stores the empty
// text and a null name "<ANONYMOUS>", so readers never meet null.
void SetThreadLogClient(Thread* thread, LogClient* client);
void SetThreadLogMask(Thread* thread, std::uint32_t mask);
void SetThreadLogContext(Thread* thread, const char* context);
void SetThreadLogName(Thread* thread, const char* name);

// Clears the client, mask and context of a thread's record and keeps its name: workers call it
// on themselves after each job.
void ResetThreadLogClient(Thread* thread);

}  // namespace sorvan
