// Test support: a stream whose reads and writes follow a script, to drive filters through slow
// peers, time-outs, failures and short writes, and to count the calls they make.
//
// Reading hands out `input` from a position, at most `readChunk` bytes per call. A one-shot
// failure can be planted at an input position: the read that would deliver that byte fails with
// the code instead (ERROR_TIMEOUT for a time-out) and the next read goes on. At the end of the
// input, reads give 0 or, with `endError` set, fail with that code.
//
// Writing appends to `output`, at most `writeChunk` bytes per call, until `writeBudget` bytes have
// been taken; then writes give 0 or, with `writeError` set, fail with that code.
//
// Seek and Size work on the input, so a reader over it can seek; states follow the last transfer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "lib/base/stream/stream_impl.h"
#include "platform/win32/error.h"

namespace sorvan::testing {

class ScriptedStream : public Stream {
public:
    explicit ScriptedStream(std::string inputBytes = {}) : input(std::move(inputBytes)) {}

    std::int32_t Read(void* buffer, std::int32_t count) override {
        ++readCalls;
        lastReadAsked = count;
        if (count <= 0) {
            return Record(&readState, 0);
        }
        auto failure = readFailures.find(position);
        if (failure != readFailures.end()) {
            const DWORD code = failure->second;
            readFailures.erase(failure);
            return Fail(&readState, code);
        }
        if (position >= input.size()) {
            return endError != 0 ? Fail(&readState, endError) : Record(&readState, 0);
        }
        std::size_t n = std::min(
            {static_cast<std::size_t>(count), static_cast<std::size_t>(readChunk), input.size() - position});
        // A planted failure further on stops this read short of it.
        auto next = readFailures.upper_bound(position);
        if (next != readFailures.end()) {
            n = std::min(n, next->first - position);
        }
        std::memcpy(buffer, input.data() + position, n);
        position += n;
        bytesRead += static_cast<std::int32_t>(n);
        return Record(&readState, static_cast<std::int32_t>(n));
    }

    [[nodiscard]] std::int32_t Write(const void* data, std::int32_t count) override {
        ++writeCalls;
        lastWriteAsked = count;
        if (count <= 0) {
            return Record(&writeState, 0);
        }
        const std::int64_t n = std::min<std::int64_t>({count, writeChunk, writeBudget});
        if (n <= 0) {
            return writeError != 0 ? Fail(&writeState, writeError) : Record(&writeState, 0);
        }
        output.append(static_cast<const char*>(data), static_cast<std::size_t>(n));
        writeBudget -= n;
        bytesWritten += static_cast<std::int32_t>(n);
        return Record(&writeState, static_cast<std::int32_t>(n));
    }

    [[nodiscard]] int Flush() override {
        ++flushCalls;
        if (flushError != 0) {
            SetLastError(flushError);
            return -1;
        }
        return 0;
    }

    std::int32_t ReadAvailable() override {
        return static_cast<std::int32_t>(std::min<std::size_t>(input.size() - position, readChunk));
    }
    std::int32_t WriteAvailable() override {
        return static_cast<std::int32_t>(std::min<std::int64_t>(writeBudget, writeChunk));
    }

    std::int32_t BytesRead(bool reset) override { return Take(&bytesRead, reset); }
    std::int32_t BytesWritten(bool reset) override { return Take(&bytesWritten, reset); }

    std::int64_t Seek(std::int64_t offset, int whence) override {
        ++seekCalls;
        if (!seekable) {
            SetLastError(ERROR_INVALID_FUNCTION);
            return -1;
        }
        const std::int64_t base = whence == kSeekBegin     ? 0
                                  : whence == kSeekCurrent ? static_cast<std::int64_t>(position)
                                                           : static_cast<std::int64_t>(input.size());
        const std::int64_t target = base + offset;
        if (whence < kSeekBegin || whence > kSeekEnd || target < 0) {
            SetLastError(ERROR_BAD_ARGUMENTS);
            return -1;
        }
        position =
            static_cast<std::size_t>(std::min<std::int64_t>(target, static_cast<std::int64_t>(input.size())));
        return static_cast<std::int64_t>(position);
    }

    std::int64_t Size() override {
        if (!seekable) {
            SetLastError(ERROR_INVALID_FUNCTION);
            return -1;
        }
        return static_cast<std::int64_t>(input.size());
    }

    StreamState ReadState() override { return readState; }
    StreamState WriteState() override { return writeState; }

    std::int32_t GetReadTimeout() override { return readTimeout; }
    std::int32_t GetWriteTimeout() override { return writeTimeout; }
    [[nodiscard]] int SetReadTimeout(std::int32_t milliseconds) override {
        readTimeout = milliseconds;
        return 0;
    }
    [[nodiscard]] int SetWriteTimeout(std::int32_t milliseconds) override {
        writeTimeout = milliseconds;
        return 0;
    }

    const char* GetName(char*, std::size_t) override { return name.c_str(); }
    int SetName(const char* text) override {
        name = text == nullptr ? "" : text;
        return 0;
    }

    // Reading.
    std::string input;
    std::size_t position = 0;
    std::int32_t readChunk = std::numeric_limits<std::int32_t>::max();
    std::map<std::size_t, DWORD> readFailures;  // input position -> one-shot failure code
    DWORD endError = 0;
    // Writing.
    std::string output;
    std::int64_t writeChunk = std::numeric_limits<std::int32_t>::max();
    std::int64_t writeBudget = std::numeric_limits<std::int64_t>::max();
    DWORD writeError = 0;
    DWORD flushError = 0;
    // Other settings.
    bool seekable = true;
    std::int32_t readTimeout = -1;
    std::int32_t writeTimeout = -1;
    std::string name = "scripted";
    // What happened.
    StreamState readState = kStreamOk;
    StreamState writeState = kStreamOk;
    int readCalls = 0;
    int writeCalls = 0;
    int flushCalls = 0;
    int seekCalls = 0;
    std::vector<std::int32_t> readResults;   // every Read's result, in order
    std::vector<std::int32_t> writeResults;  // every Write's result, in order
    std::int32_t lastReadAsked = 0;
    std::int32_t lastWriteAsked = 0;
    std::int32_t bytesRead = 0;
    std::int32_t bytesWritten = 0;

private:
    std::int32_t Record(StreamState* state, std::int32_t result) {
        *state = StateOfTransfer(result);
        (state == &readState ? readResults : writeResults).push_back(result);
        return result;
    }
    std::int32_t Fail(StreamState* state, DWORD code) {
        SetLastError(code);
        return Record(state, -1);
    }
    static std::int32_t Take(std::int32_t* counter, bool reset) {
        const std::int32_t value = *counter;
        if (reset) {
            *counter = 0;
        }
        return value;
    }
};

}  // namespace sorvan::testing
