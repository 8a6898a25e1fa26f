// Formatting into caller buffers, in the platform's printf dialect (lib/base/text/format.h).
// Every function here stays inside the buffer it is given and always leaves a terminated text
// when the buffer has room for the terminator.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/base/text/format_string.h"

namespace sorvan {

namespace format_internal {
// The unchecked forms the checked ones below forward to.
int FormatToBuffer(char* buffer, std::size_t size, const char* format, ...);
int SprintfToBuffer(char* buffer, std::size_t size, const char* format, ...);
int FormatName64(char (&buffer)[64], const char* format, ...);
}  // namespace format_internal

// Formats with truncation: the text is cut to size - 1 characters and terminated. Returns the
// length of the whole text, which is the number of characters written unless the text was cut.
// 0 when the length cannot be computed (a malformed format or a null one: the buffer then holds
// what was formatted before the fault) with ERROR_BAD_ARGUMENTS. A null buffer or size 0 writes
// nothing and only measures.
template <class... Args>
int FormatToBuffer(char* buffer, std::size_t size, DialectFormat<Args...> format, Args... arguments) {
    return format_internal::FormatToBuffer(buffer, size, format.Text(), format_check::Pass(arguments)...);
}
int FormatToBufferV(char* buffer, std::size_t size, const char* format, va_list arguments);

// For buffers sized for their format: the number of characters written. A text that does not
// fit is cut and terminated and the result is -1 with ERROR_INSUFFICIENT_BUFFER, so that no
// caller takes a cut text for a whole one; -1 with ERROR_BAD_ARGUMENTS for a null buffer or a
// malformed or null format.
template <class... Args>
[[nodiscard]] int SprintfToBuffer(char* buffer, std::size_t size, DialectFormat<Args...> format,
                                  Args... arguments) {
    return format_internal::SprintfToBuffer(buffer, size, format.Text(), format_check::Pass(arguments)...);
}

// Formats a 64-byte name (threads name themselves with it). The number of characters written;
// a longer text is cut to 63 characters and the result is -1 with ERROR_INSUFFICIENT_BUFFER.
// A malformed or null format gives -1 with ERROR_BAD_ARGUMENTS.
template <class... Args>
[[nodiscard]] int FormatName64(char (&buffer)[64], DialectFormat<Args...> format, Args... arguments) {
    return format_internal::FormatName64(buffer, format.Text(), format_check::Pass(arguments)...);
}

// Appends the decimal digits of `value` ("0" for 0).
void AppendDecimal(std::string& text, std::uint64_t value);

// Writes the decimal digits of `value` ("0" for 0) and a terminator; returns the number of
// digits. When they do not fit in size - 1 characters, writes the leading ones that do, a
// terminator, and returns -1 with ERROR_INSUFFICIENT_BUFFER (size 0 or a null buffer: nothing).
[[nodiscard]] int UIntToText(char* buffer, std::size_t size, std::uint64_t value);

}  // namespace sorvan
