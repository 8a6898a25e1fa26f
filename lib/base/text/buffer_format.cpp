/*
 * Turns the result of FormatTextV into the contracts of the buffer functions, with the reason for
 * a failure left in the last error. BoundedFormat does the formatting for all of them;
 * FormatToBufferV then reports a failure as 0, while the other two pass the length through
 * WholeOrFail, which rejects a cut text. The decimal writers do not use the formatter at all.
 */
#include "lib/base/text/buffer_format.h"

#include "lib/base/text/format.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

// Formats into the buffer; the whole text's length, or -1 with ERROR_BAD_ARGUMENTS when it
// cannot be computed.
int BoundedFormat(char* buffer, std::size_t size, const char* format, va_list arguments) {
    // With size 0 the formatter writes nothing but still counts, so a null buffer measures
    // whatever size came with it.
    if (buffer == nullptr) {
        size = 0;
    }
    if (format == nullptr) {
        if (size > 0) {
            buffer[0] = '\0';
        }
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    const int length = FormatTextV(buffer, size, format, arguments);
    if (length < 0) {
        SetLastError(ERROR_BAD_ARGUMENTS);
    }
    return length;
}

// The count of a text that had to fit whole: -1 when it was cut.
int WholeOrFail(int length, std::size_t size) {
    // BoundedFormat has already set the last error here.
    if (length < 0) {
        return -1;
    }
    // The terminator needs a byte too: a length of 9 fits in size 10 but not in size 9.
    if (static_cast<std::size_t>(length) >= size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return -1;
    }
    return length;
}

}  // namespace

int FormatToBufferV(char* buffer, std::size_t size, const char* format, va_list arguments) {
    const int length = BoundedFormat(buffer, size, format, arguments);
    // A result of 0 can also be an empty text; only the last error tells the two apart.
    return length < 0 ? 0 : length;
}

int format_internal::FormatToBuffer(char* buffer, std::size_t size, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int length = FormatToBufferV(buffer, size, format, arguments);
    va_end(arguments);
    return length;
}

int format_internal::SprintfToBuffer(char* buffer, std::size_t size, const char* format, ...) {
    // BoundedFormat would take a null buffer as a request to measure, and "abc" with size 10 would
    // then return 3 as if it had been written.
    if (buffer == nullptr) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    va_list arguments;
    va_start(arguments, format);
    const int length = BoundedFormat(buffer, size, format, arguments);
    va_end(arguments);
    return WholeOrFail(length, size);
}

int format_internal::FormatName64(char (&buffer)[64], const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int length = BoundedFormat(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    return WholeOrFail(length, sizeof buffer);
}

void AppendDecimal(std::string& text, std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so the text fits with its terminator and count
    // cannot be -1.
    char digits[24];
    const int count = UIntToText(digits, sizeof digits, value);
    text.append(digits, static_cast<std::size_t>(count));
}

int UIntToText(char* buffer, std::size_t size, std::uint64_t value) {
    if (buffer == nullptr || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return -1;
    }
    char reversed[24];
    int count = 0;
    // The body runs once even for 0, which gives the single digit "0".
    do {
        reversed[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    const std::size_t room = size - 1;
    const std::size_t kept = static_cast<std::size_t>(count) < room ? static_cast<std::size_t>(count) : room;
    for (std::size_t i = 0; i < kept; ++i) {
        // The digits were produced last first. For 12345 in size 5, room is 4 and reversed[4] down
        // to reversed[1] give "1234"; the result is then -1.
        buffer[i] = reversed[count - 1 - static_cast<int>(i)];
    }
    buffer[kept] = '\0';
    if (kept < static_cast<std::size_t>(count)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return -1;
    }
    return count;
}

}  // namespace sorvan
