/*
 * Holds written bytes in a chain of sectors until they are read: writes fill the sector at tail_,
 * reads drain the one at head_ and give back those they empty. Peek with Consume, and Reserve with
 * Commit, let callers work directly in that memory; a staging block steps in when the bytes or the
 * room do not fit in one sector. The restricted variant lays a byte budget over this, which writes
 * use up and reads refill. Reading an empty stream gives -1 while it is open and 0 once it is
 * closed.
 */
#include "lib/base/stream/bladder_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "lib/base/stream/stream_impl.h"
#include "lib/base/stream/stream_internal.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

std::int32_t Unread(const BladderStreamSector* sector) {
    // The unread bytes of a sector are those from `start` up to, but not including, `fill`.
    return sector->fill - sector->start;
}

}  // namespace

// A negative size counts as 0, and the block still gets one byte, so staging_ is never an empty
// allocation.
BladderStream::BladderStream(std::int32_t stagingSize)
    : stagingSize_(std::max(stagingSize, 0)),
      staging_(std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(std::max(stagingSize, 1)))) {
    // Taken last: nothing after it may throw and leave the sector unreturned.
    head_ = BladderStreamSector::Take();
    if (head_ == nullptr) {
        throw std::bad_alloc();
    }
    // From here on the chain has at least one sector, which is why the other methods use head_ and
    // tail_ without a null check.
    tail_ = head_;
}

BladderStream::~BladderStream() {
    BladderStreamSector::GiveChain(head_);
}

void* BladderStream::CastTo(ClassIdentifier id) {
    return CastAmong<BladderStream, BufferedReader, BufferedWriter>(this, id);
}

void BladderStream::AdvanceHead() {
    // The last sector stays even when drained. After this call a head with nothing unread
    // therefore means that the whole stream is empty.
    while (head_->start == head_->fill && head_->next != nullptr) {
        BladderStreamSector* next = head_->next;
        BladderStreamSector::Give(head_);
        head_ = next;
    }
}

// Regains the room of a sole, fully read sector. Only Append and Reserve call it; the read side
// leaves the sector alone, because a pointer returned by Consume may still refer to it.
void BladderStream::RewindDrained() {
    AdvanceHead();
    if (head_ == tail_ && head_->start == head_->fill) {
        head_->start = head_->fill = 0;
        head_->Terminate();
    }
}

std::int32_t BladderStream::ReadBytes(void* buffer, std::int32_t count) {
    // Makes the next Peek offer just the head's own run, without copying.
    contiguous_ = true;
    readState_ = kStreamOk;
    if (count < 0) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    if (count == 0) {
        return 0;
    }
    auto* out = static_cast<char*>(buffer);
    std::int32_t copied = 0;
    while (copied < count) {
        AdvanceHead();
        const std::int32_t n = std::min(Unread(head_), count - copied);
        // The head was advanced just before, so zero means there is nothing left in any sector.
        if (n == 0) {
            break;
        }
        std::memcpy(out + copied, head_->data + head_->start, static_cast<std::size_t>(n));
        head_->start += n;
        copied += n;
    }
    AdvanceHead();
    if (copied > 0) {
        // What was read comes off the bytes the last Peek offered, and Consume relies on the
        // remainder.
        peeked_ = std::max(peeked_ - copied, 0);
        return copied;
    }
    peeked_ = 0;
    NothingToRead();
    return closed_ ? 0 : -1;
}

std::int32_t BladderStream::Read(void* buffer, std::int32_t count) {
    return ReadBytes(buffer, count);
}

