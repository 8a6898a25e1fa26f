// Test support for the connection streams: a profiler that records its brackets, a network input
// that times out a given number of times before its data comes, and memory streams to register as
// prefetched replies.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/stream/memory_stream.h"
#include "lib/base/testing/scripted_stream.h"
#include "mapi/runtime/mapi_profiler.h"
#include "mapi/runtime/testing/counting_profiler.h"
#include "platform/win32/error.h"

namespace sorvan::testing {

// Installed for the calling thread while it lives; records "enter <code>" and "leave <value>".
class RecordingProfiler : public CountingProfiler {
public:
    RecordingProfiler() { EXPECT_TRUE(SetThreadMapiProfiler(this)); }
    ~RecordingProfiler() override { ClearThreadMapiProfiler(); }
};

// A network input whose first `timeouts` reads fail at once with ERROR_TIMEOUT, as a socket's
// read does when its time-out passes without data; then it reads its input as a ScriptedStream.
// `beforeTimeout`, when set, runs before each timed-out read fails (with the read's number, from
// 0), standing for the wait a real time-out takes.
class TimingOutNetwork : public ScriptedStream {
public:
    explicit TimingOutNetwork(int timeoutCount, std::string inputBytes = {})
        : ScriptedStream(std::move(inputBytes)), timeouts(timeoutCount) {}

    std::int32_t Read(void* buffer, std::int32_t count) override {
        if (timedOut < timeouts) {
            if (beforeTimeout) {
                beforeTimeout(timedOut);
            }
            ++timedOut;
            ++readCalls;
            readState = kStreamTimedOut;
            readResults.push_back(-1);
            SetLastError(ERROR_TIMEOUT);
            return -1;
        }
        return ScriptedStream::Read(buffer, count);
    }

    int timeouts;
    int timedOut = 0;
    std::function<void(int)> beforeTimeout;
};

// A network input that hands out its input one byte per read, each read taking `stepMs` of the
// test's clock `*now` (which the stream under test reads through SetClock), as a server does that
// sends a byte now and then. `beforeRead`, when set, runs before each read (with its number, from
// 0).
class TricklingNetwork : public ScriptedStream {
public:
    TricklingNetwork(std::string inputBytes, std::int64_t* now, std::int64_t stepMs)
        : ScriptedStream(std::move(inputBytes)), now_(now), stepMs_(stepMs) {
        readChunk = 1;
    }

    std::int32_t Read(void* buffer, std::int32_t count) override {
        if (beforeRead) {
            beforeRead(reads);
        }
        ++reads;
        *now_ += stepMs_;
        return ScriptedStream::Read(buffer, count);
    }

    int reads = 0;
    std::function<void(int)> beforeRead;

private:
    std::int64_t* now_;
    std::int64_t stepMs_;
};

// A new memory stream (one reference, the caller's) holding `text`, positioned at its start.
inline MemoryStream* NewMemory(const std::string& text) {
    auto* stream = new MemoryStream(static_cast<std::int64_t>(text.size()));
    EXPECT_GE(stream->Write(text.data(), static_cast<std::int32_t>(text.size())), 0);
    stream->Seek(0, kSeekBegin);
    return stream;
}

// Reads until a read gives nothing (the end, or a failure).
inline std::string ReadToEnd(Stream& stream) {
    std::string text;
    char buffer[4096];
    std::int32_t got;
    while ((got = stream.Read(buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

}  // namespace sorvan::testing
