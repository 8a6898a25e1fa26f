// Printing forms that feed a log client with the right category flags and trace prefixes.
//
// The first family writes to a given client; the Thread... family writes through the calling
// thread's own client (log_client.h) with the mask of its record, and does nothing while the
// thread has none. Formats are the caller's; text that came from a peer goes in as an argument
// (or through the Dump forms), never as a format.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/base/log/log_client.h"

namespace sorvan {

// A formatted message of `category` (one of kLogFlag1, 2, 4, 8), without prefix.
void LogCategory(LogClient& client, std::uint32_t mask, std::uint32_t category, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Protocol trace of text received from a peer ("<< ") and sent to it (">> ").
void LogReceived(LogClient& client, std::uint32_t mask, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void LogSent(LogClient& client, std::uint32_t mask, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The same as trace markers of `length` raw bytes.
void DumpReceived(LogClient& client, std::uint32_t mask, const char* bytes, std::size_t length);
void DumpSent(LogClient& client, std::uint32_t mask, const char* bytes, std::size_t length);
// A whole record, category kLogFlag2.
void LogRecord(LogClient& client, std::uint32_t mask, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The same through the calling thread's client.
void ThreadLogCategory(std::uint32_t category, const char* format, ...) __attribute__((format(printf, 2, 3)));
void ThreadLogReceived(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ThreadLogSent(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ThreadDumpReceived(const char* bytes, std::size_t length);
void ThreadDumpSent(const char* bytes, std::size_t length);
void ThreadLogRecord(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "yes" or "no", for a flag in a log line.
inline const char* YesNo(bool value) {
    return value ? "yes" : "no";
}

}  // namespace sorvan