// Spreads the data over as many sectors as it needs. If no further sector can be had, the count is
// short, and -1 is returned only when nothing at all was stored.
std::int32_t BladderStream::Append(const char* data, std::int32_t count) {
    RewindDrained();
    std::int32_t appended = 0;
    while (appended < count) {
        if (tail_->Room() == 0) {
            BladderStreamSector* sector = BladderStreamSector::Take();
            if (sector == nullptr) {
                break;
            }
            tail_->next = sector;
            tail_ = sector;
        }
        const std::int32_t n = std::min(tail_->Room(), count - appended);
        std::memcpy(tail_->data + tail_->fill, data + appended, static_cast<std::size_t>(n));
        tail_->fill += n;
        tail_->Terminate();
        appended += n;
    }
    if (appended == 0 && count > 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    return appended;
}

std::int32_t BladderStream::Write(const void* data, std::int32_t count) {
    peeked_ = 0;
    if (count < 0) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    if (closed_) {
        // A closed stream takes nothing, but that is no error here; WriteState reports the end.
        return 0;
    }
    return Append(static_cast<const char*>(data), count);
}

int BladderStream::Flush() {
    return 0;
}

std::int32_t BladderStream::ReadAvailable() {
    return static_cast<std::int32_t>(
        std::min<std::int64_t>(Size(), std::numeric_limits<std::int32_t>::max()));
}

std::int32_t BladderStream::WriteAvailable() {
    return 0;
}

// Accepts only seeks that move nothing. Seeking to the beginning forgets the last Peek but cannot
// bring back bytes already read.
std::int64_t BladderStream::Seek(std::int64_t offset, int whence) {
    if (offset == 0 && whence == kSeekCurrent) {
        return 0;
    }
    if (offset == 0 && whence == kSeekBegin) {
        peeked_ = 0;
        return 0;
    }
    SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

std::int64_t BladderStream::Size() {
    std::int64_t size = 0;
    for (const BladderStreamSector* sector = head_; sector != nullptr; sector = sector->next) {
        // Added up from the chain on each call, as no running total is kept.
        size += Unread(sector);
    }
    return size;
}

int BladderStream::Truncate(std::int64_t) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

int BladderStream::CopyTo(Stream& target, std::int64_t* count) {
    if (*count < 0) {
        return RejectCount(count);
    }
    // A count of 0 on entry asks for everything; on return the count holds the bytes moved.
    const std::int64_t limit = *count == 0 ? kWholeCopy : *count;
    readState_ = kStreamOk;
    peeked_ = 0;
    AdvanceHead();
    std::int64_t copied = 0;
    while (copied < limit) {
        const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(Unread(head_), limit - copied));
        if (n > 0) {
            // A negative result from the target counts as 0. Only the bytes it took leave this
            // stream, so the rest can still be read after a failed copy.
            const std::int32_t taken = std::clamp(target.WriteFully(head_->data + head_->start, n), 0, n);
            head_->start += taken;
            copied += taken;
            if (taken < n) {
                break;
            }
        }
        if (copied >= limit || head_->next == nullptr || target.WriteState() != kStreamOk) {
            break;
        }
        AdvanceHead();
    }
    AdvanceHead();
    *count = copied;
    // A target that is not in order gives -1 even when some bytes went through, so the count has
    // to be read as well.
    if (target.WriteState() != kStreamOk) {
        return -1;
    }
    if (copied > 0) {
        return 0;
    }
    NothingToRead();
    return closed_ ? 0 : -1;
}

StreamState BladderStream::ReadState() {
    return readState_;
}

StreamState BladderStream::WriteState() {
    return closed_ ? kStreamEnd : kStreamOk;
}

char* BladderStream::Peek(std::int32_t* count) {
    std::int32_t wanted = std::max(*count, 0);
    readState_ = kStreamOk;
    AdvanceHead();
    const std::int32_t run = Unread(head_);
    // The first Peek after a read shows the head's run in place. A repeated one that wants at
    // least that run gathers across sectors: with 3 unread bytes in the head and 10 in the next,
    // Peek for 6 gives 3, and the second gives 6 if the staging block holds that many.
    if (contiguous_ || wanted < run) {
        wanted = std::min(wanted, run);
        *count = peeked_ = wanted;
        contiguous_ = false;
        if (wanted > 0) {
            return head_->data + head_->start;
        }
        NothingToRead();
        return nullptr;
    }
    wanted = std::min(wanted, stagingSize_);
    std::int32_t copied = 0;
    for (const BladderStreamSector* sector = head_; sector != nullptr && copied < wanted;
         sector = sector->next) {
        // Copies without moving `start`, so the bytes stay unread.
        const std::int32_t n = std::min(Unread(sector), wanted - copied);
        std::memcpy(staging_.get() + copied, sector->data + sector->start, static_cast<std::size_t>(n));
        copied += n;
    }
    *count = peeked_ = copied;
    if (copied == 0) {
        NothingToRead();
        return nullptr;
    }
    return staging_.get();
}

char* BladderStream::Consume(std::int32_t* count) {
    std::int32_t wanted = std::max(*count, 0);
    contiguous_ = true;
    readState_ = kStreamOk;
    AdvanceHead();
    const std::int32_t run = Unread(head_);
    // Holds when the head has fewer bytes than that Peek showed. After a Peek that gathered 6 with
    // 3 in the head, Consume for 6 comes here and returns all 6.
    if (wanted > run && run < peeked_) {
        // The last Peek gathered across sectors: hand out the same bytes from the staging block.
        const std::int32_t n = ReadBytes(staging_.get(), std::min(wanted, stagingSize_));
        contiguous_ = true;
        *count = std::max(n, 0);
        return n > 0 ? staging_.get() : nullptr;
    }
    wanted = std::min(wanted, run);
    peeked_ = std::max(peeked_ - wanted, 0);
    char* bytes = head_->data + head_->start;
    // The head is not advanced past this sector yet, even when drained; giving it back now would
    // take away the memory `bytes` points to.
    head_->start += wanted;
    *count = wanted;
    if (wanted > 0) {
        return bytes;
    }
    NothingToRead();
    return nullptr;
}

char* BladderStream::Reserve(std::int32_t* count) {
    peeked_ = 0;
    std::int32_t wanted = std::max(*count, 0);
    if (closed_) {
        *count = 0;
        return nullptr;
    }
    RewindDrained();
    // With room for 100, a wish for 50 is met in the sector, but one for 100 goes to the staging
    // block, since the comparison is strict. The staging block may hold less than was asked, and
    // the count then says so.
    if (wanted < tail_->Room()) {
        reservedInSector_ = true;
        *count = wanted;
        return tail_->data + tail_->fill;
    }
    reservedInSector_ = false;
    *count = std::min(wanted, stagingSize_);
    return staging_.get();
}

// Belongs right after Reserve: reservedInSector_ tells where the caller has put the bytes. In the
// tail they only need `fill` moved; from the staging block they are appended and may cross into
// new sectors.
std::int32_t BladderStream::Commit(std::int32_t count) {
    peeked_ = 0;
    if (closed_ || count <= 0) {
        return 0;
    }
    if (reservedInSector_) {
        const std::int32_t n = std::min(count, tail_->Room());
        tail_->fill += n;
        tail_->Terminate();
        return n;
    }
    return Append(staging_.get(), std::min(count, stagingSize_));
}

std::int32_t BladderStream::GetBufferSize() {
    return stagingSize_;
}

std::int32_t BladderStream::GetPending() {
    SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

void* RestrictedBladderStream::CastTo(ClassIdentifier id) {
    return CastAmong<RestrictedBladderStream, BladderStream, BufferedReader, BufferedWriter>(this, id);
}

std::int32_t RestrictedBladderStream::Write(const void* data, std::int32_t count) {
    // The budget is used up. The reason goes into readState_, where WriteState finds it: full for
    // good once closed, or timed out when reading can still make room.
    if (capacity_ <= 0) {
        if (closeWhenFull_) {
            Close();
            readState_ = kStreamFull;
        } else {
            readState_ = kStreamTimedOut;
        }
        return -1;
    }
    // With 10 left, a write of 25 stores 10 and the next one is refused. Only bytes really stored
    // are charged.
    const std::int32_t written = BladderStream::Write(data, std::min(count, capacity_));
    if (written > 0) {
        capacity_ -= written;
    }
    return written;
}

StreamState RestrictedBladderStream::WriteState() {
    return capacity_ != 0 ? BladderStream::WriteState() : readState_;
}

std::int32_t RestrictedBladderStream::Read(void* buffer, std::int32_t count) {
    const std::int32_t n = ReadBytes(buffer, count);
    if (n > 0) {
        // Bytes read make the same amount of room for writing.
        capacity_ += n;
    }
    return n;
}

char* RestrictedBladderStream::Consume(std::int32_t* count) {
    char* bytes = BladderStream::Consume(count);
    // The base gathers through ReadBytes and not through Read, so these bytes are credited only
    // once.
    capacity_ += *count;
    return bytes;
}

int RestrictedBladderStream::CopyTo(Stream& target, std::int64_t* count) {
    const int result = BladderStream::CopyTo(target, count);
    // Credited whatever the result, since a copy that fails may already have moved some bytes.
    capacity_ += static_cast<std::int32_t>(*count);
    return result;
}

char* RestrictedBladderStream::Reserve(std::int32_t* count) {
    *count = std::min(*count, capacity_);
    // With no budget left there is no block at all, while the base would return one even for a
    // count of 0.
    if (*count <= 0) {
        *count = 0;
        return nullptr;
    }
    return BladderStream::Reserve(count);
}

std::int32_t RestrictedBladderStream::Commit(std::int32_t count) {
    // Reserve charges nothing, so the budget is applied again here, where the bytes are really
    // added.
    const std::int32_t n = std::min(count, capacity_);
    if (n <= 0) {
        return 0;
    }
    // The tail sector may take fewer bytes than asked: only what it took uses the capacity up.
    const std::int32_t taken = BladderStream::Commit(n);
    if (taken > 0) {
        capacity_ -= taken;
    }
    return taken;
}

}  // namespace sorvan
