// Helpers the value classes share: whole writes, UTF-8-safe cuts, the protection of text inside
// iCalendar lines, and allocation that reports exhaustion as a null result.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "platform/win32/error.h"

namespace sorvan {
class Stream;
}

namespace sorvan::Calendar {

// The most text bytes a value writes.
inline constexpr std::size_t kMaxWrittenText = 16384;

// Writes all of `bytes`: 0, or -1 when the stream took fewer (or the stream is null).
int WriteBytes(Stream* stream, std::string_view bytes);

// The length of the longest prefix of `text` of at most `limit` bytes that does not end inside a
// UTF-8 sequence. Bytes that are not UTF-8 are cut where the limit falls (at most three
// continuation bytes are given back).
std::size_t CutAtCodePoint(std::string_view text, std::size_t limit);

// Appends `text` so that it cannot break the line or the parameter it is written into.
// Line breaks (CR LF, CR or LF) become backslash-n in a property value and "^n" in a parameter
// value; in a parameter value or between double quotes a double quote becomes "^'" and a caret
// that a reader of RFC 6868 escapes would misread becomes "^^". Everything else is copied.
void AppendProtectedText(std::string* out, std::string_view text, bool parameterValue, bool quoted);

// `new T(arguments...)`, or null with ERROR_NOT_ENOUGH_MEMORY when memory is exhausted.
template <class T, class... Arguments>
T* NewOrNull(Arguments&&... arguments) {
    try {
        return new T(std::forward<Arguments>(arguments)...);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

// Runs an operation that allocates, turning exhaustion into a null result (with
// ERROR_NOT_ENOUGH_MEMORY).
template <class Operation>
auto OrNull(Operation operation) -> decltype(operation()) {
    try {
        return operation();
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

}  // namespace sorvan::Calendar
