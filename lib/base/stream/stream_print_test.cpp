/*
 * Checks the printing functions by comparing both their return value and the bytes that reach a
 * stream. A StringStream collects ordinary output, while a ScriptedStream counts writes and can be
 * told to stop early. Tracing is covered twice: once with a recording hook swapped in for the
 * process-wide one, and once through the default hook with a recording log client on the thread.
 * Both of those change state outside the test, so each puts it back before its recorder goes away.
 */
#include "lib/base/stream/stream_print.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/log/log_client.h"
#include "lib/base/stream/string_stream.h"
#include "lib/base/testing/scripted_stream.h"
#include "platform/win32/error.h"

namespace sorvan {
namespace {

using namespace std::string_literals;
using testing::ScriptedStream;

// Builds the va_list that StreamVPrintLine needs, so the table below can call the va_list form
// like a variadic one. The result is kept in a local because va_end must run before the return.
std::int32_t VPrintLineOf(Stream& stream, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::int32_t result = StreamVPrintLine(stream, format, arguments);
    va_end(arguments);
    return result;
}

std::int32_t VPrintfOf(Stream& stream, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::int32_t result = StreamVPrintf(stream, format, arguments);
    va_end(arguments);
    return result;
}

std::int32_t VPrintLineEndOf(Stream& stream, std::uint32_t flags, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::int32_t result = StreamVPrintLineEnd(stream, flags, format, arguments);
    va_end(arguments);
    return result;
}

TEST(StreamPrintTest, FormatsInThePlatformDialectAndEndsLinesAsAsked) {
    struct Case {
        const char* name;
        std::int32_t (*print)(Stream&);
        // A std::string rather than a C string, because some endings contain zero bytes that must
        // count in the size and the comparison.
        std::string written;
    };
    // The flag rows use raw bits: 0x01 gives CR, 0x02 LF, 0x04 CR LF and 0x08 LF CR. Combined
    // values check precedence: 0x06 holds the LF and CR LF bits and must end in CR LF, 0x09 holds
    // CR and LF CR and must end in LF CR. 0x10 matches none of the four, so it behaves like 0 and
    // yields two zero bytes.
    const Case cases[] = {
        {"PrintLine", [](Stream& s) { return StreamPrintLine(s, "%s=%d", "n", 42); }, "n=42\r\n"},
        {"PrintLine empty format", [](Stream& s) { return StreamPrintLine(s, ""); }, "\r\n"},
        {"Printf", [](Stream& s) { return StreamPrintf(s, "<%05.1f>", 3.14159); }, "<003.1>"},
        {"Printf 64-bit", [](Stream& s) { return StreamPrintf(s, "%I64u %I64d", UINT64_MAX, INT64_MIN); },
         "18446744073709551615 -9223372036854775808"},
        {"Printf empty", [](Stream& s) { return StreamPrintf(s, "%s", ""); }, ""},
        {"VPrintLine", [](Stream& s) { return VPrintLineOf(s, "%I64d", std::int64_t{-7}); }, "-7\r\n"},
        {"VPrintf", [](Stream& s) { return VPrintfOf(s, "%c%c", 'o', 'k'); }, "ok"},
        {"LineEnd CR LF wins", [](Stream& s) { return StreamPrintLineEnd(s, 0x06, "x"); }, "x\r\n"},
        {"LineEnd CR LF before LF CR", [](Stream& s) { return StreamPrintLineEnd(s, 0x0C, "x"); }, "x\r\n"},
        {"LineEnd LF CR", [](Stream& s) { return StreamPrintLineEnd(s, 0x09, "x"); }, "x\n\r"},
        {"LineEnd LF", [](Stream& s) { return StreamPrintLineEnd(s, 0x02, "x"); }, "x\n"},
        {"LineEnd LF before CR", [](Stream& s) { return StreamPrintLineEnd(s, 0x03, "x"); }, "x\n"},
        {"LineEnd CR", [](Stream& s) { return StreamPrintLineEnd(s, 0x01, "x"); }, "x\r"},
        {"LineEnd none of the bits", [](Stream& s) { return StreamPrintLineEnd(s, 0x10, "x"); }, "x\0\0"s},
        {"LineEnd no flags", [](Stream& s) { return StreamPrintLineEnd(s, 0, "x"); }, "x\0\0"s},
        {"VPrintLineEnd", [](Stream& s) { return VPrintLineEndOf(s, 0x02, "%d", 5); }, "5\n"},
    };
    for (const Case& c : cases) {
        StringStream stream;
        // The result counts the ending too: "n=42" with CR LF must return 6.
        EXPECT_EQ(c.print(stream), static_cast<std::int32_t>(c.written.size())) << c.name;
        EXPECT_EQ(std::string(stream.Text()), c.written) << c.name;
    }
}

TEST(StreamPrintTest, LongTextsAreWrittenWholeAcrossTheStackBufferLimit) {
    struct Case {
        std::size_t length;
        bool line;
    };
    // 4096 is the longest text the stack buffer takes and 4097 the first that needs the heap, so
    // both are tried with and without an ending. With CR LF, 4096 also uses up the room reserved
    // behind the text.
    const Case cases[] = {{4095, true},  {4096, true},  {4097, true},  {5000, true},
                          {4096, false}, {4097, false}, {70000, false}};
    for (const Case& c : cases) {
        std::string text(c.length, 'q');
        // Distinct first and last characters make a shifted or truncated text show up in the
        // comparison.
        text.front() = '<';
        text.back() = '>';
        // A sizeable part of the text comes from a conversion, so the second pass must repeat it.
        const std::string head = text.substr(0, c.length / 2);
        const std::string tail = text.substr(c.length / 2);
        ScriptedStream stream;
        const std::int32_t result = c.line ? StreamPrintLine(stream, "%s%s", head.c_str(), tail.c_str())
                                           : StreamPrintf(stream, "%s%s", head.c_str(), tail.c_str());
        const std::string expected = c.line ? text + "\r\n" : text;
        EXPECT_EQ(result, static_cast<std::int32_t>(expected.size())) << c.length;
        EXPECT_EQ(stream.output, expected) << c.length;
        // One WriteFully of the whole: a stream that takes everything sees one write.
        EXPECT_EQ(stream.writeCalls, 1) << c.length;
    }
}

// The line is "123456" plus CR LF, 8 bytes, so a budget of 3 stops it partway and a budget of 0
// stops it at the first write. WriteFully then moves 3 or 0 bytes, and either must come back as -1
// rather than as a short count.
TEST(StreamPrintTest, AShortWriteGivesMinusOneWithTheCauseInTheStream) {
    struct Case {
        std::int64_t budget;
        DWORD writeError;
        StreamState state;
    };
    const Case cases[] = {
        {3, 0, kStreamEnd},
        {3, ERROR_TIMEOUT, kStreamTimedOut},
        {0, ERROR_INVALID_HANDLE, kStreamError},
    };
    for (const Case& c : cases) {
        ScriptedStream stream;
        stream.writeBudget = c.budget;
        stream.writeError = c.writeError;
        // Cleared so that a code left over from an earlier case cannot satisfy the check below.
        SetLastError(0);
        EXPECT_EQ(StreamPrintLine(stream, "%d", 123456), -1);
        EXPECT_EQ(stream.WriteState(), c.state);
        // With no error scripted the stream merely takes nothing more, which is an end and not a
        // failure, so no last error is expected.
        if (c.writeError != 0) {
            EXPECT_EQ(GetLastError(), c.writeError);
        }
    }
}

// Owns a copy of the text, since the pointer given to the hook refers to a buffer that ends with
// the print call.
struct Traced {
    std::int32_t length;
    std::string text;
};
// The hook is a plain function pointer without a context argument, so the recorder finds its
// target through this global. It is set only while a TraceHookTest runs.
std::vector<Traced>* g_traced = nullptr;

// Reads the text up to its zero, independently of the length, so comparing both also checks the
// terminator.
void RecordTrace(std::int32_t length, const char* text) {
    g_traced->push_back({length, text});
}

// Swaps the process-wide trace hook for the length of a test.
class TraceHookTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = StreamPrintTraceHook;
        StreamPrintTraceHook = &RecordTrace;
        g_traced = &traced_;
    }
    // Runs even after a fatal assertion, so later tests get the previous hook back. The pointer is
    // cleared because traced_ ends with the fixture.
    void TearDown() override {
        StreamPrintTraceHook = saved_;
        g_traced = nullptr;
    }

