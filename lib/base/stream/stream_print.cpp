/*
 * Turns a printf-style format and its arguments into text with an optional line ending and hands
 * both to a Stream in a single WriteFully. The variadic and va_list entry points choose only the
 * ending and whether to trace; they all meet in PrintV, which formats, traces, appends the ending
 * and writes, in that order. The only state shared between calls is the trace hook pointer, which
 * is read without a lock on each traced call.
 */
#include "lib/base/stream/stream_print.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>

#include "lib/base/log/log_print.h"
#include "lib/base/text/format.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

// Text and terminator that the stack buffer takes; behind them is room for the longest ending.
constexpr std::size_t kStackText = 4097;
constexpr std::size_t kEndingRoom = 2;

// How a printed text ends.
struct Ending {
    // PrintV copies both bytes whatever the length, so a one-byte ending keeps a zero in the
    // second.
    char bytes[2];
    std::int32_t length;  // 0 for none
};

// Length 0 appends nothing, unlike EndingOf(0), whose two zero bytes are written and counted.
constexpr Ending kNoEnding{{0, 0}, 0};
constexpr Ending kCrLf{{'\r', '\n'}, 2};

Ending EndingOf(std::uint32_t flags) {
    if ((flags & kLineEndCrLf) != 0) {
        return kCrLf;
    }
    if ((flags & kLineEndLfCr) != 0) {
        return {{'\n', '\r'}, 2};
    }
    if ((flags & kLineEndLf) != 0) {
        return {{'\n', 0}, 1};
    }
    if ((flags & kLineEndCr) != 0) {
        return {{'\r', 0}, 1};
    }
    return {{0, 0}, 2};
}

void TraceSent(std::int32_t length, const char* text) {
    ThreadDumpSent(text, static_cast<std::size_t>(length));
}

// Formats, traces when asked, appends the ending and writes the whole in one WriteFully.
std::int32_t PrintV(Stream& stream, const Ending& ending, bool traced, const char* format,
                    va_list arguments) {
    // At the limit, 4096 characters, two ending bytes and the closing zero fill exactly 4099
    // bytes.
    char stackBuffer[kStackText + kEndingRoom];
    char* text = stackBuffer;
    std::unique_ptr<char[]> heapBuffer;

    va_list first;
    // Formatting uses up a va_list, so each pass gets its own copy and the second can start again
    // at the first argument.
    va_copy(first, arguments);
    // A malformed conversion is a failed count and counts as an empty text.
    const std::int64_t length = std::max(FormatTextV(stackBuffer, kStackText, format, first), 0);
    va_end(first);
    std::int64_t kept = length;
    // The count is that of the whole text even when the buffer cut it: 4096 still fits with its
    // zero, 4097 goes to the heap.
    if (static_cast<std::size_t>(length) >= kStackText) {
        // The whole must fit the one int32 write with its ending.
        if (length > std::numeric_limits<std::int32_t>::max() - static_cast<std::int64_t>(kEndingRoom + 1)) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return -1;
        }
        // 5000 characters need 5003 bytes: the text, two for the ending and one for the closing
        // zero.
        const std::size_t size = static_cast<std::size_t>(length) + kEndingRoom + 1;
        heapBuffer = std::make_unique_for_overwrite<char[]>(size);
        text = heapBuffer.get();
        va_list second;
        va_copy(second, arguments);
        // The buffer offered includes the ending's room, so the count is capped at the first
        // pass's length to keep that room free. A failed second pass counts as an empty text.
        kept = std::min<std::int64_t>(length, std::max(FormatTextV(text, size, format, second), 0));
        va_end(second);
    }
    text[kept] = '\0';
    // The hook runs before the ending is added, so it sees the bare text, and before the write, so
    // a text the stream then refuses has still been traced.
    if (traced && StreamPrintTraceHook != nullptr) {
        StreamPrintTraceHook(static_cast<std::int32_t>(kept), text);
    }
    if (ending.length > 0) {
        text[kept] = ending.bytes[0];
        text[kept + 1] = ending.bytes[1];
        kept += ending.length;
        text[kept] = '\0';
    }
    const auto total = static_cast<std::int32_t>(kept);
    // WriteFully returns the bytes moved, so a partial write and a failure on the first call (0)
    // both differ from the total. An empty text without ending compares 0 with 0 and succeeds.
    return stream.WriteFully(text, total) == total ? total : -1;
}

}  // namespace

// A null hook turns tracing off, since PrintV tests the pointer before calling it.
StreamTraceHook StreamPrintTraceHook = &TraceSent;

// The variadic forms differ only in what they pass on; each expands to one va_list forward.
#define SORVAN_PRINT_FORWARD(last, ending, traced)                                 \
    va_list arguments;                                                             \
    va_start(arguments, last);                                                     \
    const std::int32_t result = PrintV(stream, ending, traced, format, arguments); \
    va_end(arguments);                                                             \
    return result

// The macro contains the return statement; its first argument must be the last named parameter, as
// va_start requires.
std::int32_t format_internal::StreamPrintLine(Stream& stream, const char* format, ...) {
    SORVAN_PRINT_FORWARD(format, kCrLf, false);
}

std::int32_t StreamVPrintLine(Stream& stream, const char* format, va_list arguments) {
    return PrintV(stream, kCrLf, false, format, arguments);
}

std::int32_t format_internal::StreamPrintf(Stream& stream, const char* format, ...) {
    SORVAN_PRINT_FORWARD(format, kNoEnding, false);
}

std::int32_t StreamVPrintf(Stream& stream, const char* format, va_list arguments) {
    return PrintV(stream, kNoEnding, false, format, arguments);
}

std::int32_t format_internal::StreamPrintLineEnd(Stream& stream, std::uint32_t flags, const char* format,
                                                 ...) {
    SORVAN_PRINT_FORWARD(format, EndingOf(flags), false);
}

std::int32_t StreamVPrintLineEnd(Stream& stream, std::uint32_t flags, const char* format, va_list arguments) {
    return PrintV(stream, EndingOf(flags), false, format, arguments);
}

std::int32_t format_internal::StreamPrintLineTraced(Stream& stream, const char* format, ...) {
    SORVAN_PRINT_FORWARD(format, kCrLf, true);
}

std::int32_t format_internal::StreamPrintLineEndTraced(Stream& stream, std::uint32_t flags,
                                                       const char* format, ...) {
    SORVAN_PRINT_FORWARD(format, EndingOf(flags), true);
}

#undef SORVAN_PRINT_FORWARD

}  // namespace sorvan
