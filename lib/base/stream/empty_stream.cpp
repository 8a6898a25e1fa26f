/*
 * Answers with fixed results and keeps no state, so calls may come in any order and repeat freely.
 * Only Seek and Truncate look at an argument, to turn down a bad whence or a negative size.
 */
#include "lib/base/stream/empty_stream.h"

#include "lib/base/stream/stream_impl.h"
#include "platform/win32/error.h"

namespace sorvan {

std::int32_t EmptyStream::Read(void*, std::int32_t) {
    return 0;
}

std::int32_t EmptyStream::Write(const void*, std::int32_t) {
    return 0;
}

std::int32_t EmptyStream::BytesRead(bool) {
    return 0;
}

std::int32_t EmptyStream::BytesWritten(bool) {
    return 0;
}

std::int64_t EmptyStream::Seek(std::int64_t offset, int whence) {
    std::int64_t target;
    // Position and size go in as 0 and the computed target is dropped, so only success counts: a
    // seek to 10 from the start still answers 0.
    return SeekTarget(offset, whence, 0, 0, &target) ? 0 : -1;
}

std::int64_t EmptyStream::Size() {
    return 0;
}

int EmptyStream::Truncate(std::int64_t size) {
    if (size < 0) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    return 0;
}

int EmptyStream::CopyTo(Stream&, std::int64_t* count) {
    *count = 0;
    return 0;
}

std::int32_t EmptyStream::ReadFully(void*, std::int32_t) {
    return 0;
}

std::int32_t EmptyStream::WriteFully(const void*, std::int32_t) {
    return 0;
}

StreamState EmptyStream::ReadState() {
    return kStreamEnd;
}

StreamState EmptyStream::WriteState() {
    return kStreamEnd;
}

EmptyStream* NewEmptyStream() {
    return new EmptyStream();
}

}  // namespace sorvan
