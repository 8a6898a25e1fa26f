// Formatted printing onto any stream: dumps, status texts and the text writers produce their
// output through these.
//
// Formats are in the program's printf dialect (text/format.h: "%I64d", "%I64u", ...). The text is
// formatted into a stack buffer and goes to the stream in one WriteFully; only a text longer than
// 4096 characters is formatted a second time into a heap buffer. The result is the number of bytes
// written (text plus line ending), or -1 when the stream took fewer: the cause is then in the
// stream's WriteState and the last error.
//
// The compiler's printf checking cannot be asked for (it reads the dialect's "%I64d" as the C
// library's 'I' flag); the formats are checked against the dialect instead (text/format_string.h).
#pragma once

#include <cstdarg>
#include <cstdint>

#include "lib/base/stream/line_end.h"
#include "lib/base/stream/stream.h"
#include "lib/base/text/format_string.h"

namespace sorvan {

namespace format_internal {
// The unchecked forms the checked ones below forward to.
std::int32_t StreamPrintLine(Stream& stream, const char* format, ...);
std::int32_t StreamPrintf(Stream& stream, const char* format, ...);
std::int32_t StreamPrintLineEnd(Stream& stream, std::uint32_t flags, const char* format, ...);
std::int32_t StreamPrintLineTraced(Stream& stream, const char* format, ...);
std::int32_t StreamPrintLineEndTraced(Stream& stream, std::uint32_t flags, const char* format, ...);
}  // namespace format_internal

// The text followed by CR LF.
template <class... Args>
std::int32_t StreamPrintLine(Stream& stream, DialectFormat<Args...> format, Args... arguments) {
    return format_internal::StreamPrintLine(stream, format.Text(), format_check::Pass(arguments)...);
}
std::int32_t StreamVPrintLine(Stream& stream, const char* format, va_list arguments);

// The text alone.
template <class... Args>
std::int32_t StreamPrintf(Stream& stream, DialectFormat<Args...> format, Args... arguments) {
    return format_internal::StreamPrintf(stream, format.Text(), format_check::Pass(arguments)...);
}
std::int32_t StreamVPrintf(Stream& stream, const char* format, va_list arguments);

// The text followed by the ending of the first LineEndFlag set, in the order CR LF, LF CR, LF, CR;
// with none of them, two zero bytes. Other bits are ignored.
template <class... Args>
std::int32_t StreamPrintLineEnd(Stream& stream, std::uint32_t flags, DialectFormat<Args...> format,
                                Args... arguments) {
    return format_internal::StreamPrintLineEnd(stream, flags, format.Text(),
                                               format_check::Pass(arguments)...);
}
std::int32_t StreamVPrintLineEnd(Stream& stream, std::uint32_t flags, const char* format, va_list arguments);

// As StreamPrintLine and StreamPrintLineEnd, but the formatted text (zero-terminated, without the
// line ending) and its length first go to StreamPrintTraceHook.
template <class... Args>
std::int32_t StreamPrintLineTraced(Stream& stream, DialectFormat<Args...> format, Args... arguments) {
    return format_internal::StreamPrintLineTraced(stream, format.Text(), format_check::Pass(arguments)...);
}
template <class... Args>
std::int32_t StreamPrintLineEndTraced(Stream& stream, std::uint32_t flags, DialectFormat<Args...> format,
                                      Args... arguments) {
    return format_internal::StreamPrintLineEndTraced(stream, flags, format.Text(),
                                                     format_check::Pass(arguments)...);
}

using StreamTraceHook = void (*)(std::int32_t length, const char* text);

// Process-wide; it writes the text as sent-data trace (">> ") through the calling thread's log
// client. Nothing in the library changes it.
extern StreamTraceHook StreamPrintTraceHook;

}  // namespace sorvan
