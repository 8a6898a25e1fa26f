/*
 * Shows a range of a source stream as a stream of its own. The constructors fix the start and the
 * length, and the source is moved only when a transfer or Seek needs it. Read and Write share one
 * path that first puts the source in place, then cuts the count to what is left and advances by
 * what moved. A start of -1 marks a window that no longer works, and nothing after construction
 * makes it usable again.
 */
#include "lib/base/stream/chunker_stream.h"

#include <algorithm>
#include <limits>

#include "lib/base/stream/stream_impl.h"
#include "lib/base/stream/stream_internal.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

constexpr std::int64_t kMaxOffset = std::numeric_limits<std::int64_t>::max();

}  // namespace

ChunkerStream::ChunkerStream(Stream* source, std::int64_t start, std::int64_t length) {
    source_.Assign(AddStreamRef(source));
    if (source == nullptr || start < 0) {
        return;
    }
    start_ = start;
    needsSeek_ = true;
    // ResolveLength works with source_ and start_, so both are set before this call.
    if (!ResolveLength(length, true)) {
        MakeUnusable();
    }
}

ChunkerStream::ChunkerStream(std::int64_t length, Stream* source) {
    source_.Assign(AddStreamRef(source));
    if (source == nullptr) {
        return;
    }
    const std::int64_t here = source->Seek(0, kSeekCurrent);
    const bool canSeek = here >= 0;
    start_ = canSeek ? here : 0;
    // Stays true although the source stands at the start now: it may be moved by others before the
    // first transfer.
    needsSeek_ = canSeek;
    if (!ResolveLength(length, canSeek)) {
        MakeUnusable();
    }
}

ChunkerStream::~ChunkerStream() = default;

void* ChunkerStream::CastTo(ClassIdentifier id) {
    return CastAmong<ChunkerStream, ComposableStream>(this, id);
}

bool ChunkerStream::ResolveLength(std::int64_t length, bool canSeek) {
    if (length < -1) {
        return false;
    }
    if (length == -1) {
        std::int64_t end = source_->Size();
        if (end < 0) {
            if (!canSeek) {
                return false;
            }
            const std::int64_t here = source_->Seek(0, kSeekCurrent);
            if (here < 0) {
                return false;
            }
            end = source_->Seek(0, kSeekEnd);
            // Comes before the check of end, so the source is put back even when the end was not
            // found.
            source_->Seek(here, kSeekBegin);
            if (end < 0) {
                return false;
            }
        }
        // A start beyond the end gives an empty window, not a negative length.
        length = std::max<std::int64_t>(end - start_, 0);
    }
    // start + length must stay a position the source can be sought to.
    length_ = std::min(length, kMaxOffset - start_);
    return true;
}

// Clears needsSeek_ as well, so no later transfer tries to move the source.
void ChunkerStream::MakeUnusable() {
    start_ = -1;
    length_ = 0;
    needsSeek_ = false;
}

bool ChunkerStream::PrepareSource() {
    if (needsSeek_ && start_ >= 0) {
        needsSeek_ = false;
        const std::int64_t wanted = start_ + position_;
        const std::int64_t landed = source_->Seek(wanted, kSeekBegin);
        // A source may stop short: asked for 60 with 50 bytes, it can land at 50, where a transfer
        // would touch bytes outside the window.
        if (landed != wanted) {
            MakeUnusable();
            // A negative result means the source's Seek failed and may have set its own error
            // code, which is kept.
            if (landed >= 0) {
                SetLastError(ERROR_INVALID_FUNCTION);
            }
            return false;
        }
    }
    if (start_ < 0) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return false;
    }
    return true;
}

template <class Transfer>
std::int32_t ChunkerStream::Move(std::int32_t count, Transfer transfer) {
    // Runs before the count is looked at, so an unusable window answers -1 even for a count of 0.
    if (!PrepareSource()) {
        return -1;
    }
    if (count < 1 || position_ >= length_) {
        return 0;
    }
    // The minimum is taken in 64 bits and never exceeds count, so the cast loses nothing. At
    // position 15 of 20, a count of 10 becomes 5.
    const auto asked = static_cast<std::int32_t>(std::min<std::int64_t>(count, length_ - position_));
    const std::int32_t moved = transfer(asked);
    if (moved > 0) {
        position_ += moved;
    }
    return moved;
}

std::int32_t ChunkerStream::Read(void* buffer, std::int32_t count) {
    return Move(count, [&](std::int32_t asked) { return source_->Read(buffer, asked); });
}

std::int32_t ChunkerStream::Write(const void* data, std::int32_t count) {
    return Move(count, [&](std::int32_t asked) { return source_->Write(data, asked); });
}

int ChunkerStream::Flush() {
    return source_ ? source_->Flush() : Unsupported();
}

std::int64_t ChunkerStream::Seek(std::int64_t offset, int whence) {
    if (start_ < 0) {
        return Unsupported();
    }
    std::int64_t target;
    if (!SeekTarget(offset, whence, position_, length_, &target)) {
        return -1;
    }
    // The length itself is a valid target, the end of the window.
    if (target < 0 || target > length_) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    // A failed move leaves the flag as it was: a source that was never moved into the window must
    // still be moved before the next transfer, or it would transfer bytes outside the window.
    const std::int64_t landed = source_->Seek(start_ + target, kSeekBegin);
    if (landed < 0) {
        return -1;
    }
    // With start 40 and length 20, a Seek to 15 asks for 55; a source that stops at 50 gives
    // position 10. With start 60, landing at 50 is outside and fails.
    if (landed < start_ || landed - start_ > length_) {
        needsSeek_ = true;
        SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    needsSeek_ = false;
    position_ = landed - start_;
    return position_;
}

std::int64_t ChunkerStream::Size() {
    return length_;
}

int ChunkerStream::Truncate(std::int64_t length) {
    if (length < 0) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    // The cap is left out for an unusable window, since subtracting a start of -1 from the maximum
    // would overflow. Position_ may now exceed the length, which transfers and states treat as the
    // end.
    length_ = start_ >= 0 ? std::min(length, kMaxOffset - start_) : length;
    return 0;
}

StreamState ChunkerStream::ReadState() {
    if (start_ < 0) {
        return kStreamError;
    }
    // The window's own end comes first, whatever state the source is in and however much data it
    // has left.
    return position_ >= length_ ? kStreamEnd : source_->ReadState();
}

StreamState ChunkerStream::WriteState() {
    if (start_ < 0) {
        return kStreamError;
    }
    return position_ >= length_ ? kStreamEnd : source_->WriteState();
}

std::int32_t ChunkerStream::GetReadTimeout() {
    return source_ ? source_->GetReadTimeout() : Unsupported();
}

std::int32_t ChunkerStream::GetWriteTimeout() {
    return source_ ? source_->GetWriteTimeout() : Unsupported();
}

int ChunkerStream::SetReadTimeout(std::int32_t milliseconds) {
    return source_ ? source_->SetReadTimeout(milliseconds) : Unsupported();
}

int ChunkerStream::SetWriteTimeout(std::int32_t milliseconds) {
    return source_ ? source_->SetWriteTimeout(milliseconds) : Unsupported();
}

Stream* ChunkerStream::GetStream() {
    return source_.Get();
}

}  // namespace sorvan
