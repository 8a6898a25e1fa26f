/*
 * Keeps a file-like byte sequence in a linked chain of sectors. The position is held three ways at
 * once, as position_, current_ and offset_, and Walk is where they are set together; Locate,
 * Relocate and Advance choose where the walk starts. Write and AppendZeros grow the chain at
 * tail_, Cut shortens it, and whoever changes the chain must then put the position right. Reads,
 * peeks and copies start at current_ and rely on that.
 */
#include "lib/base/stream/file_in_memory_stream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "lib/base/stream/stream_impl.h"
#include "lib/base/stream/stream_internal.h"
#include "platform/win32/error.h"

namespace sorvan {

namespace {

constexpr std::int32_t kSector = BladderStreamSector::kCapacity;

}  // namespace

// The staging block is left uninitialized: CopyOut fills the part that Peek then reports in its
// count.
FileInMemoryStream::FileInMemoryStream() : staging_(std::make_unique_for_overwrite<char[]>(kStagingSize)) {
    // Taken last: nothing after it may throw and leave the sector unreturned.
    head_ = BladderStreamSector::Take();
    // The destructor does not run when a constructor throws, but staging_ is already a complete
    // member and frees itself.
    if (head_ == nullptr) {
        throw std::bad_alloc();
    }
    tail_ = head_;
    current_ = head_;
}

FileInMemoryStream::~FileInMemoryStream() {
    BladderStreamSector::GiveChain(head_);
}

void* FileInMemoryStream::CastTo(ClassIdentifier id) {
    return CastAmong<FileInMemoryStream, BufferedReader, BufferedWriter>(this, id);
}

void FileInMemoryStream::Locate(std::int32_t target) {
    // The current sector starts at position_ - offset_: from there on, the walk need not pass
    // every sector before it.
    if (target >= position_ - offset_) {
        // With position 4500 (offset 500) and target 8200, the current sector starts at 4000, so
        // the walk begins there with offset 4200 and ends one sector on at offset 200.
        Walk(current_, target - (position_ - offset_), target);
    } else {
        Relocate(target);
    }
}

void FileInMemoryStream::Relocate(std::int32_t target) {
    Walk(head_, target, target);
}

void FileInMemoryStream::Walk(BladderStreamSector* sector, std::int32_t offset, std::int32_t target) {
    // An offset of exactly 4000 moves on to the next sector if there is one. At position 8000 of
    // 8000 there is none, so the walk stops in the second sector with offset 4000, the state that
    // Write takes as its cue to add a sector.
    while (offset >= kSector && sector->next != nullptr) {
        sector = sector->next;
        offset -= kSector;
    }
    current_ = sector;
    offset_ = offset;
    position_ = target;
}

void FileInMemoryStream::Advance(std::int32_t count) {
    Walk(current_, offset_ + count, position_ + count);
}

std::int32_t FileInMemoryStream::CopyOut(char* buffer, std::int32_t count) const {
    // Limited to the data left, which also gives 0 at the end of the stream.
    count = std::min(count, size_ - position_);
    const BladderStreamSector* sector = current_;
    std::int32_t offset = offset_;
    std::int32_t copied = 0;
    while (copied < count) {
        if (offset >= sector->fill) {
            if (sector->next == nullptr) {
                break;
            }
            sector = sector->next;
            offset = 0;
        }
        const std::int32_t piece = std::min(count - copied, sector->fill - offset);
        std::memcpy(buffer + copied, sector->data + offset, static_cast<std::size_t>(piece));
        copied += piece;
        offset += piece;
    }
    return copied;
}

std::int32_t FileInMemoryStream::Read(void* buffer, std::int32_t count) {
    if (count <= 0) {
        return 0;
    }
    const std::int32_t copied = CopyOut(static_cast<char*>(buffer), count);
    Advance(copied);
    return copied;
}

std::int32_t FileInMemoryStream::Write(const void* data, std::int32_t count) {
    if (count <= 0) {
        return 0;
    }
    // The end position must stay a 32-bit size: refused whole rather than wrapped or cut short.
    if (count > kMaxSize - position_) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    const auto* bytes = static_cast<const char*>(data);
    std::int32_t written = 0;
    while (written < count) {
        // Walk leaves this offset only on a sector without a successor, so current_ is tail_ here
        // and linking behind tail_ continues at the position.
        if (offset_ == kSector) {
            // The end of a full last sector: the data goes on in a new one.
            BladderStreamSector* sector = BladderStreamSector::Take();
            if (sector == nullptr) {
                break;
            }
            tail_->next = sector;
            tail_ = sector;
            current_ = sector;
            offset_ = 0;
        }
        const std::int32_t piece = std::min(count - written, kSector - offset_);
        std::memcpy(current_->data + offset_, bytes + written, static_cast<std::size_t>(piece));
        if (offset_ + piece > current_->fill) {
            // Only the last sector is ever short of full: this is an append.
            current_->fill = offset_ + piece;
            current_->Terminate();
        }
        written += piece;
        // Filling up a sector inside the data moves on to the next one: 20 bytes written at 3990
        // of 9000 go as 10, then 10 at offset 0 of the second sector.
        Advance(piece);
        // Raised after each piece, so that the size is right even if the next sector cannot be
        // had.
        size_ = std::max(size_, position_);
    }
    if (written == 0) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    return written;
}

std::int32_t FileInMemoryStream::ReadAvailable() {
    return size_ - position_;
}

std::int32_t FileInMemoryStream::WriteAvailable() {
    return size_ - position_;
}

std::int64_t FileInMemoryStream::Seek(std::int64_t offset, int whence) {
    std::int64_t target;
    if (!SeekTarget(offset, whence, position_, size_, &target)) {
        return -1;
    }
    // Clamped and compared in 64 bits before the cast below, so that 2^32 is refused and does not
    // turn into 0.
    target = std::max<std::int64_t>(target, 0);
    if (target > size_) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    Locate(static_cast<std::int32_t>(target));
    return position_;
}

std::int64_t FileInMemoryStream::Size() {
    return size_;
}

// On failure the zeros added so far stay in the chain and in size_; Truncate takes them back with
// Cut.
bool FileInMemoryStream::AppendZeros(std::int32_t count) {
    while (count > 0) {
        if (tail_->fill == kSector) {
            BladderStreamSector* sector = BladderStreamSector::Take();
            if (sector == nullptr) {
                return false;
            }
            tail_->next = sector;
            tail_ = sector;
        }
        const std::int32_t piece = std::min(count, tail_->Room());
        std::memset(tail_->data + tail_->fill, 0, static_cast<std::size_t>(piece));
        tail_->fill += piece;
        tail_->Terminate();
        size_ += piece;
        count -= piece;
    }
    return true;
}

void FileInMemoryStream::Cut(std::int32_t length) {
    // The sector that holds the new end: a boundary ends the earlier sector, and an empty stream
    // keeps its head.
    BladderStreamSector* sector = head_;
    std::int32_t fill = length;
    // Strictly greater, so 8000 ends as a fill of 4000 in the second sector, with no empty third
    // one behind it.
    while (fill > kSector) {
        sector = sector->next;
        fill -= kSector;
    }
    sector->fill = fill;
    sector->start = std::min(sector->start, fill);
    sector->Terminate();
    // current_ may point into the chain given back here, so the caller must use Relocate
    // afterwards and not Locate, which could start from that sector.
    BladderStreamSector::GiveChain(sector->next);
    sector->next = nullptr;
    tail_ = sector;
    size_ = length;
}

int FileInMemoryStream::Truncate(std::int64_t length) {
    if (length < 0) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return -1;
    }
    if (length > kMaxSize) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    const auto wanted = static_cast<std::int32_t>(length);
    const std::int32_t before = size_;
    if (wanted == before) {
        return 0;
    }
    if (wanted > before) {
        if (!AppendZeros(wanted - before)) {
            // Left half-extended, the stream would have a size nobody asked for.
            Cut(before);
            Relocate(position_);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return -1;
        }
        // The position stays, but an end on a sector boundary now belongs to the next sector.
        Locate(position_);
        return 0;
    }
    Cut(wanted);
    Relocate(std::min(position_, wanted));
    return 0;
}

