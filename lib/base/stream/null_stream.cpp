/*
 * Keeps a position, a size and two byte counters in place of data. Read and Write both pass
 * through Move, which clamps the count and advances position and size, and then add the result to
 * their own counter. Seek and Truncate each set one of the two values and leave the other, so the
 * position may lie beyond the size until the next transfer raises it.
 */
#include "lib/base/stream/null_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "lib/base/stream/stream_impl.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

// The counters wrap as 32-bit counters do.
std::int32_t TakeCounter(std::uint32_t* counter, bool reset) {
    // A total above INT32_MAX comes out negative.
    const auto value = static_cast<std::int32_t>(*counter);
    if (reset) {
        *counter = 0;
    }
    return value;
}

}  // namespace

std::int32_t NullStream::Move(std::int32_t count) {
    count = std::max(count, 0);
    // Seek has no upper bound, so the position saturates instead of overflowing.
    position_ = position_ > kInt64Max - count ? kInt64Max : position_ + count;
    // A seek beyond the size doesn't count until a transfer happens there: with size 10 and
    // position 15, moving 2 makes both 17.
    size_ = std::max(size_, position_);
    return count;
}

std::int32_t NullStream::Read(void* buffer, std::int32_t count) {
    // Must come before the memset, where a negative count would turn into a huge size.
    count = Move(count);
    if (count > 0) {
        std::memset(buffer, 0, static_cast<std::size_t>(count));
    }
    bytesRead_ += static_cast<std::uint32_t>(count);
    return count;
}

std::int32_t NullStream::Write(const void*, std::int32_t count) {
    count = Move(count);
    bytesWritten_ += static_cast<std::uint32_t>(count);
    return count;
}

std::int32_t NullStream::ReadFully(void* buffer, std::int32_t count) {
    // One call is enough since Read doesn't fall short of a count above 0.
    return Read(buffer, count);
}

std::int32_t NullStream::WriteFully(const void* data, std::int32_t count) {
    return Write(data, count);
}

std::int32_t NullStream::BytesRead(bool reset) {
    return TakeCounter(&bytesRead_, reset);
}

std::int32_t NullStream::BytesWritten(bool reset) {
    return TakeCounter(&bytesWritten_, reset);
}

std::int64_t NullStream::Seek(std::int64_t offset, int whence) {
    std::int64_t target;
    if (!SeekTarget(offset, whence, position_, size_, &target)) {
        return -1;
    }
    // SeekTarget has already saturated the sum, so just the lower bound is left: -100 from a size
    // of 50 gives -50 and becomes 0.
    position_ = std::max<std::int64_t>(target, 0);
    return position_;
}

std::int64_t NullStream::Size() {
    return size_;
}

int NullStream::Truncate(std::int64_t length) {
    if (length < 0) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    size_ = length;
    return 0;
}

int NullStream::CopyTo(Stream& target, std::int64_t* count) {
    // The generic copy takes 0 as "until the end" and would loop for as long as the target accepts
    // bytes. A negative count goes on to it and is refused there.
    if (*count == 0) {
        return 0;
    }
    return Stream::CopyTo(target, count);
}

StreamState NullStream::ReadState() {
    return kStreamOk;
}

StreamState NullStream::WriteState() {
    return kStreamOk;
}

}  // namespace sorvan
