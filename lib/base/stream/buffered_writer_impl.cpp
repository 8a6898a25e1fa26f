/*
 * Collects small writes in a buffer of fixed capacity and passes them to a target stream when it
 * fills or is flushed. The bytes from the start of the buffer up to writePos_ are pending, and
 * whatever the target does not accept is moved to the front, so order is kept. Producers either
 * copy in through Write or fill reserved room and then Commit it. Seek flushes first, and the
 * destructor flushes when there is a target.
 */
#include "lib/base/stream/buffered_writer_impl.h"

#include <algorithm>
#include <cstring>

#include "lib/base/core/errors.h"
#include "lib/base/core/hexcept.h"
#include "lib/base/core/log_hook.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

constexpr std::int32_t kDefaultSize = 4096;

}  // namespace

BufferedWriterImpl::BufferedWriterImpl(Stream* target, std::int32_t size) {
    if (size < 0) {
        throw hexcept(ERROR_BAD_ARGUMENTS);
    }
    capacity_ = size;
    buffer_ = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(size));
    // target_ takes over a reference, so one is added and the caller keeps its own. The target may
    // be null, as NewBufferedWriter shows.
    target_.Assign(AddStreamRef(target));
}

BufferedWriterImpl::~BufferedWriterImpl() {
    // Nobody is left to hear of a failed flush, which loses the buffered bytes: the log keeps it.
    if (target_ && Flush() != 0) {
        LogWarning("BufferedWriterImpl(%p): the flush of its last bytes failed: %s", static_cast<void*>(this),
                   GetLastErrorText());
    }
}

void* BufferedWriterImpl::CastTo(ClassIdentifier id) {
    return CastAmong<BufferedWriterImpl, BufferedWriter, ComposableStream>(this, id);
}

// Sends the whole capacity whatever writePos_ says, so the caller must have filled the buffer to
// its end. If the target takes 1000 of 4096 bytes, the other 3096 move to the front and writePos_
// becomes 3096; on 0 or an error nothing changes.
std::int32_t BufferedWriterImpl::WriteFullBuffer() {
    const std::int32_t written = target_->Write(buffer_.get(), capacity_);
    if (written > 0) {
        std::memmove(buffer_.get(), buffer_.get() + written, static_cast<std::size_t>(capacity_ - written));
        writePos_ = capacity_ - written;
    }
    return written;
}

std::int32_t BufferedWriterImpl::Commit(std::int32_t count) {
    if (count <= 0) {
        return 0;
    }
    const std::int32_t room = Room();
    if (count < room) {
        writePos_ += count;
        return count;
    }
    if (!target_) {
        return -1;
    }
    // The producer has already filled the buffer to its end, so it can go out without advancing
    // writePos_. If the target takes nothing, writePos_ stays and the new bytes do not count as
    // written.
    const std::int32_t written = WriteFullBuffer();
    return written <= 0 ? written : room;
}

char* BufferedWriterImpl::Reserve(std::int32_t* count) {
    *count = std::max(*count, 0);
    if (Room() >= *count) {
        return buffer_.get() + writePos_;
    }
    // A successful flush leaves the whole capacity free. With 4096 bytes, a request for 5000 then
    // comes back as 4096.
    if (Flush() != 0) {
        return nullptr;
    }
    *count = std::min(*count, Room());
    return buffer_.get() + writePos_;
}

std::int32_t BufferedWriterImpl::GetBufferSize() {
    return capacity_;
}

int BufferedWriterImpl::SetBufferSize(std::int32_t size) {
    if (size <= 0 || size % 4 != 0) {
        return Fail(ERROR_BAD_ARGUMENTS);
    }
    if (size < writePos_ && Flush() != 0) {
        return -1;
    }
    // The new block is allocated before the old one is given up, so a failed allocation leaves the
    // pending bytes in place.
    auto fresh = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(size));
    std::memcpy(fresh.get(), buffer_.get(), static_cast<std::size_t>(writePos_));
    buffer_ = std::move(fresh);
    capacity_ = size;
    return 0;
}

char* BufferedWriterImpl::GetBuffer(std::int32_t* size) {
    *size = capacity_;
    return buffer_.get();
}

std::int32_t BufferedWriterImpl::GetPending() {
    return writePos_;
}

