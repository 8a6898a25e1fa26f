/*
 * Serves reads from a private buffer that is filled from another stream. Peek is the filling path:
 * it grows the buffer, shifts the unread bytes or reads the source, and Consume only adds a step
 * over what Peek found. Read empties the buffer first and then chooses between filling it and
 * reading straight into the caller's memory. The methods share the window, whose end matches the
 * source's own position; Seek computes from that. The flag exhausted_ records whether the last
 * source read gave nothing, and ReadState asks the source only then.
 */
#include "lib/base/stream/buffered_reader_impl.h"

#include <algorithm>
#include <cstring>

#include "lib/base/core/hexcept.h"
#include "platform/win32/error.h"

namespace sorvan {

BufferedReaderImpl::BufferedReaderImpl(Stream* source, std::int32_t maxSize) {
    // Refused before the reference is taken, so the source's count is unchanged when this throws.
    if (maxSize < 0) {
        throw hexcept(ERROR_BAD_ARGUMENTS);
    }
    maxSize_ = maxSize;
    allocated_ = std::min(maxSize, kGrowthStep);
    buffer_ = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(allocated_));
    SetWindow(0, 0);
    source_.Assign(AddStreamRef(source));
}

BufferedReaderImpl::~BufferedReaderImpl() = default;

void* BufferedReaderImpl::CastTo(ClassIdentifier id) {
    return CastAmong<BufferedReaderImpl, BufferedReader, ComposableStream>(this, id);
}

// The caller makes sure that `size` is at least Pending(). Bytes already consumed are not copied,
// so a later Seek back to them has to go to the source.
void BufferedReaderImpl::Reallocate(std::int32_t size) {
    const std::int32_t pending = Pending();
    auto fresh = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(size));
    if (pending > 0) {
        std::memcpy(fresh.get(), window_.next, static_cast<std::size_t>(pending));
    }
    buffer_ = std::move(fresh);
    SetWindow(0, pending);
    allocated_ = size;
}

// With a maximum of 16384 and 10000 bytes asked of a source that fills each read, successive calls
// hold 4096, 8192 and 12288 bytes; the fourth is answered without a read.
char* BufferedReaderImpl::Peek(std::int32_t* count) {
    if (*count <= 0) {
        *count = 0;
        return window_.next;
    }
    const std::int32_t pending = Pending();
    if (pending >= *count) {
        return window_.next;
    }
    if (pending >= allocated_) {
        if (pending >= maxSize_) {
            *count = pending;
            return window_.next;
        }
        // Added in 64 bits, because allocated_ plus the step could pass the 32-bit range when the
        // maximum is near its top.
        Reallocate(static_cast<std::int32_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(allocated_) + kGrowthStep, maxSize_)));
    }
    std::int32_t room = allocated_ - DataEnd();
    // The buffer is not full of unread bytes here, so no room behind them means consumed bytes in
    // front, and the move frees at least one byte.
    if (room == 0) {
        std::memmove(buffer_.get(), window_.next, static_cast<std::size_t>(pending));
        SetWindow(0, pending);
        room = allocated_ - pending;
    }
    if (source_) {
        const std::int32_t got = source_->Read(window_.end, room);
        if (got > 0) {
            exhausted_ = false;
            // Appending leaves the generation alone: the bytes already in the window have neither
            // moved nor changed.
            window_.end += got;
            *count = std::min(pending + got, *count);
            return window_.next;
        }
    }
    *count = pending;
    exhausted_ = true;
    return window_.next;
}

char* BufferedReaderImpl::Consume(std::int32_t* count) {
    char* data = Peek(count);
    window_.next += *count;
    return data;
}

std::int32_t BufferedReaderImpl::GetBufferSize() {
    return maxSize_;
}

int BufferedReaderImpl::SetBufferSize(std::int32_t size) {
    if (size <= 0 || size % 4 != 0) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    // Cutting below the unread bytes would lose data that the source has already handed over.
    if (size < Pending()) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    if (size > allocated_) {
        maxSize_ = size;
        return 0;
    }
    // The maximum is set after the allocation, so it keeps its old value if the allocation throws.
    Reallocate(size);
    maxSize_ = size;
    return 0;
}

char* BufferedReaderImpl::GetBuffer(std::int32_t* size) {
    *size = allocated_;
    return buffer_.get();
}

