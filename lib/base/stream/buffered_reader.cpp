#include "lib/base/stream/buffered_reader.h"

#include <algorithm>
#include <cstring>

#include "lib/base/stream/stream_impl.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

// The smallest step of the buffered copy.
constexpr std::int32_t kBufferedCopyChunk = 262144;

}  // namespace

void* BufferedReader::CastTo(ClassIdentifier id) {
    return CastAmong<BufferedReader>(this, id);
}

std::int32_t BufferedReader::GetBufferSize() {
    SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

int BufferedReader::SetBufferSize(std::int32_t) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

char* BufferedReader::GetBuffer(std::int32_t* size) {
    *size = 0;
    SetLastError(ERROR_INVALID_FUNCTION);
    return nullptr;
}

char* BufferedReader::PeekFully(std::int32_t* count) {
    const std::int32_t wanted = *count;
    std::int32_t previous = 0;
    char* data = Peek(count);
    while (*count<wanted&& * count> previous) {
        previous = *count;
        *count = wanted;
        data = Peek(count);
    }
    return data;
}

char* BufferedReader::ConsumeFully(std::int32_t* count) {
    PeekFully(count);
    return Consume(count);
}

std::int32_t BufferedReader::Read(void* buffer, std::int32_t count) {
    if (count < 0) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    if (count == 0) {
        return 0;
    }
    const char* data = Consume(&count);
    if (count <= 0) {
        return ReadState() == kStreamEnd ? 0 : -1;
    }
    std::memcpy(buffer, data, static_cast<std::size_t>(count));
    return count;
}

std::int32_t BufferedReader::Write(const void*, std::int32_t) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

int BufferedReader::CopyTo(Stream& target, std::int64_t* count) {
    if (*count < 0) {
        return RejectCount(count);
    }
    const std::int32_t chunk = std::max(GetBufferSize(), kBufferedCopyChunk);
    const bool whole = *count == 0;
    std::int64_t remaining = *count;
    *count = 0;
    while (whole || remaining > 0) {
        auto offered = static_cast<std::int32_t>(whole ? chunk : std::min<std::int64_t>(remaining, chunk));
        const char* data = Peek(&offered);
        if (data == nullptr) {
            return -1;
        }
        if (offered <= 0) {
            // Running dry is only a success at the end of the data: a read failure or a time-out
            // half-way must not look like a finished copy.
            return ReadState() == kStreamEnd ? 0 : -1;
        }
        const std::int32_t written = target.WriteFully(data, offered);
        if (written > 0) {
            // Only what the target took leaves the reader: after a short write the rest can still
            // be read or copied again.
            std::int32_t taken = written;
            Consume(&taken);
            *count += written;
            remaining -= written;
        }
        if (written < offered) {
            return -1;
        }
    }
    return 0;
}

StreamState BufferedReader::WriteState() {
    return kStreamError;
}

BufferedReader* AsBufferedReader(ACastable* object) {
    return CastTo<BufferedReader>(object);
}

}  // namespace sorvan
