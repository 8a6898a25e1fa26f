// Formatted printing onto any stream: dumps, status texts and the text writers produce their
// output through these.
//
// Formats are in the program's printf dialect (text/format.h: "%I64d", "%I64u", ...). The text is
// formatted into a stack buffer and goes to the stream in one WriteFully; only a text longer than
// 4096 characters is formatted a second time into a heap buffer. The result is the number of bytes
// written (text plus line ending), or -1 when the stream took fewer: the cause is then in the
// stream's WriteState and the last error.
//
// The compiler's printf checking is not asked for: it reads the dialect's "%I64d" as the C
// library's 'I' flag and would warn about every 64-bit argument.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "lib/base/stream/line_end.h"
#include "lib/base/stream/stream.h"

namespace sorvan {

// The text followed by CR LF.
std::int32_t StreamPrintLine(Stream& stream, const char* format, ...);
std::int32_t StreamVPrintLine(Stream& stream, const char* format, va_list arguments);

// The text alone.
std::int32_t StreamPrintf(Stream& stream, const char* format, ...);
std::int32_t StreamVPrintf(Stream& stream, const char* format, va_list arguments);

// The text followed by the ending of the first LineEndFlag set, in the order CR LF, LF CR, LF, CR;
// with none of them, two zero bytes. Other bits are ignored.
std::int32_t StreamPrintLineEnd(Stream& stream, std::uint32_t flags, const char* format, ...);
std::int32_t StreamVPrintLineEnd(Stream& stream, std::uint32_t flags, const char* format, va_list arguments);

// As StreamPrintLine and StreamPrintLineEnd, but the formatted text (zero-terminated, without the
// line ending) and its length first go to StreamPrintTraceHook.
std::int32_t StreamPrintLineTraced(Stream& stream, const char* format, ...);
std::int32_t StreamPrintLineEndTraced(Stream& stream, std::uint32_t flags, const char* format, ...);

using StreamTraceHook = void (*)(std::int32_t length, const char* text);

// Process-wide; it writes the text as sent-data trace (">> ") through the calling thread's log
// client. Nothing in the library changes it.
extern StreamTraceHook StreamPrintTraceHook;

}  // namespace sorvan