std::int32_t BufferedWriterImpl::Write(const void* data, std::int32_t count) {
    if (count < 0) {
        return Fail(ERROR_BAD_ARGUMENTS);
    }
    if (count == 0) {
        return 0;
    }
    const auto* bytes = static_cast<const char*>(data);
    const std::int32_t room = Room();
    if (count < room) {
        std::memcpy(buffer_.get() + writePos_, bytes, static_cast<std::size_t>(count));
        writePos_ += count;
        return count;
    }
    // With nothing pending, data at least as large as the buffer goes straight to the target,
    // which may accept only part of it.
    if (writePos_ == 0) {
        return target_ ? target_->Write(bytes, count) : -1;
    }
    std::memcpy(buffer_.get() + writePos_, bytes, static_cast<std::size_t>(room));
    writePos_ = capacity_;
    if (!target_) {
        return room == 0 ? -1 : room;
    }
    const std::int32_t written = WriteFullBuffer();
    // The first room bytes are already in the buffer and will go out later, so they count as
    // written. The failure is reported only when none fitted.
    if (written <= 0) {
        return room == 0 ? written : room;
    }
    // Only as much as the target just freed can follow. With capacity 4096, 4000 pending and 5000
    // to write, 96 fill the buffer, all 4096 go out, 4096 more are stored, and the result is 4192.
    const std::int32_t more = std::min(count - room, written);
    std::memcpy(buffer_.get() + writePos_, bytes + room, static_cast<std::size_t>(more));
    writePos_ += more;
    return room + more;
}

int BufferedWriterImpl::Flush() {
    const std::int32_t pending = writePos_;
    if (pending == 0) {
        return target_ ? target_->Flush() : 0;
    }
    if (!target_) {
        return Fail(ERROR_INVALID_FUNCTION);
    }
    const std::int32_t written = target_->WriteFully(buffer_.get(), pending);
    if (written == pending) {
        writePos_ = 0;
        return target_->Flush();
    }
    // The unsent tail moves to the front, so a later Flush resumes there without sending bytes
    // twice.
    if (written > 0) {
        std::memmove(buffer_.get(), buffer_.get() + written, static_cast<std::size_t>(pending - written));
        writePos_ = pending - written;
    }
    return -1;
}

std::int32_t BufferedWriterImpl::WriteAvailable() {
    const std::int32_t room = Room();
    if (room != 0) {
        return room;
    }
    return target_ ? target_->WriteAvailable() : 0;
}

std::int32_t BufferedWriterImpl::BytesWritten(bool reset) {
    return target_ ? target_->BytesWritten(reset) : 0;
}

std::int64_t BufferedWriterImpl::Seek(std::int64_t offset, int whence) {
    // Pending bytes belong at the old position, so they must be out before the target moves.
    if (!target_ || Flush() != 0) {
        return -1;
    }
    return target_->Seek(offset, whence);
}

StreamState BufferedWriterImpl::WriteState() {
    return target_ ? target_->WriteState() : kStreamError;
}

std::int32_t BufferedWriterImpl::GetWriteTimeout() {
    return target_ ? target_->GetWriteTimeout() : -1;
}

int BufferedWriterImpl::SetWriteTimeout(std::int32_t milliseconds) {
    return target_ ? target_->SetWriteTimeout(milliseconds) : Fail(ERROR_PATH_NOT_FOUND);
}

const char* BufferedWriterImpl::GetName(char* buffer, std::size_t length) {
    return target_ ? target_->GetName(buffer, length) : "";
}

int BufferedWriterImpl::SetName(const char* name) {
    return target_ ? target_->SetName(name) : Fail(ERROR_PATH_NOT_FOUND);
}

Stream* BufferedWriterImpl::GetStream() {
    return target_.Get();
}

int BufferedWriterImpl::SetStream(Stream* stream) {
    if (stream != target_.Get()) {
        // The added reference is for target_ to hold; the caller keeps its own.
        target_.Assign(AddStreamRef(stream));
    }
    return 0;
}

int BufferedWriterImpl::Discard() {
    // Pending bytes are dropped unsent, so a later Flush or the destructor has none of them to
    // write.
    writePos_ = 0;
    return 0;
}

BufferedWriter* GetBufferedWriter(Stream* stream, std::int32_t size) {
    if (BufferedWriter* writer = CastTo<BufferedWriter>(stream)) {
        // A larger buffer is accepted as it is. If growing fails, even a stream that is already a
        // writer gets wrapped: a BufferedWriterImpl of 4096 refuses 4098, which is no multiple of
        // 4.
        if (writer->GetBufferSize() >= size || writer->SetBufferSize(size) == 0) {
            AddStreamRef(writer);
            return writer;
        }
    }
    return new BufferedWriterImpl(stream, size);
}

BufferedWriterImpl* NewBufferedWriter() {
    return new BufferedWriterImpl(nullptr, kDefaultSize);
}

}  // namespace sorvan