    std::vector<Traced> traced_;

private:
    StreamTraceHook saved_ = nullptr;
};

TEST_F(TraceHookTest, TracedFormsHandTheTextWithoutItsEndingToTheHook) {
    StringStream stream;
    EXPECT_EQ(StreamPrintLineTraced(stream, "A%03d", 7), 6);
    EXPECT_EQ(StreamPrintLineEndTraced(stream, 0x02, "B"), 2);
    // Long enough for the heap buffer, so the hook must receive the complete second formatting and
    // not the cut stack text.
    const std::string longText(5000, 'z');
    EXPECT_EQ(StreamPrintLineTraced(stream, "%s", longText.c_str()), 5002);
    // Fatal on mismatch, because the lines below index the entries.
    ASSERT_EQ(traced_.size(), 3u);
    EXPECT_EQ(traced_[0].length, 4);
    EXPECT_EQ(traced_[0].text, "A007");
    EXPECT_EQ(traced_[1].length, 1);
    EXPECT_EQ(traced_[1].text, "B");
    EXPECT_EQ(traced_[2].length, 5000);
    EXPECT_EQ(traced_[2].text, longText);
    EXPECT_EQ(std::string(stream.Text()), "A007\r\nB\n" + longText + "\r\n");
    // The untraced forms leave the hook alone.
    StreamPrintLine(stream, "C");
    EXPECT_EQ(traced_.size(), 3u);
}

class DumpRecorder : public LogClient {
public:
    void Dump(std::uint32_t flags, std::uint32_t, const char* prefix, const char* bytes,
              std::size_t length) override {
        // The bytes are copied by length, without relying on a terminator, and a null prefix is
        // stored as an empty string.
        dumps.push_back({flags, prefix == nullptr ? "" : prefix, std::string(bytes, length)});
    }
    struct Entry {
        std::uint32_t flags;
        std::string prefix;
        std::string bytes;
    };
    std::vector<Entry> dumps;
};

TEST(StreamPrintTraceHookTest, TheDefaultHookTracesSentTextThroughTheThreadsLogClient) {
    DumpRecorder recorder;
    SetThreadLogClient(nullptr, &recorder);
    StringStream stream;
    StreamPrintLineTraced(stream, "LOGIN %s", "user");
    // The recorder is a local, so it is taken off the thread before it ends. The traced print that
    // follows must work without a client and add no entry, which leaves one dump.
    SetThreadLogClient(nullptr, nullptr);
    StreamPrintLineTraced(stream, "without a client");
    ASSERT_EQ(recorder.dumps.size(), 1u);
    EXPECT_EQ(recorder.dumps[0].flags, kLogFlagTrace);
    EXPECT_EQ(recorder.dumps[0].prefix, ">> ");
    EXPECT_EQ(recorder.dumps[0].bytes, "LOGIN user");
}

}  // namespace
}  // namespace sorvan
