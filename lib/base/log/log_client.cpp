#include "lib/base/log/log_client.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "lib/base/core/log_hook.h"

namespace sorvan {

namespace {

// Never destroyed: threads adopted late, or a shutdown run from another static destructor, may
// still free their records through it while the process exits.
ThSpecificLogClientDataManager& Manager() {
    static auto* const manager = new ThSpecificLogClientDataManager;
    return *manager;
}

// The thread system's manager table is zero-initialised storage, so registering from a static
// initialiser cannot run before it exists.
const int g_logClientSlot = Thread::RegisterDataManager(&Manager());

// Copies the prefix (null: none) to the start of `line`, cut to fit a line, and returns its
// length; the line is terminated after it.
std::size_t StartLine(char (&line)[kLogLineSize], const char* prefix) {
    const std::size_t length = prefix != nullptr ? strnlen(prefix, kLogLineSize - 1) : 0;
    std::memcpy(line, prefix != nullptr ? prefix : "", length);
    line[length] = '\0';
    return length;
}

// The finished line is data, never a format: a '%' in a peer's text must not be interpreted.
void WriteLine(std::uint32_t flags, const char* line) {
    LogHookPrint(HookLevelOfLogFlags(flags), "%s", line);
}

}  // namespace

int HookLevelOfLogFlags(std::uint32_t flags) {
    if (flags == 0) {
        return kLogDebug;
    }
    if ((flags & (kLogFlag1 | kLogFlag2)) != 0) {
        return kLogError;
    }
    if ((flags & kLogFlag4) != 0) {
        return kLogWarning;
    }
    return kLogInfo;
}

void LogClient::RecordV(std::uint32_t flags, std::uint32_t mask, const char* format, va_list arguments) {
    PrintV(flags, mask, nullptr, format, arguments);
}

void LogClient::Dump(std::uint32_t flags, std::uint32_t mask, const char* prefix, const char* bytes,
                     std::size_t length) {
    if (!IsEnabled(flags)) {
        return;
    }
    char line[kLogLineSize];
    const std::size_t used = StartLine(line, prefix);
    const std::size_t count = bytes != nullptr ? std::min(length, kLogLineSize - 1 - used) : 0;
    std::memcpy(line + used, bytes != nullptr ? bytes : "", count);
    line[used + count] = '\0';
    WriteLine(flags, line);
}

void LogClient::PrintV(std::uint32_t flags, std::uint32_t mask, const char* prefix, const char* format,
                       va_list arguments) {
    if (!IsEnabled(flags)) {
        return;
    }
    char line[kLogLineSize];
    const std::size_t used = StartLine(line, prefix);
    if (format != nullptr && std::vsnprintf(line + used, kLogLineSize - used, format, arguments) < 0) {
        line[used] = '\0';
    }
    WriteLine(flags, line);
}

void LogClient::Print(std::uint32_t flags, std::uint32_t mask, const char* prefix, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    PrintV(flags, mask, prefix, format, arguments);
    va_end(arguments);
}

void* ThSpecificLogClientDataManager::CreateData(Thread* /*thread*/) {
    return new (std::nothrow) LogClientRecord;
}

void ThSpecificLogClientDataManager::FreeData(Thread* /*thread*/, void* data) {
    delete static_cast<LogClientRecord*>(data);
}

int LogClientSlot() {
    return g_logClientSlot;
}

LogClientRecord* ThreadLogClientRecord(Thread* thread) {
    if (g_logClientSlot < 0) {
        return nullptr;
    }
    return static_cast<LogClientRecord*>(Thread::GetSpecific(thread, g_logClientSlot));
}

LogClientRecord* CurrentLogClientRecord() {
    return ThreadLogClientRecord(Thread::Self());
}

void SetThreadLogClient(Thread* thread, LogClient* client) {
    if (LogClientRecord* record = ThreadLogClientRecord(thread)) {
        record->client = client;
    }
}

void SetThreadLogMask(Thread* thread, std::uint32_t mask) {
    if (LogClientRecord* record = ThreadLogClientRecord(thread)) {
        record->mask = mask;
    }
}

void SetThreadLogContext(Thread* thread, const char* context) {
    if (LogClientRecord* record = ThreadLogClientRecord(thread)) {
        record->context = context != nullptr ? context : "";
    }
}

void SetThreadLogName(Thread* thread, const char* name) {
    if (LogClientRecord* record = ThreadLogClientRecord(thread)) {
        record->name = name != nullptr ? name : kAnonymousLogClientName;
    }
}

void ResetThreadLogClient(Thread* thread) {
    if (LogClientRecord* record = ThreadLogClientRecord(thread)) {
        record->client = nullptr;
        record->mask = 0;
        record->context = "";
    }
}

}  // namespace sorvan
