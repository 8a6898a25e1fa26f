/*
 * Presents two streams as one by sending calls to a current stream, which a single flag selects.
 * Read and Write set the flag when the first stream runs out, and Seek sets or clears it by
 * comparing the target with the first stream's size. That size is asked for anew on every Seek, so
 * the boundary follows a first stream that grows.
 */
#include "lib/base/stream/cat_stream.h"

#include "lib/base/core/hexcept.h"
#include "lib/base/stream/stream_impl.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

// a + b for two sizes or positions; false, with ERROR_NOT_ENOUGH_MEMORY (too big), when the sum
// does not fit.
bool AddOffsets(std::int64_t a, std::int64_t b, std::int64_t* sum) {
    // The builtin returns true on overflow and leaves a wrapped value in `sum`, so callers must
    // not use it after false.
    if (__builtin_add_overflow(a, b, sum)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    return true;
}

}  // namespace

CATStream::CATStream(Stream* first, Stream* second) {
    // Checked before any reference is taken, so the throw leaves none behind.
    if (first == nullptr || second == nullptr) {
        throw hexcept(ERROR_BAD_ARGUMENTS);
    }
    first_.Assign(AddStreamRef(first));
    second_.Assign(AddStreamRef(second));
}

CATStream::~CATStream() = default;

void* CATStream::CastTo(ClassIdentifier id) {
    return CastAmong<CATStream>(this, id);
}

std::int32_t CATStream::Read(void* buffer, std::int32_t count) {
    if (onSecond_) {
        return second_->Read(buffer, count);
    }
    const std::int32_t first = first_->Read(buffer, count);
    // With a count of 10 and 4 bytes read, the first stream's state decides; 0 bytes move on
    // whatever the state. A count of 0 returns here and never switches.
    if (first < 0 || first >= count || (first > 0 && first_->ReadState() != kStreamEnd)) {
        return first;
    }
    onSecond_ = true;
    // An earlier Seek may have left the second stream elsewhere.
    second_->Seek(0, kSeekBegin);
    const std::int32_t second = second_->Read(static_cast<char*>(buffer) + first, count - first);
    // Four bytes and then -1 give 4, and the next call meets the failure. With 0 bytes first, the
    // -1 comes through.
    return second > 0 || first == 0 ? first + second : first;
}

std::int32_t CATStream::Write(const void* data, std::int32_t count) {
    if (onSecond_) {
        return second_->Write(data, count);
    }
    const std::int32_t first = first_->Write(data, count);
    if (first < 0 || first >= count || (first > 0 && first_->WriteState() != kStreamEnd)) {
        return first;
    }
    // Once switched, Flush reaches the second stream alone, so bytes held by the first would stay
    // behind.
    if (first_->Flush() < 0) {
        return first > 0 ? first : -1;
    }
    onSecond_ = true;
    second_->Seek(0, kSeekBegin);
    const std::int32_t second = second_->Write(static_cast<const char*>(data) + first, count - first);
    return second > 0 || first == 0 ? first + second : first;
}

int CATStream::Flush() {
    return Current().Flush();
}

std::int64_t CATStream::Seek(std::int64_t offset, int whence) {
    const std::int64_t firstSize = first_->Size();
    if (firstSize < 0) {
        return -1;
    }
    // Only what the origin needs is asked for: a stream that cannot tell its position may still
    // be sought from the start.
    std::int64_t position = 0;
    std::int64_t size = 0;
    if (whence == kSeekCurrent) {
        const std::int64_t inner = Current().Seek(0, kSeekCurrent);
        // With a first size of 100 and the second at 20, the joined position is 120.
        if (inner < 0 || !AddOffsets(onSecond_ ? firstSize : 0, inner, &position)) {
            return -1;
        }
    } else if (whence == kSeekEnd) {
        const std::int64_t secondSize = second_->Size();
        if (secondSize < 0 || !AddOffsets(firstSize, secondSize, &size)) {
            return -1;
        }
    }
    std::int64_t target;
    if (!SeekTarget(offset, whence, position, size, &target)) {
        return -1;
    }
    // With a first size of 100, 99 stays in the first and 100 is offset 0 of the second. The flag
    // changes after success, so a failed Seek keeps the current stream.
    if (target < firstSize) {
        const std::int64_t landed = first_->Seek(target, kSeekBegin);
        if (landed >= 0) {
            onSecond_ = false;
        }
        return landed;
    }
    const std::int64_t landed = second_->Seek(target - firstSize, kSeekBegin);
    std::int64_t result;
    if (landed < 0 || !AddOffsets(firstSize, landed, &result)) {
        return -1;
    }
    onSecond_ = true;
    return result;
}

std::int64_t CATStream::Size() {
    const std::int64_t firstSize = first_->Size();
    if (firstSize < 0) {
        return -1;
    }
    const std::int64_t secondSize = second_->Size();
    std::int64_t size;
    if (secondSize < 0 || !AddOffsets(firstSize, secondSize, &size)) {
        return -1;
    }
    return size;
}

StreamState CATStream::ReadState() {
    return Current().ReadState();
}

StreamState CATStream::WriteState() {
    return Current().WriteState();
}

std::int32_t CATStream::GetReadTimeout() {
    return Current().GetReadTimeout();
}

std::int32_t CATStream::GetWriteTimeout() {
    return Current().GetWriteTimeout();
}

int CATStream::SetReadTimeout(std::int32_t milliseconds) {
    if (first_->SetReadTimeout(milliseconds) < 0) {
        return -1;
    }
    // A failure here leaves the first stream with the new timeout.
    return second_->SetReadTimeout(milliseconds);
}

int CATStream::SetWriteTimeout(std::int32_t milliseconds) {
    if (first_->SetWriteTimeout(milliseconds) < 0) {
        return -1;
    }
    return second_->SetWriteTimeout(milliseconds);
}

}  // namespace sorvan
