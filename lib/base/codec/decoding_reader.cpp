/*
 * Fills read requests with decoded bytes by pulling blocks from a buffered source through the
 * derived class's Decode. Read and ReadWindow share ReadFrom, which alternates TakeChunk and
 * Decode until the request is met or the source stops. The undecoded rest of a block stays between
 * next_ and chunkEnd_ for the following call. A source failure met after some output waits in
 * heldState_ and heldError_.
 */
#include "lib/base/codec/decoding_reader.h"

#include <algorithm>

#include "lib/base/stream/buffered_reader_impl.h"
#include "platform/win32/error.h"

namespace sorvan {

DecodingReader::DecodingReader(Stream* source) {
    if (source != nullptr) {
        source_.Assign(GetBufferedReader(source, kSourceBlock));
    }
}

DecodingReader::~DecodingReader() = default;

std::int32_t DecodingReader::Read(void* buffer, std::int32_t count) {
    return ReadFrom(buffer, count, false);
}

std::int32_t DecodingReader::ReadWindow(void* buffer, std::int32_t count) {
    return ReadFrom(buffer, count, true);
}

int DecodingReader::SetWindow(std::int64_t start, std::int64_t length) {
    std::int64_t end;
    // Only the sum is kept: start 100 and length 50 put the end at 150. A rejected call leaves the
    // previous window in place.
    if (start < 0 || length < 0 || __builtin_add_overflow(start, length, &end)) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    windowEnd_ = end;
    return 0;
}

std::int32_t DecodingReader::Finish(std::int32_t produced, StreamState state) {
    state_ = state;
    return produced;
}

std::int32_t DecodingReader::ReadFrom(void* buffer, std::int32_t count, bool windowed) {
    if (count < 0 || (buffer == nullptr && count > 0)) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return Finish(-1, kStreamError);
    }
    if (count == 0) {
        return 0;
    }
    if (!source_) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return Finish(-1, kStreamError);
    }
    // Reported once and then cleared, so the read after this one asks the source again.
    if (heldState_ != kStreamOk) {
        SetLastError(heldError_);
        const StreamState held = heldState_;
        heldState_ = kStreamOk;
        return Finish(-1, held);
    }
    auto* const out = static_cast<unsigned char*>(buffer);
    // Uses up the current block before asking the source, so a small request may not need
    // TakeChunk at all.
    std::int32_t produced = Decode(&next_, chunkEnd_, out, count);
    while (produced < count) {
        switch (TakeChunk(windowed)) {
            case Refill::kGot:
                produced += Decode(&next_, chunkEnd_, out + produced, count - produced);
                break;
            case Refill::kEnd:
                EndOfInput();
                // The input range is empty here, so this yields only what the decoder still holds
                // after EndOfInput.
                produced += Decode(&next_, chunkEnd_, out + produced, count - produced);
                return Finish(produced, produced > 0 ? kStreamOk : kStreamEnd);
            case Refill::kFailed:
                if (produced == 0) {
                    return -1;
                }
                // Returning 0 or -1 now would drop the decoded bytes; the caller learns of the
                // failure from its next Read.
                heldState_ = state_;
                heldError_ = GetLastError();
                // Must follow the copy of state_, which this overwrites with kStreamOk.
                return Finish(produced, kStreamOk);
        }
    }
    return Finish(produced, kStreamOk);
}

DecodingReader::Refill DecodingReader::TakeChunk(bool windowed) {
    // Emptied first, so that a refill that gives nothing leaves no old bytes to decode again.
    next_ = chunkEnd_ = nullptr;
    std::int32_t want = source_->GetBufferSize();
    if (want < 1) {
        want = kSourceBlock;
    }
    if (windowed) {
        const std::int64_t position = source_->Seek(0, kSeekCurrent);
        if (position < 0) {
            state_ = kStreamError;
            return Refill::kFailed;
        }
        if (position >= windowEnd_) {
            return Refill::kEnd;
        }
        // With the window ending at 100 and the source at 90, a want of 4096 becomes 10. The
        // result is never above the old want, so the cast cannot overflow.
        want = static_cast<std::int32_t>(std::min<std::int64_t>(want, windowEnd_ - position));
    }
    const char* data = source_->Consume(&want);
    if (data != nullptr && want > 0) {
        next_ = reinterpret_cast<const unsigned char*>(data);
        chunkEnd_ = next_ + want;
        return Refill::kGot;
    }
    // Saved before ReadState is called, since that call may change the last error.
    const DWORD error = GetLastError();
    const StreamState state = source_->ReadState();
    if (state == kStreamTimedOut) {
        SetLastError(ERROR_TIMEOUT);
        state_ = kStreamTimedOut;
        return Refill::kFailed;
    }
    if (state == kStreamError) {
        SetLastError(error);
        state_ = kStreamError;
        return Refill::kFailed;
    }
    // No data in any other state counts as the end, even kStreamOk.
    return Refill::kEnd;
}

std::int32_t DecodingReader::Write(const void*, std::int32_t) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

StreamState DecodingReader::ReadState() {
    return state_;
}

StreamState DecodingReader::WriteState() {
    return kStreamError;
}

std::int32_t DecodingReader::GetReadTimeout() {
    return source_ ? source_->GetReadTimeout() : -1;
}

int DecodingReader::SetReadTimeout(std::int32_t milliseconds) {
    if (!source_) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return -1;
    }
    return source_->SetReadTimeout(milliseconds);
}

Stream* DecodingReader::GetStream() {
    return source_.Get();
}

}  // namespace sorvan
