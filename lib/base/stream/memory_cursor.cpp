/*
 * Moves a position through a fixed block by copying bytes or handing out pointers into it. Counts
 * are cut to Left() before window_.next moves, and Left() is 0 once Truncate has put the size
 * below the position. Write, Seek, Truncate and Advance also raise window_.generation, even when a
 * Seek or Advance ends where it began.
 */
#include "lib/base/stream/memory_cursor.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "lib/base/stream/stream_impl.h"
#include "lib/base/stream/stream_internal.h"
#include "lib/base/text/format.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

// Held as 64 bits so that std::min in CopyTo compares two values of one type.
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

}  // namespace

// A null block with length 50 gets size 0, so both window pointers are null and Left() is 0.
MemoryCursor::MemoryCursor(ReadWindow& window, char* block, std::int64_t length)
    : window_(window), block_(block), size_(block != nullptr && length > 0 ? length : 0) {
    window_.next = block_;
    window_.end = block_ + size_;
}

std::int32_t MemoryCursor::Read(void* buffer, std::int32_t count) {
    // With 10 bytes left, a count of 16 gives 10 and -5 gives 0. The result never exceeds a 32-bit
    // count, so the cast loses nothing.
    const auto taken = static_cast<std::int32_t>(std::min<std::int64_t>(std::max(count, 0), Left()));
    if (taken > 0) {
        std::memcpy(buffer, window_.next, static_cast<std::size_t>(taken));
        window_.next += taken;
    }
    return taken;
}

std::int32_t MemoryCursor::Write(const void* data, std::int32_t count) {
    const auto taken = static_cast<std::int32_t>(std::min<std::int64_t>(std::max(count, 0), Left()));
    if (taken > 0) {
        // The data may itself lie in this block, for instance at a pointer from Peek, so the copy
        // must allow overlap.
        std::memmove(window_.next, data, static_cast<std::size_t>(taken));
        window_.next += taken;
        ++window_.generation;
    }
    return taken;
}

std::int32_t MemoryCursor::Available() const {
    // Left() would hide a negative result: at position 80, Truncate(50) makes this -30.
    return ClampTo32(size_ - Position());
}

std::int64_t MemoryCursor::Seek(std::int64_t offset, int whence) {
    std::int64_t target;
    if (!SeekTarget(offset, whence, Position(), size_, &target)) {
        return -1;
    }
    // In a 100-byte block a target of 150 lands on 100, and 100 is returned, so callers must use
    // the result and not their own sum.
    SetPosition(std::clamp<std::int64_t>(target, 0, size_));
    ++window_.generation;
    return Position();
}

int MemoryCursor::Truncate(std::int64_t length) {
    if (length < 0) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    if (length > size_) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    size_ = length;
    window_.end = block_ + size_;
    ++window_.generation;
    return 0;
}

int MemoryCursor::CopyTo(Stream& target, std::int64_t* count) {
    if (*count < 0) {
        return RejectCount(count);
    }
    // With 100 bytes left, a *count of 0 or 500 gives 100, and 30 gives 30.
    const std::int64_t wanted = *count > 0 ? std::min(*count, Left()) : Left();
    std::int64_t copied = 0;
    // WriteFully takes 32-bit counts: a block past 2 GiB goes in several calls.
    while (copied < wanted) {
        const auto chunk = static_cast<std::int32_t>(std::min(wanted - copied, kInt32Max));
        const std::int32_t written = target.WriteFully(window_.next, chunk);
        if (written > 0) {
            // Only what the target took is passed over: the rest stays readable.
            window_.next += written;
            copied += written;
        }
        // A short or failed write ends the copy; a negative result adds nothing to the count
        // reported.
        if (written < chunk) {
            *count = copied;
            return -1;
        }
    }
    *count = copied;
    return 0;
}

char* MemoryCursor::Peek(std::int32_t* count) const {
    *count = static_cast<std::int32_t>(std::min<std::int64_t>(std::max(*count, 0), Left()));
    return window_.next;
}

char* MemoryCursor::Consume(std::int32_t* count) {
    // Peek lowers *count first, so the advance below stays inside the block, and the pointer
    // returned is the one from before the move.
    char* data = Peek(count);
    window_.next += *count;
    return data;
}

std::int32_t MemoryCursor::Advance(std::int32_t count) {
    const auto taken = static_cast<std::int32_t>(std::min<std::int64_t>(std::max(count, 0), Left()));
    window_.next += taken;
    // The bytes passed over may have been written through Reserve.
    ++window_.generation;
    return taken;
}

StreamState MemoryCursor::State() const {
    return Position() >= size_ ? kStreamEnd : kStreamOk;
}

std::int32_t MemoryCursor::BufferSize() const {
    return ClampTo32(size_);
}

// A set name is returned from name_ and holds only until the next SetName; the generated one lives
// in the caller's buffer.
const char* MemoryCursor::GetName(char* buffer, std::size_t length) const {
    if (named_) {
        return name_.c_str();
    }
    if (buffer == nullptr || length == 0) {
        return "";
    }
    FormatText(buffer, length, "MemoryStream[%p:%I64d]", static_cast<const void*>(block_), size_);
    return buffer;
}

void MemoryCursor::SetName(const char* name) {
    // The flag tells an empty name from none: after SetName("") GetName returns "", after null it
    // formats one. A std::string can't be assigned a null pointer, hence the swap below.
    named_ = name != nullptr;
    name_ = named_ ? name : "";
}

}  // namespace sorvan