std::int32_t BufferedReaderImpl::Read(void* buffer, std::int32_t count) {
    if (count <= 0) {
        return 0;
    }
    const std::int32_t pending = Pending();
    if (pending > 0) {
        const std::int32_t taken = std::min(pending, count);
        std::memcpy(buffer, window_.next, static_cast<std::size_t>(taken));
        window_.next += taken;
        return taken;
    }
    // Emptied before the source is read: a direct read moves the source past bytes that are not in
    // the buffer, and Seek would otherwise map the old ones to wrong positions.
    SetWindow(0, 0);
    if (!source_) {
        exhausted_ = true;
        return -1;
    }
    std::int32_t got;
    // A small request asks for a whole buffer and keeps the rest: with 4096 allocated, a Read of
    // 10 that receives 50 leaves 40 unread.
    if (count < allocated_) {
        got = source_->Read(buffer_.get(), allocated_);
        if (got > 0) {
            const std::int32_t taken = std::min(count, got);
            std::memcpy(buffer, buffer_.get(), static_cast<std::size_t>(taken));
            SetWindow(taken, got);
            exhausted_ = false;
            return taken;
        }
    } else {
        got = source_->Read(buffer, count);
        if (got > 0) {
            exhausted_ = false;
            return got;
        }
    }
    exhausted_ = true;
    return got;
}

std::int32_t BufferedReaderImpl::ReadAvailable() {
    const std::int32_t pending = Pending();
    if (pending != 0) {
        return pending;
    }
    return source_ ? source_->ReadAvailable() : 0;
}

std::int32_t BufferedReaderImpl::BytesRead(bool reset) {
    return source_ ? source_->BytesRead(reset) : 0;
}

std::int64_t BufferedReaderImpl::Seek(std::int64_t offset, int whence) {
    if (!source_) {
        return -1;
    }
    if (whence != kSeekBegin && whence != kSeekCurrent && whence != kSeekEnd) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    // The source stands at the end of the buffered data.
    const std::int64_t sourcePos = source_->Seek(0, kSeekCurrent);
    if (sourcePos < 0) {
        return -1;
    }
    std::int64_t base = 0;
    if (whence == kSeekCurrent) {
        base = sourcePos - Pending();
    } else if (whence == kSeekEnd) {
        base = source_->Size();
        // Without the size the target would be computed from -1.
        if (base < 0) {
            return -1;
        }
    }
    std::int64_t target;
    if (__builtin_add_overflow(offset, base, &target)) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    // The range also covers consumed bytes still in the buffer. With the source at 100, 100 bytes
    // buffered and 10 consumed, Seek(-5, kSeekCurrent) has base 10 and target 5, so it only moves
    // next back.
    const std::int64_t windowStart = sourcePos - DataEnd();
    if (windowStart <= target && target <= sourcePos) {
        window_.next = buffer_.get() + (target - windowStart);
        ++window_.generation;
        return target;
    }
    const std::int64_t reached = source_->Seek(target, kSeekBegin);
    // A failed seek leaves the source where it was, so the buffered bytes are still the next ones.
    if (reached < 0) {
        return -1;
    }
    SetWindow(0, 0);
    return reached;
}

std::int64_t BufferedReaderImpl::Size() {
    return source_ ? source_->Size() : -1;
}

StreamState BufferedReaderImpl::ReadState() {
    if (!exhausted_) {
        return kStreamOk;
    }
    return source_ ? source_->ReadState() : kStreamError;
}

std::int32_t BufferedReaderImpl::GetReadTimeout() {
    return source_ ? source_->GetReadTimeout() : -1;
}

int BufferedReaderImpl::SetReadTimeout(std::int32_t milliseconds) {
    if (!source_) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    return source_->SetReadTimeout(milliseconds);
}

const char* BufferedReaderImpl::GetName(char* buffer, std::size_t length) {
    return source_ ? source_->GetName(buffer, length) : "";
}

int BufferedReaderImpl::SetName(const char* name) {
    if (!source_) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return -1;
    }
    return source_->SetName(name);
}

Stream* BufferedReaderImpl::GetStream() {
    return source_.Get();
}

int BufferedReaderImpl::SetStream(Stream* stream) {
    if (stream != source_.Get()) {
        source_.Assign(AddStreamRef(stream));
    }
    return 0;
}

int BufferedReaderImpl::Discard() {
    // The source is not moved back, so the next read continues behind the dropped bytes.
    SetWindow(0, 0);
    return 0;
}

BufferedReader* GetBufferedReader(Stream* stream, std::int32_t size) {
    if (BufferedReader* reader = CastTo<BufferedReader>(stream)) {
        const std::int64_t streamSize = reader->Size();
        // The size is lowered only to a known Size, hence the check for -1; being below `size`, it
        // fits 32 bits. The lowered value also applies to a new wrapper below.
        if (streamSize >= 0 && streamSize < size) {
            size = static_cast<std::int32_t>(streamSize);
        }
        if (reader->GetBufferSize() >= size || reader->SetBufferSize(size) == 0) {
            AddStreamRef(reader);
            return reader;
        }
    }
    return new BufferedReaderImpl(stream, size);
}

BufferedReaderImpl* NewBufferedReader() {
    return new BufferedReaderImpl(nullptr, BufferedReaderImpl::kGrowthStep);
}

}  // namespace sorvan
