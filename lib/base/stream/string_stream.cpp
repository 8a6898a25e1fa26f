/*
 * Implements an in-memory stream in which reads, writes and direct buffer access share one
 * position over a single string. Peek limits a request to what is left, Consume adds the advance,
 * and Read adds the copy. Write can lengthen the text from the position on, while Reserve and
 * Commit stay inside it. Seek and Truncate keep the position at or below the length. Pointers
 * handed out lead straight into the string, so a later Write or Truncate can invalidate them.
 */
#include "lib/base/stream/string_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "lib/base/stream/stream_impl.h"
#include "lib/base/stream/stream_internal.h"
#include "platform/win32/error.h"

namespace sorvan {

void* StringStream::CastTo(ClassIdentifier id) {
    return CastAmong<StringStream, BufferedReader, BufferedWriter>(this, id);
}

std::int32_t StringStream::Read(void* buffer, std::int32_t count) {
    std::int32_t taken = count;
    const char* data = Consume(&taken);
    // Consume has brought taken into the range from 0 to what is left, so a negative count or the
    // end of the text leaves buffer untouched.
    if (taken > 0) {
        std::memcpy(buffer, data, static_cast<std::size_t>(taken));
    }
    return taken;
}

std::int32_t StringStream::Write(const void* data, std::int32_t count) {
    if (count <= 0) {
        return 0;
    }
    // Guards the unsigned subtraction below, which would wrap for a position past the end. No last
    // error is set.
    if (position_ > text_.size()) {
        return -1;
    }
    const auto* bytes = static_cast<const char*>(data);
    const auto size = static_cast<std::size_t>(count);
    if (position_ == text_.size()) {
        text_.append(bytes, size);
    } else {
        // With "abc", position 1 and 3 new bytes, min(3, 2) = 2 old bytes give way to 3, so the
        // text grows to 4.
        text_.replace(position_, std::min(size, text_.size() - position_), bytes, size);
    }
    position_ += size;
    return count;
}

// Read and Write already move everything there is to move.
std::int32_t StringStream::ReadFully(void* buffer, std::int32_t count) {
    return Read(buffer, count);
}

std::int32_t StringStream::WriteFully(const void* data, std::int32_t count) {
    return Write(data, count);
}

std::int32_t StringStream::ReadAvailable() {
    return ClampTo32(static_cast<std::int64_t>(text_.size()) - Position());
}

std::int32_t StringStream::WriteAvailable() {
    return ReadAvailable();
}

std::int64_t StringStream::Seek(std::int64_t offset, int whence) {
    std::int64_t target;
    if (!SeekTarget(offset, whence, Position(), Size(), &target)) {
        return -1;
    }
    // Checked before the cast to size_t, which would turn a negative target into a huge position.
    if (target < 0) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    position_ = static_cast<std::size_t>(std::min(target, Size()));
    return Position();
}

std::int64_t StringStream::Size() {
    return static_cast<std::int64_t>(text_.size());
}

int StringStream::Truncate(std::int64_t length) {
    if (length < 0) {
        return -1;
    }
    if (length == 0) {
        text_.clear();
        position_ = 0;
        return 0;
    }
    text_.resize(static_cast<std::size_t>(length), '\0');
    // Cutting 6 bytes to 2 takes a position of 6 down to 2; padding leaves it unchanged.
    position_ = std::min(position_, text_.size());
    return 0;
}

StreamState StringStream::ReadState() {
    return position_ >= text_.size() ? kStreamEnd : kStreamOk;
}

StreamState StringStream::WriteState() {
    return kStreamOk;
}

char* StringStream::Peek(std::int32_t* count) {
    *count = static_cast<std::int32_t>(
        std::min<std::size_t>(static_cast<std::size_t>(std::max(*count, 0)), Left()));
    // At the end this points at the string's terminator, with a count of 0, and is not null.
    return text_.data() + std::min(position_, text_.size());
}

char* StringStream::Consume(std::int32_t* count) {
    char* data = Peek(count);
    position_ += static_cast<std::size_t>(*count);
    return data;
}

char* StringStream::Reserve(std::int32_t* count) {
    return Peek(count);
}

std::int32_t StringStream::Commit(std::int32_t count) {
    const auto taken = static_cast<std::int32_t>(
        std::min<std::size_t>(static_cast<std::size_t>(std::max(count, 0)), Left()));
    position_ += static_cast<std::size_t>(taken);
    return taken;
}

std::int32_t StringStream::GetBufferSize() {
    return ClampTo32(Size());
}

char* StringStream::GetBuffer(std::int32_t* size) {
    *size = GetBufferSize();
    return text_.data();
}

int StringStream::SetBufferSize(std::int32_t) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

std::int32_t StringStream::GetPending() {
    SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

}  // namespace sorvan
