/*
 * Turns variadic logging calls into single operations on a log client, choosing the category flag
 * and trace prefix on the way. The forms that take a client forward to it directly with the
 * caller's mask. The thread forms first look up the calling thread's record, take client and mask
 * from it, and return without output when it names no client. Filtering and formatting are left to
 * the client, so an override sees the format and arguments untouched.
 */
#include "lib/base/log/log_print.h"

#include <cstdarg>

namespace sorvan {

namespace {

// The calling thread's record when it names a client.
LogClientRecord* ActiveRecord() {
    // Two states end up as null here: no record yet, and a record whose client is null, as after a
    // reset. Callers therefore need one test before they use record->client.
    LogClientRecord* record = CurrentLogClientRecord();
    return record != nullptr && record->client != nullptr ? record : nullptr;
}

}  // namespace

// The variadic forms differ only in what they pass on; each expands to one va_list forward.
#define SORVAN_FORWARD_V(last, call) \
    do {                             \
        va_list arguments;           \
        va_start(arguments, last);   \
        call;                        \
        va_end(arguments);           \
    } while (false)

void LogCategory(LogClient& client, std::uint32_t mask, std::uint32_t category, const char* format, ...) {
    // The macro declares the va_list under the name `arguments`, and the call passed in refers to
    // it by that name, so the two must be renamed together. Its first argument must be the
    // function's last named parameter, as va_start requires.
    SORVAN_FORWARD_V(format, client.PrintV(category, mask, nullptr, format, arguments));
}

void LogReceived(LogClient& client, std::uint32_t mask, const char* format, ...) {
    SORVAN_FORWARD_V(format, client.PrintV(kLogFlagTrace, mask, kTraceReceivedPrefix, format, arguments));
}

void LogSent(LogClient& client, std::uint32_t mask, const char* format, ...) {
    SORVAN_FORWARD_V(format, client.PrintV(kLogFlagTrace, mask, kTraceSentPrefix, format, arguments));
}

void DumpReceived(LogClient& client, std::uint32_t mask, const char* bytes, std::size_t length) {
    client.Dump(kLogFlagTrace, mask, kTraceReceivedPrefix, bytes, length);
}

void DumpSent(LogClient& client, std::uint32_t mask, const char* bytes, std::size_t length) {
    client.Dump(kLogFlagTrace, mask, kTraceSentPrefix, bytes, length);
}

void LogRecord(LogClient& client, std::uint32_t mask, const char* format, ...) {
    SORVAN_FORWARD_V(format, client.RecordV(kLogFlag2, mask, format, arguments));
}

void ThreadLogCategory(std::uint32_t category, const char* format, ...) {
    // Without a client the format is not processed, but the caller has already evaluated the
    // arguments, so costly ones are paid for either way.
    if (LogClientRecord* record = ActiveRecord()) {
        SORVAN_FORWARD_V(format, record->client->PrintV(category, record->mask, nullptr, format, arguments));
    }
}

void ThreadLogReceived(const char* format, ...) {
    if (LogClientRecord* record = ActiveRecord()) {
        SORVAN_FORWARD_V(format, record->client->PrintV(kLogFlagTrace, record->mask, kTraceReceivedPrefix,
                                                        format, arguments));
    }
}

void ThreadLogSent(const char* format, ...) {
    if (LogClientRecord* record = ActiveRecord()) {
        SORVAN_FORWARD_V(
            format, record->client->PrintV(kLogFlagTrace, record->mask, kTraceSentPrefix, format, arguments));
    }
}

void ThreadDumpReceived(const char* bytes, std::size_t length) {
    if (LogClientRecord* record = ActiveRecord()) {
        // The record is passed on as client and mask, so the flag and prefix for received bytes
        // are set in one place for both families.
        DumpReceived(*record->client, record->mask, bytes, length);
    }
}

void ThreadDumpSent(const char* bytes, std::size_t length) {
    if (LogClientRecord* record = ActiveRecord()) {
        DumpSent(*record->client, record->mask, bytes, length);
    }
}

void ThreadLogRecord(const char* format, ...) {
    if (LogClientRecord* record = ActiveRecord()) {
        SORVAN_FORWARD_V(format, record->client->RecordV(kLogFlag2, record->mask, format, arguments));
    }
}

#undef SORVAN_FORWARD_V

}  // namespace sorvan