int FileInMemoryStream::CopyTo(Stream& target, std::int64_t* count) {
    if (*count < 0) {
        return RejectCount(count);
    }
    const std::int64_t wanted = std::min<std::int64_t>(*count == 0 ? kWholeCopy : *count, size_ - position_);
    std::int64_t copied = 0;
    int result = 0;
    while (copied < wanted) {
        // At least 1 inside this loop: before the end of the data, the position lies on a stored
        // byte of current_.
        const auto piece =
            static_cast<std::int32_t>(std::min<std::int64_t>(wanted - copied, current_->fill - offset_));
        const std::int32_t written = target.WriteFully(current_->data + offset_, piece);
        if (written > 0) {
            // Only what the target took is passed over: the rest can still be read or copied.
            Advance(written);
            copied += written;
        }
        if (written < piece) {
            result = -1;
            break;
        }
    }
    *count = copied;
    return result;
}

StreamState FileInMemoryStream::ReadState() {
    return position_ >= size_ ? kStreamEnd : kStreamOk;
}

StreamState FileInMemoryStream::WriteState() {
    return kStreamOk;
}

// At 3990 of 5000, right after a Consume, a request for 4096 gets the 10 bytes left in the sector
// and clears the flag; asked again, it gathers 1010 bytes into staging_. The next gathering
// overwrites that block, so an earlier pointer into it then shows other bytes.
char* FileInMemoryStream::Peek(std::int32_t* count) {
    if (*count <= 0) {
        *count = 0;
        return staging_.get();
    }
    const std::int32_t wanted = std::min(*count, kStagingSize);
    const std::int32_t run = current_->fill - offset_;
    if (run >= wanted || (contiguous_ && run > 0)) {
        *count = std::min(run, wanted);
        contiguous_ = false;
        return current_->data + offset_;
    }
    *count = CopyOut(staging_.get(), wanted);
    return staging_.get();
}

char* FileInMemoryStream::Consume(std::int32_t* count) {
    char* data = Peek(count);
    // Peek has lowered the count to bytes that exist, so the position cannot pass the size.
    Advance(*count);
    contiguous_ = true;
    return data;
}

std::int32_t FileInMemoryStream::GetBufferSize() {
    return kStagingSize;
}

char* FileInMemoryStream::Reserve(std::int32_t* count) {
    // Measured to fill and not to the sector's capacity, so the unused tail of the last sector is
    // not handed out.
    const std::int32_t run = current_->fill - offset_;
    if (run <= 0) {
        *count = 0;
        return nullptr;
    }
    *count = std::clamp(*count, 0, run);
    return current_->data + offset_;
}

// Passing over at most what Reserve granted keeps the count within one sector, so Peek answers in
// place and nothing is copied.
std::int32_t FileInMemoryStream::Commit(std::int32_t count) {
    Consume(&count);
    return count;
}

std::int32_t FileInMemoryStream::GetPending() {
    SetLastError(ERROR_INVALID_FUNCTION);
    return -1;
}

}  // namespace sorvan
