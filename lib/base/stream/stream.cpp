/*
 * Supplies the defaults a concrete stream inherits and the helpers its overrides share. CopyTo,
 * ReadFully and WriteFully are loops over the virtual Read and Write, so a derived class gets them
 * by supplying those two. Other operations answer 0 or fail as unsupported until overridden.
 * AddStreamRef and ReleaseStream handle the lifetime through a count in the stream.
 */
#include "lib/base/stream/stream.h"

#include <algorithm>
#include <limits>

#include "lib/base/stream/stream_impl.h"
#include "lib/base/stream/stream_internal.h"
#include "lib/base/thread/thread.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

// The generic copy's stack buffer.
constexpr std::int32_t kGenericCopyChunk = 4096;

}  // namespace

int RejectCount(std::int64_t* count) {
    *count = 0;
    SetLastError(ERROR_BAD_ARGUMENTS);
    return -1;
}

// Computes the target without limiting it to the stream; each caller applies its own bounds. On an
// unknown whence the target is left unset, so it may be used only after true.
bool SeekTarget(std::int64_t offset, int whence, std::int64_t position, std::int64_t size,
                std::int64_t* target) {
    std::int64_t base;
    switch (whence) {
        case kSeekBegin:
            base = 0;
            break;
        case kSeekCurrent:
            base = position;
            break;
        case kSeekEnd:
            base = size;
            break;
        default:
            SetLastError(ERROR_BAD_ARGUMENTS);
            return false;
    }
    // A sum overflows only when both parts have the same sign, so the sign of the offset tells
    // which end to take.
    if (__builtin_add_overflow(base, offset, target)) {
        *target =
            offset < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return true;
}

StreamState StateOfTransfer(std::int64_t result) {
    if (result > 0) {
        return kStreamOk;
    }
    if (result == 0) {
        return kStreamEnd;
    }
    // Relies on the last error of the transfer, so no call that changes it may come in between.
    return GetLastError() == ERROR_TIMEOUT ? kStreamTimedOut : kStreamError;
}

void* Stream::CastTo(ClassIdentifier) {
    return nullptr;
}

int Stream::Flush() {
    return 0;
}

std::int32_t Stream::ReadAvailable() {
    return 0;
}

std::int32_t Stream::WriteAvailable() {
    return 0;
}

std::int32_t Stream::BytesRead(bool) {
    return 0;
}

std::int32_t Stream::BytesWritten(bool) {
    return 0;
}

std::int64_t Stream::Seek(std::int64_t, int) {
    return Unsupported();
}

std::int64_t Stream::Size() {
    return Unsupported();
}

int Stream::Truncate(std::int64_t) {
    return Unsupported();
}

int Stream::CopyTo(Stream& target, std::int64_t* count) {
    if (*count < 0) {
        return RejectCount(count);
    }
    char buffer[kGenericCopyChunk];
    // Remembered here because the count is set to 0 below and then adds up the bytes written. In
    // this mode remaining falls below 0 and isn't looked at.
    const bool whole = *count == 0;
    std::int64_t remaining = *count;
    *count = 0;
    while (whole || remaining > 0) {
        const auto ask = static_cast<std::int32_t>(
            whole ? kGenericCopyChunk : std::min<std::int64_t>(remaining, kGenericCopyChunk));
        const std::int32_t got = Read(buffer, ask);
        // The source ending early is a success, and the count tells how much came; a read error
        // gives -1 and keeps the count so far.
        if (got <= 0) {
            return got < 0 ? -1 : 0;
        }
        const std::int32_t written = target.WriteFully(buffer, got);
        if (written > 0) {
            *count += written;
            remaining -= written;
        }
        // The source has already moved by the whole chunk, while the count holds what the target
        // took.
        if (written < got) {
            return -1;
        }
    }
    return 0;
}

std::int32_t Stream::ReadFully(void* buffer, std::int32_t count) {
    auto* at = static_cast<char*>(buffer);
    std::int32_t total = 0;
    while (count > 0) {
        const std::int32_t got = Read(at, count);
        // An error ends the loop like the end of the stream does, and the result is the bytes read
        // so far, so 0 can mean either.
        if (got <= 0) {
            break;
        }
        at += got;
        count -= got;
        total += got;
    }
    return total;
}

std::int32_t Stream::WriteFully(const void* data, std::int32_t count) {
    const auto* at = static_cast<const char*>(data);
    std::int32_t total = 0;
    while (count > 0) {
        const std::int32_t written = Write(at, count);
        if (written <= 0) {
            break;
        }
        at += written;
        count -= written;
        total += written;
    }
    return total;
}

std::int32_t Stream::GetReadTimeout() {
    return Unsupported();
}

std::int32_t Stream::GetWriteTimeout() {
    return Unsupported();
}

int Stream::SetReadTimeout(std::int32_t) {
    return Unsupported();
}

int Stream::SetWriteTimeout(std::int32_t) {
    return Unsupported();
}

const char* Stream::GetName(char*, std::size_t) {
    return "";
}

int Stream::SetName(const char*) {
    return Unsupported();
}

bool Stream::DeleteOnRelease() {
    return true;
}

Stream* AddStreamRef(Stream* stream) {
    if (stream != nullptr) {
        ++stream->refCount_;
    }
    return stream;
}

void ReleaseStream(Stream* stream) {
    // Returns before the count is touched, so releasing a stream on the stack has no effect.
    if (stream == nullptr || IsOnStack(stream)) {
        return;
    }
    // Compares the value before the decrement: just the release that finds 1 goes on to the
    // deletion.
    if (stream->refCount_-- != 1) {
        return;
    }
    // Lets a derived class keep the object alive after its last reference is gone.
    if (stream->DeleteOnRelease()) {
        delete stream;
    }
}

}  // namespace sorvan
