// printf-style formatting in the dialect the program's format strings are written in: that of
// the platform's C runtime, where `long` is 32 bits, "%I64u" is a 64-bit number, "%Iu" a
// pointer-sized one, "%S" and "%ls" are UTF-16 text (char16_t here; "%hs" and "%hS" are 8-bit
// text) and "%p" prints 16
// upper-case hex digits. Every conversion is taken from the argument list at the width that
// dialect gives it, so texts come out the same here as there.
//
// "%n" is never honoured (its argument is skipped): no format writes through an argument.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

#include "lib/base/text/format_string.h"

namespace sorvan {

namespace format_internal {
// The unchecked forms the checked ones below forward to.
int FormatText(char* buffer, std::size_t size, const char* format, ...);
std::string FormatToString(const char* format, ...);
}  // namespace format_internal

// Writes at most size - 1 characters and a terminating zero (nothing when size is 0) and returns
// the length of the whole text, as vsnprintf does. -1 for a malformed conversion (the buffer then
// holds the text up to it) or a null format (an empty text).
int FormatTextV(char* buffer, std::size_t size, const char* format, va_list arguments);
template <class... Args>
int FormatText(char* buffer, std::size_t size, DialectFormat<Args...> format, Args... arguments) {
    return format_internal::FormatText(buffer, size, format.Text(), format_check::Pass(arguments)...);
}

// The whole text as a string (empty for a malformed conversion).
template <class... Args>
std::string FormatToString(DialectFormat<Args...> format, Args... arguments) {
    return format_internal::FormatToString(format.Text(), format_check::Pass(arguments)...);
}
std::string FormatToStringV(const char* format, va_list arguments);

}  // namespace sorvan
